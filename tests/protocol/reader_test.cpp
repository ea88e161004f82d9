// The packet reader: what opens a packet in which state, what is data, which packets are
// accepted, repeated or refused, how errors are answered and counted, and ESC.

#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "protocol/protocol.h"
#include "tests/protocol/fixture.h"
#include "tests/sim/sim.h"
#include "tests/support/host.h"

using wire::ack;
using wire::Check;
using wire::NAK_BYTE;
using wire::packet;
using wire::packet_with;
using wire::spoiled;

namespace {

std::string received() {
    return std::string(reinterpret_cast<const char*>(proto.rx_buf), proto.rx_len);
}

// After DLE 'B', for the callers that have taken those already.
std::string from_seq(const std::string& line) {
    return line.substr(2);
}

struct ReadCase {
    const char* name;
    Check check;
    std::uint16_t from_seq;
    std::uint16_t no_nak;
    std::int16_t seq_start;
    std::string line;   // on the line at tick 0
    std::string later;  // at tick 300, after one time-out
    std::int16_t result;
    std::string sent;  // what the reader put on the line
    std::string rx;    // the accepted packet
    std::int16_t seq_end;
};

class Reader : public ProtocolTest {
  protected:
    std::int16_t read(std::uint16_t start_at_seq, std::uint16_t no_nak) {
        std::int16_t got = -1;
        run([&] { got = read_packet(start_at_seq, no_nak); });
        return got;
    }
};

TEST_F(Reader, Cases) {
    const std::string nx = packet('1', "Nx");
    // Named, so that no literal is put in front of a temporary: GCC 12 at -O2 warns falsely
    // (-Wrestrict) on that.
    const std::string nx5 = packet('5', "Nx");
    const std::string nx_from_seq = from_seq(nx);
    const std::string nold = packet('1', "Nold");
    const ReadCase cases[] = {
        {"ENQ while looking for DLE is answered", Check::Simple, 0, 0, 0, "\x05" + nx, "", 1,
         ack('0'), "Nx", 1},
        {"so is 0x85", Check::Simple, 0, 0, 4, "\x85" + nx5, "", 1, ack('4'), "Nx", 5},
        {"0x90 is DLE and 0xC2 is 'B' at the start", Check::Simple, 0, 0, 0,
         "\x90\xC2" + nx_from_seq, "", 1, "", "Nx", 1},
        {"ENQ right after DLE is answered", Check::Simple, 0, 0, 0, "\x10\x05" + nx, "", 1,
         ack('0'), "Nx", 1},
        {"but 0x85 after DLE is dropped", Check::Simple, 0, 0, 0, "\x10\x85" + nx, "", 1, "", "Nx",
         1},
        {"ENQ in place of the sequence byte is answered", Check::Simple, 1, 0, 0, "\x05" + nx, "",
         1, ack('0'), "Nx", 1},
        {"0x85 in place of the sequence byte is the sequence byte", Check::Simple, 1, 0, 0,
         from_seq(packet('\x85', "Nx")) + nx, "", 1, NAK_BYTE, "Nx", 1},
        {"DLE DLE 'B' opens no packet", Check::Simple, 0, 0, 0, "\x10" + nold + nx, "", 1, "", "Nx",
         1},
        {"DLE 'B' inside the data is 0x02", Check::Crc, 0, 0, 0,
         packet_with('1',
                     "N\x10"
                     "B",
                     "N\x02", Check::Crc),
         "", 1, "", "N\x02", 1},
        {"a masked ETX and 0x83 are data", Check::Simple, 0, 0, 0, packet('1', "N\x03\x83z"), "", 1,
         "", "N\x03\x83z", 1},
        {"DLE 'c' is a masked ETX too", Check::Simple, 0, 0, 0,
         packet_with('1',
                     "N\x10"
                     "c",
                     "N\x03", Check::Simple),
         "", 1, "", "N\x03", 1},
        {"an empty packet is accepted", Check::Crc, 0, 0, 0, packet('1', "", Check::Crc), "", 1, "",
         "", 1},
        // Its type is its own: not the 'F' that a refused attempt of the same call left in
        // rx_buf, which would make it a failure packet accepted with any number.
        {"an empty packet after a refused failure packet is of no type", Check::Simple, 0, 0, 0,
         spoiled('1', "FA") + packet('7', "") + nx, "", 1, NAK_BYTE + NAK_BYTE, "Nx", 1},
        {"a repeat is acknowledged, not returned", Check::Simple, 0, 0, 3,
         packet('3', "Nold") + packet('4', "Nnew"), "", 1, ack('3'), "Nnew", 4},
        {"after 9 comes 0, and 9 is the repeat", Check::Simple, 0, 0, 9,
         packet('9', "Nold") + packet('0', "Nnew"), "", 1, ack('9'), "Nnew", 0},
        {"a repeat and then silence fail under no_nak", Check::Simple, 0, 1, 3, packet('3', "Nold"),
         "", 0, ack('3'), "", 3},
        {"an unexpected number is refused", Check::Simple, 0, 0, 0, packet('5', "Nx") + nx, "", 1,
         NAK_BYTE, "Nx", 1},
        {"a failure packet with the next number", Check::Simple, 0, 0, 0, packet('1', "FA"), "", 1,
         "", "FA", 1},
        {"a failure packet with the repeat's number", Check::Simple, 0, 0, 4, packet('4', "FN"), "",
         1, "", "FN", 4},
        {"a failure packet with any other number", Check::Simple, 0, 0, 0, packet('7', "FE"), "", 1,
         "", "FE", 7},
        {"a failure packet whose number is no digit", Check::Simple, 0, 0, 0, packet('x', "FA"), "",
         1, "", "FA", 'x' - '0'},
        {"a bad check value is refused", Check::Simple, 0, 0, 0, spoiled('1', "Nx") + nx, "", 1,
         NAK_BYTE, "Nx", 1},
        {"a bad CRC is refused", Check::Crc, 0, 0, 0,
         spoiled('1', "Nx", Check::Crc) + packet('1', "Nx", Check::Crc), "", 1, NAK_BYTE, "Nx", 1},
        {"a time-out after the first CRC byte is an error", Check::Crc, 0, 0, 0,
         packet('1', "Nabc", Check::Crc).substr(0, 9), packet('1', "Nabc", Check::Crc), 1, NAK_BYTE,
         "Nabc", 1},
        {"a time-out inside the data is an error", Check::Simple, 0, 0, 0,
         "\x10"
         "B1Nab",
         nx, 1, NAK_BYTE, "Nx", 1},
        {"under no_nak one time-out fails, silently", Check::Simple, 0, 1, 0, "", nx, 0, "", "", 0},
        {"under no_nak one bad check fails, silently", Check::Simple, 1, 1, 0,
         from_seq(spoiled('1', "Nx")) + nx, "", 0, "", "", 0},
        {"after an error the resend needs its DLE 'B'", Check::Simple, 1, 0, 0,
         from_seq(spoiled('1', "Nx")) + from_seq(nx) + packet('1', "Ny"), "", 1, NAK_BYTE, "Ny", 1},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        set_check(c.check);
        proto.seq_num = c.seq_start;
        proto.rx_len = -7;  // changed only when a packet is accepted
        sim::send(c.line, 0);
        sim::send(c.later, 300);
        EXPECT_EQ(read(c.from_seq, c.no_nak), c.result);
        EXPECT_EQ(sim::transmitted(), c.sent);
        EXPECT_EQ(proto.seq_num, c.seq_end);
        if (c.result == 1) {
            EXPECT_EQ(received(), c.rx);
        } else {
            EXPECT_EQ(proto.rx_len, -7);
        }
    }
}

TEST_F(Reader, ClearsBlockSizeBytesAtEntry) {
    proto.block_size = 4;
    std::fill(std::begin(proto.rx_buf), std::end(proto.rx_buf), 0xEE);
    sim::send(packet('1', "Nx"), 0);
    EXPECT_EQ(read(0, 0), 1);
    EXPECT_EQ(proto.rx_buf[2], 0);
    EXPECT_EQ(proto.rx_buf[3], 0);
    EXPECT_EQ(proto.rx_buf[4], 0xEE);
}

TEST_F(Reader, TenNaksThenTheEleventhErrorEndsTheCall) {
    struct Case {
        const char* name;
        std::string line;
        std::uint32_t at;  // when the line bytes come
    };
    const std::string bad = spoiled('1', "Nx");
    const Case cases[] = {
        {"eleven bad packets", wire::repeat(bad, 11) + packet('1', "Nx"), 0},
        // Ten time-outs end at tick 2000; the bad packet is the eleventh error.
        {"ten time-outs and a bad packet", bad + packet('1', "Nx"), 2050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        proto.rx_len = -7;
        sim::send(c.line, c.at);
        EXPECT_EQ(read(0, 0), 0);
        EXPECT_EQ(sim::transmitted(), wire::repeat(NAK_BYTE, 10));
        EXPECT_EQ(proto.seq_num, 0);
        EXPECT_EQ(proto.rx_len, -7);
        EXPECT_NE(unread(), 0u) << "the good packet after the eleventh error is not read";
    }
}

TEST_F(Reader, OverlongPacketStoresNothingPastTheBufferAndIsOneError) {
    const std::string body = "N" + std::string(1100, 'x');
    const std::string line = packet('1', body);
    struct Case {
        std::uint16_t no_nak;
        std::int16_t result;
        std::string sent;
    };
    const Case cases[] = {{1, 0, ""}, {0, 1, NAK_BYTE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.no_nak);
        sim::reset();
        proto.rx_len = -7;  // lies right after rx_buf: an overrun would land here first
        sim::send(line + packet('1', "Nok"), 0);
        EXPECT_EQ(read(0, c.no_nak), c.result);
        EXPECT_EQ(sim::transmitted(), c.sent);
        // Stored up to the last byte of the buffer (past block_size nothing clears it again).
        EXPECT_EQ(proto.rx_buf[PACKET_MAX - 1], 'x');
        EXPECT_EQ(proto.rx_len, c.result == 1 ? 3 : -7);
        if (c.result == 1) {
            EXPECT_EQ(received(), "Nok");
        }
    }
}

TEST_F(Reader, EscAbortsOnlyFromLookingForDle) {
    struct Case {
        const char* name;
        std::uint16_t from_seq;
        std::int16_t result;
        std::string sent;
        std::size_t keys_left;
    };
    const Case cases[] = {
        // The failure packet takes the next number and is waited for.
        {"ESC waiting when the call starts", 0, 0, packet('1', "FA"), 0},
        // A call that starts at the sequence byte reads its packet before it looks at the keys.
        {"ESC waiting when a from_seq call starts", 1, 1, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        host::Host host;
        sim::type_char('\x1B', 0);
        sim::send(c.from_seq != 0 ? from_seq(packet('1', "Nx")) : std::string(), 0);
        EXPECT_EQ(read(c.from_seq, 0), c.result);
        EXPECT_EQ(sim::transmitted(), c.sent);
        EXPECT_EQ(proto.seq_num, 1);
        EXPECT_EQ(proto.aborting, c.result == 0 ? 1 : 0);
        EXPECT_EQ(sim::keys_waiting() + keyboard.key_pending, c.keys_left);
    }
}

}  // namespace
