// The text host: a greeting, a prompt, and commands typed by the user, echoed as a host does;
// DOWNLOAD and UPLOAD hand over to transfer.cpp. The top of a session: the line as text and the
// reports it shares with the handshake and the transfers are in line.cpp, below all three.

#include "host/session.h"

#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "platform/linux/printable.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace host_session {

namespace {

constexpr std::uint16_t POLL_WAIT = 5;  // tick pairs for serial_get_timed: about half a second

}  // namespace

namespace {

void prompt() {
    say("\r\n> ");
}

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
        // Short names are padded so that the sizes line up; a longer name is kept whole and pushes
        // its size to the right.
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

SessionEnd session_run() {
    // A line that stays connected runs several sessions in one process; each must check the
    // terminal's identification afresh.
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
        // "download  my file.txt " gives the verb DOWNLOAD and the name "my file.txt": only the
        // outer spaces are trimmed, those inside belong to the name. Without a space, npos makes
        // the whole line the verb.
        const std::size_t space = line.find(' ');
        const std::string verb = upper(line.substr(0, space));
        std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        while (!arg.empty() && arg.front() == ' ') arg.erase(0, 1);
        while (!arg.empty() && arg.back() == ' ') arg.pop_back();
        // An empty line, or one that begins with a space, just brings a new prompt.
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
        // A transfer may have returned because the line went; this ends the session before another
        // prompt is sent.
        if (line_lost()) return SessionEnd::LineLost;
    }
}
