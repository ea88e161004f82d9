// The supervisor of session processes: their places, their ends, and the supervisor's own
// signals (serve.h).

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "host/host.h"
#include "host/serve.h"
#include "platform/linux/linux_pc.h"

namespace {

constexpr int STOP_WAIT_MS = 5000;  // how long sessions may take to end when the host stops

struct Child {
    std::string peer;
    std::string address;  // what --max-per-address counts it under
};

struct Supervisor {
    int signals = -1;  // signalfd of SIGCHLD, SIGTERM, SIGINT, SIGHUP
    sigset_t blocked{};
    std::map<pid_t, Child> children;
};
Supervisor sup;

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

}  // namespace

void supervisor_start() {
    sigemptyset(&sup.blocked);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&sup.blocked, s);
    if (sigprocmask(SIG_BLOCK, &sup.blocked, nullptr) != 0)
        host_fail("sigprocmask: " + std::string(strerror(errno)));
    sup.signals = signalfd(-1, &sup.blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sup.signals < 0) host_fail(std::string("signalfd: ") + strerror(errno));
    signal(SIGPIPE, SIG_IGN);
}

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

bool spawn(int fd, const std::string& peer, Kind kind, int close_in_child, bool telnet,
           const std::string& address) {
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
        serve_session(fd, peer, kind, telnet);
    }
    close(fd);
    sup.children[pid] = Child{log_safe(peer), address};
    return true;
}

std::size_t sessions_running() {
    return sup.children.size();
}

std::size_t sessions_from(const std::string& address) {
    std::size_t n = 0;
    for (const auto& [pid, child] : sup.children) n += child.address == address ? 1 : 0;
    return n;
}
