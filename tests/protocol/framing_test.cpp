// Framing and check values: the packet's line form in both check modes, masking, the two check
// values, the timed and unmasking reads, the counters and acknowledgements.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "tests/protocol/fixture.h"
#include "tests/sim/sim.h"

using wire::Check;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

class Framing : public ProtocolTest {
  protected:
    // Puts body into slot 1 with the given number and emits it; returns what went out.
    std::string emit(std::string_view body, std::int16_t seq = 1) {
        SendSlot& slot = proto.slots[1];
        std::copy(body.begin(), body.end(), slot.data);
        slot.seq = seq;
        slot.len = static_cast<std::int16_t>(body.size() - 1);
        sim::transmitted().clear();
        run([] { emit_packet(1); });
        return sim::transmitted();
    }
};

struct Worked {
    Check check;
    std::string body;
    std::string line;
    std::vector<std::uint16_t> trace;  // check_value after '1', each body byte, ETX
};

TEST_F(Framing, WorkedExamplesByteForByte) {
    const Worked cases[] = {
        {Check::Simple,
         "Nabc",
         bytes({0x10, 0x42, 0x31, 0x4E, 0x61, 0x62, 0x63, 0x03, 0x69}),
         {0x31, 0xB0, 0xC2, 0xE7, 0x33, 0x69}},
        {Check::Crc,
         "Nabc",
         bytes({0x10, 0x42, 0x31, 0x4E, 0x61, 0x62, 0x63, 0x03, 0x0E, 0x8B}),
         {0xC782, 0x82A1, 0x6C4D, 0xACCE, 0xE6A3, 0x0E8B}},
        {Check::Simple,
         bytes({'N', 0x03, 0x10}),
         bytes({0x10, 0x42, 0x31, 0x4E, 0x10, 0x43, 0x10, 0x50, 0x03, 0xB4}),
         {0x31, 0xB0, 0x64, 0xD8, 0xB4}},
        {Check::Crc,
         bytes({'N', 0x03, 0x10}),
         bytes({0x10, 0x42, 0x31, 0x4E, 0x10, 0x43, 0x10, 0x50, 0x03, 0x10, 0x51, 0x35}),
         {0xC782, 0x82A1, 0x20A9, 0x9F53, 0x1135}},
    };
    for (const Worked& w : cases) {
        SCOPED_TRACE(testing::PrintToString(w.line));
        sim::reset();
        set_check(w.check);
        EXPECT_EQ(emit(w.body), w.line);
        // The test's own encoder agrees, which is what lets the other tests lean on it.
        EXPECT_EQ(wire::packet('1', w.body, w.check), w.line);

        check_init();
        const std::string covered = "1" + w.body + "\x03";
        for (std::size_t i = 0; i < covered.size(); ++i) {
            EXPECT_EQ(check_add(static_cast<std::uint8_t>(covered[i])), w.trace[i]) << i;
        }
        // The pure form, as kivo-host works out its fixed packets, gives the same.
        const std::vector<std::uint8_t> raw(covered.begin(), covered.end());
        EXPECT_EQ(check_of(w.check == Check::Crc ? CheckMode::Crc : CheckMode::Simple, raw.data(),
                           raw.size()),
                  w.trace.back());
        if (w.check == Check::Crc) {
            // The receiver's test: the CRC's own bytes, high first, bring the register to 0.
            const std::uint16_t crc = proto.check_value;
            EXPECT_EQ(crc_add(crc >> 8), (crc & 0xFF) << 8);
            EXPECT_EQ(crc_add(crc & 0xFF), 0);
        }
    }
}

TEST(CrcTable, IsTheCcittFalseCrc) {
    proto.quick_b = 1;
    proto.use_crc = 1;
    check_init();
    for (char c : std::string_view("123456789")) check_add(static_cast<std::uint8_t>(c));
    EXPECT_EQ(proto.check_value, 0x29B1);

    // Every entry against the bitwise CRC of the test's own encoder (from 0, as the table holds
    // remainders).
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(crc_table[i], wire::crc16(std::string(1, static_cast<char>(i)), 0)) << i;
    }
}

TEST(SimpleChecksum, IsRotateAndAddAndNeverLeavesAByte) {
    proto.quick_b = 0;
    proto.use_crc = 1;  // CRC granted without Quick B is still simple mode
    check_init();
    EXPECT_EQ(proto.check_value, 0);
    proto.check_value = 0xFF;
    EXPECT_EQ(check_add(0x00), 0xFF);  // 0xFF rotated stays 0xFF
    proto.check_value = 0x7F;
    EXPECT_EQ(check_add(0x01), 0xFF);  // 0xFE + 1, no carry
    for (unsigned v = 0; v < 256; ++v) {
        for (unsigned b = 0; b < 256; ++b) {
            proto.check_value = static_cast<std::uint16_t>(v);
            const std::uint16_t got = check_add(static_cast<std::uint16_t>(b));
            ASSERT_LE(got, 0xFF) << v << " " << b;
            ASSERT_EQ(got,
                      wire::simple_step(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(b)))
                << v << " " << b;
        }
    }
}

// Finds a payload after 'N' that puts `value` at `where` of the check bytes.
enum class Where { Sum, CrcHigh, CrcLow };
std::string payload_giving(std::uint8_t value, Where where) {
    for (unsigned p = 0; p < 0x10000; ++p) {
        const std::string body = {'N', static_cast<char>(p >> 8), static_cast<char>(p & 0xFF)};
        const std::string covered = "1" + body + "\x03";
        const std::uint16_t crc = wire::crc16(covered);
        const bool hit = where == Where::Sum       ? wire::simple_sum(covered) == value
                         : where == Where::CrcHigh ? (crc >> 8) == value
                                                   : (crc & 0xFF) == value;
        if (hit) return body;
    }
    ADD_FAILURE() << "no payload found";
    return "N";
}

TEST_F(Framing, MaskedValuesWhereverTheyStand) {
    const std::uint8_t masked[] = {0x03, 0x05, 0x10, 0x11, 0x13, 0x15};
    for (std::uint8_t v : masked) {
        const std::string pair = {'\x10', static_cast<char>(v + 0x40)};
        struct Case {
            const char* where;
            Check check;
            std::string body;
            std::size_t at;  // where the masked pair must stand on the line
        };
        const std::string sum_body = payload_giving(v, Where::Sum);
        const std::string high_body = payload_giving(v, Where::CrcHigh);
        const std::string low_body = payload_giving(v, Where::CrcLow);
        // DLE 'B', the digit, the masked body, ETX: then the check bytes.
        const auto check_at = [](const std::string& body) { return 4 + wire::mask(body).size(); };
        const Case cases[] = {
            {"type", Check::Simple, std::string(1, static_cast<char>(v)) + "x", 3},
            {"payload", Check::Crc, std::string("N") + static_cast<char>(v), 4},
            {"checksum", Check::Simple, sum_body, check_at(sum_body)},
            {"crc high", Check::Crc, high_body, check_at(high_body)},
            {"crc low", Check::Crc, low_body, wire::packet('1', low_body, Check::Crc).size() - 2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.where << " " << int{v});
            sim::reset();
            set_check(c.check);
            const std::string line = emit(c.body);
            EXPECT_EQ(line, wire::packet('1', c.body, c.check));
            EXPECT_EQ(line.substr(c.at, 2), pair);

            // And back: the reader undoes every mask and accepts the packet.
            sim::send(line);
            std::int16_t got = 0;
            run([&got] { got = read_packet(0, 0); });
            EXPECT_EQ(got, 1);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(proto.rx_buf), proto.rx_len), c.body);
        }
    }
}

TEST_F(Framing, OtherBytesGoOutAsThemselves) {
    const std::string body = bytes({'N', 0x00, 0x0D, 0x1B, 0x7F, 0x83, 0x90, 0x02, 0xFF});
    const std::string line = emit(body);
    EXPECT_EQ(line.substr(3, body.size()), body);
    EXPECT_EQ(line, wire::packet('1', body));
    // A packet with no payload carries its type byte alone.
    EXPECT_EQ(emit("T", 4), bytes({0x10, 'B', '4', 'T', 0x03, wire::simple_sum("4T\x03")}));
}

TEST_F(Framing, UnmaskingRead) {
    struct Case {
        std::string line;
        std::int16_t result;
        std::int16_t last_byte;
        std::uint16_t last_masked;
        std::uint32_t ticks;  // when the read returned
    };
    const Case cases[] = {
        {"\x10"
         "C",
         1, 0x03, 1, 0},
        {"\x10"
         "c",
         1, 0x03, 1, 0},
        {"\x10\x10", 1, 0x10, 1, 0},
        {"\x90", 1, 0x90, 0, 0},
        {"\x83", 1, 0x83, 0, 0},
        {"\x10", 0, -1, 0, 200},  // the DLE is lost with the byte after it
        {"", 0, -1, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        sim::reset();
        sim::send(c.line, 0);
        proto.last_masked = 1;
        std::int16_t got = 0;
        run([&got] { got = read_unmasked(); });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(proto.last_byte, c.last_byte);
        EXPECT_EQ(proto.last_masked, c.last_masked);
        EXPECT_EQ(sim::now(), c.ticks);
    }
}

TEST_F(Framing, ReadWaitsTwoHundredTicks) {
    sim::send("a", 199);
    sim::send("b", 400);
    std::int16_t first = 0;
    std::int16_t second = 0;
    run([&] {
        first = read_byte();
        second = read_byte();
    });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);  // 'b' comes 201 ticks after the second read began
    EXPECT_EQ(sim::now(), 399u);
}

TEST_F(Framing, CountersWrapAndAcknowledgementsCarryTheNumber) {
    EXPECT_EQ(seq_after(0), 1);
    EXPECT_EQ(seq_after(8), 9);
    EXPECT_EQ(seq_after(9), 0);
    EXPECT_EQ(seq_after('x' - '0'), 'x' - '0' + 1);  // a failure packet's odd number counts on
    EXPECT_EQ(slot_after(0), 1);
    EXPECT_EQ(slot_after(2), 0);

    run([] {
        proto.seq_num = 7;
        send_ack();
        send_nak();
        proto.seq_num = 'x' - '0';
        send_ack();
    });
    EXPECT_EQ(sim::transmitted(), "\x10\x37\x15\x10x");
}

}  // namespace
