// The process that serves one line: --line's, or each session process a supervisor forks.
//
// The core keeps its state in globals and the platform runs threads of its own, so one session
// is one process, and the platform starts here, never in a supervisor that forks one: a fork
// keeps only the calling thread, and the platform's are not for sharing.
// A session ends at once when its line is lost, wherever it was waiting: the line-lost hook ends
// the process, and its exit handler reports the transfer that was cut short (and removes what
// an unfinished upload had written) before the session's last log line.
//
// A connection reaches its session as a plain descriptor (spawn, then serve_session): a layer
// that a line needs on top of TCP (telnet's) belongs between the two, in the session process.

#include "host/serve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "platform/linux/linux_pc.h"
#include "pc/pc.h"
#include "serial/serial.h"

namespace {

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

}  // namespace

[[noreturn]] void serve_session(int fd, const std::string& peer, Kind kind, bool telnet) {
    linux_start();
    faults_install_filter();
    linux_set_line_lost_hook(on_line_lost, nullptr);
    if (telnet) {
        linux_attach_telnet_fd(LINE_COM, fd);
    } else {
        linux_attach_line_fd(LINE_COM, fd, false);
    }
    serial_open(0, LINE_COM);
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
    linux_detach_line(LINE_COM);  // what is still buffered (the last words) goes out first
    std::exit(0);
}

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

// ---- --line ------------------------------------------------------------------------------------

[[noreturn]] void serve_line(const std::string& line) {
    linux_start();
    faults_install_filter();
    linux_set_line_lost_hook(on_line_lost, &line_gone_status);
    linux_set_line(LINE_COM, line.c_str());
    serial_open(0, LINE_COM);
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
