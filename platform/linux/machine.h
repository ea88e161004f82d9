// What the pieces of the Linux platform share among themselves (not for the core, not for
// programs: they use platform/pc.h and platform/linux/linux_pc.h).
//
// Threads: the program's main thread runs the core and every platform call but two kinds: the
// receiver threads of the lines (uart.cpp) run the interrupt handler, which calls port_in and
// port_out, and the timer thread (dos.cpp) keeps the BIOS tick count. State touched by more
// than one of them is guarded by the machine's mutex in uart.cpp or is atomic; everything else
// belongs to the main thread.
//
// The calls that the core makes for every byte (the tick count, the port I/O of serial_put,
// cpu_idle with bytes already delivered) take no lock and make no system call: they read
// atomics and the main thread's own state.

#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace linux_pc {

// ---- machine.cpp: start, the common entry of every platform call, the end
void ensure_started();

// What every call of the main thread looks at first; the slow path runs only when one is set.
struct CallState {
    bool started = false;
    std::uint8_t tx_held = 0;  // a bit per port whose transmitter holds bytes not yet written
};
extern CallState call_state;
extern std::atomic<int> pending_signal;  // the first of SIGTERM, SIGHUP, SIGINT, or 0
void on_call_slow();
// Every platform call of the main thread passes here: it ends the program if a signal asked
// for it, and sends what the transmitters hold.
inline void on_call() {
    if (!call_state.started || call_state.tx_held != 0 ||
        pending_signal.load(std::memory_order_relaxed) != 0) {
        on_call_slow();
    }
}
// The lighter check of the port I/O calls, which come by the million: signals only.
void check_signals_slow();
inline void check_signals() {
    if (pending_signal.load(std::memory_order_relaxed) != 0) check_signals_slow();
}
[[noreturn]] void shutdown(int status);
// Wakes a cpu_idle that sleeps (a line was lost, a signal came). Async-signal-safe.
void wake_main();
// An interrupt of the emulated PC has happened (a run of received bytes handed over, a timer
// tick): the next cpu_idle returns at once, and one that sleeps now is woken. Called from the
// receiver and timer threads.
void raise_event();
// cpu_idle sleeps now. Only a hint for a raiser that may tell early; raise_event decides.
extern std::atomic<bool> main_sleeps;
extern constinit thread_local bool interrupt_thread;  // a receiver thread: the handler's side
inline bool on_interrupt_thread() {
    return interrupt_thread;
}
inline void mark_interrupt_thread() {
    interrupt_thread = true;
}
const char* program_name();
// "PROGRAM: COM1 (LINE): reason" on stderr.
void report_line_fault(int com, const char* line, const char* reason);

// ---- uart.cpp: the serial lines
void uart_flush_all();
// Adds the line descriptors that cpu_idle must watch (a blocked transmitter) to fds; returns
// how many it added (at most 2).
std::size_t uart_idle_fds(pollfd* fds);
// Acts on a lost line (hook or report and end), from cpu_idle.
void uart_check_lost();
// Sends what is buffered, restores and closes every line, bounded in time.
void uart_shutdown();

// ---- keyboard.cpp: the keyboard and the console
void console_start();
// Both async-signal-safe (only tcsetattr): the console as found, and raw again after a stop.
void console_restore();
void console_resume();
int console_fd();
// The keyboard's part of cpu_idle: the fd to watch (or -1) and the longest sleep in
// nanoseconds before a pending ESC must be decided (or -1 for no limit).
int keyboard_idle_fd();
std::int64_t keyboard_idle_limit_ns();
void keyboard_input_ready();

// ---- dos.cpp: the clock
// Anchors the tick count at the local time of day and starts the timer thread that keeps it.
void timer_start();

}  // namespace linux_pc
