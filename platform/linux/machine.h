// What the pieces of the Linux platform share among themselves (not for the core, not for
// programs: they use platform/pc.h and platform/linux/linux_pc.h).
//
// Threads: the program's main thread runs the core and every platform call but one kind: the
// receiver threads of the lines (uart.cpp) run the interrupt handler, which calls port_in and
// port_out. State touched by both sides is guarded by the machine's mutex in uart.cpp or is
// atomic; everything else belongs to the main thread.

#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace linux_pc {

// ---- machine.cpp: start, the common entry of every platform call, the end
void ensure_started();
// Every platform call of the main thread passes here: it ends the program if a signal asked
// for it, and sends what the transmitters hold.
void on_call();
// The lighter check of the port I/O calls, which come by the million: signals only.
void check_signals();
[[noreturn]] void shutdown(int status);
// Wakes a cpu_idle that sleeps (a byte was handed over, a line was lost, a signal came).
void wake_main();
bool on_interrupt_thread();
void mark_interrupt_thread();
const char* program_name();
// "PROGRAM: COM1 (LINE): reason" on stderr.
void report_line_fault(int com, const char* line, const char* reason);

// ---- uart.cpp: the serial lines
void uart_flush_all();
// Adds the line descriptors that cpu_idle must watch (a blocked transmitter) to fds; returns
// how many it added (at most 2).
std::size_t uart_idle_fds(pollfd* fds);
// Around the sleep of cpu_idle: begin returns false when an interrupt came since the last
// idle (the core may not have seen its byte yet), so the sleep is skipped.
bool uart_idle_begin();
void uart_idle_end();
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
std::int64_t ns_to_next_tick();

}  // namespace linux_pc
