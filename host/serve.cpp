// Where lines come from, and the process that serves each one.
//
// The core keeps its state in globals and the platform runs threads of its own, so one session
// is one process: the listener (and the pty's watcher) never start the platform and fork a fresh
// process for every caller, which starts it, serves the line, and exits when the caller goes.
// A session ends at once when its line is lost, wherever it was waiting: the line-lost hook ends
// the process, and its exit handler reports the transfer that was cut short (and removes what
// an unfinished upload had written) before the session's last log line.
//
// A connection reaches its session as a plain descriptor (spawn, then serve_session): a layer
// that a line needs on top of TCP (telnet's) belongs between the two, in the session process.
//
// The supervisor (the listener, the pty's watcher) waits on one poll for a new caller and for
// its signals, read from a signalfd: SIGCHLD frees a session's place, SIGTERM, SIGINT and SIGHUP
// stop every session (each reports what it cut short) and then the host.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "host/host.h"
#include "platform/linux/linux_pc.h"
#include "platform/linux/printable.h"
#include "platform/pc.h"
#include "serial/serial.h"

namespace {

constexpr int COM1 = 1;
constexpr int HANGUP_POLL_MS = 50;      // how often a pty without a terminal is looked at
constexpr int GREETING_DELAY_MS = 300;  // lets a terminal that just opened the line set it up
constexpr int STOP_WAIT_MS = 5000;      // how long sessions may take to end when the host stops
constexpr int SD_LISTEN_FDS_START = 3;  // the first descriptor systemd passes in
constexpr std::size_t DRAIN_LIMIT = 4096;

const char busy_text[] =
    "\r\nThis host is busy: every line is in use. Please call again later.\r\n";

void sleep_ms(int ms) {
    poll(nullptr, 0, ms);
}

// ---- One session, in a process of its own --------------------------------------------------

enum class Kind {
    Once,     // a connection: after BYE or the idle limit the line is closed
    Resumes,  // a line that stays (a pty): Enter after BYE begins the next session
};

// The context, when not null, is the exit status: a line given by path that is lost ends the
// host as it ends kivo; a caller who leaves is the ordinary end of a session process.
void on_line_lost(void* status, int, int error) {
    log_session_reason(std::string("the caller left the line") +
                       (error != 0 ? std::string(" (") + std::strerror(error) + ")" : ""));
    dos_exit(status != nullptr ? *static_cast<const std::uint8_t*>(status) : 0);
}
std::uint8_t line_gone_status = 2;

const char* end_reason(SessionEnd end) {
    switch (end) {
        case SessionEnd::Bye: return "BYE";
        case SessionEnd::Idle: return "no input within the idle limit";
        case SessionEnd::LineLost: return "the caller left the line";
        default: std::abort();
    }
}

void at_exit() {
    session_abandon();
    log_session_end();
}

// After BYE on a line that stays connected: Enter starts the next session, as it would wake a
// host's modem line. false when the line is gone.
bool wait_for_enter() {
    for (;;) {
        if (serial_get_timed(5) == '\r') return true;
        if (line_lost()) return false;
    }
}

bool telnet_lines = false;  // --listen --telnet: the connections are in telnet form

// Serves the line `fd` (owned from here on) and ends the process.
[[noreturn]] void serve_session(int fd, const std::string& peer, Kind kind) {
    linux_start();
    faults_install_filter();
    linux_set_line_lost_hook(on_line_lost, nullptr);
    if (telnet_lines) {
        linux_attach_telnet_fd(COM1, fd);
    } else {
        linux_attach_line_fd(COM1, fd, false);
    }
    serial_open(0, COM1);
    log_session_begin(peer);
    std::atexit(at_exit);
    linux_set_signal_end_hook(at_exit);
    for (;;) {
        log_session_reason(end_reason(session_run()));
        if (kind == Kind::Once || !wait_for_enter()) break;
        log_session_end();
        log_session_begin(peer);
    }
    serial_close();
    linux_detach_line(COM1);  // what is still buffered (the last words) goes out first
    std::exit(0);
}

// "1 session", "2 sessions".
std::string count_of(std::size_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// The peer of a connected socket as "address:port", or "" when it is not an IP socket.
std::string socket_peer(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
    if (a.ss_family == AF_UNIX) return "a local socket";
    char name[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), len, name, sizeof name, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "";
    }
    return a.ss_family == AF_INET6 ? std::string("[") + name + "]:" + serv
                                   : std::string(name) + ":" + serv;
}

// ---- The supervisor's signals and children -------------------------------------------------

struct Child {
    std::string peer;
    std::string address;  // what --max-per-address counts it under (address_key)
};

struct Supervisor {
    int signals = -1;  // signalfd of SIGCHLD, SIGTERM, SIGINT, SIGHUP
    sigset_t blocked{};
    std::map<pid_t, Child> children;
};
Supervisor sup;

void supervisor_start() {
    sigemptyset(&sup.blocked);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&sup.blocked, s);
    if (sigprocmask(SIG_BLOCK, &sup.blocked, nullptr) != 0)
        host_fail("sigprocmask: " + std::string(strerror(errno)));
    sup.signals = signalfd(-1, &sup.blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sup.signals < 0) host_fail(std::string("signalfd: ") + strerror(errno));
    signal(SIGPIPE, SIG_IGN);
}

void reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        const auto it = sup.children.find(pid);
        const std::string peer = it != sup.children.end() ? it->second.peer : "?";
        if (it != sup.children.end()) sup.children.erase(it);
        // A session that ended on its own, or by a signal the platform acts on, has said so;
        // only the ones that could not are told.
        const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        if (sig != 0 && sig != SIGTERM && sig != SIGINT && sig != SIGHUP) {
            log_line("session " + std::to_string(pid) + " from " + peer + " was ended by signal " +
                     std::to_string(WTERMSIG(status)));
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            log_line("session " + std::to_string(pid) + " from " + peer + " ended with status " +
                     std::to_string(WEXITSTATUS(status)));
        }
    }
}

// Every session is asked to end, given a while, then made to; then the host ends.
[[noreturn]] void stop_all(int sig) {
    for (const auto& [pid, child] : sup.children) kill(pid, SIGTERM);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_WAIT_MS);
    while (!sup.children.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{sup.signals, POLLIN, 0};
        poll(&p, 1, 100);
        signalfd_siginfo info{};
        while (read(sup.signals, &info, sizeof info) == sizeof info) {
        }
        reap();
    }
    for (const auto& [pid, child] : sup.children) kill(pid, SIGKILL);
    // Ended by the signal itself, as the platform ends a program, so the caller sees which.
    linux_end_by_signal(sig);
}

// Waits up to `ms` for `fd` to be readable (fd < 0: for signals only), acting on the signals
// meanwhile. Whether fd is readable.
bool supervise(int fd, int ms) {
    pollfd p[2] = {{sup.signals, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = poll(p, fd >= 0 ? 2 : 1, ms);
    if (ready < 0) return false;
    signalfd_siginfo info{};
    while (read(sup.signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) continue;
        stop_all(static_cast<int>(info.ssi_signo));
    }
    reap();
    return fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Starts a session process for `fd`; false when none could be made (fd is closed then too).
// `address` is what the session counts under for --max-per-address ("" for none).
bool spawn(int fd, const std::string& peer, Kind kind, int close_in_child,
           const std::string& address = "") {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        log_line(std::string("cannot start a session: ") + strerror(errno));
        close(fd);
        return false;
    }
    if (pid == 0) {
        close(sup.signals);
        if (close_in_child >= 0) close(close_in_child);
        sigprocmask(SIG_UNBLOCK, &sup.blocked, nullptr);
        signal(SIGPIPE, SIG_DFL);
        serve_session(fd, peer, kind);
    }
    close(fd);
    sup.children[pid] = Child{log_safe(peer), address};
    return true;
}

// ---- --listen ------------------------------------------------------------------------------

int make_listener(const std::string& where) {
    std::string host = "127.0.0.1";
    std::string port = where;
    const std::size_t colon = where.rfind(':');
    if (colon != std::string::npos) {
        if (colon > 0) host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) host_fail("--listen " + where + ": " + gai_strerror(rc));
    int fd = -1;
    std::string why;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        const int on = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd >= 0 && (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0)) {
            why = strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) host_fail("--listen " + where + ": " + (why.empty() ? "no address" : why));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    char name[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, name, sizeof name, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        std::printf("%s:%s\n", name, serv);
        std::fflush(stdout);
    }
    return fd;
}

// What a caller is counted under for --max-per-address: its IPv4 address, or the /64 of its
// IPv6 one, since a machine is given a whole /64 and may take any address in it; an IPv4
// address mapped into IPv6 (how a listener on :: sees IPv4 callers) counts as that IPv4
// address. "" for a caller with no IP address, which no such limit counts.
std::string address_key(const sockaddr_storage& a) {
    constexpr std::size_t IPV6_PREFIX = 8;  // bytes of /64
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
        return "4:" + std::string(reinterpret_cast<const char*>(&in), sizeof in);
    }
    if (a.ss_family != AF_INET6) return "";
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    const char* bytes = reinterpret_cast<const char*>(in6.s6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6)) return "4:" + std::string(bytes + 12, 4);
    return "6:" + std::string(bytes, IPV6_PREFIX);
}

std::size_t sessions_from(const std::string& address) {
    std::size_t n = 0;
    for (const auto& [pid, child] : sup.children) n += child.address == address ? 1 : 0;
    return n;
}

// The caller past a limit hears that the host is busy and is let go, without the listener ever
// waiting on it: one write that cannot block, and what the caller sent is read away first so
// that the close does not reset the connection before the line is read. `why` is for the log.
void refuse_busy(int fd, const std::string& peer, const std::string& why) {
    (void)!send(fd, busy_text, sizeof busy_text - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    char sink[512];
    for (std::size_t taken = 0; taken < DRAIN_LIMIT;) {
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        taken += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
    log_line("busy: " + log_safe(peer) + " refused, " + why);
}

}  // namespace

[[noreturn]] void serve_listen(const std::string& where, int max_sessions, int max_per_address,
                               bool telnet) {
    telnet_lines = telnet;
    supervisor_start();
    const int listener = make_listener(where);
    for (;;) {
        if (!supervise(listener, -1)) continue;
        for (;;) {  // every caller waiting, so that a burst is not served one poll at a time
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const int fd =
                accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN &&
                    errno != EWOULDBLOCK && errno != EMFILE && errno != ENFILE) {
                    host_fail(std::string("accept: ") + strerror(errno));
                }
                if (errno == EMFILE || errno == ENFILE) sleep_ms(100);
                break;
            }
            // The connection itself is served blocking, as any line; only the listener is not.
            const std::string peer = socket_peer(fd);
            const std::string address = address_key(from);
            // One caller reconnecting must not hold every place: past its address's share, it
            // is refused as if the host were full, and callers from elsewhere are still served.
            const std::size_t same = address.empty() ? 0 : sessions_from(address);
            if (static_cast<int>(sup.children.size()) >= max_sessions) {
                refuse_busy(fd, peer, count_of(sup.children.size(), "session") + " running");
            } else if (max_per_address > 0 && static_cast<int>(same) >= max_per_address) {
                refuse_busy(fd, peer,
                            count_of(same, "session") + " from its address running " +
                                "(--max-per-address " + std::to_string(max_per_address) + ")");
            } else {
                spawn(fd, peer, Kind::Once, listener, address);
            }
        }
    }
}

// ---- --pty ---------------------------------------------------------------------------------

namespace {

int make_pty(std::string* slave) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
        host_fail(std::string("pty: ") + strerror(errno));
    char path[128];
    if (ptsname_r(m, path, sizeof path) != 0) host_fail(std::string("pty: ") + strerror(errno));
    *slave = path;
    // Raw from the start (the slave's settings are reached through the master): otherwise the
    // slave would echo the greeting back before the terminal has set the line up.
    termios t{};
    if (tcgetattr(m, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
    }
    // Opened and closed once, the slave leaves the master reporting a hang-up until a terminal
    // opens it: that is how a terminal's arrival is seen.
    const int s = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) close(s);
    return m;
}

void wait_for_terminal(int master) {
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) return;
        supervise(-1, HANGUP_POLL_MS);
    }
}

}  // namespace

[[noreturn]] void serve_pty(bool tell) {
    supervisor_start();
    std::string slave;
    const int master = make_pty(&slave);
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);
    if (tell) {
        // Started with no arguments, perhaps by someone trying it: say what is going on.
        char* dir = realpath(options.dir.c_str(), nullptr);
        std::fprintf(stderr, "kivo-host: serving %s on %s (kivo --com1 %s)\n",
                     dir != nullptr ? dir : options.dir.c_str(), slave.c_str(), slave.c_str());
        std::free(dir);
    }
    for (;;) {
        wait_for_terminal(master);
        sleep_ms(GREETING_DELAY_MS);
        const int copy = fcntl(master, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) host_fail(std::string("pty: ") + strerror(errno));
        if (!spawn(copy, "the pty " + slave, Kind::Resumes, master)) {
            sleep_ms(1000);
            continue;
        }
        // One terminal at a time: the next is looked for once this one's session has ended.
        while (!sup.children.empty()) supervise(-1, -1);
    }
}

// ---- --stdio -------------------------------------------------------------------------------

namespace {

struct StdioLine {
    int fd = -1;
    bool tty = false;
    termios saved{};
};
StdioLine stdio_line;

// Set by the thread that copies the line to standard output, once it has copied the end.
std::atomic<bool> stdio_output_relayed{false};
constexpr auto STDIO_FLUSH_WAIT = std::chrono::seconds(3);

bool same_file(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The descriptor systemd passed in (a socket unit with Accept=yes), or -1 when none.
int systemd_fd() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return -1;
    if (std::strtol(pid, nullptr, 10) != getpid()) return -1;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (std::strcmp(fds, "1") != 0)
        host_fail("--stdio: systemd passed " + std::string(fds) + " sockets; one is served");
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(SD_LISTEN_FDS_START, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 &&
        listening != 0) {
        host_fail("--stdio: the socket passed in is listening; its socket unit needs Accept=yes");
    }
    fcntl(SD_LISTEN_FDS_START, F_SETFD, FD_CLOEXEC);
    return SD_LISTEN_FDS_START;
}

// Copies one way until either side ends, then ends the line for the platform's receiver.
void relay(int from, int to, int line) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bool ok = true;
        for (ssize_t done = 0; done < n && ok;) {
            const ssize_t w = write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok) break;
    }
    shutdown(line, SHUT_RDWR);
}

// Standard input and output as one line: themselves when they are one socket or tty, else a
// socket pair whose far end two threads join to them (pipes, as sshd gives without a pty).
int line_from_stdio() {
    if (same_file(0, 1)) {
        const int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) host_fail(std::string("--stdio: ") + strerror(errno));
        if (isatty(fd) != 0 && tcgetattr(fd, &stdio_line.saved) == 0) {
            // A terminal line (sshd's pty, a door on a tty) must pass every byte untouched.
            termios raw = stdio_line.saved;
            cfmakeraw(&raw);
            tcsetattr(fd, TCSANOW, &raw);
            stdio_line.tty = true;
            stdio_line.fd = fd;
            std::atexit([] { tcsetattr(stdio_line.fd, TCSANOW, &stdio_line.saved); });
        }
        return fd;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        host_fail(std::string("--stdio: ") + strerror(errno));
    }
    std::thread(relay, 0, pair[1], pair[1]).detach();
    std::thread([out = pair[1]] {
        relay(out, 1, out);
        stdio_output_relayed = true;
    }).detach();
    // The session's last words (the echo of BYE, "Goodbye.") are still in the socket pair when
    // the line is closed; exit would end the thread that copies them out with them unsent. The
    // copy ends as the closed line's end of the pair reaches it; a standard output that takes
    // nothing is waited for a bounded time only.
    std::atexit([] {
        const auto deadline = std::chrono::steady_clock::now() + STDIO_FLUSH_WAIT;
        while (!stdio_output_relayed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    return pair[0];
}

std::string stdio_peer(int fd) {
    std::string peer = socket_peer(fd);
    if (!peer.empty() && peer != "a local socket") return peer;
    // A super-server that relays the connection over a socket pair or pipes of its own (socat's
    // EXEC, ucspi's tcpserver) says whom it accepted in the environment.
    for (const auto& [address, port] : {std::pair{"SOCAT_PEERADDR", "SOCAT_PEERPORT"},
                                        std::pair{"TCPREMOTEIP", "TCPREMOTEPORT"}}) {
        const char* a = std::getenv(address);
        const char* p = std::getenv(port);
        if (a == nullptr || a[0] == '\0') continue;
        const std::string shown = linux_pc::text_shown(a);
        const bool v6 = shown.find(':') != std::string::npos;
        return (v6 ? "[" + shown + "]" : shown) +
               (p != nullptr && p[0] != '\0' ? ":" + linux_pc::text_shown(p) : "");
    }
    if (!peer.empty()) return peer;
    if (const char* ssh = std::getenv("SSH_CLIENT"); ssh != nullptr) {
        std::string s = ssh;  // "address port localport", set by sshd
        const std::size_t sp = s.find(' ');
        const std::size_t sp2 = sp == std::string::npos ? sp : s.find(' ', sp + 1);
        return "ssh " + (sp == std::string::npos
                             ? s
                             : s.substr(0, sp) + ":" + s.substr(sp + 1, sp2 - sp - 1));
    }
    if (isatty(0) != 0) {
        const char* name = ttyname(0);
        return std::string("the tty ") + (name != nullptr ? name : "on standard input");
    }
    return "standard input";
}

}  // namespace

[[noreturn]] void serve_stdio() {
    signal(SIGPIPE, SIG_IGN);
    const int passed = systemd_fd();
    const int fd = passed >= 0 ? passed : line_from_stdio();
    // Under inetd (and systemd unless told otherwise) standard error is the caller's socket
    // too: the operator's log must not go down the line.
    if (same_file(2, passed >= 0 ? passed : 0)) {
        log_to_syslog();
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) dup2(devnull, 2);
    }
    serve_session(fd, stdio_peer(passed >= 0 ? passed : 0), Kind::Once);
}

// ---- --line --------------------------------------------------------------------------------

[[noreturn]] void serve_line(const std::string& line) {
    linux_start();
    faults_install_filter();
    linux_set_line_lost_hook(on_line_lost, &line_gone_status);
    linux_set_line(COM1, line.c_str());
    serial_open(0, COM1);
    log_session_begin(line);
    std::atexit(at_exit);
    linux_set_signal_end_hook(at_exit);
    for (;;) {
        log_session_reason(end_reason(session_run()));
        log_session_end();
        wait_for_enter();
        log_session_begin(line);
    }
}

bool line_lost() {
    return linux_line_lost(COM1);
}
