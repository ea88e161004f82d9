/*
 * Turns the bytes a terminal transmits into a list of units and plays the far end's replies. The
 * simulator hands over one byte at a time, and take() moves a small state machine with it until a
 * unit is complete. Each complete unit goes through finish(), which stamps and stores it before
 * any answer is sent. A good packet then leads to acknowledge() and next_turn(), an
 * acknowledgement straight to next_turn(), and a NAK to the resending of a lost item.
 */
#include "tests/support/host.h"

#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "tests/sim/sim.h"

namespace host {

using wire::Check;

Host::Host() {
    sim::set_host([this](std::uint8_t b) { take(b); });
}

Host::~Host() {
    // The hook holds a bare pointer to this object, so it must be gone before the object is.
    sim::set_host(nullptr);
}

void Host::queue(std::string bytes, std::uint32_t delay) {
    script_.push_back({std::move(bytes), delay, false});
}

void Host::queue_lost(std::string bytes) {
    script_.push_back({std::move(bytes), 0, true});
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

std::size_t Host::resyncs() const {
    std::size_t n = 0;
    for (const Unit& u : units) n += u.kind == Unit::Kind::Enq && u.byte == 2 ? 1 : 0;
    return n;
}

// Fills in the last three fields, which is why callers pass zeros there. The stamp goes on the
// stored copy, so building_ itself stays unstamped.
void Host::finish(Unit u) {
    u.console_at = sim::console().size();
    u.tick = sim::now();
    u.outstanding = proto.outstanding;
    units.push_back(u);
}

void Host::next_turn() {
    if (script_.empty()) return;
    // Copied, because pop_front() destroys the element.
    const Item item = script_.front();
    script_.pop_front();
    if (item.lost) {
        lost_ = item.bytes;
    } else {
        sim::send(item.bytes, sim::now() + item.delay);
    }
}

// A NAK does not take a turn from the script. The lost item goes out without delay and is then
// forgotten, so a second NAK does not bring it again.
void Host::on_nak() {
    finish({Unit::Kind::Nak, 0, {}, false, wire::NAK, 0, 0, 0});
    if (lost_.empty()) return;
    sim::send(lost_);
    lost_.clear();
}

void Host::acknowledge(int seq) {
    // Recorded before the lost-acknowledgement return, so that a resynchronisation can still
    // repeat the one that was lost.
    last_ack_ = seq;
    ++acknowledged_;
    // The count is raised first and so is at least 1 here, which is why a lost_ack or late_ack of
    // 0 matches nothing.
    if (acknowledged_ == lost_ack) return;
    const std::uint32_t late = acknowledged_ == late_ack ? late_by : 0;
    sim::send(wire::ack(wire::digit(seq)), sim::now() + ack_delay + late);
}

void Host::end_packet() {
    state_ = Parse::Idle;
    // The check value covers unmasked bytes, so the sequence byte is rebuilt from its number and
    // the ETX, which is not kept in data, is put back.
    std::string covered(1, wire::digit(building_.seq));
    covered += building_.data;
    covered += wire::ETX;
    building_.check_ok = check_bytes_ == wire::check_bytes(covered, check);
    EXPECT_TRUE(building_.check_ok) << "the terminal sent a packet with a wrong check value, type '"
                                    << building_.data.substr(0, 1) << "'";
    // Stored before the callback runs, as the callback is given units.back().
    finish(building_);
    if (on_packet) {
        on_packet(units.back());
        return;
    }
    if (!building_.check_ok || !ack_packets) return;
    acknowledge(building_.seq);
    // The mode changes after this packet's check value has been compared, so the reply is judged
    // in the old mode and the next packet in the new one.
    if (!building_.data.empty() && building_.data[0] == '+' && offer_crc) check = Check::Crc;
    next_turn();
}

void Host::on_enq() {
    // Looks at the last unit before this ENQ is stored. Three ENQs in a row are numbered 1, 2, 1,
    // so the third opens a new pair instead of counting as a second resynchronisation.
    const bool pair =
        !units.empty() && units.back().kind == Unit::Kind::Enq && units.back().byte == 1;
    finish({Unit::Kind::Enq, 0, {}, false, pair ? std::uint8_t{2} : std::uint8_t{1}, 0, 0, 0});
    if (!pair) return;
    // ENQ ENQ: the terminal asks for the last acknowledgement again.
    if (on_resync) {
        on_resync();
    } else if (answer_resync && last_ack_ >= 0) {
        const std::string again = wire::ack(wire::digit(last_ack_));
        sim::send(again + again, sim::now() + ack_delay);
    }
}

void Host::take_check(std::uint8_t b) {
    check_bytes_ += static_cast<char>(b);
    // Set before end_packet(), which returns the state to Idle. After the first of two CRC bytes
    // it brings the machine back from CheckDLE.
    state_ = Parse::Check;
    if (check_bytes_.size() == (check == Check::Crc ? 2u : 1u)) end_packet();
}

void Host::take(std::uint8_t b) {
    switch (state_) {
        case Parse::Idle:
            if (b == wire::DLE) {
                state_ = Parse::AfterDLE;
            } else if (b == wire::NAK) {
                on_nak();
            } else if (b == wire::ENQ) {
                on_enq();
            } else {
                finish({Unit::Kind::Other, 0, {}, false, b, 0, 0, 0});
            }
            break;
        case Parse::AfterDLE:
            if (b == 'B') {
                state_ = Parse::Seq;
            } else if (b >= '0' && b <= '9') {
                state_ = Parse::Idle;
                finish({Unit::Kind::Ack, b - '0', {}, false, b, 0, 0, 0});
                next_turn();
            } else {
                state_ = Parse::Idle;
                finish({Unit::Kind::Other, 0, {}, false, b, 0, 0, 0});
            }
            break;
        case Parse::Seq:
            building_ = {Unit::Kind::Packet, b - '0', {}, false, 0, 0, 0, 0};
            check_bytes_.clear();
            state_ = Parse::Data;
            break;
        case Parse::Data:
            if (b == wire::DLE) {
                state_ = Parse::DataDLE;
            } else if (b == wire::ETX) {
                // Only a bare ETX ends the data; one that belongs to the payload arrives masked
                // and is handled in DataDLE.
                state_ = Parse::Check;
            } else {
                building_.data += static_cast<char>(b);
            }
            break;
        case Parse::DataDLE:
            // Undoes the masking by dropping the upper bits: 0x43 becomes 0x03 and 0x50 becomes
            // 0x10.
            building_.data += static_cast<char>(b & 0x1F);
            state_ = Parse::Data;
            break;
        case Parse::Check:
            if (b == wire::DLE) {
                state_ = Parse::CheckDLE;
            } else {
                take_check(b);
            }
            break;
        case Parse::CheckDLE: take_check(b & 0x1F); break;
    }
}

}  // namespace host
