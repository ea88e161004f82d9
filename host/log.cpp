// The operator's log: one line per session begun and ended, one per transfer, and the host's
// own notes, each written whole so that the lines of sessions running at once never mix, and
// each beginning "kivo-host[PID]: " with the id of the session's process.
//
// Callers choose what a name looks like on the line; what reaches the operator's terminal is
// decided here. Every byte a caller could have chosen goes through log_safe: a C1 control
// (0x9B is CSI on an 8-bit terminal) or an ESC in a file name must not move the operator's
// cursor, retitle the window or answer back on the operator's behalf.

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "host/host.h"
#include "platform/linux/printable.h"

namespace {

struct Log {
    bool to_syslog = false;
    // The session this process serves, once log_session_begin has run.
    bool in_session = false;
    std::string peer;
    std::string end_reason = "the host was stopped";  // what a signal's exit leaves
    std::chrono::steady_clock::time_point start;
};
Log host_log;

void put_escape(std::string* s, unsigned char u) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", u);
    *s += hex;
}

}  // namespace

// What a person may see passes as it is (platform/linux/printable.h), but for '\', which
// becomes "\\" so that an escape cannot be forged; every other unit is escaped byte by byte,
// a whole character at a time.
std::string log_safe(const std::string& bytes) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size();) {
        const linux_pc::TextUnit unit = linux_pc::text_unit(bytes, i);
        for (std::size_t k = 0; k < unit.length; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if (!unit.printable) {
                put_escape(&s, b);
            } else if (b == '\\') {
                s += "\\\\";
            } else {
                s += static_cast<char>(b);
            }
        }
        i += unit.length;
    }
    return s;
}

void log_to_syslog() {
    host_log.to_syslog = true;
    openlog("kivo-host", LOG_PID, LOG_DAEMON);
}

void log_line(const std::string& text) {
    if (host_log.to_syslog) {
        syslog(LOG_INFO, "%s", text.c_str());
        return;
    }
    // One write per line: lines up to the pipe's atomic size never interleave. The process id
    // tells the lines of sessions running at once apart, as syslog's do.
    const std::string line = "kivo-host[" + std::to_string(getpid()) + "]: " + text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(2, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void log_session_begin(const std::string& peer) {
    host_log.in_session = true;
    host_log.peer = log_safe(peer);
    host_log.start = std::chrono::steady_clock::now();
    log_line("session from " + host_log.peer + " begins");
}

void log_session_reason(const std::string& reason) {
    host_log.end_reason = reason;
}

void log_session_end() {
    if (!host_log.in_session) return;
    host_log.in_session = false;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - host_log.start).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f s", secs);
    log_line("session from " + host_log.peer + " ends after " + took + ": " + host_log.end_reason);
}
