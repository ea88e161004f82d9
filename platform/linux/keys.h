// Turning the bytes a Linux terminal sends for a keystroke into the keystroke the PC BIOS
// reports: scan code in the high byte, character code in the low byte (0 for an extended key).
//
//   key_decode(bytes, count, quiet, alt_only)
//       Looks at the start of the bytes typed so far and says what they are:
//         Key       the first `used` bytes are one keystroke, `key` in BIOS form;
//         Swallow   the first `used` bytes are a sequence this PC has no key for (an unknown
//                   escape sequence, Alt with a symbol): they are dropped, never delivered;
//         NeedMore  the bytes may be the start of a longer sequence: wait for more.
//       quiet: no further byte came within KEY_ESCAPE_MS after the last of them. A lone ESC, or
//       a sequence cut short, is decided only then; so ESC is 0x011B only when nothing follows
//       at once, while ESC followed at once by a letter or digit is Alt with that key.
//       alt_only: nullptr, or the letters that alone still make ESC + letter an Alt key; ESC
//       followed by any other byte is then the ESC key, and the byte a key of its own, as a
//       host of today wants them (ESC and ':' typed fast in vim; Alt-b, which an xterm sends
//       as ESC 'b', for readline).
//
// What is recognised: ordinary bytes (scan code 0, the core looks only at the character code;
// byte 0 is Ctrl-@, which the BIOS reports as an extended key); ESC + letter or digit (Alt);
// CSI sequences as xterm, VT220 and the Linux console send them (cursor keys, Home, End, Ins,
// Del, PgUp, PgDn, F1..F12, Shift-Tab, modifiers ignored); SS3 sequences (F1..F4, cursor keys,
// Home, End). Everything else that starts with ESC is swallowed whole.

#pragma once

#include <cstddef>
#include <cstdint>

namespace linux_pc {

constexpr int KEY_ESCAPE_MS = 50;
// Longer than any key's sequence; a run of parameter bytes beyond it is garbage.
constexpr std::size_t KEY_SEQUENCE_MAX = 16;

enum class KeyScan : std::uint8_t { Key, Swallow, NeedMore };

struct KeyDecode {
    KeyScan scan;
    std::uint16_t key;  // BIOS form, when scan is Key
    std::size_t used;   // bytes taken, for Key and Swallow
};

KeyDecode key_decode(const std::uint8_t* bytes, std::size_t count, bool quiet,
                     const char* alt_only = nullptr);

// A cursor position report at the start of the bytes, ESC [ row ; column R: its length, 0 when
// the bytes are not one, -1 when they may be the start of one.
int key_position_report(const std::uint8_t* bytes, std::size_t count);

// BIOS keystrokes of the keys that have names, as the tests and the decoder use them.
constexpr std::uint16_t BIOS_ESC = 0x011B;
constexpr std::uint16_t BIOS_CTRL_AT = 0x0300;
constexpr std::uint16_t BIOS_SHIFT_TAB = 0x0F00;
constexpr std::uint16_t BIOS_F1 = 0x3B00;
constexpr std::uint16_t BIOS_F10 = 0x4400;
constexpr std::uint16_t BIOS_F11 = 0x8500;
constexpr std::uint16_t BIOS_F12 = 0x8600;
constexpr std::uint16_t BIOS_HOME = 0x4700;
constexpr std::uint16_t BIOS_UP = 0x4800;
constexpr std::uint16_t BIOS_PGUP = 0x4900;
constexpr std::uint16_t BIOS_LEFT = 0x4B00;
constexpr std::uint16_t BIOS_RIGHT = 0x4D00;
constexpr std::uint16_t BIOS_END = 0x4F00;
constexpr std::uint16_t BIOS_DOWN = 0x5000;
constexpr std::uint16_t BIOS_PGDN = 0x5100;
constexpr std::uint16_t BIOS_INS = 0x5200;
constexpr std::uint16_t BIOS_DEL = 0x5300;

}  // namespace linux_pc
