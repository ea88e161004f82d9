// The line behind a port: a tty device or a TCP stream, opened at the core's first touch of the
// port (or handed over by a program), set raw, given its receiver (its end is uart_close.cpp's).
// What programs and the rest of the platform ask of the lines is uart_core.cpp's.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/line_tty.h"
#include "platform/linux/linux_pc.h"
#include "platform/linux/machine.h"
#include "platform/linux/serial_ports.h"
#include "platform/linux/uart.h"
#include "pc/pc.h"

namespace linux_uart {

namespace {

constexpr int CONNECT_MS = 10000;  // the longest wait for a TCP connection

// A fault of the platform while opening a line: one line on stderr, status 2.
[[noreturn]] void line_fault(int i, const char* reason) {
    report_line_fault(i + 1, machine.com[i].line.c_str(), reason);
    shutdown(2);
}

// Opens the port's tty; -1 with the reason in *fault when it cannot.
int open_tty(int i, std::string* fault) {
    const char* path = machine.com[i].line.c_str();
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // Most often a USB adapter and a user outside its group: say how to join it.
        const std::string advice = permission_advice(path);
        *fault = std::string(std::strerror(EACCES)) + (advice.empty() ? "" : "; ") + advice;
        return -1;
    }
    if (fd < 0) {
        *fault = std::strerror(errno);
        return -1;
    }
    int error = 0;
    if (!isatty(fd)) error = ENOTTY;
#if KIVO_HAVE_TIOCEXCL
#ifdef TIOCGEXCL
    // TIOCEXCL keeps other users out but not root; a program that has it is told here.
    int exclusive = 0;
    if (error == 0 && ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) error = EBUSY;
#endif
#endif
    // Programs that lock the device the usual way (flock) are kept out as well.
    if (error == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) error = EBUSY;
#if KIVO_HAVE_TIOCEXCL
    if (error == 0) (void)ioctl(fd, TIOCEXCL);
#endif
    if (error != 0) {
        close(fd);
        *fault = std::strerror(error);
        return -1;
    }
    return fd;
}

// Connects to HOST:PORT (the line's text after `prefix`), waiting at most wait_ms; -1 with the
// reason in *fault when it cannot.
int connect_tcp(const std::string& where, const std::string& prefix, int wait_ms,
                std::string* fault) {
    const std::size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
        *fault = "not of the form " + prefix + "HOST:PORT";
        return -1;
    }
    std::string host = where.substr(0, colon);
    const std::string port = where.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        *fault = gai_strerror(gai);
        return -1;
    }
    int error = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int result = connect(fd, a->ai_addr, a->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            pollfd p = {fd, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&p, 1, wait_ms);
            } while (ready < 0 && errno == EINTR);
            if (ready == 1) {
                socklen_t size = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                result = error == 0 ? 0 : -1;
            } else {
                error = ready == 0 ? ETIMEDOUT : errno;
            }
        } else if (result != 0) {
            error = errno;
        }
        if (result != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *fault = std::strerror(error);
        return -1;
    }
    // Acknowledgements are single small packets: they must leave at once.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A pty has no output queue of its own: what is written is at once the other side's input, and
// TIOCOUTQ always says 0 (also with the other side's buffer full), so it is not asked after
// every write; a full pty shows as a write that does not go through.
bool pty_slave(int fd) {
    constexpr unsigned UNIX98_PTY_SLAVE_MAJOR = 136;
    constexpr unsigned UNIX98_PTY_MAJORS = 8;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJORS;
}

// A line that cannot be set up: with `fault`, told to the caller, who may try again later (a
// device that came back under --reconnect may not take its settings yet); else the end.
bool attach_failed(int i, int fd, const std::string& why, std::string* fault) {
    close(fd);
    if (fault == nullptr) line_fault(i, why.c_str());
    *fault = why;
    return false;
}

}  // namespace

bool attach(int i, int fd, LineKind kind, std::unique_ptr<Telnet> telnet, bool remote_port,
            std::string* fault) {
    ensure_started();  // the receiver wakes the main thread through what this sets up
    Uart& u = machine.com[i];
    // The receiver's wake, made first: a failure then leaves the device as it was found.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return attach_failed(i, fd, std::string("eventfd: ") + std::strerror(errno), fault);
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    u.kind = kind;
    u.fd = fd;
    u.found_valid = false;
    u.drain_stalled = false;
    u.modem_lines = false;
    u.output_queue = kind == LineKind::Tty && !pty_slave(fd);
    unsigned speed = 0;
    if (kind == LineKind::Tty) {
        u.found_valid = tty_save(fd, &u.found);
        if (!tty_make_raw(fd)) {
            const int error = errno;
            u.kind = LineKind::None;
            u.fd = -1;
            close(wake);
            return attach_failed(i, fd, std::strerror(error), fault);
        }
        speed = tty_speed(fd);
#if KIVO_HAVE_TIOCMGET
        int bits = 0;
        u.modem_lines = ioctl(fd, TIOCMGET, &bits) == 0;
#endif
    }
    u.modem_status = MSR_NO_MODEM;
    u.modem_read_at = Clock::time_point{};
    u.wake = wake;
    u.telnet = std::move(telnet);
    u.remote_port = u.telnet != nullptr && remote_port;
    forget_fast(u);
    if (u.remote_port && u.absent_at_start && u.remote_lcr < 0) {
        // What the core programmed while the server was not there yet.
        const unsigned divisor = u.dll | (u.dlm << 8);
        if (u.divisor_chosen && divisor != 0) u.remote_rate = UART_CLOCK / divisor;
        u.remote_lcr = u.lcr.load(std::memory_order_relaxed) & LCR_FORMAT;
        u.remote_mcr = u.mcr;
    }
    if (u.remote_port && machine.rate != 0) u.remote_rate = machine.rate;
    if (u.remote_port && machine.format >= 0) u.remote_lcr = machine.format;
    if (u.remote_port) {
        // Sent once the new server agrees to the option.
        if (u.remote_rate != 0) u.telnet->set_rate(u.remote_rate);
        if (u.remote_lcr >= 0) u.telnet->set_format(static_cast<std::uint8_t>(u.remote_lcr));
        if (u.remote_mcr >= 0) {
            u.telnet->set_control((u.remote_mcr & MCR_DTR) != 0, (u.remote_mcr & MCR_RTS) != 0);
        }
    }
    drop_output(u);
    std::uint8_t mcr = 0;
    bool push_registers = false;
    {
        const MachineLock lock;
        u.dr.store(false, std::memory_order_relaxed);
        u.stop = false;
        u.lost.store(Lost::No, std::memory_order_relaxed);
        u.lost_error = 0;
        if (!u.registers_found && kind == LineKind::Tty && u.absent_at_start) {
            // The core programmed the UART before its device came: its settings go to the
            // device, but for the rate when the core kept the one found (it found none).
            u.registers_found = true;
            if (!u.divisor_chosen && speed != 0) {
                const unsigned divisor = speed >= UART_CLOCK ? 1 : UART_CLOCK / speed;
                u.dll = static_cast<std::uint8_t>(divisor & 0xFF);
                u.dlm = static_cast<std::uint8_t>((divisor >> 8) & 0xFF);
            }
            push_registers = true;
        } else if (!u.registers_found && kind == LineKind::Tty) {
            // The registers as the device was found: its rate, its DTR and RTS.
            u.registers_found = true;
            if (speed != 0) {
                const unsigned divisor = speed >= UART_CLOCK ? 1 : UART_CLOCK / speed;
                u.dll = static_cast<std::uint8_t>(divisor & 0xFF);
                u.dlm = static_cast<std::uint8_t>((divisor >> 8) & 0xFF);
            }
#if KIVO_HAVE_TIOCMGET
            int bits = 0;
            if (u.modem_lines && ioctl(fd, TIOCMGET, &bits) == 0) {
                u.mcr = static_cast<std::uint8_t>(((bits & TIOCM_DTR) != 0 ? MCR_DTR : 0) |
                                                  ((bits & TIOCM_RTS) != 0 ? MCR_RTS : 0));
            }
#endif
        } else if (kind == LineKind::Tty) {
            push_registers = true;  // a new device behind a UART already programmed
        }
        mcr = u.mcr;
        u.msr_reported.store(modem_status(u), std::memory_order_relaxed);
        paths_changed();
    }
    if (push_registers) {
        apply_divisor(u, static_cast<std::uint16_t>(u.dll | (u.dlm << 8)));
        apply_format(u, u.lcr.load(std::memory_order_relaxed));
        apply_modem_control(u, mcr);
    } else if (u.kind == LineKind::Tty) {
        // The rate and format the user chose hold from the start, before the core programs
        // the UART (which may leave both as found).
        if (machine.rate != 0) apply_divisor(u, 0);
        if (machine.format >= 0) apply_format(u, u.lcr.load(std::memory_order_relaxed));
    }
    if (u.telnet != nullptr) flush(u);  // this side's requests
    // A plain line's input is watched by cpu_idle first, then by the receiver (see
    // take_input_idle); a telnet line's by its receiver alone.
    u.receiver_ep = -1;
    if (u.telnet == nullptr) {
        idle_watch_line(i, fd);
        u.receiver_ep = receiver_epoll(fd, u.wake);
        if (u.receiver_ep < 0) idle_unwatch_line(fd);  // the receiver polls it alone then
    }
    const ThreadStartSignals born_blocked;
    u.receiver = std::thread(receive, i, fd, u.wake, u.receiver_ep);
    return true;
}

bool open_line(int i, int connect_ms, std::string* fault) {
    const Uart& u = machine.com[i];
    static constexpr char tcp_prefix[] = "tcp:";
    static constexpr char telnet_prefix[] = "telnet:";
    static constexpr char rfc2217_prefix[] = "rfc2217:";
    // The address after a prefix, or "" when the line has another form.
    const auto after = [&u](const char* prefix) {
        const std::size_t n = std::strlen(prefix);
        return u.line.compare(0, n, prefix) == 0 ? u.line.substr(n) : std::string();
    };
    const char* prefix = u.line.rfind(tcp_prefix, 0) == 0       ? tcp_prefix
                         : u.line.rfind(telnet_prefix, 0) == 0  ? telnet_prefix
                         : u.line.rfind(rfc2217_prefix, 0) == 0 ? rfc2217_prefix
                                                                : nullptr;
    const int fd = prefix != nullptr ? connect_tcp(after(prefix), prefix, connect_ms, fault)
                                     : open_tty(i, fault);
    if (fd < 0) return false;
    if (prefix == tcp_prefix) {
        attach(i, fd, LineKind::Stream);
    } else if (prefix == telnet_prefix) {
        attach(i, fd, LineKind::Stream, client_telnet(false));
    } else if (prefix == rfc2217_prefix) {
        attach(i, fd, LineKind::Stream, client_telnet(true), true);
    } else if (!attach(i, fd, LineKind::Tty, nullptr, false, fault)) {
        return false;
    }
    machine.com[i].by_name = true;
    return true;
}

bool console_window(unsigned* columns, unsigned* rows) {
    winsize ws{};
    if (ioctl(console_fd(), TIOCGWINSZ, &ws) != 0) return false;
    *columns = ws.ws_col;
    *rows = ws.ws_row;
    return true;
}

// The console that is not a terminal (a pipe, a file) has no window to tell of: NAWS is
// refused then, and the server keeps its own default, rather than being given a size that no
// screen has (a made-up 80x24 would have it wrap and page output that goes to a file). A
// program with no user at the console (kivo-host on a telnet line) stands for no terminal and
// refuses both options, as every telnet line did before.
std::unique_ptr<Telnet> client_telnet(bool com_port) {
    if (!keyboard_enabled()) return std::make_unique<Telnet>(TelnetRole::Client, com_port);
    TelnetTerminal terminal;
    unsigned columns = 0;
    unsigned rows = 0;
    terminal.window = console_window(&columns, &rows);
    if (!machine.terminal_type.empty()) terminal.type = machine.terminal_type;
    auto t = std::make_unique<Telnet>(TelnetRole::Client, com_port, &terminal);
    t->set_window(columns, rows);  // a terminal that tells 0 by 0 asks the server's default
    return t;
}

// Cold: kept out of line so that the port calls that pass through touch() stay small.
[[gnu::cold, gnu::noinline]] void open_named_line(int i) {
    Uart& u = machine.com[i];
    if (u.open_tried) return;
    u.open_tried = true;
    std::string fault;
    if (open_line(i, CONNECT_MS, &fault)) return;
    if (machine.may_reopen == nullptr) line_fault(i, fault.c_str());
    // Waited for as a line lost later would be (a USB adapter not plugged in yet, a host not up
    // yet): the port is dead meanwhile, and the core programs it as if it were there.
    report_line_fault(i + 1, u.line.c_str(), (fault + "; waiting for it to come back").c_str());
    u.absent_at_start = true;
    u.awaited = true;
    u.next_try = Clock::now() + REOPEN_INTERVAL;
}

}  // namespace linux_uart
