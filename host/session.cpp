// The text host: a greeting, a prompt, and commands typed by the user, echoed as a host does;
// DOWNLOAD and UPLOAD hand over to transfer.cpp. Also the line as text and the reports that the
// other two files of a session share (session.h).

#include "host/session.h"

#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "platform/linux/printable.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace host_session {

namespace {

constexpr std::size_t COMMAND_MAX = 300;
constexpr std::uint16_t POLL_WAIT = 5;  // serial_get_timed argument: about half a second
constexpr double QUIET_SECONDS = 1.0;   // silence that ends the draining after a failed transfer

}  // namespace

Session session;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The line as text --------------------------------------------------------------------------

void say(const std::string& text) {
    for (char c : text) serial_put(static_cast<std::uint8_t>(c));
}

namespace {

void prompt() {
    say("\r\n> ");
}

}  // namespace

bool expect(const char* pattern, std::size_t n, double seconds, bool* heard) {
    const Clock::time_point start = Clock::now();
    std::string tail;
    while (seconds_since(start) < seconds && !line_lost()) {
        const std::int16_t b = serial_get_timed(1);
        if (b < 0) continue;
        if (heard != nullptr) *heard = true;
        tail += static_cast<char>(b);
        if (tail.size() > n) tail.erase(0, tail.size() - n);
        if (tail.size() == n && std::memcmp(tail.data(), pattern, n) == 0) return true;
    }
    return false;
}

void drain_input() {
    while (serial_get() >= 0) {
    }
}

void drain_until_quiet() {
    Clock::time_point last = Clock::now();
    while (seconds_since(last) < QUIET_SECONDS && !line_lost()) {
        const std::int16_t b = serial_get_timed(1);
        if (b < 0) continue;
        if (b == ENQ) send_ack();
        last = Clock::now();
    }
}

// ---- Reports -----------------------------------------------------------------------------------

std::string shown(const std::string& name) {
    return linux_pc::text_shown(name);
}

void report(const char* verb, const std::string& name, std::uint64_t bytes, Clock::time_point start,
            const std::string& result) {
    const double secs = seconds_since(start);
    const double rate = secs > 0 ? static_cast<double>(bytes) / secs : 0.0;
    char figures[96];
    std::snprintf(figures, sizeof figures, "%llu bytes in %.2f s, %.0f bytes/s",
                  static_cast<unsigned long long>(bytes), secs, rate);
    log_line(std::string(verb) + " \"" + log_safe(name) + "\": " + figures + ": " + result);
}

Active active;

void transfer_opens(const char* verb, const std::string& name, Clock::time_point start,
                    const std::uint64_t* bytes, Upload* upload) {
    active = Active{true, verb, name, start, bytes, upload};
}

void transfer_closes() {
    active.open = false;
}

void refuse(const char* verb, const std::string& typed, Clock::time_point start,
            const std::string& screen, const std::string& why) {
    say(screen);
    report(verb, typed, 0, start, "refused: " + why);
}

std::string failure_reason(const char* otherwise) {
    if (proto.rx_buf[0] != TYPE_FAILURE) return otherwise;
    const char code = static_cast<char>(proto.rx_buf[1]);
    const char* what = code == FAIL_ABORT      ? " (aborted by the user)"
                       : code == FAIL_FILE     ? " (a file error)"
                       : code == FAIL_NOT_DONE ? " (refused)"
                                               : "";
    return std::string("failure packet '") + code + "' from the terminal" + what;
}

namespace {

// ---- Commands ----------------------------------------------------------------------------------

void greet() {
    say("\r\nWelcome to kivo-host.\r\n");
    const std::size_t n = list_directory().size();
    say("This host serves " + std::to_string(n) + (n == 1 ? " file" : " files") +
        ". Type HELP for the commands.\r\n");
}

void help() {
    say("\r\nCommands:\r\n"
        "  DIR              list the files of this host\r\n"
        "  DOWNLOAD name    send a file from this host to you\r\n"
        "  UPLOAD name      receive a file from you\r\n"
        "  HELP             this list\r\n"
        "  BYE              end the session\r\n"
        "ESC at your keyboard stops a transfer.\r\n");
}

void directory() {
    const std::vector<DirEntry> entries = list_directory();
    say("\r\n");
    std::uint64_t total = 0;
    for (const DirEntry& e : entries) {
        char line[64];
        std::snprintf(line, sizeof line, " %12llu\r\n", static_cast<unsigned long long>(e.size));
        std::string name = shown(e.name);
        if (name.size() < 30) name.resize(30, ' ');
        say("  " + name + line);
        total += e.size;
    }
    say(std::to_string(entries.size()) + (entries.size() == 1 ? " file, " : " files, ") +
        std::to_string(total) + " bytes\r\n");
}

enum class Typed {
    Line,  // a command line ended by CR, LF or CR LF
    Idle,  // nothing came for --idle-timeout seconds
    Lost,  // the line is gone
};

// Reads one command line, echoing it. CR, LF or CR LF ends it: B terminals send CR, while nc,
// `socat -` and scripts send LF alone.
Typed read_command(std::string* line) {
    line->clear();
    Clock::time_point last = Clock::now();
    for (;;) {
        const std::int16_t b = serial_get_timed(POLL_WAIT);
        if (b < 0) {
            if (line_lost()) return Typed::Lost;
            if (options.idle_timeout > 0 && seconds_since(last) >= options.idle_timeout) {
                return Typed::Idle;
            }
            continue;
        }
        last = Clock::now();
        const auto c = static_cast<std::uint8_t>(b);
        const bool after_cr = session.command_ended_by_cr;
        session.command_ended_by_cr = c == CR;
        if (c == LF && after_cr && line->empty()) continue;
        if (c == CR || c == LF) {
            say("\r\n");
            return Typed::Line;
        }
        if (c == 0x08 || c == 0x7F) {
            if (!line->empty()) {
                line->pop_back();
                say("\b \b");
            }
        } else if (c == ENQ) {
            send_ack();  // the terminal lost our last acknowledgement and asks for it again
        } else if (line->size() < COMMAND_MAX && (c >= 0x20 || options.any_name)) {
            *line += static_cast<char>(c);
            // The echo too is text for a terminal, one byte at a time: 0x9B would come back as
            // CSI (or, seven bits kept, as the ESC that asks a B terminal to identify itself).
            serial_put(linux_pc::text_byte_ok(c) ? c : '?');
        }
    }
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

}  // namespace

}  // namespace host_session

using namespace host_session;

void session_abandon() {
    if (!active.open) return;
    active.open = false;
    if (active.upload != nullptr) upload_discard(active.upload);
    report(active.verb, active.name, *active.bytes, active.start,
           line_lost() ? "the terminal left the line" : "the host was stopped");
}

SessionEnd session_run() {
    session = Session{};
    greet();
    for (;;) {
        prompt();
        std::string line;
        const Typed typed = read_command(&line);
        if (typed == Typed::Lost) return SessionEnd::LineLost;
        if (typed == Typed::Idle) {
            say("\r\nNothing typed for " + std::to_string(options.idle_timeout) +
                " seconds: the session ends.\r\n");
            return SessionEnd::Idle;
        }
        const std::size_t space = line.find(' ');
        const std::string verb = upper(line.substr(0, space));
        std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        while (!arg.empty() && arg.front() == ' ') arg.erase(0, 1);
        while (!arg.empty() && arg.back() == ' ') arg.pop_back();
        if (verb.empty()) {
            continue;
        } else if (verb == "HELP" || verb == "?") {
            help();
        } else if (verb == "DIR") {
            directory();
        } else if ((verb == "DOWNLOAD" || verb == "UPLOAD") && arg.empty()) {
            say("\r\nUsage: " + verb + " name\r\n");
        } else if (verb == "DOWNLOAD") {
            download(arg);
        } else if (verb == "UPLOAD") {
            upload(arg);
        } else if (verb == "BYE") {
            say("\r\nGoodbye.\r\n");
            return SessionEnd::Bye;
        } else {
            say("\r\nUnknown command. Type HELP for the commands.\r\n");
        }
        if (line_lost()) return SessionEnd::LineLost;
    }
}
