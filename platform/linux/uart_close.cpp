// The end of a port's line: what it holds is drained, bounded in time, its receiver stopped, a
// tty's settings put back, and the line closed.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/linux/line_tty.h"
#include "platform/linux/machine.h"
#include "platform/linux/uart.h"
#include "pc/pc.h"

namespace linux_uart {

namespace {

constexpr int DRAIN_MS = 3000;  // the longest wait for output at closing
// A line that takes nothing of it for this long is not read (a host that floods and never
// reads): what is left is dropped rather than waited for, so that quitting stays quick.
constexpr auto DRAIN_STALL = std::chrono::milliseconds(500);
constexpr std::size_t INPUT_DISCARD_MAX = 1 << 20;  // bytes read away before closing a socket

void wait_writable(int fd, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p = {fd, POLLOUT, 0};
    (void)poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
}

}  // namespace

// Never discards: tcflush of output (and tcdrain, which returns at once on a pty) would lose a
// peer's last acknowledgement.
void drain(Uart& u) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DRAIN_MS);
    // A telnet line also holds its queue, and its data while BINARY is still asked for. Not
    // answers to negotiation alone: a peer that floods negotiation and reads nothing would hold
    // each close (the driver's, then the line's) for all of DRAIN_MS, for bytes of no use now.
    const auto queued = [&u]() { return u.telnet != nullptr && u.telnet->data_pending(); };
    // Bytes still to go, as far as this side can tell: a change is progress.
    const auto left = [&u, &queued]() {
        return u.tx_len + (u.out_len - u.out_pos) + (queued() ? 1u : 0u) +
               static_cast<std::size_t>(u.outq > 0 ? u.outq : 0);
    };
    // Closed twice (the driver's close, then the line's): a line that took nothing the first
    // time and has been given nothing since is not waited for again.
    if (u.drain_stalled && left() == u.drain_left) return;
    std::size_t last = left();
    Clock::time_point moved = Clock::now();
    const auto stalled = [&]() {
        const std::size_t now_left = left();
        if (now_left != last) {
            last = now_left;
            moved = Clock::now();
            return false;
        }
        return Clock::now() - moved >= DRAIN_STALL;
    };
    while ((u.tx_len != 0 || u.out_pos < u.out_len || queued()) && line_alive(u) &&
           Clock::now() < deadline && !stalled()) {
        flush(u);
        if (u.telnet != nullptr && !u.telnet->can_send()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // BINARY asked for
        } else if (u.out_pos < u.out_len || queued()) {
            wait_writable(u.fd, std::min(deadline, moved + DRAIN_STALL));
        }
    }
    if (u.kind == LineKind::Tty) {
        refresh_outq(u);
        while (u.outq > 0 && line_alive(u) && Clock::now() < deadline && !stalled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            refresh_outq(u);
        }
    }
    u.drain_left = left();
    u.drain_stalled = u.drain_left != 0;
}

void detach(int i) {
    Uart& u = machine.com[i];
    if (u.kind == LineKind::None) return;
    drain(u);
    {
        const MachineLock lock;
        u.stop = true;
    }
    const std::uint64_t one = 1;
    (void)!write(u.wake, &one, sizeof one);
    if (u.receiver.joinable()) u.receiver.join();
    if (u.receiver_ep >= 0) {
        idle_unwatch_line(u.fd);
        close(u.receiver_ep);
        u.receiver_ep = -1;
    }
    if (u.kind == LineKind::Tty) {
        if (u.found_valid) (void)tty_restore(u.fd, u.found, machine.restore_rate);
        (void)tcflush(u.fd, TCIFLUSH);  // input only
#if KIVO_HAVE_TIOCEXCL
        (void)ioctl(u.fd, TIOCNXCL);
#endif
    } else {
        // Unread input at close makes TCP reset the connection, which can cost the peer the
        // last bytes we sent: end our side, then read the rest away.
        (void)shutdown(u.fd, SHUT_WR);
        std::uint8_t scrap[RX_CHUNK];
        std::size_t total = 0;
        ssize_t n;
        while (total < INPUT_DISCARD_MAX && (n = read(u.fd, scrap, sizeof scrap)) > 0) {
            total += static_cast<std::size_t>(n);
        }
    }
    close(u.fd);
    close(u.wake);
    u.wake = -1;
    u.telnet.reset();
    u.remote_port = false;
    drop_output(u);
    forget_fast(u);
    const MachineLock lock;
    u.fd = -1;
    u.kind = LineKind::None;
    u.dr.store(false, std::memory_order_relaxed);
}

}  // namespace linux_uart
