// The user's command key: a control key (Ctrl-] unless chosen otherwise) that the keyboard keeps
// from the host, and the letter after it, which kivo acts on beside the core: quit, local echo,
// BREAK, DTR and RTS, a status line, a file sent or received by a transfer program of the
// user's (lrzsz) that has the line meanwhile. And the same program started when the host's
// ZMODEM sender announces itself.
//
// What the keyboard (keyboard.cpp) holds of it, set here when the program chooses a key:
//   command_key.byte           the key's byte, or -1 when there is none.
//   command_key.after(b)       acts on the byte typed after the key; the BIOS keystroke the core
//                              is to be given for it (Alt-X for q, Alt-E for e, the key itself
//                              for the key twice), or 0 for none.
//   command_key.autostart      the receivers watch for ZRQINIT; command_key.poll() then runs the
//                              receiving program when one came.
// From the keyboard, for the command key:
//   keyboard_byte(timeout_ms)  the next byte typed, raw; -1 when none came within the time, -2
//                              at the end of input.
//   keyboard_fd()              standard input while keys may still come from it, else -1.
//   console_for_program(on)    the terminal as a transfer program's progress needs it (line
//                              ends as such, keys still raw), or raw again.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linux_pc {

struct CommandKey {
    int byte = -1;
    bool autostart = false;
    std::uint16_t (*after)(std::uint8_t b) = nullptr;
    void (*poll)() = nullptr;
};
extern CommandKey command_key;
std::uint16_t command_after(std::uint8_t b);
void command_poll();

int keyboard_byte(int timeout_ms);
int keyboard_fd();
void console_for_program(bool on);

// The name of a command key's byte ("Ctrl-]"), and the byte of a name --escape-key takes:
// "^]", "^a", "Ctrl-A", "C-a", or a letter alone (Ctrl with it); -1 for anything else, and for
// ESC and Enter, which the keyboard and the host need.
std::string command_key_name(int byte);
int command_key_parse(const char* text);

// The words of a command line as the shell would split it (blanks, '...', "...", \), without
// a shell; false when a quote is left open.
bool split_words(const std::string& text, std::vector<std::string>* words);

}  // namespace linux_pc
