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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/command_key.h"
#include "platform/linux/linux_pc.h"
#include "platform/linux/profile.h"
#include "platform/linux/serial_ports.h"
#include "serial/serial.h"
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

// Where the value being applied came from when it is the configuration file: "PATH:LINE".
std::string applying_from;

// One line on stderr naming what was refused, then the usage text; for the configuration
// file, the line names the file and the line, and the usage would say nothing of use.
[[noreturn]] void refuse(const std::string& what) {
    if (!applying_from.empty()) {
        std::fprintf(stderr, "kivo: %s: %s\n", applying_from.c_str(), what.c_str());
        _exit(1);
    }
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
// What a host may have left set in the user's terminal through the --ansi filter, and the
// sequence that puts each back, in this order: the alternate screen is left before the scroll
// region is reset (which homes the cursor, so the cursor is saved around it).
struct AnsiReset {
    std::uint16_t mode;
    const char* reset;
};
constexpr AnsiReset ansi_resets[] = {
    {ANSI_RENDITION, "\x1b[0m"},
    {ANSI_ALT_SCREEN_SAVE, "\x1b[?1049l"},
    {ANSI_ALT_SCREEN, "\x1b[?47l"},
    {ANSI_SCROLL_REGION,
     "\x1b"
     "7\x1b[r\x1b"
     "8"},
    {ANSI_CURSOR_HIDDEN, "\x1b[?25h"},
    {ANSI_CURSOR_KEYS, "\x1b[?1l\x1b>"},
    {ANSI_PASTE, "\x1b[?2004l"},
    {ANSI_INSERT, "\x1b[4l"},
    {ANSI_NEWLINE, "\x1b[20l"},
    {ANSI_NO_WRAP, "\x1b[?7h"},
};

// The last bytes of a --ansi session at any end, so that the shell the user comes back to finds
// the terminal as it is used to it, and its prompt on a line of its own. Leaving the alternate
// screen puts the cursor where it was on entering, which nothing here has seen: a new line then
// too.
const char* ansi_session_end(bool line_start) {
    static std::string last;
    last.clear();
    for (const AnsiReset& r : ansi_resets) {
        if ((ansi.modes & r.mode) != 0) last += r.reset;
    }
    if (!line_start || (ansi.modes & (ANSI_ALT_SCREEN | ANSI_ALT_SCREEN_SAVE)) != 0) last += "\r\n";
    return last.c_str();
}

void set_ansi(const char*) {
    terminal.ansi = 1;
    terminal_filter = &ansi_filter;
    // kivo's own keys are the command key's (Ctrl-] q quits, Ctrl-] e echoes); ESC with any key
    // typed fast goes to the host as typed, Alt-X and Alt-E too (emacs' M-x).
    linux_keyboard_alt_only("");
    linux_set_console_end_hook(ansi_session_end);
}
// The command key of --ansi: Ctrl-] unless --escape-key chose another.
int escape_key = 0x1D;
void set_escape_key(const char* text) {
    escape_key = linux_pc::command_key_parse(text);
    if (escape_key < 0) {
        refuse(std::string("--escape-key ") + text +
               ": a control key, ^X or Ctrl-X (X a letter or @[\\]^_, not [ or M), or a letter");
    }
}
void check_command(const char* option, const char* text) {
    std::vector<std::string> words;
    if (!linux_pc::split_words(text, &words) || words.empty()) {
        refuse(std::string(option) + " " + text + ": a program and its arguments");
    }
}
void set_send_cmd(const char* text) {
    check_command("--send-cmd", text);
    linux_set_transfer_commands(text, nullptr);
}
void set_receive_cmd(const char* text) {
    check_command("--receive-cmd", text);
    linux_set_transfer_commands(nullptr, text);
}
bool zmodem_autostart = false;
void set_zmodem_autostart(const char*) {
    zmodem_autostart = true;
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
    say("kivo " KIVO_VERSION "\n");
    _exit(0);
}
const char* log_path = nullptr;
void set_log(const char* path) {
    log_path = path;
}
void set_log_timestamps(const char*) {
    linux_console_log_timestamps(true);
}
void list_ports(const char*) {
    linux_pc::list_serial_ports("/", stdout);
    _exit(0);
}
// --rate: any rate the device takes, beyond what 115200 / divisor can say (a boot loader's
// 74880, MIDI's 31250, 921600).
constexpr unsigned RATE_OPTION_MAX = 16000000;
unsigned rate_chosen = 0;
void set_rate(const char* text) {
    const std::uint32_t rate = parse_rate(text);
    if (text[0] == '\0' || text[std::strspn(text, "0123456789")] != '\0' || rate == 0 ||
        rate > RATE_OPTION_MAX) {
        refuse(std::string("--rate ") + text + ": bits per second, 1 to 16000000");
    }
    rate_chosen = rate;
    linux_set_rate(rate);
}
// --format: data bits 5 to 8, parity None, Even, Odd, Mark or Space, stop bits 1 or 2, as an
// 8250's line control register holds them.
void set_format(const char* text) {
    const char* parities = "NOEMS";
    const char* p = std::strlen(text) == 3 ? std::strchr(parities, text[1] & ~0x20) : nullptr;
    if (p == nullptr || text[1] == '\0' || text[0] < '5' || text[0] > '8' ||
        (text[2] != '1' && text[2] != '2')) {
        refuse(std::string("--format ") + text +
               ": data bits 5-8, parity N E O M S, stop bits 1-2 (8N1, 7E1)");
    }
    // LCR: word length less 5, bit 2 the second stop bit, bit 3 parity, bit 4 even, bit 5 stick
    // (stick with even clear: the parity bit always 1, mark; with even set: always 0, space).
    constexpr int parity_bits[] = {0, LCR_PARITY, LCR_PARITY | LCR_EVEN, LCR_PARITY | LCR_STICK,
                                   LCR_PARITY | LCR_EVEN | LCR_STICK};
    const int lcr = (text[0] - '5') | (text[2] == '2' ? LCR_STOP : 0) | parity_bits[p - parities];
    linux_set_format(lcr);
}
void set_restore_rate(const char*) {
    linux_set_restore_rate(true);
}
std::string profile_name;
void set_profile(const char* name) {
    if (name[0] == '\0') refuse("--profile needs a name");
    profile_name = name;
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
    {"--log-timestamps", nullptr, "each line of the log begins with the local time",
     set_log_timestamps},
    {"--ansi", nullptr,
     "for hosts of today: safe ANSI sequences and UTF-8 shown, ESC,\r\n"
     "                         cursor and function keys sent; Ctrl-] q quits",
     set_ansi},
    {"--escape-key", "KEY",
     "--ansi's command key (default ^]): ^] h lists what follows it;\r\n"
     "                         ^] ^] sends it",
     set_escape_key},
    {"--send-cmd", "CMD", "what ^] s sends a file with (default sz -vv -b)", set_send_cmd},
    {"--receive-cmd", "CMD",
     "what ^] v and a ZMODEM start receive with\r\n"
     "                         (default rz -vv -b -E)",
     set_receive_cmd},
    {"--zmodem-autostart", nullptr, "a host's ZMODEM send starts --receive-cmd (on with --ansi)",
     set_zmodem_autostart},
    {"--imap", "lfcrlf", "a LF from the line is shown as CR LF", set_imap},
    {"--omap", "crlf", "Enter sends CR LF", set_omap},
    {"--flow", "none", "CTS is not waited for (a cable without it); cts: the default", set_flow},
    {"--rate", "N", "the line at N bit/s, any rate the device takes (921600, 74880)", set_rate},
    {"--format", "8N1", "data bits 5-8, parity N E O M S, stop bits 1-2 (7E1)", set_format},
    {"--restore-rate", nullptr, "the line's rate as found is put back at the end",
     set_restore_rate},
    {"--reconnect", nullptr, "a lost line is waited for and opened again", set_reconnect},
    {"--list", nullptr, "the serial ports of this machine, with their stable names", list_ports},
    {"--profile", "NAME", "the options of [NAME] in the configuration file too", set_profile},
    {"--help", nullptr, "this text", show_help},
    {"--version", nullptr, "the version", show_version},
};

// What the configuration file may not hold: what ends the program at once, and the choice of
// the section itself.
bool kept_from_profile(const Option& o) {
    return o.apply == show_help || o.apply == show_version || o.apply == list_ports ||
           o.apply == set_profile;
}

constexpr char help_notes[] =
    "           LINE is a serial device (a /dev/serial/by-id/ name too),\r\n"
    "           tcp:HOST:PORT (a raw TCP stream), telnet:HOST:PORT (a telnet\r\n"
    "           server, binary both ways) or rfc2217:HOST:PORT (a remote serial\r\n"
    "           port: the rate, format, DTR and RTS go to it, CTS comes from it)\r\n";

constexpr std::size_t HELP_NAME_WIDTH = 13;  // an option and its value, padded to this

[[noreturn]] void help(int status) {
    say("usage: kivo [OPTION]... [[[HALF|FULL] PORTNUMBER] BAUDRATE]\r\n");
    say("       kivo --list\r\n");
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

// The configuration file's options: [default]'s, then those of the --profile section, each
// unless the command line gave that option (the command line wins). A key that is no option,
// or a value the option refuses, ends the program with status 1, naming the file and line.
void apply_profile(const std::vector<const Option*>& given) {
    const std::string path = linux_pc::profile_path();
    if (path.empty()) {
        if (!profile_name.empty()) refuse("--profile: neither XDG_CONFIG_HOME nor HOME is set");
        return;
    }
    linux_pc::Profile profile;
    if (linux_pc::read_profile(path, profile_name, &profile) == 0) {
        std::fprintf(stderr, "kivo: %s\n", profile.error.c_str());
        _exit(1);
    }
    for (const linux_pc::ProfileEntry& e : profile.entries) {
        applying_from = e.where;
        const std::string word = "--" + e.key;
        const char* inline_value = nullptr;
        const Option* o = find_option(word.c_str(), &inline_value);
        if (o == nullptr || kept_from_profile(*o)) refuse("no such key: " + e.key);
        if (std::find(given.begin(), given.end(), o) != given.end()) continue;
        if (o->value == nullptr) {
            if (e.value != "yes" && e.value != "no")
                refuse(e.key + " = " + e.value + ": yes or no");
            if (e.value == "yes") o->apply(nullptr);
        } else {
            if (e.value.empty()) refuse(e.key + " needs a value");
            o->apply(e.value.c_str());
        }
    }
    applying_from.clear();
}

// A positional rate is a divisor of the 8250's clock: one that is not becomes the nearest rate
// above that is, which a user of a boot loader's 74880 would not guess.
void note_rounded_rate(const std::vector<const char*>& words) {
    if (rate_chosen != 0 || words.size() < 4) return;
    const std::uint32_t rate = parse_rate(words[3]);
    if (rate <= 1 || rate > RATE_MAX || UART_CLOCK % rate == 0) return;
    const std::uint32_t runs = UART_CLOCK / (UART_CLOCK / rate);
    std::fprintf(
        stderr, "kivo: %u bit/s is %u bit/s on the 8250's divisor; --rate %u sets it exactly\n",
        static_cast<unsigned>(rate), static_cast<unsigned>(runs), static_cast<unsigned>(rate));
}

// Opened before the line is: a log that cannot be written ends the program before it touches
// anything. O_NONBLOCK: a FIFO that nothing reads yet is refused rather than waited for, which
// would hold kivo in open() with the keyboard unread.
void open_log() {
    if (log_path == nullptr) return;
    const int fd =
        open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        const bool fifo = error == ENXIO && stat(log_path, &st) == 0 && S_ISFIFO(st.st_mode);
        std::fprintf(stderr, "kivo: --log %s: %s\n", log_path,
                     fifo ? "no program reads this FIFO" : std::strerror(error));
        _exit(2);
    }
    linux_console_log_fd(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const Option*> given;
    int i = 1;
    for (; i < argc && (std::strncmp(argv[i], "--", 2) == 0 || std::strcmp(argv[i], "-h") == 0);
         ++i) {
        if (std::strcmp(argv[i], "-h") == 0) help(0);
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
        given.push_back(o);
    }
    apply_profile(given);
    std::vector<const char*> words = {argv[0]};
    for (; i < argc; ++i) words.push_back(argv[i]);
    note_rounded_rate(words);
    open_log();
    // A host that hangs up after BYE has ended the session; one that hangs up in the middle of
    // a transfer has cut it off, which stays a lost line.
    linux_set_close_is_end(between_exchanges);
    terminal.echo_notes = 1;
    // A telnet server is told the user's terminal under --ansi, which passes its sequences on;
    // without it kivo's screen is no more than a dumb terminal.
    if (terminal.ansi != 0) linux_set_terminal_type(std::getenv("TERM"));
    if (terminal.ansi != 0) linux_set_command_key(escape_key);
    linux_set_zmodem_autostart(terminal.ansi != 0 || zmodem_autostart);
    linux_set_command_guard(between_exchanges);
    linux_start();
    kivo_main(static_cast<int>(words.size()), words.data());
}
