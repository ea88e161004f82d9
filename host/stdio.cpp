// --stdio: one caller on standard input and output, already connected by whoever started the
// host (inetd, a systemd socket unit with Accept=yes, sshd, a bulletin-board system's door).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host/host.h"
#include "host/serve.h"
#include "platform/linux/printable.h"

namespace {

constexpr int SD_LISTEN_FDS_START = 3;  // the first descriptor systemd passes in

struct StdioLine {
    int fd = -1;
    bool tty = false;
    termios saved{};
};
StdioLine stdio_line;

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

// Standard input and output as one line: themselves when they are one socket or tty, else a
// socket pair that relay.cpp joins to them (pipes, as sshd gives without a pty).
int line_from_stdio() {
    if (!same_file(0, 1)) return relay_stdio();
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
    serve_session(fd, stdio_peer(passed >= 0 ? passed : 0), Kind::Once, false);
}
