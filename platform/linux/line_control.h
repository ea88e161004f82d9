// What the user's command key (and a transfer program it starts) asks of the line behind a
// port, beside the core: a BREAK, DTR and RTS, a status line, and the line lent to a program
// for a while. All from the main thread; i is the port's index (0 for COM1).
//
//   control_port()             the port whose line is open (COM1 first), -1 when none is.
//   control_break(i)           a BREAK on the line: tcsendbreak on a tty, IAC BREAK on telnet,
//                              SET-CONTROL break on and, BREAK_MS later, off on a remote port.
//                              False for a raw TCP line, which has none.
//   control_toggle(i, bit)     flips MCR_DTR or MCR_RTS in MCR, as if the core wrote the
//                              register (the core's view and the line stay one); the new state.
//   control_pulse_dtr(i, ms)   DTR off for ms, then on (resets many boards).
//   control_status(i)          one line: the line, rate, format, flow, modem lines out and in,
//                              bytes each way.
//   control_lend(i, fd)        from now on what the line gives goes to the socket fd (nothing to
//                              the core) until control_take_back(i).
//   control_write(i, data, n)  bytes for the line through the transmitter (telnet doubling and
//                              all); the count it took now.
//   control_tx_fd(i)           the line's descriptor while the transmitter holds bytes it could
//                              not write (wait for POLLOUT on it), else -1.
//   control_zmodem_autostart(on)
//                              the receivers watch what the core is given for a ZMODEM ZRQINIT
//                              header; set before a line opens.
//   control_zmodem_seen()      the port whose host sent one since the last call, or -1.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace linux_pc {

constexpr int BREAK_MS = 250;

int control_port();
bool control_break(int i);
bool control_toggle(int i, std::uint8_t bit);
void control_pulse_dtr(int i, int ms);
std::string control_status(int i);
void control_lend(int i, int fd);
void control_take_back(int i);
std::size_t control_write(int i, const std::uint8_t* data, std::size_t n);
int control_tx_fd(int i);
void control_zmodem_autostart(bool on);
int control_zmodem_seen();

}  // namespace linux_pc
