// The packet reader: what opens a packet in which state, what is data, which packets are
// accepted, repeated or refused, how errors are answered and counted, and ESC.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A call of read_packet(from_seq, no_nak) with seq_num at seq_start.
struct ReadCase {
    const char* name;
    Check check = Check::Simple;
    std::uint16_t from_seq = 0;
    std::uint16_t no_nak = 0;
    std::int16_t seq_start = 0;
    std::string line;        // on the line at tick 0
    std::string later = {};  // at tick 300, after one time-out
    std::int16_t result = 1;
    std::string sent = {};  // what the reader put on the line
    std::string rx = {};    // the accepted packet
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
        {.name = "ENQ while looking for DLE is answered",
         .line = "\x05" + nx,
         .sent = ack('0'),
         .rx = "Nx",
         .seq_end = 1},
        {.name = "so is 0x85",
         .seq_start = 4,
         .line = "\x85" + nx5,
         .sent = ack('4'),
         .rx = "Nx",
         .seq_end = 5},
        {.name = "0x90 is DLE and 0xC2 is 'B' at the start",
         .line = "\x90\xC2" + nx_from_seq,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "ENQ right after DLE is answered",
         .line = "\x10\x05" + nx,
         .sent = ack('0'),
         .rx = "Nx",
         .seq_end = 1},
        {.name = "but 0x85 after DLE is dropped",
         .line = "\x10\x85" + nx,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "ENQ in place of the sequence byte is answered",
         .from_seq = 1,
         .line = "\x05" + nx,
         .sent = ack('0'),
         .rx = "Nx",
         .seq_end = 1},
        {.name = "0x85 in place of the sequence byte is the sequence byte",
         .from_seq = 1,
         .line = from_seq(packet('\x85', "Nx")) + nx,
         .sent = NAK_BYTE,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "DLE DLE 'B' opens no packet",
         .line = "\x10" + nold + nx,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "DLE 'B' inside the data is 0x02",
         .check = Check::Crc,
         .line = packet_with('1',
                             "N\x10"
                             "B",
                             "N\x02", Check::Crc),
         .rx = "N\x02",
         .seq_end = 1},
        {.name = "a masked ETX and 0x83 are data",
         .line = packet('1', "N\x03\x83z"),
         .rx = "N\x03\x83z",
         .seq_end = 1},
        {.name = "DLE 'c' is a masked ETX too",
         .line = packet_with('1',
                             "N\x10"
                             "c",
                             "N\x03", Check::Simple),
         .rx = "N\x03",
         .seq_end = 1},
        {.name = "an empty packet is accepted",
         .check = Check::Crc,
         .line = packet('1', "", Check::Crc),
         .seq_end = 1},
        {.name = "an empty packet after a refused failure packet is of no type",
         .line = spoiled('1', "FA") + packet('7', "") + nx,
         .sent = NAK_BYTE + NAK_BYTE,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "a repeat is acknowledged, not returned",
         .seq_start = 3,
         .line = packet('3', "Nold") + packet('4', "Nnew"),
         .sent = ack('3'),
         .rx = "Nnew",
         .seq_end = 4},
        {.name = "after 9 comes 0, and 9 is the repeat",
         .seq_start = 9,
         .line = packet('9', "Nold") + packet('0', "Nnew"),
         .sent = ack('9'),
         .rx = "Nnew",
         .seq_end = 0},
        {.name = "a repeat and then silence fail under no_nak",
         .no_nak = 1,
         .seq_start = 3,
         .line = packet('3', "Nold"),
         .result = 0,
         .sent = ack('3'),
         .seq_end = 3},
        {.name = "an unexpected number is refused",
         .line = packet('5', "Nx") + nx,
         .sent = NAK_BYTE,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "a failure packet with the next number",
         .line = packet('1', "FA"),
         .rx = "FA",
         .seq_end = 1},
        {.name = "a failure packet with the repeat's number",
         .seq_start = 4,
         .line = packet('4', "FN"),
         .rx = "FN",
         .seq_end = 4},
        {.name = "a failure packet with any other number",
         .line = packet('7', "FE"),
         .rx = "FE",
         .seq_end = 7},
        {.name = "a failure packet whose number is no digit",
         .line = packet('x', "FA"),
         .rx = "FA",
         .seq_end = 'x' - '0'},
        {.name = "a bad check value is refused",
         .line = spoiled('1', "Nx") + nx,
         .sent = NAK_BYTE,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "a bad CRC is refused",
         .check = Check::Crc,
         .line = spoiled('1', "Nx", Check::Crc) + packet('1', "Nx", Check::Crc),
         .sent = NAK_BYTE,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "a time-out after the first CRC byte is an error",
         .check = Check::Crc,
         .line = packet('1', "Nabc", Check::Crc).substr(0, 9),
         .later = packet('1', "Nabc", Check::Crc),
         .sent = NAK_BYTE,
         .rx = "Nabc",
         .seq_end = 1},
        {.name = "a time-out inside the data is an error",
         .line = "\x10"
                 "B1Nab",
         .later = nx,
         .sent = NAK_BYTE,
         .rx = "Nx",
         .seq_end = 1},
        {.name = "under no_nak one time-out fails, silently",
         .no_nak = 1,
         .line = "",
         .later = nx,
         .result = 0,
         .seq_end = 0},
        {.name = "under no_nak one bad check fails, silently",
         .from_seq = 1,
         .no_nak = 1,
         .line = from_seq(spoiled('1', "Nx")) + nx,
         .result = 0,
         .seq_end = 0},
        {.name = "after an error the resend needs its DLE 'B'",
         .from_seq = 1,
         .line = from_seq(spoiled('1', "Nx")) + from_seq(nx) + packet('1', "Ny"),
         .sent = NAK_BYTE,
         .rx = "Ny",
         .seq_end = 1},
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

// ESC ends the read from wherever it waits, within a tick: before the first byte, in place of
// the sequence byte, in the middle of a packet that the host trickles. The failure packet takes
// the next number; the host finishes what it was sending, then acknowledges it. Any other key
// is dropped and the packet read as if nothing had been typed.
TEST_F(Reader, EscAbortsFromEveryWaitWithinATick) {
    const std::string nx = packet('1', "Nxyz");
    struct Case {
        const char* name;
        std::uint16_t from_seq;
        char key;
        std::uint32_t typed_at;
        std::string line;  // the first bytes at once, the rest 100 ticks later (no time-out)
        std::size_t at_once;
    };
    const Case cases[] = {
        {"ESC waiting when the call starts", 0, '\x1B', 0, "", 0},
        {"ESC waiting when a from_seq call starts", 1, '\x1B', 0, from_seq(nx), 0},
        {"ESC in the middle of a packet", 0, '\x1B', 40, nx, 5},
        {"another key in the middle of a packet", 0, 'a', 40, nx, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        host::Host host;  // acknowledges the failure packet once its own bytes are out
        sim::type_char(c.key, c.typed_at);
        sim::send(c.line.substr(0, c.at_once), 0);
        sim::send(c.line.substr(c.at_once), 100);
        const bool esc = c.key == '\x1B';
        EXPECT_EQ(read(c.from_seq, 0), esc ? 0 : 1);
        EXPECT_EQ(proto.seq_num, 1);
        EXPECT_EQ(sim::keys_waiting() + keyboard.key_pending, 0u);
        const std::vector<host::Unit> sent = host.packets();
        if (esc) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].data, "FA");
            EXPECT_LE(sent[0].tick, c.typed_at + 1);
            EXPECT_EQ(proto.aborting, 1);
        } else {
            EXPECT_EQ(received(), "Nxyz");
            EXPECT_EQ(sim::transmitted(), "");
        }
    }
}

}  // namespace
