// The console (DOS handle 1): whole lines in one write, and every byte out before a wait.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/platform_linux/platform.h"

namespace {

using namespace platform_test;

// The console's writes as the console sees them: a SOCK_SEQPACKET socket keeps each write
// apart, so every read returns exactly one write of the platform.
class ConsoleWrites {
  public:
    ConsoleWrites() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_), 0);
        linux_console_fd(fds_[1]);
    }
    ~ConsoleWrites() {
        linux_console_fd(1);
        close(fds_[0]);
        close(fds_[1]);
    }
    // The writes made so far, in order.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::string buf(1 << 16, '\0');
        ssize_t n;
        while ((n = read(fds_[0], buf.data(), buf.size())) > 0) {
            out.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fds_[2] = {-1, -1};
};

void core_writes(const std::string& text, std::size_t piece) {
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t n = std::min(piece, text.size() - at);
        EXPECT_EQ(dos_write(DOS_STDOUT, text.data() + at, static_cast<std::uint16_t>(n)),
                  static_cast<std::int32_t>(n));
    }
}

std::string joined(const std::vector<std::string>& writes) {
    std::string out;
    for (const std::string& w : writes) out += w;
    return out;
}

// A line the core writes field by field leaves in one write when it ends (CR or LF), and nothing
// of it leaves before; what has no line end yet is out, in order, once the core waits.
TEST_F(Platform, ConsoleLinesLeaveWholeAndEveryByteBeforeTheProgramWaits) {
    ConsoleWrites console;
    const std::string progress = "Block #   7,      7168 Bytes, at 9999cps\r";
    core_writes(progress.substr(0, 13), 4);
    EXPECT_TRUE(console.take().empty()) << "a part of the line left before its end";
    core_writes(progress.substr(13), 5);
    EXPECT_EQ(console.take(), std::vector<std::string>{progress});

    core_writes("\r\nWaiting for host...\r\n", 30);
    EXPECT_EQ(console.take(), std::vector<std::string>{"\r\nWaiting for host...\r\n"});

    // A prompt without a line end, and more than the console holds at once, both by the wait.
    for (const std::size_t bytes : {std::size_t{3}, std::size_t{10000}}) {
        SCOPED_TRACE(bytes);
        std::string text;
        for (std::size_t i = 0; i < bytes; ++i) text += static_cast<char>('a' + i % 23);
        core_writes(text, 7);
        cpu_idle();
        EXPECT_EQ(joined(console.take()), text);
    }
}

}  // namespace
