// The transmitter behind THR and LSR (the main thread's chunk, written to the line), the modem
// lines behind MCR and MSR, and the line's rate and format as the divisor and LCR ask for them.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/line_tty.h"
#include "platform/linux/uart.h"
#include "pc/pc.h"

namespace linux_uart {

namespace {

constexpr auto MODEM_REFRESH = std::chrono::milliseconds(1);  // MSR reads between TIOCMGETs
// The core's serial_put gives a byte up after 182 ticks (9.99 s) of THRE or CTS not ready; CTS
// off at every MSR read for this long means it held the transmitter for that whole wait.
constexpr auto CTS_HELD_NOTE = std::chrono::milliseconds(9800);
// CTS_HELD_NOTE, or what a test set with linux_set_cts_held_note (0 ms: the default).
std::atomic<std::int32_t> cts_held_note_ms{0};

Clock::duration cts_held_note() {
    const std::int32_t ms = cts_held_note_ms.load(std::memory_order_relaxed);
    return ms > 0 ? Clock::duration(std::chrono::milliseconds(ms)) : Clock::duration(CTS_HELD_NOTE);
}

}  // namespace

// ---- the transmitter and the modem lines (the main thread's)

void lose_line(Uart& u, int error) {
    const MachineLock lock;
    mark_lost(u, error);
}

void refresh_outq(Uart& u) {
    int q = 0;
#if KIVO_HAVE_TIOCOUTQ
    if (!u.output_queue || ioctl(u.fd, TIOCOUTQ, &q) != 0) q = 0;
#endif
    u.outq = q;
    refresh_fast(u);
}

void refresh_fast(Uart& u) {
    const bool plain_tx = u.telnet == nullptr && u.tx_len < TX_CHUNK && !tx_held(u);
    u.fast_lsr = u.open_tried && plain_tx ? lsr_value(u, true, true) & (LSR_THRE | LSR_TEMT) : 0;
    u.fast_msr = u.open_tried && !u.modem_lines && u.modem_hook == nullptr && !u.remote_port;
}

// THRE for the handler's view, and the port's DUE_TX bit, which makes the next
// platform call of the main thread send what is held.
void update_thre(Uart& u) {
    refresh_fast(u);
    u.thre.store(u.tx_len < TX_CHUNK && !tx_blocked(u), std::memory_order_relaxed);
    set_due(u.due_tx, u.tx_len != 0 || u.out_pos < u.out_len ||
                          (u.telnet != nullptr && u.telnet->pending() != 0));
}

void drop_output(Uart& u) {
    u.tx_len = 0;
    u.out_pos = 0;
    u.out_len = 0;
    u.outq = 0;
    update_thre(u);
}

// Main thread: writes a telnet line's queue; false when the line failed (then it is lost).
bool telnet_out(Uart& u, bool* blocked) {
    const int fd = u.fd;
    const auto to_fd = [fd](const std::uint8_t* p, std::size_t k) { return write(fd, p, k); };
    const int r = u.telnet->write_out(to_fd);
    if (r < 0) {
        lose_line(u, errno);
        drop_output(u);
        return false;
    }
    *blocked = r == 0;
    return true;
}

void flush(Uart& u) {
    const bool queued = u.telnet != nullptr && u.telnet->pending() != 0;
    if (u.tx_len == 0 && u.out_pos == u.out_len && !queued) return;
    if (!line_alive(u)) {
        drop_output(u);
        return;
    }
    bool wrote = false;
    for (;;) {
        if (u.telnet != nullptr) {
            // The queue first: what is in it (answers, data in telnet form) goes before more.
            bool blocked = false;
            if (u.telnet->pending() != 0 && !telnet_out(u, &blocked)) return;
            if (blocked) break;
        }
        if (u.out_pos == u.out_len) {
            u.out_pos = 0;
            u.out_len = 0;
            if (u.tx_len == 0) break;
            std::memcpy(u.out, u.tx, u.tx_len);
            std::size_t n = u.tx_len;
            u.tx_len = 0;
            if (u.hook != nullptr) {
                n = u.hook(u.hook_context, u.out, n, TX_ROOM);
                if (n > TX_ROOM) n = TX_ROOM;
            }
            u.out_len = n;
            continue;
        }
        if (u.telnet != nullptr) {
            if (!u.telnet->can_send()) break;
            u.telnet->send(u.out + u.out_pos, u.out_len - u.out_pos);
            u.tx_bytes += u.out_len - u.out_pos;
            u.out_pos = u.out_len;
            wrote = true;
            continue;
        }
        const ssize_t w = write(u.fd, u.out + u.out_pos, u.out_len - u.out_pos);
        if (w > 0) {
            u.out_pos += static_cast<std::size_t>(w);
            u.tx_bytes += static_cast<std::size_t>(w);
            wrote = true;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        lose_line(u, w < 0 ? errno : 0);
        drop_output(u);
        return;
    }
    if (wrote) refresh_outq(u);
    update_thre(u);
}

// A cable without CTS holds every byte for the core's whole wait and then loses it: said once,
// with the way out.
void note_cts_held(Uart& u, Clock::time_point now) {
    if ((u.modem_status & MSR_CTS) != 0) {
        u.cts_off_since = Clock::time_point{};
        return;
    }
    if (u.cts_off_since == Clock::time_point{}) u.cts_off_since = now;
    if (u.cts_noted || now - u.cts_off_since < cts_held_note()) return;
    u.cts_noted = true;
    report_line_fault(
        com_number(u), u.line.c_str(),
        "CTS has held the transmitter for 10 s; a line without CTS wants --flow none");
}

std::uint8_t modem_status(Uart& u) {
    if (u.remote_port) {
        // The server's notified lines. One that reports none up at all (CTS, DSR and DCD off,
        // as ser2net does for a device with no modem lines such as a pty) is taken as a port
        // without them, as a local pty is: CTS held off for ever would stop the transmitter.
        const int s = u.telnet->modem_state();
        if (s < 0 || (s & MSR_NO_MODEM) == 0) return MSR_NO_MODEM;
        if (!machine.flow_cts) return static_cast<std::uint8_t>(s | MSR_CTS);
        return static_cast<std::uint8_t>(s);
    }
    if (!u.modem_lines && u.modem_hook == nullptr) return MSR_NO_MODEM;
#if KIVO_HAVE_TIOCMGET
    const Clock::time_point now = Clock::now();
    // Every serial_put reads MSR: look at the device at most once a millisecond, but at once
    // while CTS is off, so that a waiting transmitter sees it come back.
    if ((u.modem_status & MSR_CTS) == 0 || now - u.modem_read_at >= MODEM_REFRESH) {
        int bits = 0;
        const bool got = u.modem_hook != nullptr ? (bits = u.modem_hook(u.modem_context), true)
                                                 : ioctl(u.fd, TIOCMGET, &bits) == 0;
        if (got) {
            u.modem_status = static_cast<std::uint8_t>(
                ((bits & TIOCM_CTS) != 0 ? MSR_CTS : 0) | ((bits & TIOCM_DSR) != 0 ? MSR_DSR : 0) |
                ((bits & TIOCM_RI) != 0 ? MSR_RI : 0) | ((bits & TIOCM_CD) != 0 ? MSR_DCD : 0));
        }
        u.modem_read_at = now;
    }
    if (!machine.flow_cts) return static_cast<std::uint8_t>(u.modem_status | MSR_CTS);
    note_cts_held(u, now);
#endif
    return u.modem_status;
}

// Out of line, so that the MSR fast path that calls it stays as small as the others.
[[gnu::noinline]] std::uint8_t msr_changed(Uart& u, std::uint8_t was, std::uint8_t status) {
    u.msr_reported.store(status, std::memory_order_relaxed);
    std::uint8_t deltas = 0;
    if (((was ^ status) & MSR_CTS) != 0) deltas |= MSR_DCTS;
    if (((was ^ status) & MSR_DSR) != 0) deltas |= MSR_DDSR;
    if ((was & MSR_RI) != 0 && (status & MSR_RI) == 0) deltas |= MSR_TERI;
    if (((was ^ status) & MSR_DCD) != 0) deltas |= MSR_DDCD;
    return static_cast<std::uint8_t>(status | deltas);
}

void apply_modem_control(Uart& u, std::uint8_t mcr) {
#if KIVO_HAVE_TIOCMGET
    if (!u.modem_lines) return;
    const int on = ((mcr & MCR_DTR) != 0 ? TIOCM_DTR : 0) | ((mcr & MCR_RTS) != 0 ? TIOCM_RTS : 0);
    const int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
    if (on != 0) (void)ioctl(u.fd, TIOCMBIS, &on);
    if (off != 0) (void)ioctl(u.fd, TIOCMBIC, &off);
#else
    (void)u;
    (void)mcr;
#endif
}

namespace {

// A setting the device refuses leaves the line as it was, which the core cannot see: the user
// is told, with the system's reason.
void report_refused(const Uart& u, const std::string& what) {
    const std::string reason = "the line refuses " + what + " (" + std::strerror(errno) + ")";
    report_line_fault(com_number(u), u.line.c_str(), reason.c_str());
}

// The line's rate and format: the core's, unless the user chose them (--rate, --format) for
// what the 8250's divisor and word lengths cannot say or the user wants fixed.
unsigned line_rate(std::uint16_t divisor) {
    if (machine.rate != 0) return machine.rate;
    return divisor == 0 ? 0 : UART_CLOCK / divisor;
}

}  // namespace

std::uint8_t line_format(std::uint8_t lcr) {
    if (machine.format < 0) return lcr;
    return static_cast<std::uint8_t>((lcr & ~LCR_FORMAT) | (machine.format & LCR_FORMAT));
}

void apply_divisor(Uart& u, std::uint16_t divisor) {
    const unsigned rate = line_rate(divisor);
    if (u.remote_port && rate != 0) {
        u.remote_rate = rate;
        u.telnet->set_rate(u.remote_rate);
    }
    if (u.kind != LineKind::Tty || rate == 0) return;
    if (!tty_set_speed(u.fd, rate)) report_refused(u, std::to_string(rate) + " bit/s");
}

void apply_format(Uart& u, std::uint8_t core_lcr) {
    const std::uint8_t lcr = line_format(core_lcr);
    if (u.kind != LineKind::Tty || tty_set_format(u.fd, lcr)) return;
    char what[48];
    std::snprintf(what, sizeof what, "the character format of LCR 0x%02X", lcr & LCR_FORMAT);
    report_refused(u, what);
}

std::size_t line_write(Uart& u, const std::uint8_t* data, std::size_t n) {
    if (!line_alive(u)) return n;  // no cable: sent into the void, as THR would
    std::size_t taken = 0;
    while (taken < n) {
        if (u.tx_len == TX_CHUNK) {
            flush(u);
            if (u.tx_len == TX_CHUNK) break;
        }
        const std::size_t k = std::min(n - taken, TX_CHUNK - u.tx_len);
        std::memcpy(u.tx + u.tx_len, data + taken, k);
        u.tx_len += k;
        taken += k;
    }
    flush(u);
    update_thre(u);
    return taken;
}

}  // namespace linux_uart

void linux_set_cts_held_note(int ms) {
    linux_uart::cts_held_note_ms.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
}
