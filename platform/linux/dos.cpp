// The DOS services (handles, files, program end) and the BIOS tick counter on Linux.
//
// Handles: 0 to 4 are DOS's own (standard input, output, error, aux, printer); handle 1 writes
// to the console, 2 to standard error, where each write is one note for the user (note()).
// The console plays the PC's ANSI driver in the one way the core relies on that an xterm does
// not share: erasing the display (ESC [ 2 J, what the core writes for a form feed) also homes
// the cursor. What the core writes to the console is held and written out in one piece at a
// line end, whenever the core waits (cpu_idle), before a note on stderr, and at every end of
// the program: the core writes a transfer's progress line field by field, seven writes a
// packet, and each system call of those stood between one packet and the next. So the screen
// shows every byte before the program waits, as an unbuffered console would, and a line the
// core writes around an acknowledgement leaves after it, in one write. Files opened by the core
// get handles from 5 up, each mapped to a descriptor, so that 0 is never a file's handle (the
// core takes 0 for failure). Errors come back as the negated DOS error code nearest to the system's
// reason.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/machine.h"
#include "platform/linux/session_log.h"
#include "platform/pc.h"

namespace {

constexpr std::uint16_t FIRST_FILE_HANDLE = 5;
constexpr std::size_t FILES_MAX = 20;  // DOS's FILES=20
constexpr int CONSOLE_WAIT_MS = 100;   // a console that takes no more: look for signals between
constexpr auto CONSOLE_END_WAIT = std::chrono::seconds(1);  // at the end, for a stuck console

// DOS error codes.
constexpr std::int32_t DOS_INVALID_FUNCTION = 1;
constexpr std::int32_t DOS_FILE_NOT_FOUND = 2;
constexpr std::int32_t DOS_PATH_NOT_FOUND = 3;
constexpr std::int32_t DOS_TOO_MANY_FILES = 4;
constexpr std::int32_t DOS_ACCESS_DENIED = 5;
constexpr std::int32_t DOS_INVALID_HANDLE = 6;
constexpr std::int32_t DOS_OUT_OF_MEMORY = 8;
constexpr std::int32_t DOS_INVALID_ACCESS = 12;
constexpr std::int32_t DOS_SEEK_ERROR = 25;
constexpr std::int32_t DOS_GENERAL_FAILURE = 31;
constexpr std::int32_t DOS_FILE_EXISTS = 80;

struct ErrnoToDos {
    int error;
    std::int32_t dos;
};
constexpr std::array<ErrnoToDos, 15> dos_errors = {{
    {ENOENT, DOS_FILE_NOT_FOUND},
    {ENOTDIR, DOS_PATH_NOT_FOUND},
    {ENAMETOOLONG, DOS_PATH_NOT_FOUND},
    {EMFILE, DOS_TOO_MANY_FILES},
    {ENFILE, DOS_TOO_MANY_FILES},
    {EACCES, DOS_ACCESS_DENIED},
    {EPERM, DOS_ACCESS_DENIED},
    {EROFS, DOS_ACCESS_DENIED},
    {EISDIR, DOS_ACCESS_DENIED},
    {ELOOP, DOS_ACCESS_DENIED},  // the name leads through a symbolic link
    {EXDEV, DOS_ACCESS_DENIED},  // the name leads out of the working directory
    {EBADF, DOS_ACCESS_DENIED},  // the handle is checked first: open, but not for this access
    {ENOMEM, DOS_OUT_OF_MEMORY},
    {ESPIPE, DOS_SEEK_ERROR},
    {EEXIST, DOS_FILE_EXISTS},
}};
static_assert(dos_errors.front().dos == DOS_FILE_NOT_FOUND &&
              dos_errors.back().dos == DOS_FILE_EXISTS);

std::int32_t dos_error(int error) {
    for (const ErrnoToDos& e : dos_errors) {
        if (e.error == error) return -e.dos;
    }
    return -DOS_GENERAL_FAILURE;
}

struct Dos {
    std::array<int, FILES_MAX> files;  // descriptor per file handle, -1 when free
    std::uint8_t break_check = 1;      // recorded only: there is no Ctrl-Break on this PC
    Dos() { files.fill(-1); }
};
Dos dos;

// The descriptor behind a handle, or -1.
int fd_of(std::uint16_t handle) {
    switch (handle) {
        case 0: return 0;
        case 1: return linux_pc::console_fd();
        case 2: return 2;
        default: break;
    }
    if (handle < FIRST_FILE_HANDLE || handle >= FIRST_FILE_HANDLE + FILES_MAX) return -1;
    return dos.files[handle - FIRST_FILE_HANDLE];
}

std::int32_t new_handle(int fd) {
    for (std::size_t i = 0; i < FILES_MAX; ++i) {
        if (dos.files[i] < 0) {
            dos.files[i] = fd;
            return static_cast<std::int32_t>(FIRST_FILE_HANDLE + i);
        }
    }
    close(fd);
    return -DOS_TOO_MANY_FILES;
}

// One step of a write: the bytes written (> 0); 0 when the descriptor took none for now (after
// waiting up to CONSOLE_WAIT_MS for room), so the caller may look for signals and go on; or
// -errno.
ssize_t write_step(int fd, const std::uint8_t* p, std::size_t n) {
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

// Opened with O_NONBLOCK so that a FIFO or a device is neither waited on nor touched; only a
// regular file goes on, in blocking mode again.
std::int32_t regular_file(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -DOS_ACCESS_DENIED;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return 0;
}

// ---- the BIOS tick counter: 1573040 ticks a day, so one tick is 86400 s / 1573040; in whole
// numbers, ticks = ns * 19663 / 1080000000000 (both sides divided by 80, which keeps a day's
// nanoseconds times 19663 within 64 bits).
using linux_pc::NS_PER_S;
constexpr std::int64_t NS_PER_DAY = 86400LL * NS_PER_S;
constexpr std::int64_t TICK_NUM = 19663;
constexpr std::int64_t TICK_DEN = 1080000000000LL;
static_assert(TICKS_PER_DAY == TICK_NUM * 80 && NS_PER_DAY == TICK_DEN * 80);
static_assert(NS_PER_DAY / TICK_DEN * TICK_NUM == TICKS_PER_DAY);

// The count at 0040:006Ch is kept as the PC keeps it: by the timer interrupt, here a thread that
// sleeps to each tick's moment and stores the new count, so that reading it (which the serial
// driver does for every byte it waits for) is one load. The moments come from the local time of
// day at the start, carried on by the monotonic clock, so that a change of the system clock
// does not make the count jump.
struct TickClock {
    std::int64_t day_ns_at_start = 0;  // local time of day at the anchor
    std::int64_t mono_at_start = 0;
    std::atomic<std::uint32_t> count{0};
};
TickClock tick_clock;

std::int64_t mono_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

// Nanoseconds since local midnight at a moment of the monotonic clock.
std::int64_t day_ns_at(std::int64_t mono) {
    return (tick_clock.day_ns_at_start + mono - tick_clock.mono_at_start) % NS_PER_DAY;
}

std::uint32_t ticks_of(std::int64_t day_ns) {
    return static_cast<std::uint32_t>(day_ns * TICK_NUM / TICK_DEN);
}

// The first nanosecond of the day at which the count is tick + 1 (NS_PER_DAY after the last).
std::int64_t tick_begins(std::int64_t tick) {
    return ((tick + 1) * TICK_DEN + TICK_NUM - 1) / TICK_NUM;
}

void timer_run() {
    linux_pc::block_signals_in_thread();
    for (;;) {
        const std::int64_t now = mono_ns();
        const std::int64_t day = day_ns_at(now);
        const std::uint32_t tick = ticks_of(day);
        if (tick != tick_clock.count.load(std::memory_order_relaxed)) {
            tick_clock.count.store(tick, std::memory_order_relaxed);
            linux_pc::raise_event();
        }
        const std::int64_t at = now + tick_begins(tick) - day;
        const timespec ts = {static_cast<time_t>(at / NS_PER_S), static_cast<long>(at % NS_PER_S)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
}

}  // namespace

namespace linux_pc {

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

void timer_start() {
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    tick_clock.mono_at_start = mono_ns();
    tm local{};
    localtime_r(&real.tv_sec, &local);
    const std::int64_t seconds = local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    tick_clock.day_ns_at_start = seconds * NS_PER_S + real.tv_nsec;
    tick_clock.count.store(ticks_of(day_ns_at(tick_clock.mono_at_start)),
                           std::memory_order_relaxed);
    // It runs until the program ends; it touches nothing that the end takes down.
    const ThreadStartSignals born_blocked;
    std::thread(timer_run).detach();
}

}  // namespace linux_pc

std::uint32_t bios_ticks() {
    linux_pc::on_call();
    return tick_clock.count.load(std::memory_order_relaxed);
}

void dos_set_break_check(std::uint8_t on) {
    linux_pc::on_call();
    dos.break_check = on;
}

void dos_exit(std::uint8_t status) {
    linux_pc::shutdown(status);
}

std::int32_t dos_open(const char* name, std::uint8_t access) {
    linux_pc::on_call();
    int mode;
    switch (access & 0x03) {
        case 0: mode = O_RDONLY; break;
        case 1: mode = O_WRONLY; break;
        case 2: mode = O_RDWR; break;
        default: return -DOS_INVALID_ACCESS;
    }
    const char* last = nullptr;
    const int dir = linux_pc::open_parent(name, &last);
    if (dir < 0) return dos_error(errno);
    const int fd = openat(dir, last, mode | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    close(dir);
    if (fd < 0) return dos_error(error);
    const std::int32_t checked = regular_file(fd);
    return checked < 0 ? checked : new_handle(fd);
}

// DOS's create truncates a file of that name in place. Here the file is moved aside to a
// numbered backup first (NAME.~1~, NAME.~2~, ...), so that a download the host names after one
// of the user's files neither destroys it nor, when it fails, leaves only a part where it was;
// and a hard link to a file elsewhere keeps that file's content. Anything else of that name (a
// directory, a FIFO, a device, a symbolic link) is refused untouched.
std::int32_t dos_create(const char* name, std::uint16_t attribute) {
    (void)attribute;  // read-only, hidden, system: no meaning for a file created here
    linux_pc::on_call();
    const char* last = nullptr;
    const int dir = linux_pc::open_parent(name, &last);
    if (dir < 0) return dos_error(errno);
    int error = 0;
    struct stat st {};
    if (fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        error = S_ISREG(st.st_mode) ? linux_pc::back_up(dir, last) : EACCES;
    } else if (errno != ENOENT) {
        error = errno;
    }
    int fd = -1;
    if (error == 0) {
        // O_EXCL: whatever appeared under the name meanwhile is neither followed nor truncated.
        fd = openat(dir, last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0666);
        if (fd < 0) error = errno;
    }
    close(dir);
    return fd < 0 ? dos_error(error) : new_handle(fd);
}

std::int32_t dos_read(std::uint16_t handle, void* buffer, std::uint16_t count) {
    linux_pc::on_call();
    const int fd = fd_of(handle);
    if (fd < 0) return -DOS_INVALID_HANDLE;
    for (;;) {
        const ssize_t n = read(fd, buffer, count);
        if (n >= 0) return static_cast<std::int32_t>(n);
        if (errno != EINTR) return dos_error(errno);
        linux_pc::check_signals();
    }
}

std::int32_t dos_write(std::uint16_t handle, const void* buffer, std::uint16_t count) {
    linux_pc::on_call();
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    if (handle == DOS_STDOUT) {
        write_console(p, count);
        return count;
    }
    if (handle == DOS_STDERR) {
        // One note: its own line end is the platform's to choose.
        std::string_view text(reinterpret_cast<const char*>(p), count);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        while (!text.empty() && (text.front() == '\n' || text.front() == '\r'))
            text.remove_prefix(1);
        linux_pc::note(text);
        return count;
    }
    const int fd = fd_of(handle);
    if (fd < 0) return -DOS_INVALID_HANDLE;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = write_step(fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            linux_pc::check_signals();
            continue;
        }
        // A full disk or the file size limit: DOS reports the bytes written, fewer than asked.
        const int error = static_cast<int>(-n);
        if (done > 0 || error == ENOSPC || error == EFBIG || error == EDQUOT) break;
        return dos_error(error);
    }
    return static_cast<std::int32_t>(done);
}

std::int32_t dos_seek(std::uint16_t handle, std::int32_t offset, std::uint8_t origin,
                      std::uint64_t* position) {
    linux_pc::on_call();
    const int fd = fd_of(handle);
    if (fd < 0) return -DOS_INVALID_HANDLE;
    int whence;
    switch (origin) {
        case 0: whence = SEEK_SET; break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: return -DOS_INVALID_FUNCTION;
    }
    const off_t at = lseek(fd, offset, whence);
    if (at < 0) return dos_error(errno);
    *position = static_cast<std::uint64_t>(at);  // past DOS's 4 GiB too
    return 0;
}

void dos_close(std::uint16_t handle) {
    linux_pc::on_call();
    if (handle < FIRST_FILE_HANDLE || handle >= FIRST_FILE_HANDLE + FILES_MAX) return;
    int& fd = dos.files[handle - FIRST_FILE_HANDLE];
    if (fd >= 0) close(fd);
    fd = -1;
}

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
