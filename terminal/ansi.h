// The terminal for hosts of today (kivo --ansi): what the line may put on the user's screen,
// and the keys such a host expects.
//
// Line side. A host's escape sequence reaches the screen only when it is of a kind that cannot
// reach past the screen: a control sequence (CSI) that sets graphic rendition, moves the cursor,
// erases, inserts or deletes, scrolls, or sets and resets a mode, and the two-byte sequences that
// move the cursor or save and restore it. Sequences are read by ECMA-48's byte classes
// (parameter bytes 0x30..0x3F, intermediates 0x20..0x2F, final 0x40..0x7E) with a bound on
// length. String sequences (OSC, DCS, APC, PM, SOS: window titles, clipboard writes, queries and
// their answers), queries, reports and anything not known are dropped whole: a host cannot set
// the user's title, write the clipboard or make the user's terminal answer on its behalf.
// ESC 'I' (the B host's question), or ESC followed by nothing within ANSI_ESC_ALONE_TICKS, is
// the protocol's trigger; ESC and another final byte is a two-byte sequence, dropped, and an
// ESC before a control, DEL, ESC or an 8-bit byte is dropped alone. So a host that asks for the
// identification gets it. Bytes with bit 7 set pass when they form valid UTF-8; C1 controls,
// 8-bit (0x80..0x9F) or written in UTF-8 (C2 80..C2 9F), and other bytes that are not UTF-8 are
// dropped: a terminal that acts on a C1 CSI, OSC or DCS would read what follows as a sequence
// this filter never judged. The trigger bytes are the 7-bit ones only.
// A byte that cannot belong to the sequence being read (a control such as ENQ or DLE, ESC,
// an 8-bit byte in a CSI, a C1 control in a string) ends it, dropped, and is looked at afresh:
// the protocol's triggers work in every state.
//
// Modes go by an allow-list, the ones a login shell, a pager, an editor and top set: DEC
// private ?1 (cursor keys), ?7 (autowrap), ?12 (blinking cursor), ?25 (cursor shown), ?47,
// ?1047, ?1049 (alternate screen), ?1048 (cursor saved), ?2004 (bracketed paste); ANSI 4
// (insert) and 20 (newline). A set or reset that names any other mode is dropped whole, as is
// every sequence with a number over 65535 (a terminal that truncates it would read another).
// What passes of these, and colours and a scroll region, is kept in `modes` while it stands,
// so that the keys follow the cursor key mode and the end of a session can put the user's
// terminal back.
//
//   ansi_reset()         back to the start: nothing held, no modes.
//   ansi_feed(c)         one byte from the line, 0..255. Writes what is complete and safe to the
//                        console (one write per sequence or character). Result:
//                          Done      the byte is taken (held, written or dropped);
//                          Text      a 7-bit byte for the plain terminal's handling (the
//                                    triggers ENQ and DLE, form feed, text);
//                          Identify  an ESC held before was the trigger: the caller answers it
//                                    and feeds the same byte again (it is not taken; the filter
//                                    is back at its start, so it cannot answer Identify twice).
//                        Changes: ansi.
//   ansi_quiet()         called when the line has no byte: 1 when a held ESC has stood alone for
//                        ANSI_ESC_ALONE_TICKS and is the trigger (it is taken), else 0.
//
// Key side.
//   ansi_key_sequence(k) the bytes an xterm sends for extended key code k (cursor keys, Home,
//                        End, PgUp, PgDn, Ins, Del, F1..F12, Shift-Tab), NUL-terminated; nullptr
//                        for a key that has none. The cursor keys, Home and End in their
//                        application forms (ESC 'O' 'A') while the host has ANSI_CURSOR_KEYS set.

#pragma once

#include <cstdint>

// Longest sequence kept whole, ESC included; a CSI that grows beyond it is dropped.
constexpr std::uint16_t ANSI_SEQUENCE_MAX = 64;
// How long an ESC waits for the byte that may make it a sequence: 2 to 3 ticks (110 to 165 ms),
// more than one byte's time at 110 bit/s.
constexpr std::uint32_t ANSI_ESC_ALONE_TICKS = 3;

enum class AnsiState : std::uint8_t {
    Ground,        // between sequences
    Escape,        // ESC seen: what follows decides
    Csi,           // ESC '[' and parameter or intermediate bytes, kept in `held`
    CsiDrop,       // a CSI over the bound or malformed: dropped up to its final byte
    EscDrop,       // ESC and intermediates (a character set designation): dropped to its final
    String,        // OSC, DCS, APC, PM or SOS: dropped up to its terminator
    StringEscape,  // ESC inside a string: '\' ends it, anything else begins anew
    StringLead,    // C2 inside a string: 80..9F makes a C1 control, which ends it
    Utf8,          // a UTF-8 lead byte and `utf8_left` more continuation bytes expected
};

enum class AnsiStep : std::uint8_t { Done, Text, Identify };

// Bits of AnsiFilter::modes: what the host has set, through the filter, in the user's terminal.
constexpr std::uint16_t ANSI_RENDITION = 0x001;        // an SGR other than the reset: colours
constexpr std::uint16_t ANSI_CURSOR_HIDDEN = 0x002;    // ?25l
constexpr std::uint16_t ANSI_CURSOR_KEYS = 0x004;      // ?1h: application cursor keys
constexpr std::uint16_t ANSI_PASTE = 0x008;            // ?2004h: bracketed paste
constexpr std::uint16_t ANSI_ALT_SCREEN = 0x010;       // ?47h or ?1047h
constexpr std::uint16_t ANSI_ALT_SCREEN_SAVE = 0x020;  // ?1049h: the cursor restored on leaving
constexpr std::uint16_t ANSI_SCROLL_REGION = 0x040;    // a DECSTBM other than the whole screen
constexpr std::uint16_t ANSI_NO_WRAP = 0x080;          // ?7l
constexpr std::uint16_t ANSI_INSERT = 0x100;           // 4h
constexpr std::uint16_t ANSI_NEWLINE = 0x200;          // 20h: LF as CR LF

struct AnsiFilter {
    AnsiState state;
    std::uint8_t held[ANSI_SEQUENCE_MAX + 1];  // the sequence or character so far, NUL after it
    std::uint16_t held_len;
    std::uint8_t utf8_left;     // continuation bytes still to come
    std::uint8_t utf8_low;      // range of the next continuation byte (narrower after
    std::uint8_t utf8_high;     // E0, ED, F0, F4: no overlong forms, surrogates, > U+10FFFF)
    bool csi_intermediate;      // an intermediate byte has been seen in this CSI
    std::uint32_t escape_tick;  // when the held ESC arrived
    std::uint16_t modes;        // ANSI_ bits: what passed and still stands
};
extern AnsiFilter ansi;

void ansi_reset();
AnsiStep ansi_feed(std::uint8_t c);
std::uint16_t ansi_quiet();
const char* ansi_key_sequence(std::uint16_t key);

// The filter as the terminal loop reaches it (terminal_filter in terminal/terminal.h): a front
// end that offers --ansi hands this over, so a build that never does links none of it.
struct TerminalFilter {
    void (*reset)();
    AnsiStep (*feed)(std::uint8_t c);
    std::uint16_t (*quiet)();
    const char* (*key_sequence)(std::uint16_t key);
};
extern const TerminalFilter ansi_filter;
