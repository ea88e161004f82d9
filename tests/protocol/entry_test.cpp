// The protocol's entry from the terminal loop: the ENQ and identification replies, the opening
// of an exchange on DLE 'B', the parameter negotiation, the query, and refused first packets.
// Everything runs through terminal_loop, with the host's bytes on the line and ESC typed at the
// end to quit.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/transfer/fixture.h"

namespace {

using namespace std::string_literals;
using fixture::banner;
using fixture::Mode;
using wire::Check;
using wire::packet;

constexpr std::uint8_t kKeyEsc = 0x1B;

class Entry : public ::testing::Test {
  protected:
    fixture::FreshMachine machine_;
    host::Host host_;

    // The terminal loop until the user presses ESC at `quit_at`; the exchanges must be over by
    // then, or the ESC would abort them.
    void run_terminal(std::uint32_t quit_at = 20000) {
        sim::type_char(static_cast<char>(kKeyEsc), quit_at);
        ASSERT_EQ(sim::run(terminal_loop), -1) << "the terminal loop did not end on ESC";
        EXPECT_EQ(sim::keys_waiting(), 0u);
    }
};

TEST_F(Entry, EnqRepliesAndRestoresTheDefaults) {
    // Left as a finished exchange with everything negotiated would leave it.
    proto.quick_b = 1;
    proto.use_crc = 1;
    proto.send_ahead = 1;
    proto.block_size = 1024;
    proto.window = 2;
    proto.seq_num = 7;
    proto.next_slot = 2;
    proto.oldest_slot = 1;
    proto.outstanding = 1;
    proto.aborting = 1;
    proto.rx_len = 9;
    sim::send("\x05");
    run_terminal(100);

    EXPECT_EQ(sim::transmitted(), "\x10+\x10"s + "0");
    EXPECT_EQ(sim::console(), "");
    EXPECT_EQ(proto.seq_num, 0);
    EXPECT_EQ(proto.block_size, 511);
    EXPECT_EQ(proto.window, 1);
    EXPECT_EQ(proto.quick_b, 0);
    EXPECT_EQ(proto.use_crc, 0);
    // ENQ touches the settings and the sequence number only.
    EXPECT_EQ(proto.send_ahead, 1);
    EXPECT_EQ(proto.next_slot, 2);
    EXPECT_EQ(proto.oldest_slot, 1);
    EXPECT_EQ(proto.outstanding, 1);
    EXPECT_EQ(proto.aborting, 1);
    EXPECT_EQ(proto.rx_len, 9);
}

struct IdCase {
    const char* name;
    std::uint16_t quick_b;
    std::uint16_t use_crc;
};
void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

class Identification : public Entry, public ::testing::WithParamInterface<IdCase> {};

TEST_P(Identification, EscGetsTheIdentificationWithTheSimpleChecksum) {
    EXPECT_EQ(wire::simple_sum("#VCO,PB,DT,+"), 0x74);
    proto.quick_b = GetParam().quick_b;
    proto.use_crc = GetParam().use_crc;
    sim::send("\x1bI");
    run_terminal(100);

    EXPECT_EQ(sim::transmitted(), "#VCO,PB,DT,+74\r");
    EXPECT_EQ(proto.use_crc, GetParam().use_crc);
    EXPECT_EQ(proto.quick_b, GetParam().quick_b);
    // The ESC is answered, not shown; the byte after it is shown as usual.
    EXPECT_EQ(sim::console(), "I");
}

INSTANTIATE_TEST_SUITE_P(CheckModes, Identification,
                         ::testing::Values(IdCase{"Simple", 0, 0}, IdCase{"Crc", 1, 1},
                                           IdCase{"CrcGrantedOnly", 0, 1},
                                           IdCase{"QuickBOnly", 1, 0}),
                         fixture::ByName());

struct DropCase {
    const char* name;
    std::string after_dle;
};
void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class DleWithoutB : public Entry, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DleWithoutB, IsDroppedWithNoBannerAndNoAnswer) {
    sim::send("\x10" + GetParam().after_dle);
    // Well after the 20 ticks that DLE waits for its 'B': this one is an ordinary byte.
    sim::send("B", 60);
    run_terminal(200);

    EXPECT_EQ(sim::console(), "B");
    EXPECT_EQ(sim::transmitted(), "");
}

INSTANTIATE_TEST_SUITE_P(Followers, DleWithoutB,
                         ::testing::Values(DropCase{"BWithTopBit", "\xC2"}, DropCase{"Enq", "\x05"},
                                           DropCase{"Letter", "x"}, DropCase{"TimeOut", ""}),
                         fixture::ByName());

// After ENQ, the host's parameter packet, then a query in the mode the negotiation left: the
// query's banner shows what took effect.
struct Negotiation {
    const char* name;
    std::string offer;  // bytes 1 to 4 of the host's parameter packet (fewer: a short packet)
    std::uint8_t send_ahead;
    std::int16_t block_size;
    std::uint16_t use_crc;
    std::int16_t window;
};
void PrintTo(const Negotiation& c, std::ostream* os) {
    *os << c.name;
}

class Negotiate : public Entry, public ::testing::WithParamInterface<Negotiation> {};

TEST_P(Negotiate, SetsTheTableAfterTheReplyIsAcknowledged) {
    const Negotiation& n = GetParam();
    const bool crc = n.use_crc != 0;
    host_.offer_crc = crc;
    sim::send("\x05");
    host_.queue(packet('1', "+" + n.offer, Check::Simple));
    host_.queue(packet('3', "?", (crc ? Check::Crc : Check::Simple)));
    run_terminal();

    EXPECT_EQ(proto.quick_b, 1);
    EXPECT_EQ(proto.send_ahead, n.send_ahead);
    EXPECT_EQ(proto.block_size, n.block_size);
    EXPECT_EQ(proto.use_crc, n.use_crc);
    EXPECT_EQ(proto.window, n.window);

    // The reply goes out under the simple checksum in force before the negotiation, whatever
    // the host asked for; the query's answer under the new mode (the host checks both).
    const std::vector<host::Unit> sent = host_.packets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].seq, 2);
    EXPECT_EQ(sent[0].data, "+\x01\x01\x08\x01\x01"s);
    EXPECT_EQ(sent[1].seq, 4);
    EXPECT_EQ(sent[1].data, "?\x01"s);

    const Mode after = {"", true, crc, n.block_size, n.window};
    EXPECT_EQ(sim::console(), "\r\n" + banner(after));
}

INSTANTIATE_TEST_SUITE_P(
    Offers, Negotiate,
    ::testing::Values(Negotiation{"Everything", "\x01\x01\x08\x01"s, 1, 1024, 1, 2},
                      Negotiation{"Nothing", "\x00\x00\x00\x00"s, 0, 512, 0, 1},
                      Negotiation{"TwoUnits", "\x00\x00\x02\x00"s, 0, 256, 0, 1},
                      Negotiation{"OneUnitCrcOnly", "\x00\x00\x01\x01"s, 0, 128, 1, 1},
                      Negotiation{"NineUnits", "\x00\x00\x09\x00"s, 0, 1024, 0, 1},
                      Negotiation{"Units127", "\x00\x00\x7F\x00"s, 0, 1024, 0, 1},
                      Negotiation{"LargeFlagsCountAsOne", "\x00\x02\x03\x7F"s, 1, 384, 1, 2},
                      Negotiation{"TopBitBytesAreLarge", "\x00\x80\xFF\x80"s, 1, 1024, 1, 2},
                      Negotiation{"Units128", "\x00\x00\x80\x00"s, 0, 1024, 0, 1},
                      Negotiation{"TypeByteOnly", ""s, 0, 512, 0, 1}),
    fixture::ByName());

TEST_F(Entry, SecondNegotiationWithoutEnqKeepsCrcAndWindow) {
    host_.offer_crc = true;
    sim::send("\x05");
    host_.queue(packet('1', "+\x01\x01\x08\x01", Check::Simple));
    host_.queue(packet('3', "+\x00\x00\x04\x00"s, Check::Crc));
    host_.queue(packet('5', "?", Check::Crc));
    run_terminal();

    EXPECT_EQ(proto.quick_b, 1);
    EXPECT_EQ(proto.send_ahead, 0);
    EXPECT_EQ(proto.block_size, 512);
    EXPECT_EQ(proto.use_crc, 1);
    EXPECT_EQ(proto.window, 2);
    const std::vector<host::Unit> sent = host_.packets();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].data, "+\x01\x01\x08\x01\x01"s);  // in CRC mode now
    EXPECT_EQ(sent[2].data, "?\x01"s);
    EXPECT_EQ(sim::console(), "\r\n" + banner(fixture::kFull) +
                                  "\r\n*** Quick B is in effect ***\r\n*** Using CRC ***\r\n");
}

TEST_F(Entry, UnacknowledgedReplyChangesNoSetting) {
    host_.ack_packets = false;
    sim::send("\x05");
    host_.queue(packet('1', "+\x01\x01\x08\x01", Check::Simple));
    run_terminal();

    EXPECT_EQ(proto.quick_b, 0);
    EXPECT_EQ(proto.use_crc, 0);
    EXPECT_EQ(proto.send_ahead, 0);
    EXPECT_EQ(proto.block_size, 511);
    EXPECT_EQ(proto.window, 1);
    // The reply went out and was asked after with ENQ ENQ until the wait gave up.
    ASSERT_GE(host_.packets().size(), 1u);
    EXPECT_EQ(host_.packets()[0].data, "+\x01\x01\x08\x01\x01"s);
    EXPECT_GT(host_.count(host::Unit::Kind::Enq), 0u);
    EXPECT_EQ(sim::console(), "\r\n");
}

struct FirstPacket {
    const char* name;
    std::string packet;
    std::string answer;
    std::string refused = "";  // sent first with a bad check value, when not empty
    bool banner = false;       // the packet begins an exchange, so the banner goes out
};
void PrintTo(const FirstPacket& c, std::ostream* os) {
    *os << c.name;
}

class Dispatch : public Entry, public ::testing::WithParamInterface<FirstPacket> {};

TEST_P(Dispatch, AnswersTheFirstPacketByItsType) {
    sim::send("\x05");
    const std::string before =
        GetParam().refused.empty() ? "" : wire::spoiled('1', GetParam().refused, Check::Simple);
    host_.queue(before + packet('1', GetParam().packet, Check::Simple));
    run_terminal();

    const std::vector<host::Unit> sent = host_.packets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, 2);
    EXPECT_EQ(sent[0].data, GetParam().answer);
    // The first packet is answered by the packet itself, never by a separate acknowledgement
    // (the DLE '0' is the ENQ reply).
    EXPECT_EQ(host_.acks(), std::vector<int>{0});
    // The banner alone for what begins an exchange; nothing at all for a packet that cannot.
    EXPECT_EQ(sim::console(), GetParam().banner ? "\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Types, Dispatch,
    ::testing::Values(FirstPacket{"Query", "?", "?\x01"s, "", true},
                      FirstPacket{"QueryWithData", "?\x07xyz", "?\x01"s, "", true},
                      FirstPacket{"Unknown", "X", "FN"}, FirstPacket{"HostFailure", "FA", "FN"},
                      // No type of its own, whatever a refused attempt left in the buffer.
                      FirstPacket{"EmptyAfterRefusedParameters", "", "FN", "+\x01\x01\x08\x01"}),
    fixture::ByName());

// A download that the terminal gave up on while the host went on: the host's resent data
// packets and then its failure packet reach the terminal loop, each opening an exchange that is
// refused. After the failure message the screen must show nothing of them, no banner lines,
// so that the host's prompt follows the failure at once.
TEST_F(Entry, PacketsLeftFromAFailedTransferWriteNothing) {
    fixture::settle(fixture::kFull, host_);
    proto.seq_num = 4;
    host_.ack_packets = false;  // the host is still busy with its own give-up
    sim::send(packet('5', "N" + wire::pattern(1024), Check::Crc) +
              packet('6', "N" + wire::pattern(1024, 1), Check::Crc) +
              packet('7', "FA", Check::Crc));
    run_terminal();

    EXPECT_EQ(sim::console(), "");
    const std::vector<host::Unit> sent = host_.packets();
    ASSERT_FALSE(sent.empty());
    for (const host::Unit& u : sent) EXPECT_EQ(u.data, "FN");
}

// An upload the host asks for and then never acknowledges, with `bios_key` typed at tick 50.
// The machine is made fresh first, and the host is to be made after it.
void fresh_machine() {
    sim::reset();
    sim::set_tick_limit(200000);
    serial_open(0, 1);
}

void request_silent_upload(host::Host& h, std::uint16_t bios_key) {
    h.ack_packets = false;
    h.answer_resync = false;
    sim::files()["a.bin"] = wire::pattern(3000);
    sim::send(packet('1', "TUBa.bin", Check::Simple));
    sim::type(bios_key, 50);
}

std::vector<host::Unit> failures_sent(const host::Host& h) {
    std::vector<host::Unit> failures;
    for (const host::Unit& u : h.packets()) {
        if (u.data[0] == 'F') failures.push_back(u);
    }
    return failures;
}

// As the terminal sends a key: a byte of its own, no packet's.
bool key_sent(const host::Host& h, char key) {
    for (const host::Unit& u : h.units) {
        if (u.kind == host::Unit::Kind::Other && u.byte == static_cast<std::uint8_t>(key)) {
            return true;
        }
    }
    return false;
}

// Keys typed while an exchange waits (here an upload whose host has fallen silent): ESC ends the
// exchange within a tick with failure 'A', and nothing of it outlives the exchange, so the
// terminal goes on and a key typed later goes out. The silent host gets one read's time to
// acknowledge the failure packet, not the protocol's full limits, so a key typed 15 s after ESC
// already reaches the line. Alt-X ends it the same way, with two seconds for the
// acknowledgement, and then quits, as it does in the terminal.
TEST_F(Entry, EscOrAltXEndsAnExchangeWithinATick) {
    struct Case {
        const char* name;
        std::uint16_t bios_key;
        bool quits;
    };
    const Case cases[] = {{"ESC", 0x011B, false}, {"Alt-X", 0x2D00, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_machine();
        host::Host h;
        request_silent_upload(h, c.bios_key);
        sim::type_char('y', 330);
        sim::type_char('z', 5000);
        sim::type_char(static_cast<char>(kKeyEsc), 6000);
        ASSERT_EQ(sim::run(terminal_loop), -1);

        const std::vector<host::Unit> failures = failures_sent(h);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].data, "FA");
        EXPECT_LE(failures[0].tick, 51u);
        EXPECT_EQ(key_sent(h, 'y'), !c.quits);
        EXPECT_EQ(key_sent(h, 'z'), !c.quits);
        if (c.quits) {
            EXPECT_LE(sim::now(), 51u + 40u);
        } else {
            EXPECT_GE(sim::now(), 6000u);
        }
    }
}

// A host still sending when ESC is typed (bytes that are no acknowledgement, a tick apart, for
// longer than a read's time of quiet) is given its time: each byte moves the limit on, so its
// acknowledgement, once it comes, ends the exchange cleanly and none of its bytes reaches the
// screen. Alt-X gives it two seconds, whatever it sends.
TEST_F(Entry, EscWaitsForAHostThatIsStillSending) {
    for (const std::uint16_t bios_key : {std::uint16_t{0x011B}, std::uint16_t{0x2D00}}) {
        const bool quits = bios_key == 0x2D00;
        SCOPED_TRACE(quits ? "Alt-X" : "ESC");
        fresh_machine();
        host::Host h;
        request_silent_upload(h, bios_key);
        // Past the 200 ticks a silent host gets, within what one wait lets a host send.
        for (std::uint32_t t = 52; t < 270; ++t) sim::send("x", t);
        sim::send(
            "\x10"
            "3",
            270);  // the failure packet's number
        sim::type_char('z', 500);
        sim::type_char(static_cast<char>(kKeyEsc), 3000);
        ASSERT_EQ(sim::run(terminal_loop), -1);

        const std::vector<host::Unit> failures = failures_sent(h);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].seq, 3);
        EXPECT_EQ(key_sent(h, 'z'), !quits);
        if (quits) {
            EXPECT_LE(sim::now(), 51u + 40u);
        } else {
            EXPECT_EQ(sim::console().find('x'), std::string::npos);
        }
    }
}

}  // namespace
