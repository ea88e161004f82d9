// What programs (linux_pc.h) and the rest of the platform (machine.h) ask of the serial lines:
// which line plays a port, lines handed over ready-made, the hooks, the flushes and the idle
// descriptors of cpu_idle, and what becomes of a line that is lost (reported, ended, or waited
// for and opened again).

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/linux_pc.h"
#include "platform/linux/machine.h"
#include "platform/linux/telnet.h"
#include "platform/linux/uart.h"
#include "pc/pc.h"

namespace linux_uart {

namespace {

// A lost line waited for: a connection given this long at each attempt (REOPEN_INTERVAL apart;
// the program is in cpu_idle meanwhile, so the keyboard waits no longer than that).
constexpr int RECONNECT_MS = 500;

bool valid_com(int com) {
    return com >= 1 && com <= COM_PORTS;
}

}  // namespace

}  // namespace linux_uart

using namespace linux_uart;

// ---- machine.h: the lines for the rest of the platform

namespace linux_pc {

void uart_flush_all() {
    for (Uart& u : machine.com) flush(u);
}

void uart_window_changed() {
    unsigned columns = 0;
    unsigned rows = 0;
    if (!console_window(&columns, &rows)) return;
    for (Uart& u : machine.com) {
        if (u.telnet == nullptr || u.kind == LineKind::None || !line_alive(u)) continue;
        u.telnet->set_window(columns, rows);  // nothing for a server, or NAWS not agreed
        flush(u);
    }
}

std::size_t uart_idle_fds(pollfd* fds) {
    std::size_t n = 0;
    for (Uart& u : machine.com) {
        if (u.kind == LineKind::None || !line_alive(u)) continue;
        // A telnet queue that the receiver left (its answers met a full socket) is sent here.
        if (u.telnet != nullptr && u.telnet->pending() != 0) flush(u);
        // Not while a telnet line waits for BINARY: the socket is writable, so that would only
        // spin; the answer wakes cpu_idle.
        const bool queued = u.telnet != nullptr && u.telnet->pending() != 0;
        if (u.out_pos < u.out_len || u.outq >= OUTQ_MARK || queued) {
            if (u.telnet == nullptr || queued || u.telnet->can_send()) {
                fds[n++] = {u.fd, POLLOUT, 0};
            }
        }
    }
    return n;
}

bool uart_idle_input(int i, bool hangup) {
    return i >= 0 && i < COM_PORTS && take_input_idle(i, hangup);
}

// A lost line that is waited for is opened again, with the settings the port has, once the
// program may take it (not in the middle of an exchange, which the loss has cost already).
static void reopen_awaited() {
    for (int i = 0; i < COM_PORTS; ++i) {
        Uart& u = machine.com[i];
        if (!u.awaited || Clock::now() < u.next_try || !machine.may_reopen()) continue;
        std::string fault;
        if (!open_line(i, RECONNECT_MS, &fault)) {
            u.next_try = Clock::now() + REOPEN_INTERVAL;
            continue;
        }
        u.awaited = false;
        report_line_fault(i + 1, u.line.c_str(), "back");
    }
}

void uart_check_lost() {
    for (int i = 0; i < COM_PORTS; ++i) {
        Uart& u = machine.com[i];
        if (u.telnet != nullptr && u.telnet->has_notice()) {
            report_line_fault(i + 1, u.line.c_str(), u.telnet->take_notice().c_str());
        }
        // Every cpu_idle looks: without the lock, which is taken only once there is news.
        if (u.lost.load(std::memory_order_acquire) != Lost::Unreported) continue;
        int error = 0;
        {
            const MachineLock lock;
            if (u.lost.load(std::memory_order_relaxed) != Lost::Unreported) continue;
            u.lost.store(Lost::Handled, std::memory_order_relaxed);
            error = u.lost_error;
        }
        drop_output(u);
        if (machine.lost_hook != nullptr) {
            machine.lost_hook(machine.lost_context, i + 1, error);
            continue;
        }
        std::string reason = "line lost";
        if (error != 0) reason = reason + " (" + std::strerror(error) + ")";
        // A host that hangs up in good order (a TCP end of stream, after BYE) has ended the
        // session as it should: no fault. A reset, a time-out or a vanished device still are.
        const bool closed_by_host = error == 0 && u.kind == LineKind::Stream && u.by_name &&
                                    machine.close_is_end != nullptr && machine.close_is_end();
        if (closed_by_host && machine.may_reopen == nullptr) {
            report_line_fault(i + 1, u.line.c_str(), "the host closed the line");
            shutdown(0);
        }
        if (machine.may_reopen != nullptr && u.by_name) {
            report_line_fault(i + 1, u.line.c_str(),
                              (reason + "; waiting for it to come back").c_str());
            detach(i);
            u.awaited = true;
            u.next_try = Clock::now() + REOPEN_INTERVAL;
            if (machine.on_lost != nullptr) machine.on_lost();
            continue;
        }
        console_end();  // the user's terminal put back first, so that the note is seen
        report_line_fault(i + 1, u.line.c_str(), reason.c_str());
        shutdown(2);
    }
    reopen_awaited();
}

void uart_shutdown() {
    for (int i = 0; i < COM_PORTS; ++i) detach(i);
}

void uart_restore_now() {
    for (const Uart& u : machine.com) {
        if (u.kind == LineKind::Tty && u.found_valid) {
            (void)tty_restore(u.fd, u.found, machine.restore_rate);
        }
    }
}

}  // namespace linux_pc

// ---- linux_pc.h

void linux_set_line(int com, const char* line) {
    if (valid_com(com)) machine.com[com - 1].line = line;
}

bool linux_line_known(const char* line) {
    const std::string text = line;
    for (const char* prefix : {"tcp:", "telnet:", "rfc2217:"}) {
        const std::size_t n = std::strlen(prefix);
        if (text.compare(0, n, prefix) != 0) continue;
        const std::string where = text.substr(n);
        const std::size_t colon = where.rfind(':');
        return colon != std::string::npos && colon != 0 && colon + 1 != where.size();
    }
    if (text.empty()) return false;
    // "NAME:" before any '/' is the form of some other kind of line, not a device path.
    const std::size_t colon = text.find(':');
    const std::size_t slash = text.find('/');
    if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return true;
    for (std::size_t k = 0; k < colon; ++k) {
        const char c = text[k];
        const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!name_char) return true;
    }
    return false;
}

void linux_set_modem_hook(int com, int (*hook)(void* context), void* context) {
    if (!valid_com(com)) return;
    machine.com[com - 1].modem_hook = hook;
    machine.com[com - 1].modem_context = context;
    forget_fast(machine.com[com - 1]);
}

void linux_set_reconnect(bool (*may_reopen)(), void (*on_lost)()) {
    machine.may_reopen = may_reopen;
    machine.on_lost = on_lost;
}

void linux_set_flow_control(bool cts) {
    machine.flow_cts = cts;
}

void linux_set_rate(unsigned rate) {
    machine.rate = rate;
}

void linux_set_format(int lcr) {
    machine.format = lcr < 0 ? -1 : (lcr & LCR_FORMAT);
}

void linux_set_restore_rate(bool on) {
    machine.restore_rate = on;
}

void linux_set_terminal_type(const char* name) {
    machine.terminal_type = name == nullptr ? "" : name;
}

void linux_set_close_is_end(bool (*now)()) {
    machine.close_is_end = now;
}

void linux_attach_line_fd(int com, int fd, bool is_tty) {
    if (!valid_com(com)) return;
    ensure_started();
    detach(com - 1);
    machine.com[com - 1].open_tried = true;
    machine.com[com - 1].by_name = false;
    machine.com[com - 1].awaited = false;
    attach(com - 1, fd, is_tty ? LineKind::Tty : LineKind::Stream);
}

void linux_attach_telnet_fd(int com, int fd) {
    if (!valid_com(com)) return;
    ensure_started();
    detach(com - 1);
    machine.com[com - 1].open_tried = true;
    attach(com - 1, fd, LineKind::Stream, std::make_unique<Telnet>(TelnetRole::Server, false));
}

void linux_detach_line(int com) {
    if (!valid_com(com)) return;
    machine.com[com - 1].open_tried = true;  // no lazy open of the named line after this
    detach(com - 1);
}

void linux_set_tx_hook(int com, LinuxTxHook hook, void* context) {
    if (!valid_com(com)) return;
    machine.com[com - 1].hook = hook;
    machine.com[com - 1].hook_context = context;
}

void linux_set_line_lost_hook(LinuxLineLostHook hook, void* context) {
    machine.lost_hook = hook;
    machine.lost_context = context;
}

bool linux_line_lost(int com) {
    if (!valid_com(com)) return false;
    return machine.com[com - 1].lost.load(std::memory_order_acquire) != Lost::No;
}
