#include "tests/protocol/fixture.h"

#include <algorithm>

#include "protocol/protocol.h"
#include "serial/serial.h"
#include "tests/sim/sim.h"

void ProtocolTest::SetUp() {
    sim::reset();
    // Far above any wait the protocol makes (its longest, total silence, is about 2000 ticks),
    // far below the sim's own default, so a core that never gives up fails fast.
    sim::set_tick_limit(20000);
}

void ProtocolTest::run(const std::function<void()>& body) {
    const int result = sim::run([&body] {
        serial_open(0, 1);
        body();
    });
    ASSERT_EQ(result, -1) << "the core was stopped by the simulated PC";
}

void ProtocolTest::set_check(wire::Check c) {
    proto.quick_b = c == wire::Check::Crc ? 1 : 0;
    proto.use_crc = proto.quick_b;
}

std::int16_t ProtocolTest::send(std::string_view body) {
    SendSlot& slot = proto.slots[proto.next_slot];
    std::copy(body.begin(), body.end(), slot.data);
    return send_packet(static_cast<std::int16_t>(body.size() - 1));
}

std::size_t ProtocolTest::unread() {
    return ring.ring_count.load() + sim::pending_line_bytes();
}
