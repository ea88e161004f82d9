// What a person may see: the one rule for text that somebody else chose (a file name in a
// host's listing or in its messages, a caller's typing in the operator's log, a USB device's
// strings in `kivo --list`) before it reaches a terminal.
//
// An allow-list over units of text. A unit is a well-formed UTF-8 character of two to four
// bytes (shortest form, no surrogate, at most U+10FFFF), or else one byte. A unit may be seen
// when it is printable ASCII (0x20..0x7E), or a UTF-8 character none of whose bytes is a C0
// control or lies in 0x80..0x9F. Everything else may not: C0 controls and DEL, the C1 controls
// raw (0x9B is CSI to a terminal in an 8-bit mode) and spelt in UTF-8 (C2 9B is CSI to a UTF-8
// terminal), stray and cut 8-bit bytes, and characters that carry a byte of 0x80..0x9F. Those
// last are printable on a UTF-8 terminal, but text goes further than that: a terminal in an
// 8-bit mode acts on the byte in the middle of the character, and a B terminal keeps seven
// bits of each byte it shows, so 0x85, 0x90 and 0x9B reach it as ENQ, DLE and ESC, the very
// bytes that start its protocol (U+0150 is C5 90). The same byte keeps out the invisible and
// direction-changing characters of General Punctuation (U+200B..U+200F, U+202A..U+202E,
// U+2066..U+2069: E2 80 xx and E2 81 xx), which make a name look like another.
//
//   text_byte_ok(b)          whether byte b may reach a terminal at all: not a C0 control, not
//                            DEL, not 0x80..0x9F. For a caller that sees one byte at a time (an
//                            echo); a whole text goes through the calls below.
//   text_unit(text, at)      the unit that begins at byte `at` (< text.size()): its length
//                            (at least 1) and whether it may be seen.
//   text_printable(text)     whether every unit of text may be seen; true for "".
//   text_shown(text)         text with each unit that may not be seen as one '?'.

#pragma once

#include <cstddef>
#include <string>

namespace linux_pc {

constexpr bool text_byte_ok(unsigned char b) {
    return b >= 0x20 && b != 0x7F && (b < 0x80 || b > 0x9F);
}

struct TextUnit {
    std::size_t length;
    bool printable;
};

TextUnit text_unit(const std::string& text, std::size_t at);
bool text_printable(const std::string& text);
std::string text_shown(const std::string& text);

}  // namespace linux_pc
