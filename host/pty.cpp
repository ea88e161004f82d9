// --pty: a pseudo-terminal made here. The master stays ours for the whole run, and a copy of it
// goes to a session process for each terminal that opens the slave; when that terminal closes
// it, the session ends and the watcher waits for the next one.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/serve.h"

namespace {

constexpr int HANGUP_POLL_MS = 50;      // how often a pty without a terminal is looked at
constexpr int GREETING_DELAY_MS = 300;  // lets a terminal that just opened the line set it up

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
        while (sessions_running() > 0) supervise(-1, -1);
    }
}
