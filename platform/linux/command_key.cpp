// The command key and the transfer programs it starts; see command_key.h.
//
// A transfer program (sz, rz and their kin) gets the line as its standard input and output
// through a socket pair that this thread relays: the line's receiver passes what it reads to the
// socket instead of the core (control_lend), and what the program writes goes out through the
// port's transmitter. One path for every kind of line: a tty, raw TCP, and telnet, whose IAC
// doubling and negotiation go on as before. The program's standard error is ours (its progress
// shows on the console); Ctrl-C typed meanwhile interrupts it, a second Ctrl-C kills it.

#include "platform/linux/command_key.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/line_control.h"
#include "platform/linux/linux_pc.h"
#include "platform/linux/machine.h"
#include "pc/pc.h"

extern char** environ;

namespace linux_pc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t BIOS_ALT_X = 0x2D00;
constexpr std::uint16_t BIOS_ALT_E = 0x1200;
constexpr std::uint8_t CTRL_C = 0x03;
constexpr int PULSE_MS = 250;
constexpr std::size_t NAME_MAX_TYPED = 4096;
// A program that an ending signal or a second Ctrl-C asked to go is waited for this long.
constexpr auto PROGRAM_END_WAIT = std::chrono::seconds(2);
constexpr std::size_t RELAY_CHUNK = 4096;

struct Commands {
    std::string send = "sz -vv -b";
    std::string receive = "rz -vv -b -E";
    bool (*may_run)() = nullptr;
    bool told = false;  // the connect note naming the key
};
Commands commands;

std::string key_name() {
    return command_key_name(command_key.byte);
}

void say(const std::string& text) {
    note(std::string(program_name()) + ": " + text);
}

void show_help() {
    const std::string k = key_name();
    say(k + " then: q quit, e local echo, b BREAK, d DTR, r RTS, p pulse DTR,");
    say("  s send a file, v receive, i status, h this list, " + k + " sends " + k);
}

// Prompts on stderr, echoing what is typed; false when the user gave up (Ctrl-C, ESC, the
// command key, the end of input).
bool ask(const std::string& prompt, bool one_key, std::string* answer) {
    console_flush(false);
    const std::string lead = std::string("\r\n") + program_name() + ": " + prompt;
    (void)!write(2, lead.data(), lead.size());
    answer->clear();
    for (;;) {
        check_signals();
        const int b = keyboard_byte(100);
        if (b == -1) continue;
        if (b == -2 || b == CTRL_C || b == 0x1B || b == command_key.byte) {
            (void)!write(2, "\r\n", 2);
            return false;
        }
        if (b == '\r' || b == '\n') break;
        if (b == 0x7F || b == 0x08) {
            if (!answer->empty()) {
                answer->pop_back();
                (void)!write(2, "\b \b", 3);
            }
            continue;
        }
        if (b < 0x20 || answer->size() >= NAME_MAX_TYPED) continue;
        answer->push_back(static_cast<char>(b));
        const char c = static_cast<char>(b);
        (void)!write(2, &c, 1);
        if (one_key) break;
    }
    (void)!write(2, "\r\n", 2);
    return true;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Waits for the program's end, at most `wait`; true when it ended (*status then set).
bool reap(pid_t pid, int* status, Clock::duration wait) {
    const Clock::time_point until = Clock::now() + wait;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void end_program(pid_t pid, int* status) {
    (void)kill(pid, SIGTERM);
    if (reap(pid, status, PROGRAM_END_WAIT)) return;
    (void)kill(pid, SIGKILL);
    (void)reap(pid, status, PROGRAM_END_WAIT);
}

// Runs words with the line of port i as its standard input and output, relaying until it ends;
// one note says how it ended.
void run_with_line(int i, const std::vector<std::string>& words) {
    if (words.empty()) return;
    console_flush(false);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        say(words[0] + ": " + std::strerror(errno));
        return;
    }
    const int ours = pair[0];
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pair[1]);
    if (spawned != 0) {
        close(ours);
        say(words[0] + ": " + std::strerror(spawned));
        return;
    }
    control_lend(i, ours);
    console_for_program(true);
    std::vector<std::uint8_t> pending;  // from the program, not yet taken by the transmitter
    bool program_done = false;          // its end of the socket is closed
    int interrupts = 0;
    int status = 0;
    bool ended = false;
    Clock::time_point ended_at{};
    for (;;) {
        if (due(DUE_SIGNAL)) {
            end_program(pid, &status);
            control_take_back(i);
            close(ours);
            console_for_program(false);
            check_signals();  // ends the program
        }
        if (!pending.empty()) {
            const std::size_t n = control_write(i, pending.data(), pending.size());
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // Ended: what it wrote before goes on to the line, for a while at most.
        if (ended && ((program_done && pending.empty()) || Clock::now() >= ended_at)) break;
        if (linux_line_lost(i + 1)) (void)shutdown(ours, SHUT_RDWR);  // the program sees the end
        pollfd p[2] = {{ours, 0, 0}, {keyboard_fd(), POLLIN, 0}};
        if (!program_done && pending.empty()) p[0].events = POLLIN;
        const bool held = !pending.empty() || control_tx_fd(i) >= 0;
        (void)poll(p, 2, held ? 5 : 50);
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::uint8_t chunk[RELAY_CHUNK];
            const ssize_t n = read(ours, chunk, sizeof chunk);
            if (n > 0) pending.assign(chunk, chunk + n);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) program_done = true;
        }
        for (int b; (b = keyboard_byte(0)) >= 0;) {
            if (b != CTRL_C) continue;  // the program's input is the line, not the keyboard
            (void)kill(pid, ++interrupts == 1 ? SIGINT : SIGKILL);
        }
        if (!ended) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            ended = r == pid || (r < 0 && errno != EINTR);
            ended_at = Clock::now() + PROGRAM_END_WAIT;
        }
    }
    // What is still on its way to the line goes, as far as the line takes it in a while.
    while (control_tx_fd(i) >= 0 && Clock::now() < ended_at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    control_take_back(i);
    close(ours);
    console_for_program(false);
    std::string how;
    if (WIFEXITED(status)) {
        how = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        how = std::string("ended by ") + strsignal(WTERMSIG(status));
    }
    say(joined(words) + ": " + how);
}

bool may_run() {
    return commands.may_run == nullptr || commands.may_run();
}

// The program that sends with another protocol: sz's sibling (sb for YMODEM, sx for XMODEM) in
// the same place, with the same name's prefix.
std::string sibling(const std::string& program, char protocol) {
    const std::string tail = protocol == 'y' ? "sb" : "sx";
    if (program.size() >= 2 && program.compare(program.size() - 2, 2, "sz") == 0) {
        return program.substr(0, program.size() - 2) + tail;
    }
    return tail;
}

void send_file(int i) {
    std::string name;
    if (!ask("file to send: ", false, &name) || name.empty()) return;
    std::string protocol;
    if (!ask("protocol z, y or x (Enter: z): ", true, &protocol)) return;
    const char p = protocol.empty() ? 'z' : static_cast<char>(protocol[0] | 0x20);
    if (p != 'z' && p != 'y' && p != 'x') {
        say("no protocol " + protocol + "; nothing sent");
        return;
    }
    std::vector<std::string> words;
    if (!split_words(commands.send, &words) || words.empty()) {
        say("--send-cmd: an open quote");
        return;
    }
    if (p != 'z') words[0] = sibling(words[0], p);
    words.push_back(name);
    run_with_line(i, words);
}

void receive_files(int i) {
    std::vector<std::string> words;
    if (!split_words(commands.receive, &words) || words.empty()) {
        say("--receive-cmd: an open quote");
        return;
    }
    run_with_line(i, words);
}

}  // namespace

std::uint16_t command_after(std::uint8_t b) {
    if (static_cast<int>(b) == command_key.byte) return b;  // twice: the key itself to the host
    const int i = control_port();
    const char c = static_cast<char>(b >= 'A' && b <= 'Z' ? b | 0x20 : b);
    if (i < 0 && c != 0 && std::strchr("bdrpsvi", c) != nullptr) {
        say("no line is open");
        return 0;
    }
    switch (c) {
        case 'q': return BIOS_ALT_X;
        case 'e': return BIOS_ALT_E;
        case 'h': show_help(); return 0;
        case 'i': say(control_status(i)); return 0;
        case 'b':
            if (!control_break(i)) say("this line has no BREAK");
            return 0;
        case 'd': say(std::string("DTR ") + (control_toggle(i, MCR_DTR) ? "on" : "off")); return 0;
        case 'r': say(std::string("RTS ") + (control_toggle(i, MCR_RTS) ? "on" : "off")); return 0;
        case 'p':
            control_pulse_dtr(i, PULSE_MS);
            say("DTR pulsed");
            return 0;
        case 's':
        case 'v':
            if (!may_run()) {
                say("not during a transfer");
            } else if (c == 's') {
                send_file(i);
            } else {
                receive_files(i);
            }
            return 0;
        default: break;
    }
    char shown[8];
    if (b >= 0x20 && b < 0x7F) {
        shown[0] = static_cast<char>(b);
        shown[1] = '\0';
    } else {
        std::snprintf(shown, sizeof shown, "0x%02X", b);
    }
    say(key_name() + " " + shown + ": no such command; " + key_name() + " h for help");
    return 0;
}

void command_poll() {
    if (command_key.byte >= 0 && !commands.told) {
        commands.told = true;
        say(key_name() + " h for help");
    }
    if (!command_key.autostart) return;
    const int i = control_zmodem_seen();
    if (i < 0 || !may_run()) return;
    receive_files(i);
}

std::string command_key_name(int byte) {
    if (byte < 0 || byte >= 0x20) return "";
    return std::string("Ctrl-") + static_cast<char>('@' + byte);
}

int command_key_parse(const char* text) {
    std::string t = text;
    int c = -1;
    if (t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) {
        c = t[0];
    } else if (t.size() == 2 && t[0] == '^') {
        c = t[1];
    } else if (t.size() == 3 && (t[0] == 'C' || t[0] == 'c') && t[1] == '-') {
        c = t[2];
    } else if (t.size() == 6 && strncasecmp(t.c_str(), "ctrl-", 5) == 0) {
        c = t[5];
    }
    if (c >= 'a' && c <= 'z') c -= 0x20;
    if (c < '@' || c > '_') return -1;
    const int byte = c - '@';
    if (byte == 0x1B || byte == '\r') return -1;  // ESC begins the keys' sequences; Enter
    return byte;
}

bool split_words(const std::string& text, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && k + 1 < text.size() &&
                       (text[k + 1] == '"' || text[k + 1] == '\\')) {
                word += text[++k];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && k + 1 < text.size()) {
            word += text[++k];
        } else {
            word += c;
        }
    }
    if (quote != 0) return false;
    if (in_word) words->push_back(word);
    return true;
}

}  // namespace linux_pc

void linux_set_command_key(int byte) {
    linux_pc::command_key.byte = byte;
    linux_pc::command_key.after = linux_pc::command_after;
    linux_pc::command_key.poll = linux_pc::command_poll;
}

void linux_set_transfer_commands(const char* send, const char* receive) {
    if (send != nullptr) linux_pc::commands.send = send;
    if (receive != nullptr) linux_pc::commands.receive = receive;
}

void linux_set_zmodem_autostart(bool on) {
    linux_pc::command_key.autostart = on;
    linux_pc::command_key.after = linux_pc::command_after;
    linux_pc::command_key.poll = linux_pc::command_poll;
    linux_pc::control_zmodem_autostart(on);
}

void linux_set_command_guard(bool (*may_run)()) {
    linux_pc::commands.may_run = may_run;
}
