// Hosts that could hold the terminal in a loop, end to end: a login shell whose every prompt
// begins with an escape sequence, and a host that sends ENQ after ENQ and reads nothing.

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "tests/e2e/pty_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string BANNER = "KIVO version 1.1, 1/27/88\r\n";
const std::string IDENTIFICATION = "#VCO,PB,DT,+";
const std::string ALT_X = "\x1bx";
const std::string ANSI_QUIT =
    "\x1d"
    "q";  // Ctrl-] q: Alt-X is the host's under --ansi

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
        ++n;
    }
    return n;
}

TEST(HostLoops, AShellsPromptIsNotAnsweredInEitherMode) {
    if (system("command -v socat >/dev/null && command -v bash >/dev/null") != 0) {
        GTEST_SKIP() << "socat or bash is not installed (scripts/setup.sh installs them)";
    }
    for (const bool ansi : {false, true}) {
        SCOPED_TRACE(ansi ? "--ansi" : "plain");
        const TempDir dir;
        const std::string link = dir.path() + "/line";
        const ShellOnPty shell(link, dir.path(), "bash --norc --noprofile -i", {"PS1=$ "});
        struct stat st {};
        for (int i = 0; i < 500 && stat(link.c_str(), &st) != 0; ++i) usleep(10000);
        ASSERT_EQ(stat(link.c_str(), &st), 0) << "socat made no pty";

        std::vector<std::string> args = {"--com1", link};
        if (ansi) args.insert(args.begin(), "--ansi");
        Session s(args, {.line_as_com1 = false});
        ASSERT_TRUE(s.wait_screen(BANNER));
        ASSERT_TRUE(console_raw(s));
        // The prompt came, with its escape sequence (the plain terminal shows it without the
        // ESC)...
        ASSERT_TRUE(s.wait_screen("[?2004h$ ", 10000ms)) << testing::PrintToString(s.screen());
        // ...and for three seconds nothing of ours reaches the shell: it would echo it and
        // prompt again.
        const auto until = Clock::now() + 3s;
        while (Clock::now() < until) s.pump(100ms);
        EXPECT_EQ(count(s.screen(), IDENTIFICATION), 0);
        EXPECT_EQ(count(s.screen(), "$ "), 1) << testing::PrintToString(s.screen());
        // The shell is there for the user.
        s.type("echo $((40 + 2))\r");
        EXPECT_TRUE(s.wait_screen("\r42\r\n", 10000ms)) << testing::PrintToString(s.screen());
        s.type(ansi ? ANSI_QUIT : ALT_X);
        const auto end = s.wait_exit(10000ms);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 0);
    }
}

// Bytes the program wrote to the line that the host has not read.
int unread(Session& s) {
    int n = 0;
    return ioctl(s.line_pty().master(), FIONREAD, &n) == 0 ? n : -1;
}

TEST(HostLoops, TheQuitKeyIsSeenWhileAHostThatReadsNothingFloodsEnq) {
    for (const bool ansi : {false, true}) {
        SCOPED_TRACE(ansi ? "--ansi, Ctrl-] q" : "plain, ESC");
        Session s(ansi ? std::vector<std::string>{"--ansi"} : std::vector<std::string>{});
        ASSERT_TRUE(s.wait_screen(BANNER));
        ASSERT_TRUE(console_raw(s));
        s.stop_reading_line(true);
        s.send(std::string(1 << 20, '\x05'));
        // Until the answers fill what the line holds and the transmitter is held.
        int was = -1;
        int same = 0;
        for (const auto until = Clock::now() + 10s; same < 5 && Clock::now() < until;) {
            s.pump(100ms);
            const int now = unread(s);
            same = now > 0 && now == was ? same + 1 : 0;
            was = now;
        }
        ASSERT_EQ(same, 5) << "the line never filled: " << was << " bytes unread";
        const auto typed = Clock::now();
        s.type(ansi ? ANSI_QUIT : "\x1b");
        const auto end = s.wait_exit(30000ms);
        const auto took = std::chrono::duration_cast<Millis>(Clock::now() - typed);
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->status, 0);
        std::fprintf(stderr, "%s: ended %lld ms after the key\n", ansi ? "--ansi" : "plain",
                     static_cast<long long>(took.count()));
        // The terminal loop ends within a tick of the key. The closing then gives what the line
        // still holds half a second of no progress to go, once (about 0.5 s here); the bound
        // leaves room for a loaded machine besides. A wait for the transmitter that looked at no
        // key took 10 s before all that, and closings that waited 3 s each another 6 s.
        EXPECT_LT(took, 3000ms);
    }
}

}  // namespace
}  // namespace e2e
