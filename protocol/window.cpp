// Send window: numbers packets and sends them from the three slots, waits for the host's
// acknowledgements and retires what they acknowledge, recovers from NAKs, silence and stray bytes
// with ENQ ENQ, and sends failure packets, among them the one that acts on the user's abort: its
// wait for an acknowledgement is get_ack, which may read a packet, so the reader's abort is
// acted on here too (read_packet).
//
// Slot safety. A sender builds its next packet in the slot at next_slot before it calls
// send_packet, and a resend puts every outstanding slot on the line again, so next_slot must
// never hold an unacknowledged packet. send_packet sends only once fewer than `window` (at most
// 2) are outstanding, so after any send at most 2 are: with 3 slots, next_slot is then the free
// third one, and the sender may build there while 2 wait. A wait that ends on a packet from the
// host retires nothing; sending anyway would leave 3 outstanding and the next packet would be
// built over the oldest, so send_packet goes on waiting instead.
//
// The waits nest (ESC in a wait sends a failure packet, whose own wait may read a host packet,
// in which ESC may start a second failure packet), so every count lives in its call.

#include "console/console.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

enum class AckState {
    GetDLE,      // look for the DLE of an acknowledgement; keyboard polled here
    GetNumber,   // the byte after DLE: a digit, or 'B' when the host begins a packet
    HaveNumber,  // match the digit in last_byte against the outstanding packets
    GetPacket,   // read the packet the host began
    Timeout,     // nothing usable came: count it, then resynchronise
    SendNAK,     // an ETX without its packet: we missed the start of one, ask for it again
    Resync,      // ENQ ENQ and wait for the host's last acknowledgement, twice
    Resend,      // the host never saw the oldest packet: everything outstanding again
};

enum class ResyncState {
    FirstDLE,    // the DLE of the first acknowledgement
    FirstDigit,  // its digit; anything before it is passed over
    NextDLE,     // the DLE of the next one
    NextDigit,   // its digit: the same twice in a row is the answer
};

// The most that may be outstanding while a sender builds at next_slot.
constexpr std::int16_t WINDOW_MAX = SLOT_COUNT - 1;
// How long resync waits for the rest of an answer once bytes have come: a few byte times.
constexpr std::uint16_t QUIET_BYTES = 4;
constexpr std::uint32_t QUIET_TICKS_MIN = 2;

bool is_digit(std::int16_t b) {
    return b >= '0' && b <= '9';
}

// How many may be outstanding before send_packet waits. Only 1 and 2 are ever set; anything else
// is held to that range so that the slot rule above holds whatever the field says.
std::int16_t room() {
    if (proto.window < 1) return 1;
    return proto.window > WINDOW_MAX ? WINDOW_MAX : proto.window;
}

void retire(std::int16_t n) {
    for (std::int16_t k = 0; k < n; ++k) proto.oldest_slot = slot_after(proto.oldest_slot);
    proto.outstanding = static_cast<std::int16_t>(proto.outstanding - n);
}

// Every outstanding packet, oldest first, each with its own number.
void resend_outstanding() {
    std::uint16_t slot = proto.oldest_slot;
    for (std::int16_t k = 0; k < proto.outstanding; ++k) {
        emit_packet(slot);
        slot = slot_after(slot);
    }
}

}  // namespace

std::int16_t send_packet(std::int16_t len) {
    // Before the numbering, so a packet that cannot be sent takes no number. A loop, not one
    // wait: a wait that read a host packet retired nothing (see slot safety above). Each such
    // packet counts as an error of this send, so a host that never acknowledges but keeps
    // sending packets cannot hold the sender here for ever.
    for (std::int16_t waits = 0; proto.outstanding >= room(); ++waits) {
        if (waits > ERROR_LIMIT || get_ack() == 0) return 0;
    }
    proto.seq_num = seq_after(proto.seq_num);
    SendSlot& s = proto.slots[proto.next_slot];
    s.seq = proto.seq_num;
    s.len = len;
    emit_packet(proto.next_slot);
    proto.next_slot = slot_after(proto.next_slot);
    ++proto.outstanding;
    return 1;
}

std::int16_t flush_acks() {
    // As in send_packet: a wait that read a host packet retired nothing, and a host that keeps
    // sending packets instead of an acknowledgement spends errors of this wait.
    for (std::int16_t waits = 0; proto.outstanding > 0; ++waits) {
        if (waits > ERROR_LIMIT || get_ack() == 0) return 0;
    }
    return 1;
}

std::int16_t get_ack() {
    std::int16_t errors = 0;
    bool resynced = false;  // last_byte is the answer to ENQ ENQ, not a digit met by chance
    // Bytes passed over at no cost (stray bytes, late or unmatched acknowledgements) are
    // limited, so that a host cannot hold the wait with them: past the budget they count as a
    // time-out.
    WaitBudget budget;
    budget_start(&budget);
    AckState state = AckState::GetDLE;

    // "Count +1": every error of this call, in whichever state it is found.
    auto count_error = [&errors]() { return ++errors > ERROR_LIMIT; };

    for (;;) {
        switch (state) {
            case AckState::GetDLE:
                if (abort_wanted() != 0) {
                    abort_exchange();
                    return 0;
                }
                // Exact compares throughout: an acknowledgement is never sent with bit 7 set.
                if (read_byte() == 0 || budget_spent(&budget) != 0) {
                    state = AckState::Timeout;
                } else if (proto.last_byte == DLE) {
                    state = AckState::GetNumber;
                } else if (proto.last_byte == NAK) {
                    if (count_error()) return 0;
                    state = AckState::Resync;
                } else if (proto.last_byte == ETX) {
                    state = AckState::SendNAK;
                }  // anything else is passed over, at no cost
                break;
            case AckState::GetNumber:
                if (read_byte() == 0) {
                    state = AckState::Timeout;
                } else if (is_digit(proto.last_byte)) {
                    state = AckState::HaveNumber;
                } else if (proto.last_byte == PACKET_LEAD) {
                    state = AckState::GetPacket;
                } else if (proto.last_byte == NAK) {
                    if (count_error()) return 0;
                    state = AckState::Resync;
                } else {
                    state = AckState::Timeout;
                }
                break;
            case AckState::HaveNumber: {
                const std::int16_t n = static_cast<std::int16_t>(proto.last_byte - '0');
                const std::int16_t oldest_seq = proto.slots[proto.oldest_slot].seq;
                // Only packets that are outstanding are retired: once a failure packet has
                // emptied the window, an old slot's number must not drive the count below 0.
                if (proto.outstanding >= 1 && n == oldest_seq) {
                    retire(1);
                    return 1;
                }
                if (proto.outstanding == 2 && n == proto.slots[slot_after(proto.oldest_slot)].seq) {
                    retire(2);
                    return 1;
                }
                if (seq_after(n) == oldest_seq) {
                    // The host acknowledges the packet before the oldest: as the answer to
                    // ENQ ENQ it has not seen the oldest; met by chance it is a late one.
                    state = resynced ? AckState::Resend : AckState::GetDLE;
                } else {
                    state = proto.aborting != 0 ? AckState::GetDLE : AckState::Timeout;
                }
                resynced = false;
                break;
            }
            case AckState::GetPacket: {
                // The reader fails without touching seq_num or aborting unless ESC made it send
                // a failure packet; then the exchange is being ended and this wait with it.
                const std::int16_t seq_before = proto.seq_num;
                const std::uint16_t aborting_before = proto.aborting;
                if (read_packet(FROM_SEQUENCE, NO_NAK) != 0) {
                    if (proto.rx_buf[0] != TYPE_FAILURE) return 1;
                    send_ack();  // the host ends the exchange: confirm, and give up
                    return 0;
                }
                if (proto.seq_num != seq_before || proto.aborting != aborting_before) return 0;
                state = AckState::Timeout;
                break;
            }
            case AckState::Timeout:
                // A read that ended for the user's abort, not for the line.
                if (proto.abort_typed != 0) {
                    abort_exchange();
                    return 0;
                }
                if (count_error() || out_of_time() != 0) return 0;
                budget_start(&budget);
                // A failure packet's wait gives up sooner: the exchange is over either way.
                if (proto.aborting != 0 && errors > ABORT_TIMEOUT_LIMIT) return 0;
                state = AckState::Resync;
                break;
            case AckState::SendNAK:
                if (count_error()) return 0;
                send_nak();
                state = AckState::GetDLE;
                break;
            case AckState::Resync:
                if (count_error() || out_of_time() != 0) return 0;
                proto.last_byte = resync();
                resynced = true;
                if (proto.abort_typed != 0) {
                    abort_exchange();
                    return 0;
                }
                if (proto.last_byte >= 0) state = AckState::HaveNumber;
                break;
            case AckState::Resend:
                ++proto.repeats;
                resend_outstanding();
                resynced = false;
                state = AckState::GetDLE;
                break;
            default: __builtin_trap();
        }
    }
}

std::int16_t resync() {
    serial_put(ENQ);
    serial_put(ENQ);
    std::int16_t candidate = 0;
    ResyncState state = ResyncState::FirstDLE;
    WaitBudget budget;
    budget_start(&budget);
    // The host answers with its four bytes back to back. Once bytes have come, a quiet line
    // means the answer is over: a damaged one then costs a few byte times, not a whole read's
    // 200 ticks of silence. At least 2 tick counts, which is at least one whole tick.
    std::uint32_t quiet = serial_line_ticks(QUIET_BYTES);
    if (quiet < QUIET_TICKS_MIN) quiet = QUIET_TICKS_MIN;
    if (quiet > READ_TICKS) quiet = READ_TICKS;
    std::uint32_t wait = READ_TICKS;
    for (;;) {
        if (read_byte_within(wait) == 0 || budget_spent(&budget) != 0) return -1;
        wait = quiet;
        const std::int16_t b = proto.last_byte;
        switch (state) {
            case ResyncState::FirstDLE:
                if (b == DLE) state = ResyncState::FirstDigit;
                break;
            case ResyncState::FirstDigit:
                if (is_digit(b)) {
                    candidate = b;
                    state = ResyncState::NextDLE;
                }
                break;
            case ResyncState::NextDLE:
                if (b == DLE) state = ResyncState::NextDigit;
                break;
            case ResyncState::NextDigit:
                if (b == candidate) return b;
                if (is_digit(b)) candidate = b;
                state = ResyncState::NextDLE;
                break;
            default: __builtin_trap();
        }
    }
}

void send_failure(std::uint8_t code) {
    // Whatever is outstanding is given up: the failure packet ends the exchange.
    proto.oldest_slot = 0;
    proto.next_slot = 0;
    proto.outstanding = 0;
    proto.aborting = 1;
    proto.slots[0].data[0] = TYPE_FAILURE;
    proto.slots[0].data[1] = code;
    if (send_packet(1) != 0) (void)flush_acks();
}

void abort_exchange() {
    start_quit();
    send_failure(FAIL_ABORT);
}

std::int16_t read_packet(std::uint16_t from_seq, std::uint16_t no_nak) {
    if (take_packet(from_seq, no_nak) != 0) return 1;
    // The reader stops for an abort with abort_typed still set, and for nothing else with it
    // set; the failure packet's wait is this file's, so the abort is acted on here.
    if (proto.abort_typed != 0) abort_exchange();
    return 0;
}
