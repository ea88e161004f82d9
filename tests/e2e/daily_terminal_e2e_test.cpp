// kivo as a daily terminal, end to end: --ansi against a scripted host and a real login shell,
// the line-end mappings, and where the notes on stderr land on the screen.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/pty_harness.h"
#include "tests/support/wire.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string BANNER = "KIVO version 1.1, 1/27/88\r\n";
const std::string IDENTIFICATION = "#VCO,PB,DT,+";
const std::string ANSI_QUIT =
    "\x1d"
    "q";  // Ctrl-] q: Alt-X is the host's under --ansi
const std::string ALT_E =
    "\x1b"
    "e";

std::string after_banner(Session& s) {
    const std::string& screen = s.screen();
    return screen.compare(0, BANNER.size(), BANNER) == 0 ? screen.substr(BANNER.size()) : screen;
}

// Pumps until the screen has not changed for `quiet`, at most `bound`; whether it fell quiet.
bool settles(Session& s, Millis quiet, Millis bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::size_t size = s.screen().size();
    auto last_change = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        s.pump(20ms);
        if (s.screen().size() != size) {
            size = s.screen().size();
            last_change = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_change >= quiet) {
            return true;
        }
    }
    return false;
}

TEST(Ansi, AScriptedHostGetsTheSafeSequencesShownAndOneIdentificationPerTrigger) {
    Session s({"--ansi"});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    struct Part {
        std::string sent;
        std::string shown;
    };
    const Part parts[] = {
        {"\x1b[1;31mred\x1b[0m ", "\x1b[1;31mred\x1b[0m "},
        {"\x1b[5;10H\x1b[2K\x1b[3A\x1b"
         "7\x1b"
         "8",
         "\x1b[5;10H\x1b[2K\x1b[3A\x1b"
         "7\x1b"
         "8"},
        {"\x1b[?2004h$ \x1b[?2004l", "\x1b[?2004h$ \x1b[?2004l"},
        {"\x1b]0;a title the host chose\x07", ""},
        {"\x1b]52;c;b3duZWQ=\x1b\\", ""},
        {"\x1bP$qm\x1b\\", ""},
        {"\x1b[6n\x1b[c", "\x1b[6n"},
        {"\x1b[" + std::string(200, '9') + "\r\n", "\r\n"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e, Jos\xc3\xa9 \xe2\x9c\x93",
         "Gr\xc3\xbc\xc3\x9f"
         "e, Jos\xc3\xa9 \xe2\x9c\x93"},
        {"[\x9b"
         "31m]",
         "[31m]"},
    };
    std::string shown;
    for (const Part& p : parts) {
        s.send(p.sent);
        shown += p.shown;
    }
    s.send("|1");
    ASSERT_TRUE(s.wait_screen(BANNER + shown + "|1")) << testing::PrintToString(s.screen());
    EXPECT_EQ(s.line(), "");  // nothing so far was a trigger

    // ESC alone, then ESC 'I': one identification each, and nothing else on the line.
    s.send("\x1b");
    ASSERT_TRUE(s.wait_line("\r"));
    const std::string reply = s.line();
    EXPECT_EQ(reply.compare(0, IDENTIFICATION.size(), IDENTIFICATION), 0) << reply;
    EXPECT_EQ(reply.size(), IDENTIFICATION.size() + 3);  // two hex digits and CR
    s.send("\x1bI|2");
    ASSERT_TRUE(s.wait_screen(BANNER + shown + "|1I|2"));
    ASSERT_TRUE(s.wait_line(reply + reply));

    // The ESC key reaches the line; kivo goes on, and Ctrl-] q ends it.
    s.type("\x1b");
    ASSERT_TRUE(s.wait_line(reply + reply + "\x1b"));
    s.type("\x1b[A");
    ASSERT_TRUE(s.wait_line(reply + reply + "\x1b\x1b[A"));
    // ESC and the next key in one go, as a fast typist or a terminal's Alt sends them.
    s.type("\x1b:");
    ASSERT_TRUE(s.wait_line(reply + reply + "\x1b\x1b[A\x1b:"));
    s.type(ANSI_QUIT);
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(s.line(), reply + reply + "\x1b\x1b[A\x1b:");
    // Colours and bracketed paste were set and reset: all the end adds is the line left open.
    EXPECT_EQ(after_banner(s), shown + "|1I|2\r\n");
}

// A host in application cursor key mode (vim, less) gets the cursor keys as it asked for them,
// in whichever form the user's terminal sent them; back in the normal mode, the normal form.
TEST(Ansi, CursorKeysFollowTheHostsCursorKeyMode) {
    Session s({"--ansi"});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    s.send("\x1b[?1h|");
    ASSERT_TRUE(s.wait_screen(BANNER + "\x1b[?1h|"));
    s.type("\x1bOA");  // as the user's terminal now sends Up
    ASSERT_TRUE(s.wait_line("\x1bOA"));
    s.type("\x1b[D");
    ASSERT_TRUE(s.wait_line("\x1bOA\x1bOD"));
    s.send("\x1b[?1l|");
    ASSERT_TRUE(s.wait_screen(BANNER + "\x1b[?1h|\x1b[?1l|"));
    s.type("\x1bOA");  // a terminal slow to follow
    ASSERT_TRUE(s.wait_line("\x1bOA\x1bOD\x1b[A"));
    s.type(ANSI_QUIT);
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(s.line(), "\x1bOA\x1bOD\x1b[A");
}

// How a session ends: the user quits, a signal ends kivo, or the line goes.
enum class End { Quit, Signal, LineLost };

// The user's terminal is put back at every end of a --ansi session, by what the host left set
// and no more; the default mode's screen gets nothing of it.
TEST(Ansi, EveryEndPutsBackWhatTheHostLeftSetInTheUsersTerminal) {
    const std::string full_screen_app =
        "\x1b[?1049h\x1b[?25l\x1b[?1h\x1b[?2004h\x1b[1;33mwarm\x1b[3;20r\x1b[20;1H";
    const std::string its_resets =
        "\x1b[0m\x1b[?1049l\x1b"
        "7\x1b[r\x1b"
        "8\x1b[?25h\x1b[?1l\x1b>\x1b[?2004l\r\n";
    struct Case {
        const char* name;
        bool ansi;
        std::string host;   // what the host sent last
        std::string shown;  // what of it reached the screen
        std::string added;  // what kivo's end adds to the screen
    };
    const Case cases[] = {
        {"a full-screen program", true, full_screen_app, full_screen_app, its_resets},
        {"what it set undone, a prompt left open", true, "\x1b[?25l\x1b[1m\x1b[?25h\x1b[m$ ",
         "\x1b[?25l\x1b[1m\x1b[?25h\x1b[m$ ", "\r\n"},
        {"a line ended", true, "\x1b[?2004l\x1b[32mok\x1b[0m\r\n",
         "\x1b[?2004l\x1b[32mok\x1b[0m\r\n", ""},
        {"the alternate screen of ?47, a mode dropped", true, "\x1b[?47h\x1b[?1;1000h\x1b[4h\r\n",
         "\x1b[?47h\x1b[4h\r\n", "\x1b[?47l\x1b[4l\r\n"},
        {"the default mode", false, "\x1b[?25l$ ", "[?25l$ ", ""},
    };
    for (const Case& c : cases) {
        for (const End how : {End::Quit, End::Signal, End::LineLost}) {
            SCOPED_TRACE(std::string(c.name) + ", end " + std::to_string(static_cast<int>(how)));
            std::vector<std::string> args;
            if (c.ansi) args.push_back("--ansi");
            Session s(args, {.errors_on_console = true});
            ASSERT_TRUE(s.wait_screen(BANNER));
            ASSERT_TRUE(console_raw(s));
            s.send(c.host);
            // --ansi names its command key as the terminal starts.
            const std::string lead = c.ansi ? "kivo: Ctrl-] h for help\r\n" : "";
            ASSERT_TRUE(s.wait_screen(BANNER + lead + c.shown))
                << testing::PrintToString(s.screen());
            switch (how) {
                case End::Quit: s.type(c.ansi ? ANSI_QUIT : "\x1b"); break;
                case End::Signal: kill(s.pid(), SIGTERM); break;
                case End::LineLost: s.line_pty().close_master(); break;
            }
            const auto end = s.wait_exit();
            ASSERT_TRUE(end.has_value());
            std::string note;
            switch (how) {
                case End::Quit: EXPECT_EQ(end->status, 0); break;
                case End::Signal: EXPECT_EQ(end->signal, SIGTERM); break;
                case End::LineLost:
                    EXPECT_EQ(end->status, 2);
                    // The note comes after the resets, so that it is on the screen the user
                    // is back on; a line the host left open is ended for it all the same.
                    note = std::string(c.ansi || c.shown.ends_with("\r\n") ? "" : "\r\n") +
                           "kivo: COM1 (" + s.line_pty().path() + "): line lost";
                    break;
            }
            const std::string screen = after_banner(s);
            const std::string expected = lead + c.shown + c.added + note;
            EXPECT_EQ(screen.substr(0, expected.size()), expected)
                << testing::PrintToString(screen);
            if (how != End::LineLost) {
                EXPECT_EQ(screen, expected);
            }
        }
    }
}

TEST(Ansi, ALoginShellThroughSocatGivesAPromptRunsACommandAndDoesNotLoop) {
    if (system("command -v socat >/dev/null && command -v bash >/dev/null") != 0) {
        GTEST_SKIP() << "socat or bash is not installed (scripts/setup.sh installs them)";
    }
    const TempDir dir;
    const std::string link = dir.path() + "/line";
    const ShellOnPty socat(link, dir.path(), "bash -li");
    struct stat st {};
    for (int i = 0; i < 500 && stat(link.c_str(), &st) != 0; ++i) usleep(10000);
    ASSERT_EQ(stat(link.c_str(), &st), 0) << "socat made no pty";

    Session s({"--ansi", "--com1", link}, {.line_as_com1 = false});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    // A prompt, whatever the profile makes of it, and then quiet: bash's escape sequences
    // (bracketed paste) are not answered, so nothing feeds it input it did not ask for.
    ASSERT_TRUE(s.wait_screen("$ ", 10000ms) || s.wait_screen("# ", 10ms))
        << testing::PrintToString(s.screen());
    EXPECT_TRUE(settles(s, 1000ms, 10000ms)) << "the screen keeps changing";
    s.type("echo $((40 + 2))\r");
    // The answer on a line of its own (after bash turns bracketed paste off for the command).
    EXPECT_TRUE(s.wait_screen("\r42\r\n", 10000ms)) << testing::PrintToString(s.screen());
    EXPECT_TRUE(settles(s, 1000ms, 10000ms)) << "the screen keeps changing";
    EXPECT_EQ(s.screen().find(IDENTIFICATION), std::string::npos);
    const std::size_t size = s.screen().size();
    s.pump(500ms);
    EXPECT_EQ(s.screen().size(), size);
    s.type(ANSI_QUIT);
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
}

TEST(Mappings, ImapAndOmapMapTheLineEndsOfText) {
    Session s({"--imap", "lfcrlf", "--omap=crlf"}, {.line_option = "--com1="});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    s.send("a\nb\r\nc\n|");
    ASSERT_TRUE(s.wait_screen(BANNER + "a\r\nb\r\nc\r\n|"));
    s.type("x\r");
    ASSERT_TRUE(s.wait_line("x\r\n"));
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(after_banner(s), "a\r\nb\r\nc\r\n|");
    EXPECT_EQ(s.line(), "x\r\n");
}

TEST(Notes, AltESaysItsStateOnALineOfItsOwnOnTheScreen) {
    Session s({}, {.errors_on_console = true});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    s.send("login: ");
    ASSERT_TRUE(s.wait_screen(BANNER + "login: "));
    s.type(ALT_E);
    // The host's text left the line open: the note begins on the next one...
    ASSERT_TRUE(s.wait_screen(BANNER + "login: \r\nlocal echo on\r\n"));
    s.type(ALT_E);
    // ...and a note that finds the cursor at the start of a line adds no blank line.
    ASSERT_TRUE(s.wait_screen(BANNER + "login: \r\nlocal echo on\r\nlocal echo off\r\n"));
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(after_banner(s), "login: \r\nlocal echo on\r\nlocal echo off\r\n");
    EXPECT_EQ(s.line(), "");
}

// A socat that joins two ptys under names in a directory: kivo takes one, the test plays the host
// on the other. Ending it takes both away, as pulling a USB adapter does.
class PtyPair {
  public:
    PtyPair(const std::string& kivo_side, const std::string& host_side)
        : kivo_side_(kivo_side), host_side_(host_side) {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string a = "PTY,link=" + kivo_side + ",raw,echo=0";
            const std::string b = "PTY,link=" + host_side + ",raw,echo=0";
            execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st {};
        for (int i = 0;
             i < 500 && (stat(kivo_side.c_str(), &st) != 0 || stat(host_side.c_str(), &st) != 0);
             ++i) {
            usleep(10000);
        }
        host_ = open(host_side.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PtyPair() {
        if (host_ >= 0) close(host_);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // socat takes its links away as it ends; wait for that, so a new pair can take the names.
        struct stat st {};
        for (int i = 0; i < 500 && stat(kivo_side_.c_str(), &st) == 0; ++i) usleep(10000);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    int host() const { return host_; }

  private:
    std::string kivo_side_;
    std::string host_side_;
    pid_t pid_ = -1;
    int host_ = -1;
};

void host_writes(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A USB adapter as the tests play it: a pty pair under a fixed name that can be pulled and put
// back, with kivo on `line` and the host on the other end.
struct UsbAdapter {
    TempDir dir;
    const std::string line = dir.path() + "/ttyUSB0";
    const std::string host_side = dir.path() + "/host";
    std::optional<PtyPair> pair;

    int plug_in() {
        pair.emplace(line, host_side);
        return pair->host();
    }
    void pull() { pair.reset(); }
    int host() const { return pair->host(); }
};

TEST(Reconnect, APtyTornDownAndMadeAgainUnderTheSameNameIsTakenBack) {
    if (system("command -v socat >/dev/null") != 0) GTEST_SKIP() << "socat is not installed";
    UsbAdapter usb;
    ASSERT_GE(usb.plug_in(), 0);
    Session s({"--reconnect", "--com1", usb.line}, {.line_as_com1 = false});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    host_writes(usb.host(), "one|");
    ASSERT_TRUE(s.wait_screen(BANNER + "one|"));

    usb.pull();  // the adapter is pulled
    ASSERT_TRUE(s.wait_errors("kivo: COM1 (" + usb.line + "): line lost"));
    EXPECT_TRUE(s.wait_errors("; waiting for it to come back\n"));
    s.type("lost");  // typed into a dead line: gone, and kivo goes on
    s.pump(300ms);
    EXPECT_FALSE(s.wait_exit(10ms).has_value());

    ASSERT_GE(usb.plug_in(), 0);  // and put back
    ASSERT_TRUE(s.wait_errors("kivo: COM1 (" + usb.line + "): back\n")) << s.errors();
    host_writes(usb.host(), "two|");
    ASSERT_TRUE(s.wait_screen(BANNER + "one|two|"));
    s.type("k");
    std::string got;
    EXPECT_TRUE(read_until(s, usb.host(), &got, "k"));
    EXPECT_EQ(got, "k");
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    // One note when it went, one when it came back.
    const std::string& errors = s.errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
}

TEST(Reconnect, ALineLostInAnExchangeEndsItAndIsTakenBackAfter) {
    if (system("command -v socat >/dev/null") != 0) GTEST_SKIP() << "socat is not installed";
    UsbAdapter usb;
    ASSERT_GE(usb.plug_in(), 0);
    Session s({"--reconnect", "--com1", usb.line}, {.line_as_com1 = false});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    // A download begins: kivo acknowledges the request and waits for the first data packet.
    host_writes(usb.host(), wire::packet('1', "TDBdown.bin"));
    std::string got;
    ASSERT_TRUE(read_until(s, usb.host(), &got, wire::ack('1')));

    usb.pull();
    // A pty read as its other side closes ends with 0 or, now and then, EIO: the note may name
    // that error between the two parts.
    ASSERT_TRUE(s.wait_errors("): line lost")) << s.errors();
    ASSERT_TRUE(s.wait_errors("; waiting for it to come back\n")) << s.errors();
    ASSERT_GE(usb.plug_in(), 0);  // back at once, but the exchange it cut off ends first
    const auto lost_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.wait_screen("** Failed to receive packet...aborting **", 10000ms))
        << testing::PrintToString(s.screen());
    EXPECT_LT(std::chrono::steady_clock::now() - lost_at, 5s);  // Alt-X's bound, not time-outs
    ASSERT_TRUE(s.wait_errors("): back\n", 10000ms)) << s.errors();
    // The failure packet went into the dead line, not to whoever is on the new one.
    host_writes(usb.host(), "again|");
    EXPECT_TRUE(s.wait_screen("again|"));
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
}

TEST(Reconnect, ATcpHostThatGoesAwayAndComesBackIsConnectedAgain) {
    int port = 0;
    int listener = e2e::listen_loopback(0, &port);
    ASSERT_GE(listener, 0);
    const std::string line = "tcp:127.0.0.1:" + std::to_string(port);
    Session s({"--reconnect", "--com1=" + line}, {.line_as_com1 = false});
    ASSERT_TRUE(s.wait_screen(BANNER));
    int peer = e2e::accept_pumping(s, listener);
    ASSERT_GE(peer, 0);
    host_writes(peer, "one|");
    ASSERT_TRUE(s.wait_screen(BANNER + "one|"));

    close(peer);  // the host restarts: its connection and its listener go
    close(listener);
    ASSERT_TRUE(
        s.wait_errors("kivo: COM1 (" + line + "): line lost; waiting for it to come back\n"))
        << s.errors();
    s.pump(600ms);  // a few attempts find nobody
    EXPECT_FALSE(s.wait_exit(10ms).has_value());

    int again = 0;
    listener = e2e::listen_loopback(port, &again);
    ASSERT_GE(listener, 0);
    peer = e2e::accept_pumping(s, listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(s.wait_errors("kivo: COM1 (" + line + "): back\n")) << s.errors();
    host_writes(peer, "two|");
    ASSERT_TRUE(s.wait_screen(BANNER + "one|two|"));
    s.type("k");
    std::string got;
    EXPECT_TRUE(read_until(s, peer, &got, "k"));
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    close(peer);
    close(listener);
}

TEST(Notes, ASessionLogThatFailsIsNamedOnceAndTheSessionGoesOn) {
    Session s({"--log", "/dev/full"});
    ASSERT_TRUE(s.wait_screen(BANNER));
    EXPECT_TRUE(s.wait_errors("kivo: the session log: No space left on device\n")) << s.errors();
    s.send("still here");
    EXPECT_TRUE(s.wait_screen(BANNER + "still here"));
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(s.errors(), "kivo: the session log: No space left on device\n");
}

// Numbered lines of 64 bytes from the host, `count` of them, each told apart by `tag`.
std::string numbered_lines(char tag, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%c %05d ", tag, i);
        out += head;
        out += std::string(54, '.');
        out += "\r\n";
    }
    return out;
}

constexpr int FOUR_PIPES_OF_LINES = 4096;  // 256 KiB, four times what a pipe holds by default

// Everything the FIFO holds now, read without waiting.
std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A log whose reader stops (tail -f suspended) loses what it cannot take, says so once, and
// holds up neither the screen nor the keyboard; read again, it goes on.
TEST(Log, AFifoWhoseReaderStopsLosesBytesButHoldsUpNeitherTheScreenNorTheKeys) {
    const TempDir dir;
    const std::string fifo = dir.path() + "/session.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string note =
        "kivo: the session log: not read for 0.1 s, so parts of the "
        "session are missing from it\n";
    Session s({"--log", fifo});
    ASSERT_TRUE(s.wait_screen(BANNER));

    const std::string first = numbered_lines('a', FOUR_PIPES_OF_LINES);
    s.send(first);
    ASSERT_TRUE(s.wait_errors(note, 30000ms)) << s.errors();
    ASSERT_TRUE(s.wait_screen(BANNER + first, 30000ms));
    // What the log took before it filled, in order; nothing after it while nobody read.
    const std::string logged = drain(reader);
    EXPECT_GT(logged.size(), BANNER.size());
    EXPECT_EQ((BANNER + first).compare(0, logged.size(), logged), 0);

    s.send("read again|");
    ASSERT_TRUE(s.wait_screen(BANNER + first + "read again|"));
    std::string resumed;
    for (int i = 0; i < 100 && resumed.size() < 11; ++i) {
        s.pump(20ms);
        resumed += drain(reader);
    }
    EXPECT_EQ(resumed, "read again|");

    // The reader stops again, with the host flooding: ESC is acted on while the log is full.
    const std::string second = numbered_lines('b', FOUR_PIPES_OF_LINES);
    s.send(second);
    ASSERT_TRUE(s.wait_screen("b 03072 ", 30000ms));
    s.type("\x1b");
    const auto typed = std::chrono::steady_clock::now();
    const auto end = s.wait_exit(15000ms);
    const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - typed);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    std::printf("ESC to the end with the log full: %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 5000ms);      // ThreadSanitizer alone adds a second at the end
    EXPECT_EQ(s.errors(), note);  // once, for both stalls
    close(reader);
}

}  // namespace
}  // namespace e2e
