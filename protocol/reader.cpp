// Packet reader: takes one packet from the line into rx_buf, tests its check value and its
// sequence number, answers ENQ and repeats with an acknowledgement and errors with NAK, and stops
// when the user aborts with ESC or Alt-X, leaving the abort for read_packet to act on.
//
// The reader runs inside other waits (get_ack reads a packet the host begins, and an abort here
// sends a failure packet whose own wait can read again), so every count lives in the call.

#include "console/console.h"
#include "protocol/protocol.h"

namespace {

// What to do next.
enum class ReadState {
    GetDLE,    // look for the DLE that opens a packet; the keyboard is polled here only
    GetB,      // the 'B' after it
    GetSeq,    // the sequence byte, where the check value starts
    GetData,   // type byte and data, unmasked, up to the first raw ETX
    GetCheck,  // the check byte(s), then the verdict on the packet
    SendACK,   // acknowledge seq_num again (ENQ, or a repeat of the last packet)
    Error,     // count it; NAK, or give up
    Success,   // hand the packet over
};

constexpr std::uint8_t LOW7 = 0x7F;  // the opening DLE and 'B' may arrive with bit 7 set

// The check bytes after the ETX: 1 when they match what was received. A time-out on any of
// them makes the check wrong.
bool check_is_good() {
    if (read_unmasked() == 0) return false;
    if (crc_in_force()) {
        // Adding the right CRC, high byte first, always leaves the register at 0.
        crc_add(static_cast<std::uint16_t>(proto.last_byte));
        if (read_unmasked() == 0) return false;
        crc_add(static_cast<std::uint16_t>(proto.last_byte));
        return proto.check_value == 0;
    }
    return proto.last_byte == proto.check_value;
}

}  // namespace

std::int16_t take_packet(std::uint16_t from_seq, std::uint16_t no_nak) {
    // The bytes after a short packet read as 0 within block_size. The bound keeps a wrong
    // block_size from clearing past the buffer.
    const std::int16_t clear = proto.block_size < static_cast<std::int16_t>(PACKET_MAX)
                                   ? proto.block_size
                                   : static_cast<std::int16_t>(PACKET_MAX);
    // One block clear (a string instruction on the PC), not a loop of byte stores.
    if (clear > 0) __builtin_memset(proto.rx_buf, 0, static_cast<std::size_t>(clear));

    const std::int16_t expected = static_cast<std::int16_t>((proto.seq_num + 1) % 10);
    std::int16_t errors = 0;
    std::int16_t received = 0;
    std::uint16_t count = 0;
    // Set when a packet brings more than rx_buf holds: the rest is read to its ETX and dropped,
    // and the packet is refused like one with a wrong check value.
    bool overlong = false;
    // Every attempt (everything up to the next error) takes at most LINE_BUDGET bytes and their
    // time: a host that trickles bytes without ETX, or repeats one packet or ENQ without end,
    // spends errors like a silent one.
    WaitBudget budget;
    budget_start(&budget);
    ReadState state = from_seq != 0 ? ReadState::GetSeq : ReadState::GetDLE;

    for (;;) {
        switch (state) {
            case ReadState::GetDLE:
                if (abort_wanted() != 0) return 0;
                if (read_byte() == 0 || budget_spent(&budget) != 0) {
                    state = ReadState::Error;
                } else if ((proto.last_byte & LOW7) == DLE) {
                    state = ReadState::GetB;
                } else if ((proto.last_byte & LOW7) == ENQ) {
                    state = ReadState::SendACK;
                }
                break;
            case ReadState::GetB:
                if (read_byte() == 0) {
                    state = ReadState::Error;
                } else if ((proto.last_byte & LOW7) == PACKET_LEAD) {
                    state = ReadState::GetSeq;
                } else if (proto.last_byte == ENQ) {
                    state = ReadState::SendACK;
                } else {
                    state = ReadState::GetDLE;
                }
                break;
            case ReadState::GetSeq:
                if (read_byte() == 0) {
                    state = ReadState::Error;
                } else if (proto.last_byte == ENQ) {
                    state = ReadState::SendACK;
                } else {
                    check_init();
                    received = static_cast<std::int16_t>(proto.last_byte - '0');
                    check_add(static_cast<std::uint16_t>(proto.last_byte));
                    count = 0;
                    overlong = false;
                    // A packet's type is what that packet carried. An empty one carries none,
                    // and must not inherit the type byte a refused attempt left behind.
                    proto.rx_buf[0] = TYPE_NONE;
                    state = ReadState::GetData;
                }
                break;
            case ReadState::GetData:
                if (read_unmasked() == 0 || budget_spent(&budget) != 0) {
                    state = ReadState::Error;
                } else if (proto.last_byte == ETX && proto.last_masked == 0) {
                    check_add(ETX);
                    state = ReadState::GetCheck;
                } else {
                    if (count < PACKET_MAX) {
                        proto.rx_buf[count++] = static_cast<std::uint8_t>(proto.last_byte);
                    } else {
                        overlong = true;
                    }
                    check_add(static_cast<std::uint16_t>(proto.last_byte));
                }
                break;
            case ReadState::GetCheck:
                if (!check_is_good() || overlong) {
                    state = ReadState::Error;
                } else if (count > 0 && proto.rx_buf[0] == TYPE_FAILURE) {
                    state = ReadState::Success;  // whatever its number: the exchange is over
                } else if (received == proto.seq_num) {
                    state = ReadState::SendACK;  // our acknowledgement was lost: repeat it
                } else if (received != expected) {
                    state = ReadState::Error;
                } else {
                    state = ReadState::Success;
                }
                break;
            case ReadState::SendACK:
                send_ack();
                state = ReadState::GetDLE;
                break;
            case ReadState::Error:
                // A read that ended for the user's abort is no error of the line.
                if (proto.abort_typed != 0) return 0;
                ++errors;
                ++proto.repeats;
                if (errors > ERROR_LIMIT || no_nak != 0 || out_of_time() != 0) return 0;
                send_nak();
                budget_start(&budget);
                state = ReadState::GetDLE;
                break;
            case ReadState::Success:
                proto.seq_num = received;
                proto.rx_len = static_cast<std::int16_t>(count);
                return 1;
            default: __builtin_trap();
        }
    }
}
