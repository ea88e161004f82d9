// kivo-host: the command line, and the choice of where the line comes from (serve.h). The top
// of the host: nothing calls into this file.
//
// The line is COM1 of the emulated PC, so that the terminal's serial driver and protocol code
// run here unchanged. Where the line comes from:
//   --line LINE   a tty device (or tcp:, telnet:, rfc2217:HOST:PORT), opened by the platform;
//                 losing it ends the program as it ends kivo.
//   --pty         a pseudo-terminal made here. The master stays ours for the whole run and a
//                 copy of it is given to a session process for each terminal that opens the
//                 slave; when that terminal closes it, the session ends and the host waits for
//                 the next one.
//   --listen      a TCP listener; each accepted connection is served by a process of its own,
//                 up to --max-sessions at once.
//   --stdio       standard input and output, already connected by whoever started the host
//                 (inetd, a systemd socket unit, sshd, a bulletin-board system's door).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "platform/linux/linux_pc.h"
#include "protocol/protocol.h"

namespace {

constexpr long MAX_SESSIONS_LIMIT = 4096;
constexpr long IDLE_TIMEOUT_LIMIT = 86400;

const char usage_line[] =
    "usage: kivo-host [--line LINE | --pty | --listen [HOST:]PORT [--telnet] | --stdio]\n"
    "                 [--dir DIR] [--max-sessions N] [--max-per-address N]\n"
    "                 [--idle-timeout SECONDS] [--block 1..8]\n"
    "                 [--no-crc] [--no-send-ahead] [--no-quick-b] [--overwrite] [--query]\n"
    "                 [--fault KIND:N[:S]]... [--any-name] [DIR]\n";
const char usage_text[] =
    "\n"
    "Plays the online host of the B protocol (with Quick B) over a line, serving the files of\n"
    "one directory to a terminal such as kivo.\n"
    "\n"
    "  --line LINE        serve a tty device (a serial port, a pty slave), tcp:HOST:PORT,\n"
    "                     telnet:HOST:PORT or rfc2217:HOST:PORT (a telnet server, a remote\n"
    "                     serial port such as ser2net's)\n"
    "  --pty              make a pseudo-terminal, print its path on stdout and serve it; a\n"
    "                     terminal may leave and another open it again (the default)\n"
    "  --listen [HOST:]PORT  accept TCP connections (HOST 127.0.0.1 if absent), each served\n"
    "                     by a process of its own; prints the address it listens on\n"
    "  --telnet           with --listen: be a telnet server (BINARY both ways, IAC doubled)\n"
    "  --stdio            serve standard input and output, already connected to one caller\n"
    "                     (inetd, a systemd socket unit with Accept=yes, sshd, a BBS door);\n"
    "                     ends when the caller leaves\n"
    "  --max-sessions N   --listen: callers served at once (default 16); the next one hears\n"
    "                     that the host is busy\n"
    "  --max-per-address N  --listen: sessions at once from one IPv4 address or one IPv6 /64\n"
    "                     (default 4; 0: no limit); the next caller from it hears that the\n"
    "                     host is busy\n"
    "  --idle-timeout S   a caller who types nothing at the prompt for S seconds is told so and\n"
    "                     the session ends (default 600; 0: never)\n"
    "  --dir DIR, DIR     the directory served (default: the current one)\n"
    "  --block N          offer blocks of N x 128 bytes (default 8)\n"
    "  --block-size N     offer blocks of N bytes, 128 to 1024 in steps of 128 (default 1024);\n"
    "                     after a transfer that met much damage the host offers less itself\n"
    "  --no-crc           offer the one-byte checksum only\n"
    "  --no-send-ahead    offer a window of one packet\n"
    "  --no-quick-b       no parameter exchange: simple checksum, 511-byte blocks\n"
    "  --query            send the terminal a query packet once per connection\n"
    "  --overwrite        uploads may replace files that this run did not create\n"
    "  --help, --version  this text; the program's version\n"
    "\n"
    "On the line: HELP, DIR, DOWNLOAD name, UPLOAD name, BYE. Names are plain names inside\n"
    "DIR (subdirectories allowed; no leading '/', no drive, no part beginning with '.', at\n"
    "most 255 bytes of printable ASCII and UTF-8 with no byte in 0x00..0x1F or 0x7F..0x9F,\n"
    "which a terminal could take for a control); DIR lists only such names, and symbolic\n"
    "links are not followed.\n"
    "\n"
    "The operator's log goes to standard error (to syslog when standard error is the caller's\n"
    "line, as under inetd): each session's start and end with the caller's address and the\n"
    "time it took, and each transfer with name, bytes, seconds, bytes a second and result.\n"
    "Control characters a caller chose are shown as \\xNN.\n"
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

enum class Mode { Line, Pty, Listen, Stdio };

struct Command {
    Mode mode = Mode::Pty;
    std::string line;
    std::string listen;
    int max_sessions = 16;
    int max_per_address = 4;
    bool telnet = false;
};

[[noreturn]] void bad_usage(const std::string& what) {
    std::fprintf(stderr, "kivo-host: %s\n%s(kivo-host --help tells more)\n", what.c_str(),
                 usage_line);
    std::exit(1);
}

long number(const std::string& option, const std::string& v, long low, long high) {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != '\0' || n < low || n > high) {
        bad_usage(option + " takes " + std::to_string(low) + " to " + std::to_string(high));
    }
    return n;
}

Command parse(int argc, char** argv) {
    Command cmd;
    int modes = 0;
    int dirs = 0;  // --dir DIR or DIR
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
        } else if (a == "--version") {
            std::fputs("kivo-host " KIVO_VERSION "\n", stdout);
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
        } else if (a == "--telnet") {
            cmd.telnet = true;
        } else if (a == "--stdio") {
            cmd.mode = Mode::Stdio;
            ++modes;
        } else if (a == "--max-sessions") {
            cmd.max_sessions = static_cast<int>(number(a, value(), 1, MAX_SESSIONS_LIMIT));
        } else if (a == "--max-per-address") {
            cmd.max_per_address = static_cast<int>(number(a, value(), 0, MAX_SESSIONS_LIMIT));
        } else if (a == "--idle-timeout") {
            options.idle_timeout = static_cast<unsigned>(number(a, value(), 0, IDLE_TIMEOUT_LIMIT));
        } else if (a == "--dir") {
            if (dirs++ > 0) bad_usage("one directory is served");
            options.dir = value();
        } else if (a == "--block") {
            options.block_units = static_cast<int>(number(a, value(), 1, 8));
        } else if (a == "--block-size") {
            const long n = number(a, value(), BLOCK_UNIT, BLOCK_SIZE_MAX);
            if (n % BLOCK_UNIT != 0) bad_usage("--block-size takes a multiple of 128");
            options.block_units = static_cast<int>(n / BLOCK_UNIT);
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
        } else if (!a.empty() && a[0] != '-') {
            // The directory may also stand alone, last, as in "kivo-host --listen 2323 /srv/b".
            if (dirs++ > 0) bad_usage("one directory is served");
            options.dir = a;
        } else {
            bad_usage("unknown option: " + a);
        }
    }
    if (modes > 1) bad_usage("give one of --line, --pty, --listen, --stdio");
    if (cmd.telnet && cmd.mode != Mode::Listen) bad_usage("--telnet goes with --listen");
    return cmd;
}

}  // namespace

int main(int argc, char** argv) {
    const Command cmd = parse(argc, argv);
    const std::string why = files_init(options.dir);
    if (!why.empty()) host_fail(options.dir + ": " + why);
    linux_set_program_name("kivo-host");
    linux_keyboard(false);
    // The protocol code writes no text, but handle 1 must not be the host's stdout, which
    // carries the line's address for whoever started the host.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    linux_console_fd(devnull >= 0 ? devnull : 2);
    // The platform starts in the process that serves a line, never in a supervisor that forks
    // one: a fork keeps only the calling thread, and the platform's are not for sharing.
    switch (cmd.mode) {
        case Mode::Line: serve_line(cmd.line);
        case Mode::Pty: serve_pty(argc == 1);
        case Mode::Listen:
            serve_listen(cmd.listen, cmd.max_sessions, cmd.max_per_address, cmd.telnet);
        case Mode::Stdio: serve_stdio();
        default: std::abort();
    }
}
