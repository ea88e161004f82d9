// The terminal end to end: the real kivo binary, its console on one pty, its line on another.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/pty_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string BANNER = "KIVO version 1.1, 1/27/88\r\n";
const std::string USAGE = "\r\n usage:  KIVO [[[HALF|FULL] PORTNUMBER] BAUDRATE]\r\n";
// The front end's own usage, first in --help and after a refused option.
const std::string OPTIONS_USAGE = "usage: kivo [OPTION]... [[[HALF|FULL] PORTNUMBER] BAUDRATE]\r\n";

// Text as the harness's console shows it before kivo takes the terminal over: the terminal's
// output processing turns each LF into CR LF.
std::string cooked(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

bool same_termios(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// What the screen shows after the banner.
std::string after_banner(Session& s) {
    const std::string& screen = s.screen();
    return screen.compare(0, BANNER.size(), BANNER) == 0 ? screen.substr(BANNER.size()) : screen;
}

// Whether the terminal loop runs: a key typed reaches the line. Until then kivo is starting, and
// ThreadSanitizer's runtime now and then drops a signal sent in those first milliseconds.
bool terminal_runs(Session& s) {
    const std::size_t from = s.line().size();
    s.type("k");
    return wait_after(s, &Session::line, from, "k", DEFAULT_WAIT);
}

// A loopback TCP listener on a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() { fd = e2e::listen_loopback(0, &port); }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int accept_one(Session& s) { return e2e::accept_pumping(s, fd); }
};

TEST(Options, VersionAndHelpGoToStandardOutput) {
    struct Case {
        const char* option;
        std::string shows;
    };
    const Case cases[] = {
        {"--version", cooked("kivo 1.1.0\n")},
        {"--help", cooked(OPTIONS_USAGE)},
        {"--help", "--com1 LINE   what plays COM1"},
        {"-h", cooked(OPTIONS_USAGE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Session s({c.option}, {.line_as_com1 = false});
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 0);
        EXPECT_NE(s.screen().find(c.shows), std::string::npos) << s.screen();
        EXPECT_EQ(s.errors(), "");
    }
}

TEST(Options, BadArgumentsGiveTheUsageTextWithoutTouchingTheLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"2"}, {"X"}, {"F", "0"}, {"F", "3"}, {"F", "x"}, {"F", "1", "1"}, {"H", "2", "115201"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        // A line that cannot be opened: touching it would end with status 2 and a message.
        std::vector<std::string> words = {"--com1", "/nonexistent/tty", "--com2",
                                          "/nonexistent/tty"};
        words.insert(words.end(), args.begin(), args.end());
        Session s(words, {.line_as_com1 = false});
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 1);
        EXPECT_EQ(s.screen(), BANNER + USAGE);
        EXPECT_EQ(s.errors(), "");
    }
}

TEST(Options, AnOptionOrLineNotKnownIsNamedOnStandardErrorBeforeTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--baud", "9600"}, "kivo: unknown option --baud\n"},
        {{"--com1=tcp:nowhere"},
         "kivo: --com1 tcp:nowhere: LINE is a serial device, tcp:HOST:PORT, telnet:HOST:PORT or "
         "rfc2217:HOST:PORT\n"},
        {{"--com2", "telnot:host:23"},
         "kivo: --com2 telnot:host:23: LINE is a serial device, tcp:HOST:PORT, telnet:HOST:PORT or "
         "rfc2217:HOST:PORT\n"},
        {{"--com1"}, "kivo: --com1 needs a value\n"},
        {{"--imap", "crlf"}, "kivo: --imap crlf: the one mapping is lfcrlf\n"},
        {{"--omap=lfcr"}, "kivo: --omap lfcr: the one mapping is crlf\n"},
        {{"--flow", "xon"}, "kivo: --flow xon: none or cts\n"},
        {{"--ansi=yes"}, "kivo: unknown option --ansi=yes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Session s(c.args, {.line_as_com1 = false});
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 1);
        EXPECT_EQ(s.errors(), c.error);
        EXPECT_NE(s.screen().find(cooked(OPTIONS_USAGE)), std::string::npos);
    }
}

TEST(Options, ALogThatCannotBeOpenedEndsItAtOnceBeforeTheLineIsTouched) {
    const TempDir dir;
    const std::string fifo = dir.path() + "/nobody-reads";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string log;
        std::string why;
    };
    const Case cases[] = {
        {"/nonexistent/dir/kivo.log", "No such file or directory"},
        // Waiting for a reader would hold kivo in open() until one came.
        {fifo, "no program reads this FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        // The line cannot be opened either: touching it would say so on standard error.
        Session s({"--log", c.log, "--com1", "/nonexistent/tty"}, {.line_as_com1 = false});
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 2);
        EXPECT_EQ(s.errors(), "kivo: --log " + c.log + ": " + c.why + "\n");
        EXPECT_EQ(s.screen(), "");
    }
}

// A configuration file of its own, in a directory that plays XDG_CONFIG_HOME.
struct ConfigHome {
    e2e::TempDir dir;
    explicit ConfigHome(const std::string& text) {
        std::filesystem::create_directories(dir.path() + "/kivo");
        e2e::write_file(dir.path() + "/kivo/config", text);
    }
    std::string file() const { return dir.path() + "/kivo/config"; }
};

TEST(Options, AProfileGivesOptionsAndTheCommandLineWins) {
    // [default] applies always, the named section on --profile, whichever comes first in the
    // file; a line the profile names plays COM1.
    e2e::Pty line;
    const ConfigHome home("[bbs]\ncom1 = " + line.path() +
                          "\n\n# every session\n[default]\nimap = lfcrlf\ncom1 = /nonexistent/tty\n"
                          "ansi = no\n");
    Session s({"--profile", "bbs"}, {.line_as_com1 = false, .config_home = home.dir.path()});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    ASSERT_EQ(write(line.master(), "a\nb", 3), 3);
    EXPECT_TRUE(s.wait_screen(BANNER + "a\r\nb")) << testing::PrintToString(s.screen());

    // The command line's --com1 wins over [default]'s, which cannot be opened.
    Session t({}, {.config_home = home.dir.path()});
    ASSERT_TRUE(t.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(t));
    t.send("c\nd");
    EXPECT_TRUE(t.wait_screen(BANNER + "c\r\nd")) << testing::PrintToString(t.screen());
    EXPECT_EQ(t.errors(), "");
}

TEST(Options, TheExampleConfigurationIsOneKivoTakes) {
    const ConfigHome home(e2e::read_file(KIVO_CONFIG_EXAMPLE).value_or(""));
    for (const char* profile : {"bbs", "board"}) {
        SCOPED_TRACE(profile);
        // The command line's line wins over the example's, which is not on this machine.
        Session s({"--profile", profile}, {.config_home = home.dir.path()});
        ASSERT_TRUE(s.wait_screen(BANNER));
        ASSERT_TRUE(console_raw(s));
        // Both profiles are --ansi, whose command key is named as the terminal starts.
        s.wait_errors("\n");
        EXPECT_EQ(s.errors(), "kivo: Ctrl-] h for help\n");
    }
}

TEST(Options, AFaultInTheConfigurationFileIsNamedByFileAndLine) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
        std::string error;  // after "kivo: " and the file's path
    };
    const Case cases[] = {
        {"[default]\nbaud = 9600\n", {}, ":2: no such key: baud\n"},
        {"[default]\n\nflow = xon\n", {}, ":3: --flow xon: none or cts\n"},
        {"[default]\nansi = maybe\n", {}, ":2: ansi = maybe: yes or no\n"},
        {"[default]\nhelp = yes\n", {}, ":2: no such key: help\n"},
        {"[default]\nlog =\n", {}, ":2: log needs a value\n"},
        {"ansi = yes\n", {}, ":1: ansi before any [section]\n"},
        {"[default\n", {}, ":1: a section is [NAME]\n"},
        {"[default]\njust words\n", {}, ":2: not KEY = VALUE (KEY a long option without its --)\n"},
        {"[default]\n", {"--profile", "lab"}, ": no [lab] section\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ConfigHome home(c.text);
        std::vector<std::string> args = {"--com1", "/nonexistent/tty"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Session s(args, {.line_as_com1 = false, .config_home = home.dir.path()});
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 1);
        EXPECT_EQ(s.errors(), "kivo: " + home.file() + c.error);
        EXPECT_EQ(s.screen(), "");  // nothing started: not even the banner
    }
    // Without a file there is nothing to apply, but a profile asked for must be found.
    e2e::TempDir empty;
    Session s({"--profile", "lab"}, {.line_as_com1 = false, .config_home = empty.path()});
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 1);
    EXPECT_EQ(s.errors(), "kivo: " + empty.path() + "/kivo/config: No such file or directory\n");
}

TEST(SessionLog, HoldsKivosNotesMarkedAndTimeStampsOnRequest) {
    for (const bool stamped : {false, true}) {
        SCOPED_TRACE(stamped ? "stamped" : "plain");
        const e2e::TempDir dir;
        const std::string log = dir.path() + "/session.log";
        std::vector<std::string> args = {"--log", log};
        if (stamped) args.push_back("--log-timestamps");
        Session s(args);
        ASSERT_TRUE(s.wait_screen(BANNER));
        ASSERT_TRUE(console_raw(s));
        s.send("one\r\ntwo");  // a line left open: the note begins a line of its own
        ASSERT_TRUE(s.wait_screen("two"));
        s.type("\x1b\x65");  // Alt-E: "local echo on" on stderr, and in the log
        ASSERT_TRUE(s.wait_errors("local echo on"));
        s.send("three\r\n");
        ASSERT_TRUE(s.wait_screen("three\r\n"));
        s.type("\x1b");
        ASSERT_TRUE(s.wait_exit().has_value());
        const std::string text = read_file(log).value_or("");
        const std::string stamp = R"(\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}\] )";
        const std::string s_ = stamped ? stamp : "";
        const std::regex want(s_ + "KIVO version 1\\.1, 1/27/88\r\n" + s_ + "one\r\n" + s_ +
                              "two\r\n" + s_ + "\\[kivo\\] local echo on\r\n" + s_ + "three\r\n");
        EXPECT_TRUE(std::regex_match(text, want)) << testing::PrintToString(text);
    }
}

TEST(Terminal, TypedKeysGoToTheLineUnchanged) {
    Session s({});
    ASSERT_TRUE(s.wait_screen(BANNER));
    // CR stays CR, bit 7 stays set, DEL and control keys go as they are; Ctrl-@ (byte 0) is an
    // extended key on the PC and is not sent.
    s.type(std::string("hello\r\x01\x7f\xe9\x80", 10));
    s.type(std::string("a\0b", 3));
    ASSERT_TRUE(s.wait_line("ab"));
    EXPECT_EQ(s.line(),
              "hello\r\x01\x7f\xe9\x80"
              "ab");
    EXPECT_EQ(after_banner(s), "");  // full duplex: nothing echoed
}

TEST(Terminal, HostBytesReachTheScreenWithBit7Cleared) {
    Session s({"FULL", "1", "9600"});
    ASSERT_TRUE(s.wait_screen(BANNER));
    struct Case {
        std::string sent;
        std::string shown;
    };
    const Case cases[] = {
        {"Hello, world\r\n", "Hello, world\r\n"},
        // The PC's ANSI driver homed the cursor when it erased the display; an xterm does not.
        {"\x0c", "\x1b[2J\x1b[H"},
        {"\x8c", "\x1b[2J\x1b[H"},
        {"\xc1\xe2", "Ab"},
        {std::string("\x07\x08\x00\x7f", 4), std::string("\x07\x08\x00\x7f", 4)},
        {"\xff", "\x7f"},
    };
    std::string shown;
    for (const Case& c : cases) {
        s.send(c.sent);
        shown += c.shown;
        ASSERT_TRUE(s.wait_screen(BANNER + shown)) << testing::PrintToString(s.screen());
    }
    // ENQ, with bit 7 set or not, is the host's protocol reset: answered on the line, not shown.
    s.send("<\x85>");
    ASSERT_TRUE(
        s.wait_line("\x10+\x10"
                    "0"));
    ASSERT_TRUE(s.wait_screen(BANNER + shown + "<>"));
    EXPECT_EQ(s.screen(), BANNER + shown + "<>");
}

TEST(Terminal, HalfDuplexEchoesAndAltEFlipsTheEcho) {
    Session s({"half"});
    ASSERT_TRUE(s.wait_screen(BANNER));
    s.type("ab");
    ASSERT_TRUE(s.wait_line("ab"));
    s.type(
        "\x1b"
        "e");  // Alt-E: echo off
    s.type("c");
    ASSERT_TRUE(s.wait_line("abc"));
    s.type(
        "\x1b"
        "E");  // Alt-E again (with Shift, the same key): echo on
    s.type("d");
    ASSERT_TRUE(s.wait_line("abcd"));
    ASSERT_TRUE(s.wait_screen(BANNER + "abd"));
    EXPECT_EQ(s.line(), "abcd");
    EXPECT_EQ(after_banner(s), "abd");
}

TEST(Terminal, ExtendedKeysAreNeitherSentNorQuit) {
    const char* const keys[] = {
        "\x1b[A",
        "\x1b[B",
        "\x1b[C",
        "\x1b[D",  // cursor keys
        "\x1bOA",
        "\x1bOD",  // cursor keys, application mode
        "\x1bOP",
        "\x1b[11~",
        "\x1b[[A",  // F1: xterm, VT220, Linux console
        "\x1b[15~",
        "\x1b[24~",
        "\x1b[1;5S",  // F5, F12, Ctrl-F4
        "\x1b[H",
        "\x1b[4~",
        "\x1b[5~",
        "\x1b[6~",  // Home, End, PgUp, PgDn
        "\x1b[2~",
        "\x1b[3~",
        "\x1b[1;5A",
        "\x1b[Z",  // Ins, Del, Ctrl-Up, Shift-Tab
        "\x1b[200~",
        "\x1bOM",
        "\x1b[?1;2c",  // unknown: swallowed whole
        "\x1b"
        "a",
        "\x1b"
        "1",
        "\x1b,",  // Alt-A, Alt-1, Alt-comma
    };
    Session s({});
    ASSERT_TRUE(s.wait_screen(BANNER));
    std::string markers;
    for (const char* k : keys) {
        SCOPED_TRACE(testing::PrintToString(std::string(k)));
        // The marker right behind the sequence, in the same write, as a fast typist sends it.
        s.type(std::string(k) + "z");
        markers += "z";
        ASSERT_TRUE(s.wait_line(markers)) << testing::PrintToString(s.line());
    }
    EXPECT_EQ(s.line(), markers);
    EXPECT_FALSE(s.wait_exit(100ms).has_value());
    EXPECT_EQ(after_banner(s), "");
}

TEST(Terminal, EscAndAltXQuitWritingNothingAndGiveTheConsoleBack) {
    struct Case {
        std::string keys;
        std::string sent;  // typed before the quit key, in the same write
    };
    const Case cases[] = {
        {"abc\x1b", "abc"},
        {"\x1bx", ""},
        {"xyz\x1bX", "xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.keys));
        Session s({"HALF"});
        const termios before = s.console_at_start();
        ASSERT_TRUE(s.wait_screen(BANNER));
        ASSERT_TRUE(console_raw(s));
        // The host reads only after the end: closing must neither keep nor throw away what
        // is still on its way (on a pty, a flush of output would drop the last keys).
        s.stop_reading_line(true);
        s.type(c.keys);
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->status, 0);
        s.stop_reading_line(false);
        ASSERT_TRUE(s.wait_line(c.sent, 1000ms));
        EXPECT_EQ(s.line(), c.sent);
        EXPECT_EQ(after_banner(s), c.sent);  // the echo of HALF, and nothing at the end
        EXPECT_EQ(s.errors(), "");
        EXPECT_TRUE(same_termios(before, s.console().slave_termios()));
    }
}

TEST(Terminal, SignalsEndItByThatSignalAndGiveTheConsoleBack) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        Session s({});
        const termios before = s.console_at_start();
        ASSERT_TRUE(s.wait_screen(BANNER));
        ASSERT_TRUE(console_raw(s));
        ASSERT_TRUE(terminal_runs(s));
        kill(s.pid(), sig);
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_FALSE(end->exited);
        EXPECT_EQ(end->signal, sig);
        EXPECT_TRUE(same_termios(before, s.console().slave_termios()));
    }
}

TEST(Terminal, ContinuedAfterAStopItTakesTheConsoleAgain) {
    Session s({});
    const termios before = s.console_at_start();
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));
    ASSERT_TRUE(terminal_runs(s));
    kill(s.pid(), SIGSTOP);
    // Meanwhile the shell puts the terminal back in its own mode.
    ASSERT_EQ(tcsetattr(s.console().slave(), TCSANOW, &before), 0);
    kill(s.pid(), SIGCONT);
    ASSERT_TRUE(console_raw(s));
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    EXPECT_TRUE(same_termios(before, s.console().slave_termios()));
}

TEST(Terminal, LineFaultsGiveOneLineOnStandardErrorAndStatus2) {
    int closed_port;
    {
        const Listener gone;
        closed_port = gone.port;
    }
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(closed_port);
    const Case cases[] = {
        {{"--com1", "/nonexistent/tty"},
         "kivo: COM1 (/nonexistent/tty): No such file or directory\n"},
        {{"--com2", "/nonexistent/tty", "F", "2"},
         "kivo: COM2 (/nonexistent/tty): No such file or directory\n"},
        {{"--com2=/nonexistent/tty", "F", "2"},
         "kivo: COM2 (/nonexistent/tty): No such file or directory\n"},
        {{"--com1", "/dev/null"}, "kivo: COM1 (/dev/null): Inappropriate ioctl for device\n"},
        {{"--com1", refused}, "kivo: COM1 (" + refused + "): Connection refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Session s(c.args, {.line_as_com1 = false});
        const termios before = s.console_at_start();
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 2);
        EXPECT_EQ(s.errors(), c.error);
        EXPECT_EQ(s.screen(), BANNER);
        EXPECT_TRUE(same_termios(before, s.console().slave_termios()));
    }
}

TEST(Terminal, ASecondKivoOnTheSameLineIsRefusedUntilTheFirstEnds) {
    Session first({});
    ASSERT_TRUE(first.wait_screen(BANNER));
    first.type("a");
    ASSERT_TRUE(first.wait_line("a"));  // the line is open

    const std::string path = first.line_pty().path();
    Session second({"--com1", path}, {.line_as_com1 = false});
    const auto end = second.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 2);
    EXPECT_EQ(second.errors(), "kivo: COM1 (" + path + "): Device or resource busy\n");

    first.type("b");
    ASSERT_TRUE(first.wait_line("ab"));
    first.type("\x1b");
    ASSERT_TRUE(first.wait_exit().has_value());

    // Given back at the end: the next program gets the line.
    Session third({"--com1", path}, {.line_as_com1 = false});
    ASSERT_TRUE(third.wait_screen(BANNER));
    third.type("c");
    ASSERT_TRUE(first.wait_line("abc"));
    EXPECT_EQ(third.errors(), "");
}

TEST(Terminal, AStableNameLinkedToTheDeviceServesAsTheLine) {
    Session first({});  // owns the line's pty; its own kivo only quits
    ASSERT_TRUE(first.wait_screen(BANNER));
    first.type("\x1b");
    ASSERT_TRUE(first.wait_exit().has_value());

    TempDir by_id;
    const std::string link = by_id.path() + "/usb-FTDI_FT232R_USB_UART_A10K1QX5-if00-port0";
    ASSERT_EQ(symlink(first.line_pty().path().c_str(), link.c_str()), 0);
    Session s({"--com1", link, "F", "1", "9600"}, {.line_as_com1 = false});
    ASSERT_TRUE(s.wait_screen(BANNER));
    s.type("z");
    ASSERT_TRUE(first.wait_line("z"));
    const termios line = first.line_pty().slave_termios();
    EXPECT_EQ(cfgetospeed(&line), B9600);
    EXPECT_EQ(s.errors(), "");
}

TEST(Terminal, ALineRefusedForLackOfPermissionSaysWhichGroupToJoin) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string device = dir.path() + "/ttyUSB0";
    close(open(device.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    SessionSettings settings{.line_as_com1 = false};
    std::vector<std::string> args;
    gid_t gid = getegid();  // the owner's bits (none) count before the group's
    if (geteuid() == 0) {
        // Root opens anything: kivo runs as nobody, outside the device's group.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
        const group* dialout = getgrnam("dialout");
        gid = dialout != nullptr ? dialout->gr_gid : 20;
        settings.program = "/usr/bin/setpriv";
        args = {"--reuid=65534", "--regid=65534", "--clear-groups", kivo_path()};
    }
    ASSERT_EQ(chown(device.c_str(), static_cast<uid_t>(-1), gid), 0);
    ASSERT_EQ(chmod(device.c_str(), 0060), 0);
    const group* g = getgrgid(gid);
    const std::string name = g != nullptr ? g->gr_name : std::to_string(gid);
    args.insert(args.end(), {"--com1", device});

    Session s(args, settings);
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 2);
    EXPECT_EQ(s.errors(), "kivo: COM1 (" + device + "): Permission denied; the device's group is " +
                              name + ": sudo usermod -aG " + name + " $USER, then log in again\n");
}

TEST(Terminal, Com2PlaysItsOwnLine) {
    Session s({"F", "2", "2400"}, {.line_option = "--com2"});
    ASSERT_TRUE(s.wait_screen(BANNER));
    s.type("two");
    ASSERT_TRUE(s.wait_line("two"));
    s.send("back");
    ASSERT_TRUE(s.wait_screen(BANNER + "back"));
    // The rate reached the device behind COM2.
    const termios line = s.line_pty().slave_termios();
    EXPECT_EQ(cfgetospeed(&line), B2400);
}

TEST(Terminal, ALostLineIsReportedOnceAndEndsTheProgram) {
    Session s({});
    const termios before = s.console_at_start();
    ASSERT_TRUE(s.wait_screen(BANNER));
    s.type("a");
    ASSERT_TRUE(s.wait_line("a"));
    s.line_pty().close_master();
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 2);
    const std::string& errors = s.errors();
    EXPECT_EQ(errors.rfind("kivo: COM1 (" + s.line_pty().path() + "): line lost", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
    EXPECT_TRUE(same_termios(before, s.console().slave_termios()));
}

TEST(Terminal, ATcpLineCarriesBothWaysAndItsHostsHangUpEndsKivo) {
    Listener host;
    const std::string where = "tcp:127.0.0.1:" + std::to_string(host.port);
    Session s({"--com1", where}, {.line_as_com1 = false});
    const int peer = host.accept_one(s);
    ASSERT_GE(peer, 0);
    s.type("hi");
    std::string got;
    for (int i = 0; i < 500 && got.size() < 2; ++i) {
        char buf[16];
        pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(got, "hi");
    ASSERT_EQ(write(peer, "there\xa1", 6), 6);
    ASSERT_TRUE(s.wait_screen(BANNER + "there!"));
    close(peer);  // a host that hangs up in good order: no fault
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(s.errors(), "kivo: COM1 (" + where + "): the host closed the line\n");
}

// Everything the peer sent, until its end (true) or the time is up (false).
bool read_to_end(int peer, Session& s, std::string* got) {
    for (int i = 0; i < 500; ++i) {
        char buf[256];
        pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n == 0) return true;
            if (n < 0) return false;  // a reset, not an orderly end
            got->append(buf, static_cast<std::size_t>(n));
        }
        s.pump(10ms);
    }
    return false;
}

TEST(Terminal, QuittingOnATcpLineSendsTheLastKeysAndEndsTheConnectionInOrder) {
    Listener host;
    Session s({"--com1", "tcp:127.0.0.1:" + std::to_string(host.port)}, {.line_as_com1 = false});
    const int peer = host.accept_one(s);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(write(peer, "welcome\r\n", 9), 9);
    ASSERT_TRUE(s.wait_screen(BANNER + "welcome\r\n"));
    s.type("bye\x1b");
    std::string got;
    EXPECT_TRUE(read_to_end(peer, s, &got));
    EXPECT_EQ(got, "bye");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    close(peer);
}

TEST(Terminal, KeysFromAPipeAreTakenAsTheyComeAndItsEndStopsNothing) {
    Session s({}, {.console_is_pty = false});
    ASSERT_TRUE(s.wait_screen(BANNER));
    s.type("ab");
    ASSERT_TRUE(s.wait_line("ab"));
    s.close_keyboard();
    s.send("still here");
    ASSERT_TRUE(s.wait_screen(BANNER + "still here"));
    EXPECT_FALSE(s.wait_exit(100ms).has_value());
    kill(s.pid(), SIGTERM);
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->signal, SIGTERM);
}

// ---- the two measurements, as bounds

TEST(Measure, AnIdleTerminalUsesUnderOnePercentOfACore) {
    const auto start = std::chrono::steady_clock::now();
    Session s({});
    ASSERT_TRUE(s.wait_screen(BANNER));
    const auto idle_until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < idle_until) s.pump(100ms);
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    const double cpu = seconds(end->usage.ru_utime) + seconds(end->usage.ru_stime);
    RecordProperty("cpu_seconds", std::to_string(cpu));
    EXPECT_LT(cpu / wall, 0.01) << cpu << " s of CPU in " << wall << " s";
}

TEST(Measure, NoByteIsLostWhenAMegabyteArrivesWhileTheProgramIsHeldUp) {
    // Random bytes, both halves of the byte range, without the three protocol triggers.
    std::mt19937 random(20260127);
    std::string data;
    std::string expected;
    while (data.size() < (1u << 20)) {
        const auto b = static_cast<unsigned char>(random());
        const unsigned char c = b & 0x7F;
        if (c == 0x05 || c == 0x10 || c == 0x1B) continue;
        data += static_cast<char>(b);
        expected += c == 0x0C ? std::string("\x1b[2J\x1b[H") : std::string(1, static_cast<char>(c));
    }
    Session s({});
    ASSERT_TRUE(s.wait_screen(BANNER));
    ASSERT_TRUE(console_raw(s));

    // Held up twice: stopped while the host writes, then a console that takes nothing for a
    // while, so the receive ring fills and the line backs up behind it.
    kill(s.pid(), SIGSTOP);
    s.send(data);
    for (int i = 0; i < 20; ++i) s.pump(10ms);
    kill(s.pid(), SIGCONT);
    s.stop_reading_console(true);
    for (int i = 0; i < 30; ++i) s.pump(10ms);
    s.stop_reading_console(false);

    const std::string want = BANNER + expected;
    // Until all has come, or nothing more comes for a few seconds.
    auto last_progress = std::chrono::steady_clock::now();
    std::size_t shown = 0;
    while (s.screen().size() < want.size() &&
           std::chrono::steady_clock::now() - last_progress < 5s) {
        s.pump(10ms);
        if (s.screen().size() != shown) {
            shown = s.screen().size();
            last_progress = std::chrono::steady_clock::now();
        }
    }
    ASSERT_EQ(s.screen().size(), want.size());
    EXPECT_TRUE(s.screen() == want) << "the screen differs from the bytes sent";
    EXPECT_EQ(s.line(), "");
    EXPECT_EQ(s.unsent(), 0u);
    EXPECT_EQ(s.errors(), "");  // in a sanitizer build, where a report would go
}

}  // namespace
}  // namespace e2e
