// The line behind a port as the user's command key reaches it; see line_control.h.

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/linux/line_control.h"
#include "platform/linux/line_tty.h"
#include "platform/linux/uart.h"
#include "pc/pc.h"

using namespace linux_uart;

namespace linux_pc {

namespace {

bool valid(int i) {
    return i >= 0 && i < COM_PORTS && line_alive(machine.com[i]);
}

std::string format_name(std::uint8_t lcr) {
    char parity = 'N';
    if ((lcr & 0x08) != 0) {
        const bool even = (lcr & 0x10) != 0;
        parity = (lcr & 0x20) != 0 ? (even ? 'S' : 'M') : (even ? 'E' : 'O');
    }
    char text[4] = {static_cast<char>('5' + (lcr & 0x03)), parity, (lcr & 0x04) ? '2' : '1', 0};
    return text;
}

const char* sign(bool on) {
    return on ? "+" : "-";
}

}  // namespace

int control_port() {
    for (int i = 0; i < COM_PORTS; ++i) {
        if (machine.com[i].kind != LineKind::None) return i;
    }
    return -1;
}

bool control_break(int i) {
    if (!valid(i)) return false;
    Uart& u = machine.com[i];
    flush(u);  // what was typed before it goes first
    if (u.kind == LineKind::Tty) {
        (void)tcsendbreak(u.fd, 0);
        return true;
    }
    if (u.telnet == nullptr) return false;
    u.telnet->send_break(true);
    flush(u);
    if (u.remote_port) {
        std::this_thread::sleep_for(std::chrono::milliseconds(BREAK_MS));
        u.telnet->send_break(false);
        flush(u);
    }
    return true;
}

bool control_toggle(int i, std::uint8_t bit) {
    if (i < 0 || i >= COM_PORTS) return false;
    Uart& u = machine.com[i];
    std::uint8_t mcr = 0;
    {
        const MachineLock lock;
        mcr = u.mcr;
    }
    mcr ^= bit;
    set_modem_control(u, mcr);
    flush(u);  // a remote port's SET-CONTROL
    return (mcr & bit) != 0;
}

void control_pulse_dtr(int i, int ms) {
    if (i < 0 || i >= COM_PORTS) return;
    Uart& u = machine.com[i];
    std::uint8_t mcr = 0;
    {
        const MachineLock lock;
        mcr = u.mcr;
    }
    set_modem_control(u, static_cast<std::uint8_t>(mcr & ~MCR_DTR));
    flush(u);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    set_modem_control(u, static_cast<std::uint8_t>(mcr | MCR_DTR));
    flush(u);
}

std::string control_status(int i) {
    if (i < 0 || i >= COM_PORTS) return "no line is open";
    Uart& u = machine.com[i];
    std::uint8_t mcr = 0;
    std::uint8_t lcr = 0;
    unsigned divisor = 0;
    std::uint64_t in = 0;
    {
        const MachineLock lock;
        mcr = u.mcr;
        lcr = u.lcr.load(std::memory_order_relaxed);
        divisor = u.dll | (u.dlm << 8);
        in = u.rx_bytes;
    }
    if (machine.format >= 0) lcr = static_cast<std::uint8_t>(machine.format);
    unsigned rate = machine.rate != 0 ? machine.rate : divisor != 0 ? UART_CLOCK / divisor : 0;
    if (u.kind == LineKind::Tty && tty_speed(u.fd) != 0) rate = tty_speed(u.fd);
    std::string modem_in = "no modem lines";
    if (line_alive(u) && (u.modem_lines || u.modem_hook != nullptr || u.remote_port)) {
        const std::uint8_t msr = modem_status(u);
        modem_in = std::string("CTS") + sign((msr & MSR_CTS) != 0) + " DSR" +
                   sign((msr & MSR_DSR) != 0) + " DCD" + sign((msr & MSR_DCD) != 0) + " RI" +
                   sign((msr & 0x40) != 0);
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "COM%d (%s)%s: %u bit/s %s, flow %s; out DTR%s RTS%s; in %s; %llu bytes in, "
                  "%llu out",
                  i + 1, u.line.c_str(), line_alive(u) ? "" : " lost", rate,
                  format_name(lcr).c_str(), machine.flow_cts ? "cts" : "none",
                  sign((mcr & MCR_DTR) != 0), sign((mcr & MCR_RTS) != 0), modem_in.c_str(),
                  static_cast<unsigned long long>(in), static_cast<unsigned long long>(u.tx_bytes));
    return text;
}

void control_lend(int i, int fd) {
    if (i < 0 || i >= COM_PORTS) return;
    const MachineLock lock;
    machine.com[i].divert_fd = fd;
    machine.changed.notify_all();
}

void control_take_back(int i) {
    if (i < 0 || i >= COM_PORTS) return;
    const MachineLock lock;
    machine.com[i].divert_fd = -1;
    machine.com[i].zmodem_match = 0;
    machine.changed.notify_all();
}

std::size_t control_write(int i, const std::uint8_t* data, std::size_t n) {
    if (i < 0 || i >= COM_PORTS) return n;
    return line_write(machine.com[i], data, n);
}

int control_tx_fd(int i) {
    if (!valid(i)) return -1;
    Uart& u = machine.com[i];
    flush(u);
    const bool queued = u.telnet != nullptr && u.telnet->pending() != 0;
    return u.tx_len != 0 || u.out_pos < u.out_len || queued ? u.fd : -1;
}

void control_zmodem_autostart(bool on) {
    machine.zmodem_autostart = on;
}

int control_zmodem_seen() {
    if (machine.zmodem_seen.load(std::memory_order_relaxed) == 0) return -1;
    return machine.zmodem_seen.exchange(0, std::memory_order_relaxed) - 1;
}

}  // namespace linux_pc
