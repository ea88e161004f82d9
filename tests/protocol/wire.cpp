/*
 * Builds protocol packets for tests and decodes, byte by byte, what the core transmits. A Host
 * hooks itself onto the simulated line, feed() walks a state machine over the outgoing bytes, and
 * check_byte() closes a packet, stores it and hands it to on_packet, whose answer returns through
 * sim::send. packet() serves both directions: it encodes what tests send and is the reference for
 * judging what the core sent. The fixture methods run a test body on the simulated PC and fill the
 * core's send slots directly.
 */
#include "tests/protocol/wire.h"

#include "protocol/protocol.h"
#include "serial/serial.h"
#include "tests/sim/sim.h"

namespace wire {

std::uint8_t simple_sum(std::string_view covered) {
    unsigned v = 0;
    for (unsigned char c : covered) {
        // With v = 0xC1 the rotation gives 0x83; adding 0x90 makes 0x113, which the carry step
        // folds to 0x14.
        v = ((v << 1) | (v >> 7)) & 0xFF;  // rotate left within 8 bits
        v += c;
        // One fold is enough: the largest sum, 0xFF + 0xFF = 0x1FE, becomes 0xFF.
        if (v > 0xFF) v = (v & 0xFF) + 1;  // end-around carry
    }
    return static_cast<std::uint8_t>(v);
}

std::uint16_t crc16(std::string_view covered, std::uint16_t start) {
    unsigned crc = start;
    for (unsigned char c : covered) {
        // The byte enters at the top of the register because the bits are shifted out from the
        // high end.
        crc ^= static_cast<unsigned>(c) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
            crc &= 0xFFFF;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

bool is_masked(std::uint8_t b) {
    return b == 0x03 || b == 0x05 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x15;
}

std::string mask(std::string_view values) {
    std::string out;
    for (char ch : values) {
        const auto b = static_cast<std::uint8_t>(ch);
        if (is_masked(b)) {
            out += '\x10';
            // 0x03 goes out as 0x10 0x43; the receiver gets it back with 0x43 & 0x1F.
            out += static_cast<char>(b + 0x40);
        } else {
            out += ch;
        }
    }
    return out;
}

// The check covers values while line_body goes on the line untouched, so a test can send a body
// masked differently from the rules under a check value that still fits the plain bytes.
std::string packet_with(char seq, std::string_view line_body, std::string_view values, Check c) {
    std::string covered(1, seq);
    covered += values;
    covered += '\x03';
    std::string out =
        "\x10"
        "B";
    out += seq;
    out += line_body;
    out += '\x03';
    if (c == Check::Crc) {
        const std::uint16_t crc = crc16(covered);
        // High byte first; the two bytes are masked separately, so the CRC takes two to four bytes
        // on the line.
        out += mask(std::string{static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)});
    } else {
        out += mask(std::string(1, static_cast<char>(simple_sum(covered))));
    }
    return out;
}

std::string packet(char seq, std::string_view body, Check c) {
    return packet_with(seq, mask(body), body, c);
}

std::string ack(char digit) {
    return std::string{'\x10', digit};
}

std::string repeat(std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

Host::Host(Check c) : check_(c) {
    // The hook keeps a raw this, so the destructor has to remove it before the object goes away.
    sim::set_host([this](std::uint8_t b) { feed(b); });
}

Host::~Host() {
    sim::set_host(nullptr);
}

void Host::feed(std::uint8_t b) {
    switch (at_) {
        case At::Idle:
            if (b == 0x05) {
                // Only the second of two adjacent ENQs counts; three in a row give one pair and
                // leave the third waiting for a partner. Any other byte seen while idle breaks the
                // pair.
                if (enq_seen_ && on_resync) on_resync();
                enq_pairs += enq_seen_ ? 1 : 0;
                enq_seen_ = !enq_seen_;
                break;
            }
            enq_seen_ = false;
            if (b == 0x10) at_ = At::AfterDle;
            if (b == 0x15) ++naks;
            break;
        case At::AfterDle:
            if (b == 'B') {
                at_ = At::Seq;
            } else {
                // Whatever follows DLE, other than 'B', is recorded as an acknowledgement digit
                // without a range check.
                acks += static_cast<char>(b);
                at_ = At::Idle;
            }
            break;
        case At::Seq:
            building_ = Packet{static_cast<char>(b), "", false, 0};
            at_ = At::Body;
            break;
        case At::Body:
            if (b == 0x10) {
                at_ = At::BodyDle;
            } else if (b == 0x03) {
                check_bytes_.clear();
                at_ = At::Check;
            } else {
                building_.body += static_cast<char>(b);
            }
            break;
        case At::BodyDle:
            building_.body += static_cast<char>(b & 0x1F);
            at_ = At::Body;
            break;
        case At::Check:
            if (b == 0x10) {
                at_ = At::CheckDle;
            } else {
                check_byte(b);
            }
            break;
        case At::CheckDle: check_byte(b & 0x1F); break;
    }
}

void Host::check_byte(std::uint8_t b) {
    check_bytes_ += static_cast<char>(b);
    // Returns from CheckDle too, so that the next check byte is not taken as a masked one.
    at_ = At::Check;
    // The count is of unmasked bytes, so a masked check byte still counts once.
    if (check_bytes_.size() < (check_ == Check::Crc ? 2u : 1u)) return;
    // The packet is complete: judge it by re-encoding what was received.
    const std::string again = packet(building_.seq, building_.body, check_);
    building_.good = again.substr(again.size() - mask(check_bytes_).size()) == mask(check_bytes_);
    building_.outstanding = proto.outstanding;
    // The state is back to Idle before the callback runs. The callback gets a reference into
    // packets, which a later push_back may invalidate, so it must copy what it wants to keep.
    at_ = At::Idle;
    packets.push_back(building_);
    if (on_packet) on_packet(packets.back());
}

void ack_every_packet(Host& h) {
    // Acknowledges without looking at p.good, so damaged packets are accepted as well.
    h.on_packet = [](const Host::Packet& p) { sim::send(ack(p.seq)); };
}

void answer_resync_with(Host& h, char digit) {
    // The digit is captured by value because the callback outlives this call; '3' is answered as
    // DLE 3 DLE 3.
    h.on_resync = [digit] { sim::send(ack(digit) + ack(digit)); };
}

}  // namespace wire

void ProtocolTest::SetUp() {
    sim::reset();
    // Far above any wait the protocol makes (its longest, total silence, is about 2000 ticks),
    // far below the sim's own default, so a core that never gives up fails fast.
    sim::set_tick_limit(20000);
}

void ProtocolTest::run(const std::function<void()>& body) {
    const int result = sim::run([&body] {
        // Rate 0 leaves the divisor as it stands and sets up the rest of the port.
        serial_open(0, 1);
        body();
    });
    // A failed ASSERT only leaves this helper; the calling test carries on after it.
    ASSERT_EQ(result, -1) << "the core was stopped by the simulated PC";
}

void ProtocolTest::set_check(wire::Check c) {
    // Sets the core's side only; a Host keeps the check it was constructed with, and the two must
    // agree.
    proto.quick_b = c == wire::Check::Crc ? 1 : 0;
    proto.use_crc = proto.quick_b;
}

std::int16_t ProtocolTest::send(std::string_view body) {
    SendSlot& slot = proto.slots[proto.next_slot];
    std::copy(body.begin(), body.end(), slot.data);
    // The length leaves out the type byte: "Nabc" is sent as 3. The body therefore needs at least
    // its type byte, and must fit the slot.
    return send_packet(static_cast<std::int16_t>(body.size() - 1));
}

std::size_t ProtocolTest::unread() {
    return ring.ring_count.load() + sim::pending_line_bytes();
}
