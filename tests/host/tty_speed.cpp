// The termios2 view of a tty, apart from the test itself: the kernel's header for it clashes
// with <termios.h>, which the harness uses.

#include "tests/host/tty_speed.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool tty_settings(const std::string& path, TtySettings* out) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios2 t{};
    const bool ok = ioctl(fd, TCGETS2, &t) == 0;
    close(fd);
    if (!ok) return false;
    out->speed = t.c_ospeed;
    out->data_bits = (t.c_cflag & CSIZE) == CS8   ? 8
                     : (t.c_cflag & CSIZE) == CS7 ? 7
                     : (t.c_cflag & CSIZE) == CS6 ? 6
                                                  : 5;
    out->parity = (t.c_cflag & PARENB) == 0 ? 'n' : (t.c_cflag & PARODD) != 0 ? 'o' : 'e';
    out->stop_bits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    return true;
}
