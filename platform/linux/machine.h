// What the pieces of the Linux platform share among themselves (not for the core, not for
// programs: they use pc/pc.h and platform/linux/linux_pc.h).
//
// Threads: the program's main thread runs the core and every platform call but two kinds: the
// receiver threads of the lines (uart_rx.cpp) run the interrupt handler, which calls port_in and
// port_out, and the timer thread (dos.cpp) keeps the BIOS tick count. State touched by more
// than one of them is guarded by the machine's mutex (uart.h) or is atomic; everything else
// belongs to the main thread.
//
// The calls that the core makes for every byte (the tick count, the port I/O of serial_put,
// cpu_idle with bytes already delivered) take no lock and make no system call: they read
// atomics and the main thread's own state.

#pragma once

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace linux_pc {

constexpr std::int64_t NS_PER_S = 1000000000;  // for the clock's arithmetic and the sleeps

// ---- events.cpp: the common entry of every platform call, the wake of cpu_idle, the way to
// the start and the end
// What the machine (machine.cpp, the top) does at the start and the end, handed to this bottom
// layer before main runs so that no room calls up to it.
struct MachineCalls {
    void (*start)();             // the first platform call of the main thread
    void (*send_held)();         // the transmitters hold bytes not yet written
    void (*end)(int status);     // every line and the console in order, then exit(status)
    void (*end_by_signal)(int);  // the same for an ending signal, ended by it; may return
    void (*idle)();              // cpu_idle
};
void set_machine_calls(const MachineCalls& calls);
void ensure_started();

// What makes a platform call of the main thread take its slow path, in one word so that the
// calls the core makes for every byte test it with one load. The main thread sets and clears
// the held bits; a signal handler sets DUE_SIGNAL (an atomic or is async-signal-safe).
constexpr std::uint32_t DUE_START = 0x01;   // the platform is not started yet
constexpr std::uint32_t DUE_SIGNAL = 0x02;  // a signal asks for the end
constexpr std::uint32_t DUE_TX = 0x10;      // << port: its transmitter holds bytes not yet written
constexpr std::uint32_t DUE_TX_ANY = DUE_TX | DUE_TX << 1;
extern std::atomic<std::uint32_t> call_due;
extern std::atomic<int> pending_signal;  // the first ending signal to arrive, or 0
inline bool due(std::uint32_t bits) {
    return (call_due.load(std::memory_order_relaxed) & bits) != 0;
}
// Sets or clears bits that only the main thread changes, with a write only when they change.
inline void set_due(std::uint32_t bits, bool on) {
    if (due(bits) == on) return;
    if (on) {
        call_due.fetch_or(bits, std::memory_order_relaxed);
    } else {
        call_due.fetch_and(~bits, std::memory_order_relaxed);
    }
}
void on_call_slow();
// Every platform call of the main thread passes here: it ends the program if a signal asked
// for it, and sends what the transmitters hold.
inline void on_call() {
    if (due(DUE_START | DUE_SIGNAL | DUE_TX_ANY)) on_call_slow();
}
// The lighter check of the port I/O calls, which come by the million: signals only. An ending
// signal puts the lines and the console back in order and then ends the program by that signal.
void check_signals_slow();
inline void check_signals() {
    if (due(DUE_SIGNAL)) check_signals_slow();
}
[[noreturn]] void shutdown(int status);
// cpu_idle, for the platform's own waits (a key).
void halt();
// The signals of a fault in the program itself (or sent as one): nothing it holds can be trusted
// any more, so the handler gives the console and the lines back at once, with system calls only,
// and lets the signal end the program where it came. The platform's threads never block them.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// For the platform's own threads: every signal is the main thread's business, except a fault
// of the thread's own code, which must still reach the handler that gives the console back.
void block_signals_in_thread();
// Held by the main thread while it starts one of those threads, which is then born with the
// signals blocked that block_signals_in_thread blocks: one that landed on the thread before its
// own call would be taken there, and ThreadSanitizer's runtime can lose such a signal outright
// while the thread is still starting (an ending signal that then never ends the program).
class ThreadStartSignals {
  public:
    ThreadStartSignals();
    ~ThreadStartSignals();
    ThreadStartSignals(const ThreadStartSignals&) = delete;
    ThreadStartSignals& operator=(const ThreadStartSignals&) = delete;

  private:
    sigset_t before_;
};
// Wakes a cpu_idle that sleeps (a line was lost, a signal came). Async-signal-safe.
void wake_main();
extern int wake_fd;  // the eventfd wake_main writes and cpu_idle reads; made at the start
// An interrupt of the emulated PC has happened (a run of received bytes handed over, a timer
// tick): the next cpu_idle returns at once, and one that sleeps now is woken. Called from the
// receiver and timer threads.
void raise_event();
extern std::atomic<std::uint64_t> events_raised;  // counted by raise_event
// cpu_idle sleeps now. Only a hint for a raiser that may tell early; raise_event decides.
extern std::atomic<bool> main_sleeps;
extern constinit thread_local bool interrupt_thread;  // a receiver thread: the handler's side
inline bool on_interrupt_thread() {
    return interrupt_thread;
}
// A receiver thread marks itself once; the main thread while it runs a handler in cpu_idle.
inline void mark_interrupt_thread(bool on = true) {
    interrupt_thread = on;
}
// cpu_idle's wait set (epoll), made when first needed: -1 when it cannot be (cpu_idle polls
// then), and idle_epoll_failure gives the errno of that once (0 otherwise). The tag of each
// entry is a port's index or one of these.
constexpr std::uint32_t IDLE_TAG_WAKE = 0xFFFFFFFF;
constexpr std::uint32_t IDLE_TAG_KEYBOARD = 0xFFFFFFFE;
int idle_epoll();
int idle_epoll_failure();
// A child of fork shares the parent's set (the instance, not a copy): it makes its own.
void idle_forget_in_child();
// The keyboard's descriptor in the set as cpu_idle needs it now (-1: not watched). False when
// it must be watched and cannot be (a regular file, /dev/null): cpu_idle polls then.
bool idle_keyboard(int ep, int fd);
// cpu_idle watches the input of a plain line (port index i) itself, ahead of the line's
// receiver; dropped before the line is closed.
void idle_watch_line(int i, int fd);
void idle_unwatch_line(int fd);
// ---- events.cpp
const char* program_name();

// ---- console.cpp: the platform's messages
// "PROGRAM: CALL: strerror(error); CONSEQUENCE" on stderr: a system call the platform needs
// failed, and what the program does without it.
void report_system_fault(const char* call, int error, const char* consequence);
// "PROGRAM: COM1 (LINE): reason" on stderr.
void report_line_fault(int com, const char* line, const char* reason);

// ---- uart_line.cpp: the serial lines
void uart_flush_all();
// The console's window changed (SIGWINCH): each telnet client line that agreed to NAWS is told.
void uart_window_changed();
// Adds the line descriptors that cpu_idle must watch (a blocked transmitter) to fds; returns
// how many it added (at most 2).
std::size_t uart_idle_fds(pollfd* fds);
// cpu_idle found the line of port index i readable (hangup: or hung up): its bytes are handed
// to the handler there when the PC would take them. True when something was delivered.
bool uart_idle_input(int i, bool hangup);
// Acts on a lost line (hook or report and end), from cpu_idle.
void uart_check_lost();
// Sends what is buffered, restores and closes every line, bounded in time.
void uart_shutdown();
// Async-signal-safe, for a fault: puts each tty line's settings back at once, with no lock and
// nothing sent; the program ends right after.
void uart_restore_now();

// ---- keyboard.cpp: the keyboard and the console
void console_start();
// Both async-signal-safe (only tcsetattr): the console as found, and raw again after a stop.
void console_restore();
void console_resume();
bool keyboard_enabled();  // false: a program with no user at the console (linux_keyboard)
// The keyboard's part of cpu_idle: the fd to watch (or -1) and the longest sleep in
// nanoseconds before a pending ESC must be decided (or -1 for no limit).
int keyboard_idle_fd();
std::int64_t keyboard_idle_limit_ns();
void keyboard_input_ready();

// ---- names.cpp: where the DOS file services find a name
// Takes the working directory as it is now as the one every name resolves beneath (at the start,
// and again from linux_take_working_dir).
void names_start();
// open_parent_beneath (names.h) from the working directory taken by names_start.
int open_parent(const char* name, const char** last);
// Moves the regular file `last` in dir aside to `last`.~N~, N one above the highest such backup
// there, never replacing one. 0, or the errno that kept it in place (ENAMETOOLONG when the
// backup's name would be too long).
int back_up(int dir, const char* last);

// ---- console.cpp: the console's write
// DOS handle 1: held, shown and logged (see console.cpp).
void console_write(const std::uint8_t* p, std::size_t n);
// One step of a write: the bytes written (> 0); 0 when the descriptor took none for now (after
// waiting a while for room), so the caller may look for signals and go on; or -errno.
long write_step(int fd, const std::uint8_t* p, std::size_t n);
// Writes what the console holds (see dos.cpp: the core's output is held until a line end or a
// wait), the session log first. ending: at the end of the program, where a console that takes
// nothing is given up after a while and signals are no longer looked at.
void console_flush(bool ending);
// Async-signal-safe, for a fault: one attempt to write what the console holds, with no wait.
void console_flush_now();
// Where DOS handle 1 writes (linux_console_fd).
int console_fd();
// When the console was last given a cursor position query: the terminal's answer, typed back
// within a second, goes to the core as it came rather than as a key (ESC[1;2R is also Shift-F3).
std::chrono::steady_clock::time_point console_position_asked();
// Whether the console's cursor is at the start of a line, as far as what it was given shows.
bool console_line_start();
// Bytes for the console at the end, shown and logged as the core's are, and written out at once
// with the end's bound on a console that takes nothing.
void console_write_last(std::string_view bytes);
// The console's part of every end (dos_exit, an ending signal, a lost line that ends the
// program): once, on the main thread, what the program held goes out and then the last bytes of
// linux_set_console_end_hook, before the end's note on stderr.
void console_end();
// One line for the user on stderr, after what the console holds, beginning on a fresh line of
// the screen when stderr shares the console's terminal (a CR LF first if the console's cursor
// is not at the start of a line), ending in CR LF on a terminal (raw) and LF elsewhere.
void note(std::string_view text);

// ---- clock.cpp: the BIOS tick count
// Anchors the tick count at the local time of day and starts the timer thread that keeps it.
void timer_start();

}  // namespace linux_pc
