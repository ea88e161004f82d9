// The line's rate and character format as kivo leaves them on the device, read back through
// termios2 from the other end of the pty that plays COM1: --rate, --format, --restore-rate, and
// the note for a positional rate the 8250's divisor cannot give.

#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/linux/line_tty.h"
#include "tests/e2e/pty_harness.h"

namespace e2e {
namespace {

const std::string BANNER = "KIVO version 1.1, 1/27/88\r\n";

unsigned line_speed(Session& s) {
    return linux_pc::tty_speed(s.line_pty().slave());
}

// Runs kivo until its terminal loop shows what the host sends, so that it has programmed the
// line (it opens the line before the loop, and the console goes raw before that).
void until_running(Session& s, Pty* line = nullptr) {
    ASSERT_TRUE(s.wait_screen(BANNER)) << s.errors();
    ASSERT_TRUE(console_raw(s));
    if (line == nullptr) {
        s.send("*");
    } else {
        ASSERT_EQ(write(line->master(), "*", 1), 1);
    }
    ASSERT_TRUE(s.wait_screen(BANNER + "*"));
}

TEST(LineSettings, AnyRateTheDeviceTakesIsSetExactly) {
    struct Case {
        std::vector<std::string> args;
        unsigned rate;
    };
    const Case cases[] = {
        {{"--rate", "921600"}, 921600},
        {{"--rate=74880"}, 74880},
        {{"--rate", "250000", "F", "1", "9600"}, 250000},  // --rate wins over the positional rate
        {{"F", "1", "38400"}, 38400},                      // the divisor's rate, as before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Session s(c.args);
        until_running(s);
        EXPECT_EQ(line_speed(s), c.rate);
        EXPECT_EQ(s.errors(), "");
    }
}

// What an RFC 2217 server is asked for: a scripted one on loopback that agrees to every option
// kivo offers or asks for and keeps the last value of each COM-PORT setting.
struct ComPortSettings {
    unsigned rate = 0;
    int data_size = 0, parity = 0, stop_size = 0;  // 0: not asked for
};

ComPortSettings serve_rfc2217(Session& s, int listener) {
    constexpr unsigned char IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250,
                            SE = 240, COM_PORT = 44;
    ComPortSettings got;
    const int fd = accept_pumping(s, listener);
    if (fd < 0) return got;
    std::vector<unsigned char> in;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.stop_size == 0 && std::chrono::steady_clock::now() < until) {
        s.pump(Millis(10));
        unsigned char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) in.insert(in.end(), buf, buf + n);
        std::size_t i = 0;
        for (; i + 2 < in.size(); ++i) {
            if (in[i] != IAC) continue;
            const unsigned char verb = in[i + 1], option = in[i + 2];
            if (verb == WILL || verb == DO) {
                const unsigned char yes = verb == WILL ? DO : WILL;
                const unsigned char answer[3] = {IAC, yes, option};
                (void)!write(fd, answer, 3);
                i += 2;
            } else if (verb == WONT || verb == DONT) {
                i += 2;
            } else if (verb == SB && option == COM_PORT) {
                std::size_t end = i + 3;
                while (end + 1 < in.size() && !(in[end] == IAC && in[end + 1] == SE)) ++end;
                if (end + 1 >= in.size()) break;  // the rest has not come yet
                const unsigned char command = in[i + 3];
                if (command == 1 && end - i >= 8) {
                    got.rate = (unsigned{in[i + 4]} << 24) | (unsigned{in[i + 5]} << 16) |
                               (unsigned{in[i + 6]} << 8) | in[i + 7];
                }
                if (command == 2) got.data_size = in[i + 4];
                if (command == 3) got.parity = in[i + 4];
                if (command == 4) got.stop_size = in[i + 4];
                i = end + 1;
            }
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min(i, in.size())));
    }
    close(fd);
    return got;
}

TEST(LineSettings, AFormatAndRateGoToARemoteSerialPort) {
    // A pty forces 8 bits and no parity whatever it is told, so the format is read where a
    // device server would take it: its COM-PORT requests.
    struct Case {
        const char* format;
        int data_size, parity, stop_size;  // RFC 2217: parity 1 none, 2 odd, 3 even, 4 mark,
                                           // 5 space; stop size 1 one, 2 two, 3 one and a half
    };
    const Case cases[] = {
        {"8N1", 8, 1, 1}, {"7E1", 7, 3, 1}, {"7o2", 7, 2, 2}, {"8M1", 8, 4, 1},
        {"8S2", 8, 5, 2}, {"6E1", 6, 3, 1}, {"5N2", 5, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        int port = 0;
        const int listener = listen_loopback(0, &port);
        ASSERT_GE(listener, 0);
        Session s({"--com1", "rfc2217:127.0.0.1:" + std::to_string(port), "--format", c.format,
                   "--rate", "74880"},
                  {.line_as_com1 = false});
        const ComPortSettings got = serve_rfc2217(s, listener);
        close(listener);
        EXPECT_EQ(got.rate, 74880u);
        EXPECT_EQ(got.data_size, c.data_size);
        EXPECT_EQ(got.parity, c.parity);
        EXPECT_EQ(got.stop_size, c.stop_size);
    }
}

TEST(LineSettings, AFormatsStopBitsReachATty) {
    // What a pty keeps of a format: the stop bits (it forces 8 bits and no parity).
    for (const char* format : {"8N2", "7E2"}) {
        SCOPED_TRACE(format);
        Session s({"--format", format, "F", "1", "9600"});
        until_running(s);
        EXPECT_NE(s.line_pty().slave_termios().c_cflag & CSTOPB, 0u);
        EXPECT_EQ(line_speed(s), 9600u);
    }
}

TEST(LineSettings, TheRateAsFoundComesBackAtEachEndOnlyWhenAskedFor) {
    struct Case {
        bool restore;
        bool by_signal;
        unsigned after;
    };
    const Case cases[] = {
        {true, false, 9600},     // quit with ESC
        {true, true, 9600},      // ended by SIGTERM
        {false, false, 115200},  // the rate stays as kivo set it, as on the PC
        {false, true, 115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.restore ? "restore" : "keep") + (c.by_signal ? ", TERM" : ""));
        Pty line;  // found at 9600
        termios t = line.slave_termios();
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &t), 0);
        std::vector<std::string> args = {"--com1", line.path(), "F", "1", "115200"};
        if (c.restore) args.insert(args.begin(), "--restore-rate");
        Session s(args, {.line_as_com1 = false});
        until_running(s, &line);
        ASSERT_EQ(linux_pc::tty_speed(line.slave()), 115200u);
        if (c.by_signal) {
            ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
        } else {
            s.type("\x1b");
        }
        ASSERT_TRUE(s.wait_exit().has_value());
        EXPECT_EQ(linux_pc::tty_speed(line.slave()), c.after);
    }
}

TEST(LineSettings, APositionalRateTheDivisorRoundsIsNamedOnce) {
    Session s({"F", "1", "74880"});
    until_running(s);
    EXPECT_EQ(line_speed(s), 115200u);  // the 8250's divisor of 1, as the DOS program has it
    EXPECT_EQ(s.errors(),
              "kivo: 74880 bit/s is 115200 bit/s on the 8250's divisor; --rate 74880 "
              "sets it exactly\n");
}

TEST(LineSettings, ABadRateOrFormatIsRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--rate", "0"},     {"--rate", "fast"},   {"--rate", "16000001"},
        {"--rate", "9600x"}, {"--format", "9N1"},  {"--format", "8X1"},
        {"--format", "8N3"}, {"--format", "8N1x"}, {"--format", "8N"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        Session s(args, {.line_as_com1 = false});
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 1);
        EXPECT_EQ(s.errors().rfind("kivo: " + args[0] + " " + args[1] + ": ", 0), 0u) << s.errors();
    }
}

TEST(LineEnds, AReconnectingKivoWaitsForALineAbsentAtStart) {
    // A USB adapter plugged in after kivo started: a name that comes to be, here a link to a pty.
    TempDir dir;
    const std::string name = dir.path() + "/ttyUSB0";
    Session s({"--reconnect", "--com1", name, "F", "1", "19200"}, {.line_as_com1 = false});
    ASSERT_TRUE(s.wait_errors("kivo: COM1 (" + name +
                              "): No such file or directory; waiting "
                              "for it to come back\n"))
        << s.errors();
    ASSERT_TRUE(console_raw(s));  // the terminal runs meanwhile
    Pty line;
    ASSERT_EQ(symlink(line.path().c_str(), name.c_str()), 0);
    ASSERT_TRUE(s.wait_errors("kivo: COM1 (" + name + "): back\n")) << s.errors();
    ASSERT_EQ(write(line.master(), "here", 4), 4);
    ASSERT_TRUE(s.wait_screen(BANNER + "here"));
    EXPECT_EQ(linux_pc::tty_speed(line.slave()), 19200u);  // the core's rate reached the device
    s.type("ok");
    std::string got;
    EXPECT_TRUE(read_until(s, line.master(), &got, "ok"));
    EXPECT_EQ(got, "ok");
    s.type("\x1b");
    const auto end = s.wait_exit();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
}

TEST(LineEnds, AReconnectingKivoWaitsForAHostNotUpYet) {
    int port = 0;
    int listener = listen_loopback(0, &port);
    ASSERT_GE(listener, 0);
    close(listener);  // refused until the host is up
    Session s({"--reconnect", "--com1", "tcp:127.0.0.1:" + std::to_string(port)},
              {.line_as_com1 = false});
    ASSERT_TRUE(s.wait_errors("waiting for it to come back\n")) << s.errors();
    listener = listen_loopback(port, &port);
    ASSERT_GE(listener, 0);
    const int host = accept_pumping(s, listener);
    ASSERT_GE(host, 0);
    ASSERT_EQ(write(host, "up", 2), 2);
    EXPECT_TRUE(s.wait_screen(BANNER + "up"));
    close(host);
    close(listener);
}

TEST(LineEnds, AHostThatHangsUpInGoodOrderEndsKivoWithoutAFault) {
    struct Case {
        bool reset;  // the connection reset rather than closed
        int status;
        std::string note;
    };
    const Case cases[] = {
        {false, 0, "the host closed the line\n"},
        {true, 2, "line lost (Connection reset by peer)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        int port = 0;
        const int listener = listen_loopback(0, &port);
        ASSERT_GE(listener, 0);
        const std::string line = "tcp:127.0.0.1:" + std::to_string(port);
        Session s({"--com1", line}, {.line_as_com1 = false});
        const int host = accept_pumping(s, listener);
        ASSERT_GE(host, 0);
        ASSERT_EQ(write(host, "Goodbye.\r\n", 10), 10);
        ASSERT_TRUE(s.wait_screen("Goodbye.\r\n"));
        if (c.reset) {
            const linger abort_it = {1, 0};  // close sends RST
            ASSERT_EQ(setsockopt(host, SOL_SOCKET, SO_LINGER, &abort_it, sizeof abort_it), 0);
        }
        close(host);
        close(listener);
        const auto end = s.wait_exit();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, c.status);
        EXPECT_NE(s.errors().find("kivo: COM1 (" + line + "): " + c.note), std::string::npos)
            << s.errors();
    }
}

}  // namespace
}  // namespace e2e
