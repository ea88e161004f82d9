// What a person may see (see printable.h).

#include "platform/linux/printable.h"

namespace linux_pc {

namespace {

// The bytes a UTF-8 lead starts and the range its second byte must lie in: the narrower
// ranges after E0, ED, F0 and F4 refuse overlong forms, surrogates and code points past
// U+10FFFF; every later byte is 80..BF. Length 0: not a lead.
struct Lead {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

constexpr Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}
static_assert(lead_of(0xC1).length == 0 && lead_of(0xC2).length == 2);
static_assert(lead_of(0xF4).high == 0x8F && lead_of(0xF5).length == 0);

// The length of the well-formed character at `at`, or 0.
std::size_t utf8_length(const std::string& text, std::size_t at) {
    const Lead lead = lead_of(static_cast<unsigned char>(text[at]));
    if (lead.length == 0 || text.size() - at < lead.length) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < lead.low || second > lead.high) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    }
    return lead.length;
}

}  // namespace

TextUnit text_unit(const std::string& text, std::size_t at) {
    const auto first = static_cast<unsigned char>(text[at]);
    if (first < 0x80) return {1, text_byte_ok(first)};
    const std::size_t n = utf8_length(text, at);
    if (n == 0) return {1, false};
    bool ok = true;
    for (std::size_t k = 0; k < n; ++k)
        ok = ok && text_byte_ok(static_cast<unsigned char>(text[at + k]));
    return {n, ok};
}

bool text_printable(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const TextUnit u = text_unit(text, at);
        if (!u.printable) return false;
        at += u.length;
    }
    return true;
}

std::string text_shown(const std::string& text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const TextUnit u = text_unit(text, at);
        shown += u.printable ? text.substr(at, u.length) : std::string(1, '?');
        at += u.length;
    }
    return shown;
}

}  // namespace linux_pc
