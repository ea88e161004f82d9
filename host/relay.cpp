// Standard input and output joined to one line, for a caller that reaches the host over two
// pipes (sshd without a pty): the platform wants one descriptor that reads and writes.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/host.h"
#include "host/serve.h"

namespace {

// Set by the thread that copies the line to standard output, once it has copied the end.
std::atomic<bool> stdio_output_relayed{false};
constexpr auto STDIO_FLUSH_WAIT = std::chrono::seconds(3);

// Copies one way until either side ends, then ends the line for the platform's receiver.
void relay(int from, int to, int line) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bool ok = true;
        for (ssize_t done = 0; done < n && ok;) {
            const ssize_t w = write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        if (!ok) break;
    }
    shutdown(line, SHUT_RDWR);
}

}  // namespace

int relay_stdio() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        host_fail(std::string("--stdio: ") + strerror(errno));
    }
    std::thread(relay, 0, pair[1], pair[1]).detach();
    std::thread([out = pair[1]] {
        relay(out, 1, out);
        stdio_output_relayed = true;
    }).detach();
    // The session's last words (the echo of BYE, "Goodbye.") are still in the socket pair when
    // the line is closed; exit would end the thread that copies them out with them unsent. The
    // copy ends as the closed line's end of the pair reaches it; a standard output that takes
    // nothing is waited for a bounded time only.
    std::atexit([] {
        const auto deadline = std::chrono::steady_clock::now() + STDIO_FLUSH_WAIT;
        while (!stdio_output_relayed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    return pair[0];
}
