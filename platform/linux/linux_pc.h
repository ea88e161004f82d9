// The emulated PC on Linux, as a program of ours sets it up.
//
// pc/pc.h is what the core sees; this header is for the programs built on that core
// (kivo itself, kivo-host, tests). The PC is emulated thus:
//   - COM1 and COM2 are 8250s backed by a LINE each: a tty device (raw 8N1, the speed from the
//     divisor, DTR and RTS from MCR, CTS from the modem lines, exclusive use), a TCP stream
//     (`tcp:HOST:PORT`), a telnet connection (`telnet:HOST:PORT`: BINARY both ways, IAC
//     doubled) or a remote serial port (`rfc2217:HOST:PORT`: telnet with the COM-PORT-OPTION,
//     which carries the divisor's rate, LCR's format, MCR's DTR and RTS to the server and the
//     server's modem lines to MSR; a rate it refuses is told on stderr once). A line is opened
//     the first time the core touches its port (a register or its interrupt vector), so a
//     program that stops at its command line never touches one. A line that cannot be opened
//     ends the program with one line on stderr,
//     "PROGRAM: COM1 (LINE): reason", and status 2.
//   - A receiver thread per line plays the UART's interrupt: one byte per interrupt, latched
//     in RBR, handed to the handler in the port's vector while interrupts are on, IER bit 0,
//     OUT2 and the IRQ's bit in the 8259 mask allow it. A byte the handler does not take
//     stays latched and is offered again about a millisecond later; meanwhile nothing more is
//     read from the line, so no byte is ever lost.
//   - Bytes written to THR are gathered and written in chunks: when a chunk is full and
//     whenever the core waits or does something else (cpu_idle, the tick counter, the
//     keyboard, the DOS calls). THRE follows the device's own output queue.
//   - The BIOS tick count is kept by a timer thread, as the timer interrupt keeps it on the
//     PC, from the local time of day at the start carried on by the monotonic clock; each
//     tick wakes cpu_idle.
//   - What the core writes to the console (DOS handle 1) is held until a line end (CR or LF)
//     and then written in one write of standard output; what has no line end yet is written
//     when the core waits (cpu_idle), before a note on stderr, and at every end of the
//     program. A write the console takes in parts is finished before the call returns (or,
//     when a signal ends the program meanwhile, at the end).
//   - The keyboard is the controlling terminal in raw mode (restored at every end, also on
//     every signal that ends the program, which then ends it by that signal);
//     standard output is the console, written raw.
//   - A line that is lost (EOF, EIO, a hang-up, the TCP peer gone) is reported once and ends
//     the program with status 2 the next time the core is idle, so that every byte received
//     before the loss has been handed over first.
//
// Calls, all from the program's main thread:
//   linux_set_program_name(name)  prefix of the platform's messages on stderr (default "kivo").
//   linux_set_line(com, line)     what plays COM1 (com 1) or COM2 (com 2): a tty path,
//                                 "tcp:HOST:PORT", "telnet:HOST:PORT" or "rfc2217:HOST:PORT".
//                                 Defaults /dev/ttyS0 and /dev/ttyS1.
//   linux_line_known(line)        whether a LINE has a form linux_set_line takes: one of the
//                                 three HOST:PORT forms or a device path (anything else that
//                                 looks like "NAME:..." is a form this platform does not know).
//   linux_set_flow_control(cts)   false: the UARTs' CTS reads as on whatever the device says
//                                 (a cable or adapter without it). Default true, as on the PC:
//                                 then a transmitter that CTS holds for the core's whole wait
//                                 (about 10 s) gets one note on stderr naming --flow none.
//   linux_set_rate(rate)          every line runs at rate bits per second (a tty through
//                                 termios2, any rate the device takes; an rfc2217: line's
//                                 server is asked for it), whatever divisor the core programs.
//                                 0, the default: the divisor's rate.
//   linux_set_format(lcr)         every line's data bits, parity and stop bits are LCR bits 0-5
//                                 of lcr, whatever the core programs; -1, the default: the
//                                 core's.
//   linux_set_restore_rate(on)    true: a tty's rate goes back to the one found at opening at
//                                 every end (close, signal, loss), with the rest of its
//                                 settings; false, the default: the rate stays as set, so
//                                 that closing does not drop a modem's connection.
//   linux_set_terminal_type(name) what a telnet: or rfc2217: line names the terminal when the
//                                 server asks (TERMINAL-TYPE): name if it is a plain name of
//                                 at most 40 letters, digits and - _ . + /, else (and by
//                                 default, nullptr) "DUMB". Such a line also tells the server
//                                 the console's size when asked (NAWS) and at every change
//                                 (SIGWINCH), when the console is a terminal.
//   linux_set_close_is_end(now)   a network line (tcp:, telnet:, rfc2217:) that its host ends in
//                                 good order (an end of stream, no error) while now() is true
//                                 ends the program with status 0 and one note, "the host
//                                 closed the line", rather than as a lost line (status 2).
//                                 nullptr, the default: every end is a loss. --reconnect's
//                                 wait for the line comes first.
//   linux_set_reconnect(may_reopen, on_lost)
//                                 a lost line that was opened by its name is not
//                                 the end: one note says so, the port is dead meanwhile, and
//                                 the line is opened again with the port's settings every
//                                 250 ms that may_reopen() allows (from cpu_idle, main thread),
//                                 until it is there; one note says it is back. on_lost (if not
//                                 nullptr) is called once at each loss, on the main thread
//                                 inside cpu_idle, so a program can end what the loss cut off.
//                                 may_reopen nullptr: a lost line ends the program (default).
//   linux_keyboard(enabled)       false: stdin is never read nor put in raw mode, no key ever
//                                 arrives (a host program must leave its stdin alone).
//   linux_keyboard_alt_only(letters)
//                                 ESC typed with a byte at once is Alt with that byte only for
//                                 these letters (a static string; nullptr: every letter and
//                                 digit, the default); with any other byte it is the ESC key
//                                 and then that byte, as a host of today expects.
//   linux_set_command_key(byte)   the control key (0x1D, Ctrl-], say) that the keyboard keeps
//                                 from the core: the letter after it is a command of the user's
//                                 (q, e, b, d, r, p, s, v, i, h; command_key.h), the key twice is
//                                 the key itself. -1, the default: none.
//   linux_set_transfer_commands(send, receive)
//                                 the programs the command key's s and v run with the line as
//                                 their standard input and output (defaults "sz -vv -b" and
//                                 "rz -vv -b -E"; nullptr keeps one).
//   linux_set_zmodem_autostart(on)
//                                 a ZMODEM ZRQINIT header from the host starts the receiving
//                                 program at once, at the core's next key poll.
//   linux_set_command_guard(may_run)
//                                 the transfer programs start only while may_run() is true.
//   linux_console_fd(fd)          where DOS handle 1 writes (default 1).
//   linux_console_log_fd(fd)      a session log: every byte the console is given is written
//                                 there too, just before it goes to the console (-1, the
//                                 default: none). The platform owns the descriptor from then on
//                                 and sets its mode: a regular file blocking (it never loses a
//                                 byte), anything else not: a write it cannot take within
//                                 0.1 s is lost, told once on stderr, and the log goes on.
//                                 kivo's own notes on stderr go there too, on lines of their own
//                                 marked "[kivo] ".
//   linux_console_log_timestamps(on)
//                                 every line of the session log begins with the local time,
//                                 "[HH:MM:SS.mmm] " (default off: the log holds the screen's
//                                 bytes).
//   linux_start()                 takes over: signal handlers, the console's raw mode, the
//                                 clock, the working directory. Call once, after the settings
//                                 above and before the core runs (the platform starts itself
//                                 at its first call otherwise).
//   linux_take_working_dir()      the working directory as it is now becomes the one that every
//                                 file name of the DOS services resolves beneath (linux_start
//                                 takes it once; for a program that moves on purpose).
//   linux_attach_line_fd(com, fd, is_tty)
//                                 makes an open descriptor the port's line, in place of what
//                                 linux_set_line named; the platform owns it from then on and
//                                 closes it when it is replaced, detached, lost or at the end.
//                                 is_tty: a serial device whose termios and modem lines the
//                                 port drives; false for a socket or a pty master (no modem
//                                 lines: CTS always on). May be called again after the core's
//                                 serial_close, for the next connection.
//   linux_attach_telnet_fd(com, fd)
//                                 the same for a connection accepted by a telnet server: the
//                                 stream is in telnet form, this side the server.
//   linux_detach_line(com)        sends what is still buffered (waiting a few seconds at
//                                 most), stops the receiver and closes the line.
//   linux_set_tx_hook(com, hook, context)
//                                 hook sees every chunk on its way to the line and returns
//                                 its new length: it may rewrite bytes in place, drop them
//                                 (shorter), add some (longer, up to capacity) or delay the
//                                 chunk by sleeping. nullptr removes it. For fault injection.
//   linux_set_modem_hook(com, hook, context)
//                                 the port's modem lines (TIOCM_ bits) come from hook(context)
//                                 instead of the device, as if it had them: a CTS that a test
//                                 holds off. nullptr gives them back to the device.
//   linux_set_cts_held_note(ms)   the note on a CTS that holds the transmitter comes after ms
//                                 of CTS off rather than the core's whole wait, so that a test
//                                 sees it without waiting 10 s; 0 gives the default back.
//   linux_set_line_lost_hook(hook, context)
//                                 replaces the default reaction to a lost line (message, end
//                                 with status 2). The hook runs on the main thread, inside
//                                 cpu_idle; when it returns, the port stays dead: nothing is
//                                 received, transmitted bytes are dropped, until a new line is
//                                 attached. error is the errno that ended the line, 0 for EOF.
//   linux_line_lost(com)          whether the port's line has been lost.
//   linux_set_signal_end_hook(hook)
//                                 hook runs once on the main thread when a signal ends the
//                                 program, after the lines and the console are given back and
//                                 before the signal's own action ends it (exit handlers do not
//                                 run then): for a program's last words and its own cleanup.
//   linux_set_console_end_hook(hook)
//                                 hook(line_start) gives the program's last bytes for the console
//                                 (NUL-terminated; nullptr or "" for none), asked once on the
//                                 main thread at every end: dos_exit, an ending signal, a lost
//                                 line that ends the program (before its note). line_start: the
//                                 console's cursor is at the start of a line. For a front end
//                                 that puts back what the program's output set in the user's
//                                 terminal. A fault of the program itself does not ask it.
//   linux_end_by_signal(sig)      ends the process by sig's own default action (so the parent
//                                 sees the signal, and a core where its default dumps one);
//                                 status 128 + sig should that action not end it. Gives nothing
//                                 back: the caller has put its console and lines in order.

#pragma once

#include <cstddef>
#include <cstdint>

void linux_set_program_name(const char* name);
void linux_set_signal_end_hook(void (*hook)());
void linux_set_console_end_hook(const char* (*hook)(bool line_start));
[[noreturn]] void linux_end_by_signal(int sig);
void linux_set_line(int com, const char* line);
bool linux_line_known(const char* line);
void linux_set_flow_control(bool cts);
void linux_set_rate(unsigned rate);
void linux_set_format(int lcr);
void linux_set_restore_rate(bool on);
void linux_set_close_is_end(bool (*now)());
void linux_set_terminal_type(const char* name);
void linux_set_reconnect(bool (*may_reopen)(), void (*on_lost)());
void linux_set_modem_hook(int com, int (*hook)(void* context), void* context);
void linux_set_cts_held_note(int ms);
void linux_keyboard(bool enabled);
void linux_keyboard_alt_only(const char* letters);
void linux_console_fd(int fd);
void linux_set_command_key(int byte);
void linux_set_transfer_commands(const char* send, const char* receive);
void linux_set_zmodem_autostart(bool on);
void linux_set_command_guard(bool (*may_run)());
void linux_console_log_fd(int fd);
void linux_console_log_timestamps(bool on);
void linux_start();
void linux_take_working_dir();

void linux_attach_line_fd(int com, int fd, bool is_tty);
void linux_attach_telnet_fd(int com, int fd);
void linux_detach_line(int com);

using LinuxTxHook = std::size_t (*)(void* context, std::uint8_t* chunk, std::size_t length,
                                    std::size_t capacity);
void linux_set_tx_hook(int com, LinuxTxHook hook, void* context);

using LinuxLineLostHook = void (*)(void* context, int com, int error);
void linux_set_line_lost_hook(LinuxLineLostHook hook, void* context);
bool linux_line_lost(int com);
