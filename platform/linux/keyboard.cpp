// The BIOS keyboard service over the controlling terminal, and the console (DOS handle 1).
//
// The terminal is put in raw mode at the start and given back as found at every end. Key bytes
// are read in small batches and decoded into BIOS keystrokes (keys.h). While the core runs flat
// out (a burst from the line) the keyboard is looked at no more than once a millisecond, so
// that the keyboard poll of every pass of the terminal loop does not cost a system call; when
// the core idles, cpu_idle watches standard input and the next look follows at once.

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/linux/command_key.h"
#include "platform/linux/keys.h"
#include "platform/linux/linux_pc.h"
#include "platform/linux/machine.h"
#include "pc/pc.h"

namespace {

using namespace linux_pc;
using Clock = std::chrono::steady_clock;

constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(1);
constexpr auto ESCAPE_TIME = std::chrono::milliseconds(KEY_ESCAPE_MS);
constexpr std::size_t KEY_BYTES = 64;  // bytes typed and not yet decoded
constexpr int STDIN = 0;

struct Keyboard {
    bool enabled = true;
    const char* alt_only = nullptr;  // linux_keyboard_alt_only
    bool started = false;
    bool is_tty = false;  // stdin is a terminal: decode its escape sequences
    termios stdin_found{};
    termios stdin_raw{};
    bool stdin_saved = false;
    termios console_found{};  // a console on a terminal other than stdin's
    bool console_saved = false;
    bool at_end = false;  // stdin reached its end: no more keys
    std::uint8_t bytes[KEY_BYTES];
    std::size_t count = 0;
    Clock::time_point last_byte{};  // when the newest byte in `bytes` arrived
    Clock::time_point last_look{};
    bool input_ready = false;  // cpu_idle saw stdin readable
    bool key_waiting = false;
    std::uint16_t key = 0;
    bool command_armed = false;        // the command key was typed: the next byte is its letter
    Clock::time_point report_taken{};  // the position query whose report has come
    std::size_t as_typed = 0;          // bytes to go to the core as they came (the report)
};
Keyboard kb;

}  // namespace

namespace linux_pc {
CommandKey command_key;
}  // namespace linux_pc

namespace {

void look() {
    if (kb.at_end || kb.count == KEY_BYTES) return;
    const Clock::time_point now = Clock::now();
    if (!kb.input_ready && now - kb.last_look < LOOK_INTERVAL) return;
    kb.input_ready = false;
    kb.last_look = now;
    pollfd p = {STDIN, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    const ssize_t n = read(STDIN, kb.bytes + kb.count, KEY_BYTES - kb.count);
    if (n > 0) {
        kb.count += static_cast<std::size_t>(n);
        kb.last_byte = now;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        kb.at_end = true;  // the end of a file or pipe, or a terminal hung up
    }
}

void take(std::size_t used) {
    std::memmove(kb.bytes, kb.bytes + used, kb.count - used);
    kb.count -= used;
}

void decode() {
    while (!kb.key_waiting && kb.count > 0) {
        // The command key and its letter, between keystrokes: never the host's.
        if (kb.command_armed) {
            kb.command_armed = false;
            const std::uint8_t b = kb.bytes[0];
            take(1);
            const std::uint16_t k = command_key.after(b);
            if (k != 0) {
                kb.key = k;
                kb.key_waiting = true;
            }
            continue;
        }
        if (kb.bytes[0] == command_key.byte) {
            take(1);
            kb.command_armed = true;
            continue;
        }
        if (!kb.is_tty) {
            // Not a terminal: every byte is a key of its own, as it comes.
            kb.key = kb.bytes[0] == 0 ? BIOS_CTRL_AT : kb.bytes[0];
            kb.key_waiting = true;
            take(1);
            return;
        }
        const bool quiet = kb.at_end || Clock::now() - kb.last_byte >= ESCAPE_TIME;
        // A cursor position report is awaited for a second after each query.
        const Clock::time_point asked = console_position_asked();
        if (kb.as_typed == 0 && kb.bytes[0] == 0x1B && asked != kb.report_taken &&
            Clock::now() < asked + std::chrono::seconds(1)) {
            const int n = key_position_report(kb.bytes, kb.count);
            if (n < 0 && !quiet) return;
            if (n > 0) {
                kb.as_typed = static_cast<std::size_t>(n);
                kb.report_taken = asked;
            }
        }
        if (kb.as_typed > 0) {
            --kb.as_typed;
            kb.key = kb.bytes[0] == 0x1B ? BIOS_ESC : kb.bytes[0];
            kb.key_waiting = true;
            take(1);
            return;
        }
        const KeyDecode d = key_decode(kb.bytes, kb.count, quiet, kb.alt_only);
        switch (d.scan) {
            case KeyScan::Key:
                kb.key = d.key;
                kb.key_waiting = true;
                take(d.used);
                break;
            case KeyScan::Swallow: take(d.used); break;
            case KeyScan::NeedMore: return;
            default: __builtin_trap();
        }
    }
}

bool same_terminal(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

namespace linux_pc {

void console_start() {
    if (kb.started) return;
    kb.started = true;
    if (kb.enabled && isatty(STDIN) && tcgetattr(STDIN, &kb.stdin_found) == 0) {
        kb.is_tty = true;
        kb.stdin_saved = true;
        kb.stdin_raw = kb.stdin_found;
        cfmakeraw(&kb.stdin_raw);
        kb.stdin_raw.c_cc[VMIN] = 1;
        kb.stdin_raw.c_cc[VTIME] = 0;
        (void)tcsetattr(STDIN, TCSANOW, &kb.stdin_raw);
    }
    // Output goes out raw: on stdin's terminal cfmakeraw has seen to that, a console on some
    // other terminal loses its output processing here.
    if (isatty(console_fd()) && !(kb.stdin_saved && same_terminal(STDIN, console_fd())) &&
        tcgetattr(console_fd(), &kb.console_found) == 0) {
        kb.console_saved = true;
        termios raw = kb.console_found;
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        (void)tcsetattr(console_fd(), TCSANOW, &raw);
    }
}

void console_restore() {
    if (kb.stdin_saved) (void)tcsetattr(STDIN, TCSANOW, &kb.stdin_found);
    if (kb.console_saved) (void)tcsetattr(console_fd(), TCSANOW, &kb.console_found);
}

void console_resume() {
    if (kb.stdin_saved) (void)tcsetattr(STDIN, TCSANOW, &kb.stdin_raw);
    if (kb.console_saved) {
        termios raw = kb.console_found;
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        (void)tcsetattr(console_fd(), TCSANOW, &raw);
    }
}

bool keyboard_enabled() {
    return kb.enabled;
}

int keyboard_idle_fd() {
    // Once cpu_idle has seen input, it is not watched again until the core looks at the keys:
    // the PC's keyboard interrupts once per keystroke, and a core that waits for the line alone
    // must not be woken over and over by bytes it does not read yet.
    if (!kb.enabled || kb.at_end || kb.key_waiting || kb.input_ready || kb.count == KEY_BYTES) {
        return -1;
    }
    return STDIN;
}

std::int64_t keyboard_idle_limit_ns() {
    // A key decoded and not yet taken wakes nothing: on the PC the keyboard interrupts once per
    // keystroke, and HLT does not return again while the key sits in the BIOS buffer. Waking at
    // once here would spin the core at full speed through every wait that does not read keys.
    if (!kb.enabled || kb.key_waiting) return -1;
    if (kb.count == 0) return -1;
    // Bytes that may begin a sequence are decided when the escape time is up.
    const auto left = kb.last_byte + ESCAPE_TIME - Clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return ns > 0 ? ns : 0;
}

void keyboard_input_ready() {
    kb.input_ready = true;
}

int keyboard_byte(int timeout_ms) {
    if (kb.count == 0 && kb.enabled && !kb.at_end) {
        pollfd p = {STDIN, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) == 1) {
            const ssize_t n = read(STDIN, kb.bytes, KEY_BYTES);
            if (n > 0) {
                kb.count = static_cast<std::size_t>(n);
                kb.last_byte = Clock::now();
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                kb.at_end = true;
            }
        }
    }
    if (kb.count == 0) return kb.at_end || !kb.enabled ? -2 : -1;
    const std::uint8_t b = kb.bytes[0];
    take(1);
    return b;
}

int keyboard_fd() {
    return kb.enabled && !kb.at_end ? STDIN : -1;
}

void console_for_program(bool on) {
    // A transfer program's progress on stderr ends its lines with LF alone: the terminal's
    // output processing makes them CR LF meanwhile. Its keys stay raw (Ctrl-C is ours to see).
    termios t = kb.stdin_raw;
    if (on) t.c_oflag |= OPOST | ONLCR;
    if (kb.stdin_saved) (void)tcsetattr(STDIN, TCSANOW, &t);
    if (kb.console_saved) {
        termios c = kb.console_found;
        if (!on) c.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        (void)tcsetattr(console_fd(), TCSANOW, &c);
    }
}

}  // namespace linux_pc

bool bios_key_ready() {
    on_call();
    if (command_key.byte >= 0 || command_key.autostart) command_key.poll();
    if (!kb.enabled) return false;
    if (!kb.key_waiting) {
        look();
        decode();
    }
    return kb.key_waiting;
}

std::uint16_t bios_key_read() {
    while (!bios_key_ready()) halt();
    kb.key_waiting = false;
    return kb.key;
}

void linux_keyboard(bool enabled) {
    kb.enabled = enabled;
}

void linux_keyboard_alt_only(const char* letters) {
    kb.alt_only = letters;
}
