// kivo-host: command line, the line it serves, and the sessions on it.
//
// The line is COM1 of the emulated PC, so that the terminal's serial driver and protocol code
// run here unchanged. Where the line comes from:
//   --line LINE   a tty device (or tcp:HOST:PORT), opened by the platform; losing it ends the
//                 program as it ends kivo.
//   --pty         a pseudo-terminal made here. The master stays ours for the whole run and a
//                 copy of it is attached for each terminal that opens the slave; when that
//                 terminal closes it, the session ends and the host waits for the next one.
//   --listen      a TCP listener; each accepted connection is one line, served to its end.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "platform/linux/linux_pc.h"
#include "serial/serial.h"

HostOptions options;

namespace {

constexpr int COM1 = 1;
constexpr int HANGUP_POLL_MS = 50;      // how often a pty without a terminal is looked at
constexpr int GREETING_DELAY_MS = 300;  // lets a terminal that just opened the line set it up
constexpr int ACCEPT_POLL_MS = 200;     // a wait for a connection between looks at the signals

const char usage_line[] =
    "usage: kivo-host [--line LINE | --pty | --listen [HOST:]PORT] [--dir DIR] [--block 1..8]\n"
    "                 [--no-crc] [--no-send-ahead] [--no-quick-b] [--overwrite] [--query]\n"
    "                 [--fault KIND:N[:S]]... [--any-name]\n";
const char usage_text[] =
    "\n"
    "Plays the online host of the B protocol (with Quick B) over a line, serving the files of\n"
    "one directory to a terminal such as kivo.\n"
    "\n"
    "  --line LINE        serve a tty device (a serial port, a pty slave) or tcp:HOST:PORT\n"
    "  --pty              make a pseudo-terminal, print its path on stdout and serve it; a\n"
    "                     terminal may leave and another open it again (the default)\n"
    "  --listen [HOST:]PORT  accept TCP connections one at a time (HOST 127.0.0.1 if absent);\n"
    "                     prints the address it listens on\n"
    "  --dir DIR          the directory served (default: the current one)\n"
    "  --block N          offer blocks of N x 128 bytes (default 8)\n"
    "  --no-crc           offer the one-byte checksum only\n"
    "  --no-send-ahead    offer a window of one packet\n"
    "  --no-quick-b       no parameter exchange: simple checksum, 511-byte blocks\n"
    "  --query            send the terminal a query packet once per connection\n"
    "  --overwrite        uploads may replace files that this run did not create\n"
    "\n"
    "On the line: HELP, DIR, DOWNLOAD name, UPLOAD name, BYE. Names are plain names inside\n"
    "DIR (subdirectories allowed; no leading '/', no drive, no part beginning with '.', no\n"
    "control characters, at most 255 bytes); symbolic links are not followed. Each transfer is\n"
    "reported on standard error: name, bytes, seconds, bytes a second, and the result.\n"
    "\n"
    "Test options (faults happen once in each transfer, at data block N counted from 1 or at\n"
    "a step of the handshake; the unit of a block is the data packet in a download, its\n"
    "acknowledgement in an upload):\n"
    "  --fault corrupt:N  the unit goes out with one byte changed\n"
    "  --fault lose:N     the unit's first sending is lost\n"
    "  --fault repeat:N   the unit goes out twice\n"
    "  --fault nak:N      upload: data packet N is refused with NAK, as if damaged;\n"
    "                     download: a stray NAK goes out before data packet N\n"
    "  --fault silence:N:S  the host is silent for S seconds before the unit\n"
    "  --fault lose:U     a step of the handshake before each transfer, U one of: enq, esc\n"
    "                     (the host's ENQ or ESC never reaches the line), opening (the query\n"
    "                     or parameter packet is lost), reply (the terminal's ENQ reply is\n"
    "                     taken as lost on its way)\n"
    "  --fault corrupt:opening  the opening packet goes out with one byte changed\n"
    "                     (--fault may be given more than once; each fault carried out is\n"
    "                     reported on standard error: \"fault KIND at block N carried out\")\n"
    "  --any-name         DOWNLOAD and UPLOAD put the typed name into the request unchecked\n"
    "                     (control characters may be typed); a download then sends a short\n"
    "                     stand-in text and an upload's bytes are counted and dropped, so\n"
    "                     nothing outside DIR is read or written on this side\n";

enum class Mode { Line, Pty, Listen };

struct Command {
    Mode mode = Mode::Pty;
    std::string line;
    std::string listen;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "kivo-host: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void bad_usage(const std::string& what) {
    std::fprintf(stderr, "kivo-host: %s\n%s(kivo-host --help tells more)\n", what.c_str(),
                 usage_line);
    std::exit(1);
}

Command parse(int argc, char** argv) {
    Command cmd;
    int modes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad_usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help") {
            std::fputs(usage_line, stdout);
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (a == "--line") {
            cmd.mode = Mode::Line;
            cmd.line = value();
            ++modes;
        } else if (a == "--pty") {
            cmd.mode = Mode::Pty;
            ++modes;
        } else if (a == "--listen") {
            cmd.mode = Mode::Listen;
            cmd.listen = value();
            ++modes;
        } else if (a == "--dir") {
            options.dir = value();
        } else if (a == "--block") {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || n < 1 || n > 8) {
                bad_usage("--block takes 1 to 8");
            }
            options.block_units = static_cast<int>(n);
        } else if (a == "--no-crc") {
            options.crc = false;
        } else if (a == "--no-send-ahead") {
            options.send_ahead = false;
        } else if (a == "--no-quick-b") {
            options.quick_b = false;
        } else if (a == "--overwrite") {
            options.overwrite = true;
        } else if (a == "--query") {
            options.query = true;
        } else if (a == "--any-name") {
            options.any_name = true;
        } else if (a == "--fault") {
            const std::string v = value();
            Fault f{};
            if (!fault_parse(v, &f)) bad_usage("bad fault: " + v);
            fault_add(f);
        } else {
            bad_usage("unknown option: " + a);
        }
    }
    if (modes > 1) bad_usage("give one of --line, --pty, --listen");
    return cmd;
}

void ignore_line_loss(void*, int, int error) {
    std::fprintf(stderr, "kivo-host: the terminal left the line%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
}

void sleep_ms(int ms) {
    poll(nullptr, 0, ms);
}

// After BYE on a line that stays connected: Enter starts the next session, as it would wake a
// host's modem line. false when the line is gone.
bool wait_for_enter() {
    for (;;) {
        if (serial_get_timed(5) == '\r') return true;
        if (line_lost()) return false;
    }
}

// ---- --line --------------------------------------------------------------------------------

[[noreturn]] void serve_line(const std::string& line) {
    linux_set_line(COM1, line.c_str());
    serial_open(0, COM1);
    for (;;) {
        session_run();
        wait_for_enter();
    }
}

// ---- --pty ---------------------------------------------------------------------------------

int make_pty(std::string* slave) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) fail(std::string("pty: ") + strerror(errno));
    char path[128];
    if (ptsname_r(m, path, sizeof path) != 0) fail(std::string("pty: ") + strerror(errno));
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
        sleep_ms(HANGUP_POLL_MS);
        platform_poll();
    }
}

[[noreturn]] void serve_pty() {
    std::string slave;
    const int master = make_pty(&slave);
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);
    linux_set_line_lost_hook(ignore_line_loss, nullptr);
    for (;;) {
        wait_for_terminal(master);
        sleep_ms(GREETING_DELAY_MS);
        const int copy = fcntl(master, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) fail(std::string("pty: ") + strerror(errno));
        linux_attach_line_fd(COM1, copy, false);
        serial_open(0, COM1);
        while (session_run() == SessionEnd::Bye && wait_for_enter()) {
        }
        serial_close();
        linux_detach_line(COM1);
    }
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
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) fail("--listen " + where + ": " + gai_strerror(rc));
    int fd = -1;
    std::string why;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        const int on = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd >= 0 && (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0)) {
            why = strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) fail("--listen " + where + ": " + (why.empty() ? "no address" : why));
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

[[noreturn]] void serve_listen(const std::string& where) {
    const int listener = make_listener(where);
    linux_set_line_lost_hook(ignore_line_loss, nullptr);
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        const int ready = poll(&p, 1, ACCEPT_POLL_MS);
        platform_poll();
        if (ready <= 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                fail(std::string("accept: ") + strerror(errno));
            }
            continue;
        }
        linux_attach_line_fd(COM1, fd, false);
        serial_open(0, COM1);
        session_run();
        serial_close();
        linux_detach_line(COM1);
    }
}

}  // namespace

bool line_lost() {
    return linux_line_lost(COM1);
}

int main(int argc, char** argv) {
    const Command cmd = parse(argc, argv);
    const std::string why = files_init(options.dir);
    if (!why.empty()) fail(options.dir + ": " + why);
    linux_set_program_name("kivo-host");
    linux_keyboard(false);
    // The protocol code writes no text, but handle 1 must not be the host's stdout, which
    // carries the line's address for whoever started the host.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    linux_console_fd(devnull >= 0 ? devnull : 2);
    linux_start();
    faults_install_filter();
    switch (cmd.mode) {
        case Mode::Line: serve_line(cmd.line);
        case Mode::Pty: serve_pty();
        case Mode::Listen: serve_listen(cmd.listen);
        default: std::abort();
    }
}
