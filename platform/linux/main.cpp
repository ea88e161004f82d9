// kivo on Linux: the options that say what plays the serial ports and how the terminal behaves,
// then the program itself.
//
//   kivo [OPTION]... [[[HALF|FULL] PORTNUMBER] BAUDRATE]
//
// Options come first; the first word that is not one starts the positional words, which go to
// the program unchanged. An option's value is the next word or follows '=' (--com1=LINE).
// Every option is one row of the table below, which also gives the --help text. An option kivo
// does not know, or a value it cannot take, gets one line on stderr naming it, then the usage
// text and status 1.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/linux_pc.h"
#include "platform/linux/serial_ports.h"
#include "terminal/ansi.h"
#include "terminal/terminal.h"

namespace {

void say(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t w = write(1, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

[[noreturn]] void help(int status);

// One line on stderr naming what was refused, then the usage text.
[[noreturn]] void refuse(const std::string& what) {
    std::fprintf(stderr, "kivo: %s\n", what.c_str());
    std::fflush(stderr);
    help(1);
}

void set_line(int com, const char* line) {
    if (!linux_line_known(line)) {
        refuse("--com" + std::to_string(com) + " " + line +
               ": LINE is a serial device, tcp:HOST:PORT, telnet:HOST:PORT or rfc2217:HOST:PORT");
    }
    linux_set_line(com, line);
}
void set_com1(const char* line) {
    set_line(1, line);
}
void set_com2(const char* line) {
    set_line(2, line);
}
// A lost line is opened again only between exchanges: one it cut off is ended first, at once
// (failure 'A' into the dead line, as Alt-X would end it, but kivo goes on).
bool between_exchanges() {
    return terminal.in_exchange == 0;
}
void set_reconnect(const char*) {
    linux_set_reconnect(between_exchanges, terminal_line_gone);
}
void set_ansi(const char*) {
    terminal.ansi = 1;
    terminal_filter = &ansi_filter;
    // Alt-E and Alt-X stay kivo's; ESC and any other key typed fast go to the host as typed.
    linux_keyboard_alt_only("eExX");
}
void set_imap(const char* map) {
    if (std::strcmp(map, "lfcrlf") != 0) {
        refuse(std::string("--imap ") + map + ": the one mapping is lfcrlf");
    }
    terminal.imap_lfcrlf = 1;
}
void set_omap(const char* map) {
    if (std::strcmp(map, "crlf") != 0)
        refuse(std::string("--omap ") + map + ": the one mapping is crlf");
    terminal.omap_crlf = 1;
}
void set_flow(const char* flow) {
    const bool cts = std::strcmp(flow, "cts") == 0;
    if (!cts && std::strcmp(flow, "none") != 0)
        refuse(std::string("--flow ") + flow + ": none or cts");
    linux_set_flow_control(cts);
}
void show_help(const char*) {
    help(0);
}
void show_version(const char*) {
    say(kivo_banner);
    _exit(0);
}
const char* log_path = nullptr;
void set_log(const char* path) {
    log_path = path;
}
void list_ports(const char*) {
    linux_pc::list_serial_ports("/", stdout);
    _exit(0);
}

struct Option {
    const char* name;
    const char* value;  // what the help calls its value; nullptr: the option takes none
    const char* help;   // one line, or more joined by "\r\n" and indented to match
    void (*apply)(const char* value);
};

constexpr Option option_table[] = {
    {"--com1", "LINE", "what plays COM1 (default /dev/ttyS0)", set_com1},
    {"--com2", "LINE", "what plays COM2 (default /dev/ttyS1)", set_com2},
    {"--log", "FILE", "append everything shown on the screen to FILE", set_log},
    {"--ansi", nullptr,
     "for hosts of today: safe ANSI sequences and UTF-8 shown, ESC,\r\n"
     "                         cursor and function keys sent; Alt-X quits",
     set_ansi},
    {"--imap", "lfcrlf", "a LF from the line is shown as CR LF", set_imap},
    {"--omap", "crlf", "Enter sends CR LF", set_omap},
    {"--flow", "none", "CTS is not waited for (a cable without it); cts: the default", set_flow},
    {"--reconnect", nullptr, "a lost line is waited for and opened again", set_reconnect},
    {"--list", nullptr, "the serial ports of this machine, with their stable names", list_ports},
    {"--help", nullptr, "this text", show_help},
    {"--version", nullptr, "the banner", show_version},
};

constexpr char help_notes[] =
    "           LINE is a serial device (a /dev/serial/by-id/ name too),\r\n"
    "           tcp:HOST:PORT (a raw TCP stream), telnet:HOST:PORT (a telnet\r\n"
    "           server, binary both ways) or rfc2217:HOST:PORT (a remote serial\r\n"
    "           port: the rate, format, DTR and RTS go to it, CTS comes from it)\r\n";

constexpr std::size_t HELP_NAME_WIDTH = 13;  // an option and its value, padded to this

[[noreturn]] void help(int status) {
    say(kivo_usage);
    const char* lead = " options:  ";
    for (const Option& o : option_table) {
        say(lead);
        lead = "           ";
        say(o.name);
        std::size_t width = std::strlen(o.name);
        if (o.value != nullptr) {
            say(" ");
            say(o.value);
            width += 1 + std::strlen(o.value);
        }
        for (; width < HELP_NAME_WIDTH; ++width) say(" ");
        say(" ");
        say(o.help);
        say("\r\n");
    }
    say(help_notes);
    _exit(status);
}

// The row of an option word ("--com1" or "--com1=..."), nullptr if there is none.
const Option* find_option(const char* word, const char** inline_value) {
    for (const Option& o : option_table) {
        const std::size_t n = std::strlen(o.name);
        if (std::strncmp(word, o.name, n) != 0) continue;
        if (word[n] == '\0') {
            *inline_value = nullptr;
            return &o;
        }
        if (word[n] == '=' && o.value != nullptr) {
            *inline_value = word + n + 1;
            return &o;
        }
    }
    return nullptr;
}

// Opened before the line is: a log that cannot be written ends the program before it touches
// anything.
void open_log() {
    if (log_path == nullptr) return;
    const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "kivo: --log %s: %s\n", log_path, std::strerror(errno));
        _exit(2);
    }
    linux_console_log_fd(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        const char* value = nullptr;
        const Option* o = find_option(argv[i], &value);
        if (o == nullptr) refuse(std::string("unknown option ") + argv[i]);
        if (o->value != nullptr && value == nullptr) {
            if (i + 1 == argc) refuse(std::string(o->name) + " needs a value");
            value = argv[++i];
        }
        o->apply(value);
    }
    std::vector<const char*> words = {argv[0]};
    for (; i < argc; ++i) words.push_back(argv[i]);
    open_log();
    terminal.echo_notes = 1;
    linux_start();
    kivo_main(static_cast<int>(words.size()), words.data());
}
