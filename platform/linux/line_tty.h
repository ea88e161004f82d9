// The termios side of a serial device that plays a COM port, through the kernel's termios2 so
// that any rate 115200 / divisor can be set, not only the standard ones. (The kernel's header
// for it clashes with <termios.h>, so it lives in a file of its own.)
//
//   tty_save(fd, saved)          the device's settings as found; false if it has none.
//   tty_make_raw(fd)             raw 8N1: no line discipline touches a byte, the receiver on,
//                                the modem's carrier ignored (CLOCAL), no flow control of the
//                                kernel, no hang-up on close (HUPCL off), reads of at least 1.
//   tty_speed(fd)                the device's output rate in bits per second, 0 if unknown.
//   tty_set_speed(fd, rate)      sets both rates.
//   tty_set_format(fd, lcr)      data bits, stop bits and parity as an 8250 LCR gives them.
//   tty_restore(fd, saved, found_rate)
//                                puts the found settings back, except HUPCL, which stays off (a
//                                modem connection outlives the program, as on the PC), and the
//                                rate, which stays as the program set it unless found_rate.

#pragma once

#include <cstdint>

namespace linux_pc {

struct TtySaved {
    alignas(8) unsigned char bytes[64];
};

bool tty_save(int fd, TtySaved* saved);
bool tty_make_raw(int fd);
unsigned tty_speed(int fd);
bool tty_set_speed(int fd, unsigned rate);
bool tty_set_format(int fd, std::uint8_t lcr);
bool tty_restore(int fd, const TtySaved& saved, bool found_rate);

}  // namespace linux_pc
