// Console output and keyboard.
//
// All text for the user goes to standard output (DOS handle 1) as raw bytes, one write per call,
// with no buffering of our own, and a redirection on the command line catches every byte. (DOS
// shows a write when the call returns; the Linux platform holds a line until its end or until
// the program waits, so that a progress line costs one system call, not one per field.) Keys
// come from the BIOS keyboard service; an extended key (character code 0) is delivered as 0x100
// plus its scan code.
//
//   con_putc(c)             writes the low 8 bits of c.
//   con_puts(s)             writes the NUL-terminated s in one write; "" writes nothing.
//   print_uint(v, width)    v right-aligned in width columns with blanks, whole if it is longer.
//   print_ulong(v, width)   the same for a value of up to 64 bits (a file's size or position
//                           past 4 GiB where the platform reports one).
//   key_ready()             1 when a key byte can be had; takes at most one BIOS keystroke into
//                           the pair buffer. Never waits.
//   get_char()              the next key byte, 0..255, waiting for one: an extended key gives 0
//                           and then its scan code.
//   get_key()               the next key code (1..255, or 0x100 + scan code); waits only when
//                           called without key_ready() having said yes.
//   abort_requested()       1 when the waiting key was ESC or Alt-X; any other waiting key is
//                           thrown away. Alt-X also sets keyboard.quit_typed: the user wants the
//                           exchange ended and then the program, as Alt-X does in the terminal
//                           (under a host that opens one exchange after another, there is no
//                           other way out). Never waits.

#pragma once

#include <cstdint>

constexpr std::uint16_t KEY_ESC = 0x1B;
constexpr std::uint16_t KEY_EXTENDED = 0x100;
constexpr std::uint16_t KEY_ALT_E = 0x112;
constexpr std::uint16_t KEY_ALT_X = 0x12D;
constexpr std::uint16_t KEY_F1 = 0x13B;

// The two-byte keyboard pair buffer: an extended key is handed out as 0, then its scan code.
struct KeyboardState {
    std::uint8_t key_pending;  // 0 none, 1 key_saved, 2 a 0 and then key_saved
    std::uint8_t key_saved;
    std::uint8_t quit_typed;  // Alt-X was taken by abort_requested; the terminal loop quits
};
extern KeyboardState keyboard;

void con_putc(std::uint16_t c);
void con_puts(const char* s);
void print_uint(std::uint16_t value, std::int16_t width);
void print_ulong(std::uint64_t value, std::int16_t width);
std::uint16_t key_ready();
std::uint16_t get_char();
std::uint16_t get_key();
std::uint16_t abort_requested();
