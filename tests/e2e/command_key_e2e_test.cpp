// kivo --ansi's command key (Ctrl-] and a letter) and the transfer programs of lrzsz it runs
// with the line: over a pty line, and against a scripted RFC 2217 server that records the
// SET-CONTROL requests the keys make. The host's side of a transfer is lrzsz itself.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/pty_harness.h"

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string BANNER = "KIVO version 1.1, 1/27/88\r\n";
const std::string CMD = "\x1d";  // Ctrl-]

void until_running(Session& s) {
    ASSERT_TRUE(s.wait_screen(BANNER)) << s.errors();
    ASSERT_TRUE(console_raw(s));
    s.send("*");
    ASSERT_TRUE(s.wait_screen(BANNER + "*"));
}

bool have_lrzsz() {
    return std::system("command -v sz >/dev/null && command -v rz >/dev/null") == 0;
}

TEST(CommandKey, LettersActBesideTheHost) {
    Session s({"--ansi"});
    until_running(s);
    EXPECT_TRUE(s.wait_errors("kivo: Ctrl-] h for help\n"));
    s.type(CMD + "h");
    EXPECT_TRUE(s.wait_errors("q quit")) << s.errors();
    s.type("ab" + CMD + "i");
    EXPECT_TRUE(s.wait_errors("kivo: COM1 (" + s.line_pty().path() + "): ")) << s.errors();
    EXPECT_TRUE(s.wait_errors("8N1, flow cts; out DTR+ RTS+; in no modem lines; 1 bytes in, 2 out"))
        << s.errors();
    // The key twice is the key for the host; Alt-X and Alt-E are the host's now too (emacs).
    s.type(CMD + CMD +
           "\x1bx\x1b"
           "e");
    EXPECT_TRUE(
        s.wait_line("ab\x1d\x1bx\x1b"
                    "e"))
        << testing::PrintToString(s.line());
    s.type(CMD + "z");
    EXPECT_TRUE(s.wait_errors("kivo: Ctrl-] z: no such command; Ctrl-] h for help\n"));
    // Local echo, as Alt-E flips it in the default mode.
    s.type(CMD + "e");
    EXPECT_TRUE(s.wait_errors("local echo on"));
    s.type("E");
    EXPECT_TRUE(s.wait_screen(BANNER + "*E"));
    s.type(CMD + "q");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(s.line().find("q"), std::string::npos);  // the letters never reach the host
}

TEST(CommandKey, AnotherKeyCanBeChosen) {
    struct Case {
        const char* key;
        std::string typed;  // the chosen key
    };
    const Case cases[] = {{"^A", "\x01"}, {"b", "\x02"}, {"Ctrl-\\", "\x1c"}, {"C-t", "\x14"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Session s({"--ansi", "--escape-key", c.key});
        until_running(s);
        EXPECT_TRUE(s.wait_errors("h for help"));
        s.type(CMD + "x");  // Ctrl-] is the host's now
        EXPECT_TRUE(s.wait_line(CMD + "x"));
        s.type(c.typed + "q");
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 0);
    }
    for (const char* bad : {"^[", "^M", "1", "^", "Ctrl-", "xy"}) {
        SCOPED_TRACE(bad);
        Session s({"--ansi", "--escape-key", bad});
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 1);
        EXPECT_EQ(s.errors().rfind(std::string("kivo: --escape-key ") + bad + ": ", 0), 0u)
            << s.errors();
    }
}

TEST(CommandKey, TheDefaultModeKeepsItsKeys) {
    // No command key: Ctrl-] goes to the host, Alt-E is still the echo and ESC still quits.
    Session s({});
    until_running(s);
    s.type(CMD + "q");
    EXPECT_TRUE(s.wait_line(CMD + "q"));
    s.type(
        "\x1b"
        "e");
    EXPECT_TRUE(s.wait_errors("local echo on"));
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(s.errors().find("for help"), std::string::npos);
}

TEST(CursorReport, TheQueryAndItsAnswerPass) {
    Session s({"--ansi"});
    until_running(s);
    // Unasked, the answer's bytes are a key (xterm's Shift-F3), sent as the key.
    s.type("\x1b[1;2R|");
    ASSERT_TRUE(s.wait_line("|"));
    EXPECT_EQ(s.line().find("[1;2R"), std::string::npos) << testing::PrintToString(s.line());
    // The cursor position query alone among the device status reports reaches the terminal...
    s.send("\x1b[5n\x1b[?6n\x1b[6n.");
    ASSERT_TRUE(s.wait_screen(BANNER + "*\x1b[6n.")) << testing::PrintToString(s.screen());
    // ...and the terminal's answer goes to the host as it came.
    s.type("\x1b[24;80R");
    EXPECT_TRUE(s.wait_line("|\x1b[24;80R")) << testing::PrintToString(s.line());
    // One answer per query: a second is a key again.
    s.type("\x1b[1;2R!");
    ASSERT_TRUE(s.wait_line("!"));
    EXPECT_EQ(s.line().find("[1;2R"), std::string::npos) << testing::PrintToString(s.line());
}

// A scripted RFC 2217 server on loopback: agrees to every option, answers nothing else, and
// keeps the SET-CONTROL values and the IAC commands it was sent, in order.
struct Telnet {
    std::vector<int> controls;  // SET-CONTROL values
    std::vector<int> commands;  // IAC verbs outside negotiation and subnegotiation (BREAK 243)
};

void serve(Session& s, int fd, Telnet* got, std::vector<unsigned char>* in) {
    constexpr unsigned char IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250,
                            SE = 240, COM_PORT = 44;
    s.pump(Millis(5));
    unsigned char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) in->insert(in->end(), buf, buf + n);
    std::size_t i = 0;
    while (i + 1 < in->size()) {
        if ((*in)[i] != IAC) {
            ++i;
            continue;
        }
        const unsigned char verb = (*in)[i + 1];
        if (verb == WILL || verb == DO || verb == WONT || verb == DONT) {
            if (i + 2 >= in->size()) break;
            if (verb == WILL || verb == DO) {
                const unsigned char answer[3] = {IAC, verb == WILL ? DO : WILL, (*in)[i + 2]};
                (void)!write(fd, answer, 3);
            }
            i += 3;
        } else if (verb == SB) {
            std::size_t end = i + 2;
            while (end + 1 < in->size() && !((*in)[end] == IAC && (*in)[end + 1] == SE)) ++end;
            if (end + 1 >= in->size()) break;
            if (end >= i + 5 && (*in)[i + 2] == COM_PORT && (*in)[i + 3] == 5) {
                got->controls.push_back((*in)[i + 4]);
            }
            i = end + 2;
        } else {
            if (verb != IAC) got->commands.push_back(verb);
            i += 2;
        }
    }
    in->erase(in->begin(), in->begin() + static_cast<std::ptrdiff_t>(i));
}

bool serve_until(Session& s, int fd, Telnet* got, std::vector<unsigned char>* in,
                 std::size_t controls, std::size_t commands) {
    for (int k = 0; k < 1000; ++k) {
        if (got->controls.size() >= controls && got->commands.size() >= commands) return true;
        serve(s, fd, got, in);
    }
    return false;
}

// kivo under --ansi on a network line (rfc2217:, telnet:) to a server the test plays on
// loopback: the connection accepted while kivo runs, without blocking; fd -1 when none came.
struct NetworkKivo {
    std::optional<Session> kivo;
    int fd = -1;
    explicit NetworkKivo(const std::string& scheme) {
        int port = 0;
        const int listener = listen_loopback(0, &port);
        if (listener < 0) return;
        kivo.emplace(std::vector<std::string>{"--ansi", "--com1",
                                              scheme + ":127.0.0.1:" + std::to_string(port)},
                     SessionSettings{.line_as_com1 = false});
        fd = accept_pumping(*kivo, listener);
        close(listener);
        if (fd >= 0) (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~NetworkKivo() {
        if (fd >= 0) close(fd);
    }
    NetworkKivo(const NetworkKivo&) = delete;
    NetworkKivo& operator=(const NetworkKivo&) = delete;
};

TEST(CommandKey, BreakAndModemLinesReachARemotePort) {
    constexpr int BREAK_ON = 5, BREAK_OFF = 6, DTR_ON = 8, DTR_OFF = 9, RTS_ON = 11, RTS_OFF = 12;
    NetworkKivo line("rfc2217");
    ASSERT_GE(line.fd, 0);
    Session& s = *line.kivo;
    const int fd = line.fd;
    Telnet got;
    std::vector<unsigned char> in;
    // The core's opening raises both.
    ASSERT_TRUE(serve_until(s, fd, &got, &in, 2, 0));
    EXPECT_EQ(got.controls, (std::vector<int>{DTR_ON, RTS_ON}));
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    struct Step {
        std::string letter;
        std::vector<int> controls;  // what the server is asked for
        const char* note;
    };
    const Step steps[] = {
        {"b", {BREAK_ON, BREAK_OFF}, nullptr},
        {"d", {DTR_OFF, RTS_ON}, "DTR off"},
        {"d", {DTR_ON, RTS_ON}, "DTR on"},
        {"r", {DTR_ON, RTS_OFF}, "RTS off"},
        {"p", {DTR_OFF, RTS_OFF, DTR_ON, RTS_OFF}, "DTR pulsed"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.letter);
        got.controls.clear();
        s.type(CMD + step.letter);
        EXPECT_TRUE(serve_until(s, fd, &got, &in, step.controls.size(), 0));
        EXPECT_EQ(got.controls, step.controls);
        if (step.note != nullptr) {
            EXPECT_TRUE(s.wait_errors(step.note));
        }
    }
    // The core's view is the line's: the status line says what the keys left.
    s.type(CMD + "i");
    EXPECT_TRUE(s.wait_errors("out DTR+ RTS-")) << s.errors();
}

TEST(CommandKey, BreakOnATelnetLineIsIacBreak) {
    NetworkKivo line("telnet");
    ASSERT_GE(line.fd, 0);
    Session& s = *line.kivo;
    const int fd = line.fd;
    Telnet got;
    std::vector<unsigned char> in;
    for (int k = 0; k < 200 && !console_raw(s); ++k) serve(s, fd, &got, &in);
    s.type(CMD + "b");
    EXPECT_TRUE(serve_until(s, fd, &got, &in, 0, 1));
    EXPECT_EQ(got.commands, (std::vector<int>{243}));
}

// A program of the host's (lrzsz) on the host's end of the line, through a socket pair that the
// test relays to the pty's master: the program sets the modes of what it is given, and on the
// pty itself that would be kivo's line too. Runs it to its end (the session pumped meanwhile);
// its wait status, or nullopt when it had to be killed.
// A telnet server's side of the stream, as the test plays it: IAC doubled on the way out, and
// on the way in undone, negotiation agreed to, everything else of telnet's dropped.
struct TelnetSide {
    enum class At { Data, Iac, Option, Sb, SbIac } at = At::Data;
    unsigned char verb = 0;
    std::string in(int fd, const char* p, std::size_t n) {
        constexpr unsigned char IAC = 255, WILL = 251, DO = 253, SB = 250, SE = 240;
        std::string data;
        for (std::size_t k = 0; k < n; ++k) {
            const unsigned char c = static_cast<unsigned char>(p[k]);
            switch (at) {
                case At::Data:
                    if (c == IAC) {
                        at = At::Iac;
                    } else {
                        data += static_cast<char>(c);
                    }
                    break;
                case At::Iac:
                    verb = c;
                    at = c == IAC ? At::Data : c == SB ? At::Sb : c >= WILL ? At::Option : At::Data;
                    if (c == IAC) data += static_cast<char>(c);
                    break;
                case At::Option:
                    if (verb == WILL || verb == DO) {
                        const unsigned char yes[3] = {IAC, verb == WILL ? DO : WILL, c};
                        (void)!write(fd, yes, 3);
                    }
                    at = At::Data;
                    break;
                case At::Sb: at = c == IAC ? At::SbIac : At::Sb; break;
                case At::SbIac: at = c == SE ? At::Data : At::Sb; break;
            }
        }
        return data;
    }
    static std::string out(const char* p, std::size_t n) {
        std::string doubled;
        for (std::size_t k = 0; k < n; ++k) {
            doubled += p[k];
            if (static_cast<unsigned char>(p[k]) == 255) doubled += p[k];
        }
        return doubled;
    }
};

void write_all(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else {
            pollfd p = {fd, POLLOUT, 0};
            (void)poll(&p, 1, 10);
        }
    }
}

std::optional<int> run_host(Session& s, const std::vector<std::string>& words,
                            const std::string& dir, int line = -1, TelnetSide* telnet = nullptr,
                            Millis limit = 60000ms) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    const int host = pair[0];
    const int master = line >= 0 ? line : s.line_pty().master();
    (void)fcntl(host, F_SETFL, O_NONBLOCK);
    (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    s.stop_reading_line(true);  // the line is the program's now
    const auto relay = [telnet, master](int from, int to) {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) return;
            const auto k = static_cast<std::size_t>(n);
            if (telnet == nullptr) {
                write_all(to, std::string(buf, k));
            } else if (from == master) {
                write_all(to, telnet->in(master, buf, k));
            } else {
                write_all(to, TelnetSide::out(buf, k));
            }
        }
    };
    std::optional<int> result;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid > 0 && std::chrono::steady_clock::now() < until) {
        pollfd p[2] = {{host, POLLIN, 0}, {master, POLLIN, 0}};
        (void)poll(p, 2, 5);
        relay(host, master);
        relay(master, host);
        s.pump(Millis(0));
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            relay(host, master);
            result = status;
            break;
        }
    }
    if (!result.has_value() && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(host);
    s.stop_reading_line(false);
    return result;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 rng(20270103);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

// The host's sz starts kivo's rz by its ZRQINIT alone; the file arrives whole (binary, every
// byte value, ZDLE and IAC among them) and kivo is at the terminal again afterwards.
TEST(LrzszTransfers, AHostsZmodemSendStartsTheReceiver) {
    if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
    struct Case {
        std::vector<std::string> args;
    };
    const Case cases[] = {{{"--ansi"}}, {{"--zmodem-autostart"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Session s(c.args);
        until_running(s);
        TempDir host;
        const std::string data = random_bytes(200000);
        write_file(host.path() + "/firmware.bin", data);
        const auto status = run_host(s, {"sz", "-b", "firmware.bin"}, host.path());
        ASSERT_TRUE(status.has_value()) << s.errors();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << s.errors();
        EXPECT_TRUE(s.wait_errors("kivo: rz -vv -b -E: exit status 0\n")) << s.errors();
        EXPECT_TRUE(read_file(s.dir() + "/firmware.bin") == data) << "the file differs";
        s.send("back at the terminal");
        EXPECT_TRUE(s.wait_screen("back at the terminal")) << testing::PrintToString(s.screen());
        s.type("typed");
        EXPECT_TRUE(s.wait_line("typed"));
        // In a sanitizer build, where a report of the relay's threads would go.
        EXPECT_EQ(s.errors().find("Sanitizer"), std::string::npos) << s.errors();
    }
}

// On a telnet line the program gets a socket that kivo relays: IAC is undone on the way in and
// doubled on the way out, and the file (which holds 0xFF many times) arrives whole.
TEST(LrzszTransfers, AZmodemSendOverTelnetKeepsEveryByte) {
    if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
    NetworkKivo line("telnet");
    ASSERT_GE(line.fd, 0);
    Session& s = *line.kivo;
    const int fd = line.fd;
    TelnetSide telnet;
    std::string shown;
    for (int k = 0; k < 500 && shown.find('*') == std::string::npos; ++k) {
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) (void)telnet.in(fd, buf, static_cast<std::size_t>(n));
        if (k == 100) write_all(fd, "*");
        s.pump(Millis(10));
        shown = s.screen();
    }
    ASSERT_NE(shown.find('*'), std::string::npos) << testing::PrintToString(shown);
    TempDir host;
    const std::string data = random_bytes(100000);
    ASSERT_NE(data.find('\xff'), std::string::npos);
    write_file(host.path() + "/image.bin", data);
    const auto status = run_host(s, {"sz", "-b", "image.bin"}, host.path(), fd, &telnet);
    ASSERT_TRUE(status.has_value()) << s.errors();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << s.errors();
    EXPECT_TRUE(s.wait_errors("kivo: rz -vv -b -E: exit status 0\n")) << s.errors();
    EXPECT_TRUE(read_file(s.dir() + "/image.bin") == data) << "the file differs";
    write_all(fd, "after\xff\xff!");
    EXPECT_TRUE(s.wait_screen("after")) << testing::PrintToString(s.screen());
    EXPECT_EQ(s.errors().find("Sanitizer"), std::string::npos) << s.errors();
}

// Any program can be the receiver: its words split as a shell would, run without one, its
// output on the line and its exit status in the note; the terminal goes on after it.
TEST(LrzszTransfers, TheReceiveCommandIsTheUsersToChoose) {
    Session s({"--ansi", "--receive-cmd",
               "sh -c 'printf \"%s|%s\" \"$0\" \"$1\"; exit 3' 'one word' two\\ words"});
    until_running(s);
    s.type(CMD + "v");
    EXPECT_TRUE(s.wait_line("one word|two words")) << testing::PrintToString(s.line());
    EXPECT_TRUE(s.wait_errors(": exit status 3\n")) << s.errors();
    s.send("still here");
    EXPECT_TRUE(s.wait_screen("still here"));
    for (const char* option : {"--receive-cmd", "--send-cmd"}) {
        SCOPED_TRACE(option);
        Session bad({"--ansi", option, "rz 'open"});
        const auto end = bad.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 1);
        EXPECT_EQ(bad.errors().rfind(std::string("kivo: ") + option + " rz 'open: ", 0), 0u)
            << bad.errors();
    }
}

TEST(LrzszTransfers, CtrlCEndsTheProgram) {
    if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
    Session s({"--ansi"});
    until_running(s);
    // A ZRQINIT and then nothing: rz waits for a sender that never comes.
    s.send(
        "**\x18"
        "B00000000000000\r\n");
    ASSERT_TRUE(s.wait_line("\x18"));  // rz's ZRINIT: it runs
    s.type("\x03");
    EXPECT_TRUE(s.wait_errors("kivo: rz -vv -b -E: ", 10000ms));
    EXPECT_EQ(s.errors().find("exit status 0"), std::string::npos) << s.errors();
    s.send("after");
    EXPECT_TRUE(s.wait_screen("after"));
}

TEST(LrzszTransfers, CommandKeySendsAFile) {
    if (!have_lrzsz()) GTEST_SKIP() << "lrzsz is not installed";
    struct Case {
        std::string protocol;
        std::vector<std::string> host;  // what receives on the host
    };
    const Case cases[] = {
        {"\r", {"rz", "-b"}}, {"y", {"rb", "-b"}}, {"x", {"rx", "-b", "got.bin"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.front());
        Session s({"--ansi", "--zmodem-autostart"});
        until_running(s);
        const std::string data = random_bytes(50000);
        write_file(s.dir() + "/got.bin", data);
        TempDir host;
        s.type(CMD + "s");
        ASSERT_TRUE(s.wait_errors("file to send: "));
        s.type("got.bin\r");
        ASSERT_TRUE(s.wait_errors("protocol"));
        s.type(c.protocol);
        const auto status = run_host(s, c.host, host.path());
        ASSERT_TRUE(status.has_value()) << s.errors();
        EXPECT_TRUE(s.wait_errors(": exit status 0\n")) << s.errors();
        const auto got = read_file(host.path() + "/got.bin");
        ASSERT_TRUE(got.has_value());
        // XMODEM pads the last block to 128 bytes.
        EXPECT_TRUE(got->substr(0, data.size()) == data) << "the file differs";
    }
}

}  // namespace
}  // namespace e2e
