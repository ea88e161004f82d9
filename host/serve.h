// What the files that serve lines share. They call one way, each only the ones after it:
//
//   listen.cpp, pty.cpp  -> supervisor.cpp -> serve.cpp   (--listen, --pty)
//   stdio.cpp            -> relay.cpp, serve.cpp          (--stdio)
//   serve.cpp            -> session.cpp and below         (one session process; --line)
//
// A supervisor (the listener, the pty's watcher) never starts the platform: it forks a session
// process for each caller, which does (serve_session).

#pragma once

#include <poll.h>

#include <cstddef>
#include <string>

enum class Kind {
    Once,     // a connection: after BYE or the idle limit the line is closed
    Resumes,  // a line that stays (a pty): Enter after BYE begins the next session
};

inline void sleep_ms(int ms) {
    poll(nullptr, 0, ms);
}

// ---- serve.cpp: one session process

// Serves the line `fd` (owned from here on) and ends the process. telnet: the line is in
// telnet form, this side the server.
[[noreturn]] void serve_session(int fd, const std::string& peer, Kind kind, bool telnet);
// The peer of a connected socket as "address:port", "a local socket", or "" when it is not a
// socket.
std::string socket_peer(int fd);

// ---- supervisor.cpp: the session processes and the supervisor's signals
//
// The supervisor waits on one poll for a new caller and for its signals, read from a
// signalfd: SIGCHLD frees a session's place, SIGTERM, SIGINT and SIGHUP stop every session
// (each reports what it cut short) and then the host.

// Blocks those signals and opens the signalfd; ends the host when it cannot.
void supervisor_start();
// Waits up to `ms` (-1: no limit) for `fd` to be readable (fd < 0: for signals only), acting
// on the signals meanwhile. Whether fd is readable.
bool supervise(int fd, int ms);
// Starts a session process for `fd`, closing close_in_child (the listener, the pty's master)
// in it; false when none could be made. fd is closed here either way. `address` is what the
// session counts under for --max-per-address ("" for none).
bool spawn(int fd, const std::string& peer, Kind kind, int close_in_child, bool telnet = false,
           const std::string& address = "");
std::size_t sessions_running();
std::size_t sessions_from(const std::string& address);

// ---- relay.cpp: standard input and output joined to one line

// A socket pair whose far end two threads join to standard input and output, for a caller
// that reaches the host over pipes; the near end is the line. Ends the host when it cannot.
int relay_stdio();
