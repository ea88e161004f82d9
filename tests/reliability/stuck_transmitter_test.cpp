// A transmitter that never becomes ready (CTS held off by a dead or unplugged modem): the
// terminal must stay usable and every transfer must end within the protocol's own limits, and
// once CTS is back a transfer under way must recover through its ordinary resynchronisation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/serial.h"
#include "terminal/terminal.h"
#include "tests/transfer/fixture.h"
#include "transfer/transfer.h"

namespace {

using host::Unit;
using wire::Check;
using wire::packet;

constexpr std::uint16_t KEY_ESCAPE = 0x011B;
// A silent line costs a reader or an acknowledgement wait about 2200 ticks (eleven waits of
// 200); one stall of the transmitter may add one PUT_WAIT_TICKS on top. Nothing more may pass.
constexpr std::uint32_t PROTOCOL_GIVES_UP = 2400 + PUT_WAIT_TICKS;

class StuckTransmitter : public ::testing::Test {
  protected:
    fixture::FreshMachine machine_;
    host::Host host_;

    // The host's first packet, numbered 1; the terminal loop has taken its DLE already.
    void exchange(const std::string& request) {
        sim::send(packet('1', request, host_.check).substr(1));
        ASSERT_EQ(sim::run(enter_protocol), -1) << "the exchange did not end by itself";
    }

    // The data the host accepted: packets with a good check, each sequence number once.
    std::string accepted_upload() const {
        std::string out;
        int last = 1;  // the request's number
        for (const Unit& u : host_.packets()) {
            if (!u.check_ok || u.seq == last) continue;
            last = u.seq;
            if (u.data[0] == 'N') out += u.data.substr(1);
        }
        return out;
    }
};

TEST_F(StuckTransmitter, TerminalKeysDoNotEachWaitAndEscapeStillQuits) {
    sim::set_cts(1, false);
    for (char c : std::string("hello")) sim::type_char(c, 1);
    sim::type(KEY_ESCAPE, 2);
    ASSERT_EQ(sim::run(terminal_loop), -1) << "ESC did not end the terminal";
    EXPECT_EQ(sim::transmitted(), "");
    // The first key waits its bound; the four after it find the transmitter stuck and go on.
    EXPECT_LE(sim::now(), 2 + PUT_WAIT_TICKS + 1);
}

TEST_F(StuckTransmitter, KeysFlowAgainOnceClearToSendReturns) {
    sim::set_cts(1, false);
    sim::set_cts(1, true, 400);
    sim::type_char('a', 1);
    sim::type_char('b', 500);
    sim::type(KEY_ESCAPE, 501);
    ASSERT_EQ(sim::run(terminal_loop), -1);
    EXPECT_EQ(sim::transmitted(), "b");
}

struct Dead {
    const char* name;
    char direction;
};
void PrintTo(const Dead& c, std::ostream* os) {
    *os << c.name;
}

class DeadModem : public StuckTransmitter, public ::testing::WithParamInterface<Dead> {};

// CTS goes off for good as the exchange opens: nothing the terminal sends reaches the host,
// so the host never answers. The transfer fails as with a silent host, in bounded time.
TEST_P(DeadModem, TransferFailsWithinTheProtocolsLimits) {
    fixture::settle(fixture::kFull, host_);
    sim::files()["up.bin"] = wire::pattern(5000);
    sim::set_cts(1, false);
    const std::string request = GetParam().direction == 'D' ? "TDBdown.bin" : "TUBup.bin";
    exchange(request);

    EXPECT_LE(sim::now(), PROTOCOL_GIVES_UP);
    EXPECT_EQ(sim::console().find("Transfer successfully completed!"), std::string::npos);
    if (GetParam().direction == 'D') {
        EXPECT_NE(sim::console().find("** Failed to receive packet...aborting **"),
                  std::string::npos);
    }
    EXPECT_TRUE(host_.units.empty()) << "a byte got past a transmitter held off";
    EXPECT_EQ(sim::open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Directions, DeadModem,
                         ::testing::Values(Dead{"Download", 'D'}, Dead{"Upload", 'U'}),
                         fixture::ByName());

// CTS drops for longer than the transmit bound in the middle of an upload, and comes back.
// The bytes sent meanwhile are lost, as on a line that went dead; the window's resync then
// finds out what the host has and the upload completes with the whole file.
TEST_F(StuckTransmitter, UploadRecoversWhenClearToSendComesBack) {
    fixture::settle(fixture::kFull, host_);
    host_.ack_delay = 4;
    const std::string content = wire::pattern(20000);
    sim::files()["up.bin"] = content;
    sim::set_cts(1, false, 20);
    sim::set_cts(1, true, 20 + 3 * PUT_WAIT_TICKS);
    exchange("TUBup.bin");

    EXPECT_NE(sim::console().find("Transfer successfully completed!"), std::string::npos)
        << sim::console();
    EXPECT_EQ(accepted_upload(), content);
    EXPECT_GE(host_.count(Unit::Kind::Enq), 2u) << "the stall did not cost a resync";
    EXPECT_EQ(sim::open_handles(), 0u);
}

}  // namespace
