// libFuzzer target: bytes from a telnet peer into the Linux platform's telnet layer, with the
// peer reading this side's output or not, and the UART changing the remote port's settings in
// between. After every step the output queue is within its bound, a read yields no more payload
// than it had bytes, and a failed line stays failed and silent.
//
// Input: [0] the side (mod 3: client, client with the COM port, server), then steps, each a
// byte h and what it takes:
//   h mod 4 = 0   the next h / 4 + 1 bytes arrive from the peer (one read)
//             1   the peer reads nothing: the queue meets a full socket
//             2   the peer reads everything queued
//             3   the UART: a rate from the next two bytes, a format and DTR/RTS from h, and
//                 h / 4 bytes of payload sent, as the line sends it (only into an empty queue)

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/telnet.h"

namespace {

using linux_pc::Telnet;
using linux_pc::TelnetRole;
using linux_pc::TelnetTerminal;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned side = data[0] % 3;
    const TelnetTerminal terminal{true, "xterm-256color"};
    Telnet t(side == 2 ? TelnetRole::Server : TelnetRole::Client, side == 1, &terminal);
    const Telnet::Writer stalled = [](const std::uint8_t*, std::size_t) -> ssize_t {
        errno = EAGAIN;
        return -1;
    };
    const Telnet::Writer reader = [](const std::uint8_t*, std::size_t n) {
        return static_cast<ssize_t>(n);
    };
    std::vector<std::uint8_t> chunk;
    bool failed = false;
    std::size_t i = 1;
    while (i < size) {
        const std::uint8_t h = data[i++];
        switch (h % 4) {
            case 0: {
                const std::size_t n = std::min<std::size_t>(h / 4 + 1, size - i);
                chunk.assign(data + i, data + i + n);
                i += n;
                const std::size_t payload = t.receive(chunk.data(), n, chunk.data());
                check(payload <= n);
                check(!failed || payload == 0);
                break;
            }
            case 1: check(t.write_out(stalled) != 1 || t.pending() == 0); break;
            case 2:
                check(t.write_out(reader) == 1);
                check(t.pending() == 0);
                (void)t.take_notice();
                break;
            case 3: {
                unsigned rate = 9600;
                if (size - i >= 2) {
                    rate = static_cast<unsigned>(data[i] << 8 | data[i + 1]) + 1;
                    i += 2;
                }
                t.set_rate(rate);
                t.set_format(static_cast<std::uint8_t>(h >> 2));
                t.set_control((h & 0x10) != 0, (h & 0x20) != 0);
                t.set_window(rate, h);
                const std::uint8_t out[64] = {0x0D, 0xFF, 0x00, 0xFF, 0x0D};
                if (t.pending() == 0 && t.can_send()) t.send(out, h / 4);
                break;
            }
            default: __builtin_trap();
        }
        check(t.pending() <= Telnet::QUEUE_MAX);
        failed = failed || !t.failed().empty();
        check(!failed || !t.failed().empty());
    }
    return 0;
}
