// The console on Linux: where DOS handle 1 writes, and the platform's notes on stderr.
//
// The console plays the PC's ANSI driver in the one way the core relies on that an xterm does
// not share: erasing the display (ESC [ 2 J, what the core writes for a form feed) also homes
// the cursor. What the core writes to the console is held and written out in one piece at a
// line end, whenever the core waits (cpu_idle), before a note on stderr, and at every end of
// the program: the core writes a transfer's progress line field by field, seven writes a
// packet, and each system call of those stood between one packet and the next. So the screen
// shows every byte before the program waits, as an unbuffered console would, and a line the
// core writes around an acknowledgement leaves after it, in one write.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/machine.h"
#include "platform/linux/session_log.h"
#include "pc/pc.h"

namespace {

constexpr int CONSOLE_WAIT_MS = 100;  // a console that takes no more: look for signals between
constexpr auto CONSOLE_END_WAIT = std::chrono::seconds(1);  // at the end, for a stuck console

// DOS error codes.

// What the console has been given and not yet shown. `sent` and `logged` count the bytes already
// written to the console and to the session log, so that a write the console takes in parts, or
// one that a signal's end interrupts, goes on where it stopped.
constexpr std::size_t CONSOLE_HELD_MAX = 4096;
struct ConsoleHeld {
    std::uint8_t bytes[CONSOLE_HELD_MAX];
    std::size_t len = 0;
    std::size_t sent = 0;
    std::size_t logged = 0;
};
ConsoleHeld held;

// The session log is given what the console is given, first and whole, so that it holds what
// the screen showed even when the console takes its bytes slowly or is gone.
void write_log() {
    if (!linux_pc::log_on() || held.logged >= held.len) return;
    const std::size_t from = held.logged;
    held.logged = held.len;  // first: a note the log gives flushes the console, which comes here
    linux_pc::log_bytes(held.bytes + from, held.len - from);
}

// What the console has shown, as far as the notes on stderr need it: whether its cursor is at
// the start of a line (CR sets it, LF leaves it, anything else clears it; so a line the
// program's text left open gets a CR LF before a note), and how much of the erase-display
// sequence the last bytes have been.
constexpr std::uint8_t erase_display[] = {0x1B, '[', '2', 'J'};
constexpr std::uint8_t cursor_home[] = {0x1B, '[', 'H'};
// The cursor position query (DSR 6) that --ansi passes: the keyboard takes the terminal's answer.
constexpr std::uint8_t position_query[] = {0x1B, '[', '6', 'n'};
// The console's last words at the end (linux_set_console_end_hook), asked for once.
struct ConsoleEnds {
    const char* (*hook)(bool line_start) = nullptr;
    bool ended = false;
};
ConsoleEnds console_ends;

struct Screen {
    int console = 1;  // linux_console_fd
    bool line_start = true;
    std::chrono::steady_clock::time_point position_asked{};  // the last position query
    std::size_t erase_seen = 0;   // bytes of erase_display matched so far
    std::size_t report_seen = 0;  // bytes of position_query matched so far
};
Screen screen;

void hold_console(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (held.len == CONSOLE_HELD_MAX) linux_pc::console_flush(false);
        const std::size_t take = std::min(n, CONSOLE_HELD_MAX - held.len);
        std::memcpy(held.bytes + held.len, p, take);
        held.len += take;
        p += take;
        n -= take;
    }
}

// The core's bytes to the console, with the cursor home after every erase of the display;
// written out when they end a line (ending: as at the end, see console_flush).
void write_console(const std::uint8_t* p, std::size_t n, bool ending = false) {
    std::size_t from = 0;
    bool line_end = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = p[i];
        if (c == '\r') {
            screen.line_start = true;
            line_end = true;
        } else if (c == '\n') {
            line_end = true;
        } else {
            screen.line_start = false;
        }
        if (c == position_query[screen.report_seen]) {
            if (++screen.report_seen == sizeof position_query) {
                screen.report_seen = 0;
                screen.position_asked = std::chrono::steady_clock::now();
            }
        } else {
            screen.report_seen = c == position_query[0] ? 1 : 0;
        }
        if (c == erase_display[screen.erase_seen]) {
            ++screen.erase_seen;
        } else {
            screen.erase_seen = c == erase_display[0] ? 1 : 0;
        }
        if (screen.erase_seen == sizeof erase_display) {
            screen.erase_seen = 0;
            hold_console(p + from, i + 1 - from);
            hold_console(cursor_home, sizeof cursor_home);
            screen.line_start = true;
            from = i + 1;
        }
    }
    hold_console(p + from, n - from);
    if (line_end) linux_pc::console_flush(ending);
}

bool same_terminal(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

}  // namespace

namespace linux_pc {

// One step of a write: the bytes written (> 0); 0 when the descriptor took none for now (after
// waiting up to CONSOLE_WAIT_MS for room), so the caller may look for signals and go on; or
// -errno.
long write_step(int fd, const std::uint8_t* p, std::size_t n) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) return w;
    if (w < 0 && errno == EINTR) return 0;
    if (w < 0 && errno == EAGAIN) {
        pollfd room = {fd, POLLOUT, 0};
        (void)poll(&room, 1, CONSOLE_WAIT_MS);
        return 0;
    }
    return w < 0 ? -errno : -EIO;
}

void console_write(const std::uint8_t* p, std::size_t n) {
    write_console(p, n);
}

void note(std::string_view text) {
    // What the program wrote before comes first; bounded, as at the end, so that a console
    // that takes nothing does not hold a note of a lost line.
    console_flush(true);
    const bool shared = same_terminal(2, console_fd());
    std::string line;
    if (shared && !screen.line_start) line = "\r\n";
    line += text;
    // A terminal is raw while the program runs: LF alone would leave the cursor mid-screen.
    line += isatty(2) ? "\r\n" : "\n";
    // A stderr that takes nothing (a full pipe nobody reads) loses the note after a while.
    const auto deadline = std::chrono::steady_clock::now() + CONSOLE_END_WAIT;
    std::size_t done = 0;
    while (done < line.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = write_step(2, reinterpret_cast<const std::uint8_t*>(line.data()) + done,
                                     line.size() - done);
        if (n < 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (shared) screen.line_start = true;
    log_note(text);  // the log holds the session as the user saw it, notes included
}

void console_flush(bool ending) {
    if (held.len == 0) return;
    write_log();
    const auto deadline = std::chrono::steady_clock::now() + CONSOLE_END_WAIT;
    while (held.sent < held.len) {
        const ssize_t n = write_step(console_fd(), held.bytes + held.sent, held.len - held.sent);
        if (n > 0) {
            held.sent += static_cast<std::size_t>(n);
        } else if (n < 0) {
            break;  // the console is gone: what it did not take goes nowhere
        } else if (!ending) {
            check_signals();
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    held.len = 0;
    held.sent = 0;
    held.logged = 0;
}

int console_fd() {
    return screen.console;
}

std::chrono::steady_clock::time_point console_position_asked() {
    return screen.position_asked;
}

bool console_line_start() {
    return screen.line_start;
}

void console_write_last(std::string_view bytes) {
    console_flush(true);  // what is held first, with the end's bound: no wait for room to hold
    write_console(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), true);
    console_flush(true);
}

void console_end() {
    const char* last = nullptr;
    if (!console_ends.ended && console_ends.hook != nullptr) {
        last = console_ends.hook(console_line_start());
    }
    console_ends.ended = true;
    if (last != nullptr && *last != '\0') {
        console_write_last(last);
    } else {
        console_flush(true);
    }
}

void report_system_fault(const char* call, int error, const char* consequence) {
    char text[256];
    std::snprintf(text, sizeof text, "%s: %s: %s; %s", program_name(), call, std::strerror(error),
                  consequence);
    note(text);
}

void report_line_fault(int com, const char* line, const char* reason) {
    char text[512];
    std::snprintf(text, sizeof text, "%s: COM%d (%s): %s", program_name(), com, line, reason);
    note(text);
}

void console_flush_now() {
    if (held.logged < held.len)
        linux_pc::log_flush_now(held.bytes + held.logged, held.len - held.logged);
    if (held.sent < held.len)
        (void)!write(console_fd(), held.bytes + held.sent, held.len - held.sent);
}

}  // namespace linux_pc

void linux_console_fd(int fd) {
    linux_pc::console_flush(false);  // what is held was written for the console it had
    screen.console = fd;
}

void linux_set_console_end_hook(const char* (*hook)(bool line_start)) {
    console_ends.hook = hook;
}

void linux_console_log_fd(int fd) {
    linux_pc::log_start(fd, linux_pc::note);
}

void linux_console_log_timestamps(bool on) {
    linux_pc::log_timestamps(on);
}
