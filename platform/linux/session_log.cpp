// The session log (see session_log.h).

#include "platform/linux/session_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/linux/machine.h"

namespace linux_pc {

namespace {

// `behind` is set by a loss and cleared by a write that goes in whole: a log left behind is not
// waited for again, so a reader asleep for good costs the screen nothing, while the next write
// it takes resumes the log where the screen then is. `line_start`: the log's last byte ended a
// line, so that a note or a time stamp begins one.
struct SessionLog {
    int fd = -1;
    void (*tell)(std::string_view text) = nullptr;  // log_start
    bool behind = false;
    bool loss_told = false;  // the loss is told once a session: it says the log has gaps
    bool timestamps = false;
    bool line_start = true;
};
SessionLog session_log;

// Gives the log up for good, with a note of why.
void log_failed(const std::string& why) {
    close(session_log.fd);
    session_log.fd = -1;  // first: the note comes back here
    session_log.tell(std::string(program_name()) + ": the session log: " + why);
}

void log_lost() {
    session_log.behind = true;
    if (session_log.loss_told) return;
    session_log.loss_told = true;  // first: the note comes back here
    static_assert(LOG_WAIT_MS == 100, "the note says how long");
    session_log.tell(
        std::string(program_name()) +
        ": the session log: not read for 0.1 s, so parts of the session are missing from it");
}

// All of bytes, or what the bound allows; the rest is lost.
void write_all(const char* bytes, std::size_t n) {
    using std::chrono::steady_clock;
    if (session_log.fd < 0 || n == 0) return;
    const auto deadline =
        steady_clock::now() + std::chrono::milliseconds(session_log.behind ? 0 : LOG_WAIT_MS);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = write(session_log.fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) return log_lost();
            pollfd room = {session_log.fd, POLLOUT, 0};
            (void)poll(&room, 1, static_cast<int>(left.count()));
        } else {
            return log_failed(w < 0 ? std::strerror(errno) : "nothing written");
        }
    }
    session_log.behind = false;
}

// "[13:05:09.042] ", the local time as tio writes it.
std::string stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::tm local{};
    (void)localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(ms.count() % 1000));
    return text;
}

// The bytes as the log takes them: stamped at each line's start when asked for.
std::string lines_of(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    out.reserve(n + 16);
    for (std::size_t i = 0; i < n; ++i) {
        if (session_log.timestamps && session_log.line_start) out += stamp();
        out += static_cast<char>(bytes[i]);
        session_log.line_start = bytes[i] == '\n';
    }
    return out;
}

}  // namespace

void log_start(int fd, void (*tell)(std::string_view text)) {
    struct stat st {};
    const bool file = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, file ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    const bool timestamps = session_log.timestamps;
    session_log = SessionLog{};
    session_log.fd = fd;
    session_log.tell = tell;
    session_log.timestamps = timestamps;
}

void log_timestamps(bool on) {
    session_log.timestamps = on;
}

bool log_on() {
    return session_log.fd >= 0;
}

void log_bytes(const std::uint8_t* bytes, std::size_t n) {
    if (session_log.fd < 0 || n == 0) return;
    if (!session_log.timestamps) {
        session_log.line_start = bytes[n - 1] == '\n';
        write_all(reinterpret_cast<const char*>(bytes), n);
        return;
    }
    const std::string stamped = lines_of(bytes, n);
    write_all(stamped.data(), stamped.size());
}

void log_note(std::string_view text) {
    if (session_log.fd < 0) return;
    const std::string prefix = std::string(program_name()) + ": ";
    if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
    std::string line = session_log.line_start ? "" : "\r\n";
    session_log.line_start = true;
    const std::string marked =
        "[" + std::string(program_name()) + "] " + std::string(text) + "\r\n";
    line += lines_of(reinterpret_cast<const std::uint8_t*>(marked.data()), marked.size());
    session_log.line_start = true;
    write_all(line.data(), line.size());
}

void log_flush_now(const std::uint8_t* bytes, std::size_t n) {
    if (session_log.fd >= 0 && n > 0) (void)!write(session_log.fd, bytes, n);
}

}  // namespace linux_pc
