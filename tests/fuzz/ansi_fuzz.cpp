// libFuzzer target: arbitrary line bytes through the --ansi filter, a byte at a time as the
// terminal loop feeds it, with the line falling quiet now and then so that a held ESC is
// decided by the time as well as by the byte after it.
//
// Input: two header bytes, then the line.
//   [0] [1] the line is quiet for ANSI_ESC_ALONE_TICKS before line byte (b - 1) * 4; 0: never
//
// What reaches the screen is judged by rules written here from what the filter promises, not
// from its code: every write is one whole sequence that only draws (a CSI of the final bytes
// that draw, its modes on the allow-list, no number past 65535, or one of ESC 7, 8, D, E, M),
// or one character of UTF-8 that is not a C1 control; a byte handed back as text is 7-bit and
// not ESC; Identify comes once per ESC. The modes the filter keeps are those the sequences it
// wrote leave standing, and the cursor keys follow them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "serial/serial.h"
#include "terminal/ansi.h"
#include "tests/fuzz/line_pc.h"

namespace {

constexpr std::size_t HEADER = 2;
constexpr std::size_t QUIET_STEP = 4;
constexpr std::uint8_t ESC = 0x1B;

#define CHECK(rule)                                                 \
    do {                                                            \
        if (!(rule)) {                                              \
            std::fprintf(stderr, "ansi_fuzz: broken: %s\n", #rule); \
            __builtin_trap();                                       \
        }                                                           \
    } while (0)

// The modes as the writes leave them, kept here from the bytes on the screen.
std::uint16_t model = 0;
bool in_feed = false;  // writes come from ansi_feed only

struct Mode {
    std::uint32_t number;
    bool dec_private;
    std::uint16_t set;    // the bit 'h' sets
    std::uint16_t reset;  // the bit 'l' sets
};
constexpr std::uint16_t ALT = ANSI_ALT_SCREEN | ANSI_ALT_SCREEN_SAVE;
constexpr Mode modes[] = {
    {1, true, ANSI_CURSOR_KEYS, 0},
    {7, true, 0, ANSI_NO_WRAP},
    {12, true, 0, 0},
    {25, true, 0, ANSI_CURSOR_HIDDEN},
    {47, true, ANSI_ALT_SCREEN, 0},
    {1047, true, ANSI_ALT_SCREEN, 0},
    {1048, true, 0, 0},
    {1049, true, ANSI_ALT_SCREEN_SAVE, 0},
    {2004, true, ANSI_PASTE, 0},
    {4, false, ANSI_INSERT, 0},
    {20, false, ANSI_NEWLINE, 0},
};

const Mode* find_mode(std::uint32_t number, bool dec_private) {
    for (const Mode& m : modes) {
        if (m.number == number && m.dec_private == dec_private) return &m;
    }
    return nullptr;
}

// The three alternate screens are one: setting or leaving any of them undoes the others.
void apply(const Mode& m, bool set) {
    const auto bits = static_cast<std::uint16_t>(m.set | m.reset);
    const std::uint16_t undone = (bits & ALT) != 0 ? ALT : bits;
    model = static_cast<std::uint16_t>((model & ~undone) | (set ? m.set : m.reset));
}

// One CSI as written: ESC '[' [ '?' ] parameters final.
void judge_csi(const std::uint8_t* p, std::size_t n) {
    CHECK(n >= 3 && n <= ANSI_SEQUENCE_MAX);
    const std::uint8_t final = p[n - 1];
    if (final == 'n') {  // the cursor position query alone among the queries, in one form
        CHECK(n == 4 && p[2] == '6');
        return;
    }
    CHECK(std::strchr("@ABCDEFGHIJKLMPSTXZ`adefhlmrsu", final) != nullptr && final != 0);
    std::size_t i = 2;
    const bool dec_private = p[i] == '?';
    if (dec_private) {
        CHECK(std::strchr("hlJK", final) != nullptr);
        ++i;
    }
    const bool mode = final == 'h' || final == 'l';
    bool nonzero = false;  // SGR and DECSTBM: not the reset to the default
    for (; i < n; ++i) {
        std::uint32_t number = 0;
        for (; i < n - 1 && p[i] >= '0' && p[i] <= '9'; ++i) {
            number = number * 10 + (p[i] - '0');
            CHECK(number <= 0xFFFF);
        }
        CHECK(i == n - 1 || p[i] == ';' || (p[i] == ':' && final == 'm'));
        nonzero = nonzero || number != 0;
        if (mode) {
            const Mode* m = find_mode(number, dec_private);
            CHECK(m != nullptr);
            apply(*m, final == 'h');
        }
    }
    if (final == 'm' || final == 'r') {
        const std::uint16_t bit = final == 'm' ? ANSI_RENDITION : ANSI_SCROLL_REGION;
        model = static_cast<std::uint16_t>(nonzero ? model | bit : model & ~bit);
    }
}

// One character of UTF-8 in its shortest form, a scalar value, not a C1 control.
void judge_utf8(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t lead = p[0];
    CHECK(lead >= 0xC2 && lead <= 0xF4);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    CHECK(length == n);
    std::uint32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < n; ++i) {
        CHECK((p[i] & 0xC0) == 0x80);
        value = (value << 6) | (p[i] & 0x3F);
    }
    constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    CHECK(value >= shortest[n]);
    CHECK(value >= 0xA0);
    CHECK(value < 0xD800 || value > 0xDFFF);
    CHECK(value <= 0x10FFFF);
}

void judge(const std::uint8_t* p, std::size_t n) {
    CHECK(in_feed);
    CHECK(n >= 2);
    if (p[0] == ESC) {
        if (n == 2) {
            CHECK(std::strchr("78DEM", p[1]) != nullptr && p[1] != 0);
        } else {
            CHECK(p[1] == '[');
            judge_csi(p, n);
        }
    } else {
        judge_utf8(p, n);
    }
}

void check_filter() {
    CHECK(ansi.held_len <= ANSI_SEQUENCE_MAX && ansi.held[ansi.held_len] == 0);
    CHECK(ansi.modes == model);
    const char* up = ansi_key_sequence(0x148);
    CHECK(up != nullptr);
    CHECK(std::strcmp(up, (model & ANSI_CURSOR_KEYS) != 0 ? "\x1bOA" : "\x1b[A") == 0);
}

void feed(std::uint8_t c) {
    in_feed = true;
    AnsiStep step = ansi_feed(c);
    if (step == AnsiStep::Identify) {
        step = ansi_feed(c);  // as the terminal loop does after its answer
        CHECK(step != AnsiStep::Identify);
    }
    in_feed = false;
    if (step == AnsiStep::Text) CHECK(c < 0x80 && c != ESC);
    check_filter();
}

void quiet() {
    const std::uint32_t until = tick_count() + ANSI_ESC_ALONE_TICKS;
    const bool escape = ansi.state == AnsiState::Escape;
    while (tick_count() < until) cpu_idle();
    in_feed = true;
    const std::uint16_t identify = ansi_quiet();
    in_feed = false;
    CHECK(identify == (escape ? 1 : 0));
    CHECK(ansi_quiet() == 0);
    check_filter();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HEADER) return 0;
    line_pc::Script script{};
    line_pc::start(script);
    line_pc::set_console_sink(judge);
    ansi_reset();
    model = 0;
    check_filter();
    const std::uint8_t* line = data + HEADER;
    const std::size_t line_size = size - HEADER;
    for (std::size_t i = 0; i < line_size; ++i) {
        for (std::size_t k = 0; k < HEADER; ++k) {
            if (data[k] != 0 && (data[k] - 1u) * QUIET_STEP == i) quiet();
        }
        feed(line[i]);
    }
    quiet();
    return 0;
}
