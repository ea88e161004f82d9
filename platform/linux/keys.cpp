// Key decoding: terminal byte sequences to BIOS keystrokes.

#include "platform/linux/keys.h"

#include <array>

#include "protocol/protocol.h"  // the control bytes

namespace linux_pc {
namespace {

// Alt + letter: the BIOS gives character code 0 and the letter key's scan code.
constexpr std::array<std::uint8_t, 26> alt_letter_scan = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,  // A..M
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,  // N..Z
};
static_assert(alt_letter_scan.size() == 26);
static_assert(alt_letter_scan['A' - 'A'] == 0x1E && alt_letter_scan['Z' - 'A'] == 0x2C);
static_assert(alt_letter_scan['E' - 'A'] == 0x12 && alt_letter_scan['X' - 'A'] == 0x2D);

// Alt + digit: the BIOS has codes of their own for these, 0x78 (Alt-1) to 0x81 (Alt-0).
constexpr std::array<std::uint8_t, 10> alt_digit_scan = {
    0x81, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80,  // '0'..'9'
};
static_assert(alt_digit_scan.size() == 10);
static_assert(alt_digit_scan[0] == 0x81 && alt_digit_scan[9] == 0x80);

// CSI number '~', the VT220 editing and function keys; 0 where no key has that number.
constexpr std::array<std::uint8_t, 25> tilde_scan = {
    0,    0x47, 0x52, 0x53, 0x4F, 0x49, 0x51, 0x47, 0x4F, 0, 0,    0x3B, 0x3C,  // 0..12
    0x3D, 0x3E, 0x3F, 0,    0x40, 0x41, 0x42, 0x43, 0x44, 0, 0x85, 0x86,        // 13..24
};
static_assert(tilde_scan.size() == 25);
static_assert(tilde_scan[1] == 0x47 && tilde_scan[24] == 0x86);   // Home .. F12
static_assert(tilde_scan[11] == 0x3B && tilde_scan[21] == 0x44);  // F1, F10

// The final letter of a CSI or SS3 sequence without a number: cursor keys, Home, End, F1..F4.
struct LetterKey {
    std::uint8_t letter;
    std::uint8_t scan;
};
constexpr std::array<LetterKey, 10> letter_scan = {{
    {'A', 0x48},
    {'B', 0x50},
    {'C', 0x4D},
    {'D', 0x4B},
    {'H', 0x47},
    {'F', 0x4F},
    {'P', 0x3B},
    {'Q', 0x3C},
    {'R', 0x3D},
    {'S', 0x3E},
}};
static_assert(letter_scan.size() == 10);
static_assert(letter_scan.front().scan == 0x48 && letter_scan.back().scan == 0x3E);

constexpr std::uint8_t scan_of_letter(std::uint8_t c) {
    for (const LetterKey& k : letter_scan) {
        if (k.letter == c) return k.scan;
    }
    return 0;
}

constexpr std::uint8_t alt_scan(std::uint8_t c) {
    if (c >= 'a' && c <= 'z') return alt_letter_scan[c - 'a'];
    if (c >= 'A' && c <= 'Z') return alt_letter_scan[c - 'A'];
    if (c >= '0' && c <= '9') return alt_digit_scan[c - '0'];
    return 0;
}

constexpr KeyDecode extended(std::uint8_t scan, std::size_t used) {
    if (scan == 0) return {KeyScan::Swallow, 0, used};
    return {KeyScan::Key, static_cast<std::uint16_t>(scan << 8), used};
}

// The key a complete CSI sequence stands for; `number` is its first parameter (0 if none).
constexpr KeyDecode csi_key(std::uint8_t final_byte, unsigned number, std::size_t used) {
    if (final_byte == '~')
        return extended(number < tilde_scan.size() ? tilde_scan[number] : 0, used);
    if (final_byte == 'Z') return extended(0x0F, used);  // Shift-Tab (back tab)
    return extended(scan_of_letter(final_byte), used);
}

}  // namespace

namespace {

// Whether ESC + c is an Alt key, with only the letters of alt_only (if given) as such.
bool alt_wanted(std::uint8_t c, const char* alt_only) {
    if (alt_only == nullptr) return true;
    for (const char* p = alt_only; *p != '\0'; ++p) {
        if (static_cast<std::uint8_t>(*p) == c) return true;
    }
    return false;
}

}  // namespace

KeyDecode key_decode(const std::uint8_t* bytes, std::size_t count, bool quiet,
                     const char* alt_only) {
    // What the bytes looked at so far have shown.
    enum class Seen : std::uint8_t { Nothing, Escape, Csi, LinuxFunction, Ss3 };
    Seen seen = Seen::Nothing;
    std::size_t i = 0;
    unsigned number = 0;         // the first parameter of a CSI sequence
    bool in_first_param = true;  // digits still belong to it
    for (;;) {
        if (i == count) {
            // Out of bytes in the middle of something: wait, unless the line has gone quiet.
            if (seen == Seen::Nothing || !quiet) return {KeyScan::NeedMore, 0, 0};
            if (seen == Seen::Escape) return {KeyScan::Key, BIOS_ESC, 1};
            if (seen == Seen::Ss3 && i == 2) {
                if (!alt_wanted('O', alt_only)) return {KeyScan::Key, BIOS_ESC, 1};
                return extended(alt_scan('O'), 2);
            }
            return {KeyScan::Swallow, 0, i};
        }
        if (i >= KEY_SEQUENCE_MAX) return {KeyScan::Swallow, 0, i};
        const std::uint8_t c = bytes[i];
        switch (seen) {
            case Seen::Nothing:
                if (c != ESC) {
                    // Byte 0 is Ctrl-@, which the BIOS reports as an extended key.
                    return {KeyScan::Key, c == 0 ? BIOS_CTRL_AT : static_cast<std::uint16_t>(c), 1};
                }
                seen = Seen::Escape;
                ++i;
                break;
            case Seen::Escape:
                if (c == '[') {
                    seen = Seen::Csi;
                    ++i;
                    break;
                }
                if (c == 'O') {
                    seen = Seen::Ss3;
                    ++i;
                    break;
                }
                // ESC ESC: the first was a key of its own (Alt-ESC sends it that way too).
                if (c == ESC) return {KeyScan::Key, BIOS_ESC, 1};
                if (!alt_wanted(c, alt_only)) return {KeyScan::Key, BIOS_ESC, 1};
                return extended(alt_scan(c), 2);
            case Seen::Csi:
                if (i == 2 && c == '[') {
                    seen = Seen::LinuxFunction;
                    ++i;
                    break;
                }
                if (c >= '0' && c <= '9') {
                    if (in_first_param && number < 1000) number = number * 10 + (c - '0');
                } else if (c >= 0x3A && c <= 0x3F) {
                    in_first_param = false;  // ';' and other parameter bytes end the number
                } else if (c >= 0x20 && c <= 0x2F) {
                    in_first_param = false;  // intermediate bytes
                } else if (c >= 0x40 && c <= 0x7E) {
                    return csi_key(c, number, i + 1);
                } else {
                    // A control or 8-bit byte cannot be part of the sequence: what came before
                    // it is dropped, the byte itself is looked at afresh.
                    return {KeyScan::Swallow, 0, i};
                }
                ++i;
                break;
            case Seen::LinuxFunction:  // the Linux console's F1..F5: ESC [ [ A .. ESC [ [ E
                return extended(
                    c >= 'A' && c <= 'E' ? static_cast<std::uint8_t>(0x3B + c - 'A') : 0, i + 1);
            case Seen::Ss3: return extended(scan_of_letter(c), i + 1);
            default: __builtin_trap();
        }
    }
}

int key_position_report(const std::uint8_t* bytes, std::size_t count) {
    // ESC '[' digits ';' digits 'R', each number at most five digits.
    constexpr std::size_t REPORT_MAX = 2 + 5 + 1 + 5 + 1;
    std::size_t i = 0;
    int part = 0;  // 0 ESC, 1 '[', 2 row, 3 column
    std::size_t digits = 0;
    for (; i < count && i < REPORT_MAX; ++i) {
        const std::uint8_t c = bytes[i];
        const bool digit = c >= '0' && c <= '9';
        if (part == 0) {
            if (c != ESC) return 0;
            part = 1;
        } else if (part == 1) {
            if (c != '[') return 0;
            part = 2;
        } else if (digit && digits < 5) {
            ++digits;
        } else if (part == 2 && c == ';' && digits > 0) {
            part = 3;
            digits = 0;
        } else if (part == 3 && c == 'R' && digits > 0) {
            return static_cast<int>(i + 1);
        } else {
            return 0;
        }
    }
    return i == count ? -1 : 0;
}

}  // namespace linux_pc
