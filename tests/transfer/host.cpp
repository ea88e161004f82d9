/*
 * Plays the host at the far end of the simulated line. Each byte the terminal sends goes through a
 * small state machine that sorts it into units (packets, acknowledgements, ENQs, NAKs and other
 * bytes) and records them for the tests to inspect. A packet with a right check value is
 * acknowledged if the test allows it, and that acknowledgement, or one received from the terminal,
 * releases the next scripted item. The framing helpers build packets from the same checksum code
 * that verifies the terminal's, so both directions share one definition of the format.
 */
#include "tests/transfer/host.h"

#include <gtest/gtest.h>

#include "tests/sim/sim.h"

namespace host {
namespace {

constexpr char kDLE = 0x10;
constexpr char kETX = 0x03;
constexpr char kENQ = 0x05;
constexpr char kNAK = 0x15;

// These control codes may not appear raw inside a packet: an ETX (0x03) in the data would end it
// early, and a DLE (0x10) would be taken as a mask prefix.
bool needs_mask(std::uint8_t b) {
    return b == 0x03 || b == 0x05 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x15;
}

void put_masked(std::string& out, std::uint8_t b) {
    if (needs_mask(b)) {
        out += kDLE;
        // 0x03 travels as DLE 0x43. The reader keeps the low five bits, 0x43 & 0x1F = 0x03, which
        // restores each of the six masked codes.
        out += static_cast<char>(b + 0x40);
    } else {
        out += static_cast<char>(b);
    }
}

// What the check value is computed over: the sequence digit, the data before masking, and the ETX.
// The leading DLE 'B' and the mask prefixes are left out, so sender and reader must both work on
// unmasked data.
std::string covered_bytes(int seq, std::string_view packet) {
    std::string covered;
    covered += static_cast<char>('0' + seq);
    covered += packet;
    covered += kETX;
    return covered;
}

// spoil is XORed into the check value before masking; 0 leaves it right. The sequence number must
// be 0 to 9 to become a digit.
std::string build(int seq, std::string_view packet, bool crc, std::uint16_t spoil) {
    std::string out;
    out += kDLE;
    out += 'B';
    out += static_cast<char>('0' + seq);
    for (char c : packet) put_masked(out, static_cast<std::uint8_t>(c));
    out += kETX;
    const std::string covered = covered_bytes(seq, packet);
    if (crc) {
        const std::uint16_t v = static_cast<std::uint16_t>(crc16(covered) ^ spoil);
        // The CRC goes high byte first, and each half is masked on its own, so two check bytes can
        // take up to four on the line.
        put_masked(out, static_cast<std::uint8_t>(v >> 8));
        put_masked(out, static_cast<std::uint8_t>(v & 0xFF));
    } else {
        put_masked(out, static_cast<std::uint8_t>(simple_checksum(covered) ^ spoil));
    }
    return out;
}

// The hook reaches its host through this pointer, so only one Host can be in use at a time.
Host* current = nullptr;

}  // namespace

std::uint8_t simple_checksum(std::string_view covered) {
    unsigned v = 0;
    for (char c : covered) {
        v = ((v << 1) | (v >> 7)) & 0xFF;  // rotate left within eight bits
        v += static_cast<std::uint8_t>(c);
        // From 0xC1, the rotation gives 0x83; adding 0x90 makes 0x113, which folds to 0x13 + 1 =
        // 0x14. One fold is enough, since the largest sum, 0x1FE, becomes 0xFF.
        if (v > 0xFF) v = (v & 0xFF) + 1;  // end-around carry
    }
    return static_cast<std::uint8_t>(v);
}

// Bitwise CRC with polynomial 0x1021, high bit first, starting from 0xFFFF and with no final
// inversion.
std::uint16_t crc16(std::string_view covered) {
    unsigned v = 0xFFFF;
    for (char c : covered) {
        v ^= static_cast<unsigned>(static_cast<std::uint8_t>(c)) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            v = (v & 0x8000) != 0 ? (v << 1) ^ 0x1021 : v << 1;
            v &= 0xFFFF;
        }
    }
    return static_cast<std::uint16_t>(v);
}

std::string frame(int seq, std::string_view packet, bool crc) {
    return build(seq, packet, crc, 0);
}

std::string corrupt_frame(int seq, std::string_view packet, bool crc) {
    return build(seq, packet, crc, 0x01);
}

std::string ack(int seq) {
    return std::string{kDLE, static_cast<char>('0' + seq)};
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // A byte sequence that passes through every value, the six masked ones among them, and
    // does not repeat with the block sizes in use, so a lost or doubled block shows.
    for (std::size_t i = 0; i < n; ++i) {
        // Without i / 251 the sequence would repeat after 256 bytes and blocks of 512 would be
        // identical. The extra step makes byte 251 rise by 8 over byte 250 instead of by 7.
        s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    }
    return s;
}

Host::Host() {
    current = this;
    sim::set_host([](std::uint8_t b) { current->take(b); });
}

Host::~Host() {
    // The hook goes first, because it dereferences current without a check.
    sim::set_host(nullptr);
    current = nullptr;
}

// Nothing is sent yet. The delay counts from the moment next_turn() releases the item, not from
// this call.
void Host::queue(std::string bytes, std::uint32_t delay) {
    script_.push_back({std::move(bytes), delay});
}

std::vector<Unit> Host::packets() const {
    std::vector<Unit> out;
    for (const Unit& u : units) {
        if (u.kind == Unit::Kind::Packet) out.push_back(u);
    }
    return out;
}

std::vector<int> Host::acks() const {
    std::vector<int> out;
    for (const Unit& u : units) {
        if (u.kind == Unit::Kind::Ack) out.push_back(u.seq);
    }
    return out;
}

std::size_t Host::count(Unit::Kind kind) const {
    std::size_t n = 0;
    for (const Unit& u : units) n += u.kind == kind ? 1 : 0;
    return n;
}

// Fills in the screen length and tick that take() leaves at 0, so a test can tell what was already
// shown when the unit was completed.
void Host::finish(Unit u) {
    u.console_at = sim::console().size();
    u.tick = sim::now();
    units.push_back(u);
}

void Host::next_turn() {
    if (script_.empty()) return;
    const Item item = script_.front();
    script_.pop_front();
    sim::send(item.bytes, sim::now() + item.delay);
}

void Host::end_packet() {
    const std::string covered = covered_bytes(building_.seq, building_.data);
    if (crc) {
        const std::uint16_t v = crc16(covered);
        building_.check_ok = check_bytes_.size() == 2 &&
                             static_cast<std::uint8_t>(check_bytes_[0]) == (v >> 8) &&
                             static_cast<std::uint8_t>(check_bytes_[1]) == (v & 0xFF);
    } else {
        building_.check_ok = check_bytes_.size() == 1 &&
                             static_cast<std::uint8_t>(check_bytes_[0]) == simple_checksum(covered);
    }
    EXPECT_TRUE(building_.check_ok) << "the terminal sent a packet with a wrong check value, type '"
                                    << building_.data.substr(0, 1) << "'";
    finish(building_);
    // A refused or unacknowledged packet is still recorded, but last_ack_ stays as it was and the
    // script does not move on.
    if (!building_.check_ok || !ack_packets) return;
    last_ack_ = building_.seq;
    sim::send(ack(building_.seq), sim::now() + ack_delay);
    // The parameter reply travels in the old mode; the host's CRC starts with the next packet.
    if (building_.data[0] == '+' && offer_crc) crc = true;
    next_turn();
}

void Host::take(std::uint8_t b) {
    switch (state_) {
        case Parse::Idle:
            if (b == kDLE) {
                state_ = Parse::AfterDLE;
            } else if (b == kNAK) {
                finish({Unit::Kind::Nak, 0, {}, false, b, 0, 0});
            } else if (b == kENQ) {
                // Must be worked out before finish() adds the new unit. The first ENQ is stored
                // with byte 1 and one directly after it with 2; a third sees the 2 and starts a
                // new pair. Any other unit in between breaks the pair.
                const bool pair = !units.empty() && units.back().kind == Unit::Kind::Enq &&
                                  units.back().byte == 1;
                finish({Unit::Kind::Enq,
                        0,
                        {},
                        false,
                        pair ? std::uint8_t{2} : std::uint8_t{1},
                        0,
                        0});
                // ENQ ENQ: the terminal asks for the last acknowledgement again, twice.
                if (pair && answer_resync && last_ack_ >= 0) {
                    sim::send(ack(last_ack_) + ack(last_ack_), sim::now() + ack_delay);
                }
            } else {
                finish({Unit::Kind::Other, 0, {}, false, b, 0, 0});
            }
            break;
        case Parse::AfterDLE:
            if (b == 'B') {
                state_ = Parse::Seq;
            } else if (b >= '0' && b <= '9') {
                state_ = Parse::Idle;
                // Any acknowledgement moves the script on, whatever its number.
                finish({Unit::Kind::Ack, b - '0', {}, false, b, 0, 0});
                next_turn();
            } else {
                state_ = Parse::Idle;
                // The DLE itself is not recorded. The sequence DLE '+' DLE '0' therefore appears
                // as an Other unit holding '+', followed by an Ack of 0.
                finish({Unit::Kind::Other, 0, {}, false, b, 0, 0});
            }
            break;
        case Parse::Seq:
            building_ = {Unit::Kind::Packet, b - '0', {}, false, 0, 0, 0};
            // The member still holds the previous packet's check bytes, and the length test below
            // would miscount with them.
            check_bytes_.clear();
            state_ = Parse::Data;
            break;
        case Parse::Data:
            if (b == kDLE) {
                state_ = Parse::DataDLE;
            } else if (b == kETX) {
                state_ = Parse::Check;
            } else {
                building_.data += static_cast<char>(b);
            }
            break;
        case Parse::DataDLE:
            building_.data += static_cast<char>(b & 0x1F);
            state_ = Parse::Data;
            break;
        case Parse::Check:
            if (b == kDLE) {
                state_ = Parse::CheckDLE;
                break;
            }
            check_bytes_ += static_cast<char>(b);
            // One check byte in simple mode, two in CRC mode. Masked bytes count once, after
            // unmasking, so the same test is repeated in CheckDLE.
            if (check_bytes_.size() == (crc ? 2u : 1u)) {
                state_ = Parse::Idle;
                end_packet();
            }
            break;
        case Parse::CheckDLE:
            check_bytes_ += static_cast<char>(b & 0x1F);
            state_ = Parse::Check;
            if (check_bytes_.size() == (crc ? 2u : 1u)) {
                state_ = Parse::Idle;
                end_packet();
            }
            break;
    }
}

}  // namespace host
