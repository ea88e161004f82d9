// termios2 settings of the serial devices behind the COM ports.

#include "platform/linux/line_tty.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstring>

#include "pc/pc.h"

// <sys/ioctl.h> would bring glibc's termios types back in; the one declaration needed here:
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace linux_pc {
namespace {

// tty_save and tty_restore copy the whole termios2 through this opaque buffer, so the build must
// stop if the kernel's struct outgrows it.
static_assert(sizeof(termios2) <= sizeof(TtySaved::bytes));

bool get(int fd, termios2* t) {
    return ioctl(fd, TCGETS2, t) == 0;
}

// TCSETS2 applies the settings at once: it neither waits for queued output to drain nor discards
// input.
bool set(int fd, const termios2& t) {
    return ioctl(fd, TCSETS2, &t) == 0;
}

// The rates termios has a code for. Others are set as they are (BOTHER), which some drivers
// do not take, and which programs that read the settings the old way cannot see.
struct RateCode {
    unsigned rate;
    tcflag_t code;
};
constexpr RateCode rate_codes[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};
static_assert(rate_codes[0].code == B50 && rate_codes[16].code == B115200);

// Changes only the struct; the caller still has to pass it to set(). A rate missing from the
// table, 14400 say, keeps BOTHER, and the driver then goes by c_ospeed and c_ispeed.
void put_speed(termios2* t, unsigned rate) {
    tcflag_t code = BOTHER;
    for (const RateCode& r : rate_codes) {
        if (r.rate == rate) code = r.code;
    }
    // The input rate has its own code field, IBSHIFT bits up. Both fields are cleared first
    // because the new codes are ORed in.
    t->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t->c_cflag |= code | (code << IBSHIFT);
    t->c_ospeed = rate;
    t->c_ispeed = rate;
}

// Indexed by the LCR's word length field: 0 gives 5 data bits, 3 gives 8.
constexpr tcflag_t word_length[4] = {CS5, CS6, CS7, CS8};

}  // namespace

bool tty_save(int fd, TtySaved* saved) {
    termios2 t;
    if (!get(fd, &t)) return false;
    std::memcpy(saved->bytes, &t, sizeof t);
    return true;
}

bool tty_make_raw(int fd) {
    termios2 t;
    if (!get(fd, &t)) return false;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // A blocking read waits for the first byte without a timeout, then returns what is there.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return set(fd, t);
}

unsigned tty_speed(int fd) {
    termios2 t;
    if (!get(fd, &t)) return 0;
    return t.c_ospeed;
}

bool tty_set_speed(int fd, unsigned rate) {
    termios2 t;
    if (!get(fd, &t)) return false;
    put_speed(&t, rate);
    return set(fd, t);
}

// LCR 0x1A, for example, gives CS7 and PARENB with one stop bit: 7E1.
bool tty_set_format(int fd, std::uint8_t lcr) {
    termios2 t;
    if (!get(fd, &t)) return false;
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t.c_cflag |= word_length[lcr & LCR_WORD_LENGTH];
    if ((lcr & LCR_STOP) != 0) t.c_cflag |= CSTOPB;
    if ((lcr & LCR_PARITY) != 0) {
        t.c_cflag |= PARENB;
        // PARENB alone means even parity. With CMSPAR, PARODD selects mark and its absence space,
        // so stick parity follows the same even bit.
        if ((lcr & LCR_EVEN) == 0) t.c_cflag |= PARODD;
        if ((lcr & LCR_STICK) != 0) t.c_cflag |= CMSPAR;
    }
    return set(fd, t);
}

bool tty_restore(int fd, const TtySaved& saved, bool found_rate) {
    termios2 now;
    termios2 t;
    if (!get(fd, &now)) return false;
    std::memcpy(&t, saved.bytes, sizeof t);
    // The current output rate goes into both directions, replacing the saved pair.
    if (!found_rate) put_speed(&t, now.c_ospeed);
    // With HUPCL set, the last close would drop the modem lines.
    t.c_cflag &= ~HUPCL;
    return set(fd, t);
}

}  // namespace linux_pc
