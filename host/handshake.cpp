// The handshake before each transfer: ENQ and the terminal's reset, its identification, the query
// and the parameter exchange, pipelined where the terminal's order of replies allows it.
//
// The handshake is pipelined. The terminal handles line bytes strictly in order and answers ENQ
// and ESC at once, so ENQ, ESC and the opening packet go out back to back, and the host reads
// the three replies in the order they come, checking each: first the ENQ reply, and only once it
// has come does the opening packet's number mean anything (the reset might not have happened);
// then the identification; then the answer. The request goes out only when all three have
// passed, right behind the acknowledgement of the answer, which the terminal reads before it.
// On any doubt the host goes step by step, one reply at a time, as before:
//   - no ENQ reply: the terminal may have missed the ENQ and be inside an exchange with the
//     opening packet (reading it under its old settings and numbers, or waiting for the
//     acknowledgement of its answer), or the reply was lost. Before each further ENQ the host
//     settles it (settle()): a failure packet that both check modes accept, which the terminal
//     takes whatever number it expects, and the acknowledgement of the failure packet with which
//     it answers from inside a read. Whatever its state, the terminal is back in its loop when the
//     ENQ comes. After three ENQs without a reply the host gives up.
//   - no identification, or the wrong one: the reset is sure, so the packet exchange goes on;
//     the identification is asked once more on its own before the request, and a terminal that
//     still gives the wrong one is not served.
//   - a damaged or missing answer: await_answer asks for it again, as below.
//
// Three of the host's packets are answered with a packet instead of an acknowledgement: the
// query, the parameter packet and the upload request. get_ack would take such an answer (it reads a
// packet the other side begins) but could not ask for it again if it came damaged, since it reads
// with no NAK, and the terminal, which waits for an acknowledgement of its answer, passes over the
// ENQ ENQ that get_ack would send. So await_answer waits for these answers as a reader does:
// it resends the host's packet on NAK or silence, answers ENQ with the acknowledgement of the
// host's packet (the terminal then sends its answer again), and reads the answer with
// read_packet, which NAKs a damaged one.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/session.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace host_session {

namespace {

constexpr int ENQ_ATTEMPTS = 3;
constexpr double ENQ_REPLY_SECONDS = 2.0;
constexpr double IDENT_REPLY_SECONDS = 3.0;

// The host's first packet after ENQ (and ESC), numbered 1 under the settings ENQ leaves.
enum class Opening {
    None,        // --no-quick-b, and the query already asked: the request comes first
    Query,       // --query, once per connection; the parameter packet follows its answer
    Parameters,  // the parameter packet
};

// The settings that the terminal's ENQ handling sets, kept alike on this side; send-ahead, which
// the terminal keeps, is off here until a parameter exchange grants it again.
void host_defaults() {
    enq_defaults();
    proto.send_ahead = 0;
}

// What the terminal answers to ESC, as it puts it on the line: IDENTIFICATION, its simple
// checksum in two hex digits, CR. The checksum is the protocol's own, worked out at compile time.
constexpr std::uint16_t identification_check() {
    std::uint8_t bytes[sizeof IDENTIFICATION - 1] = {};
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        bytes[i] = static_cast<std::uint8_t>(IDENTIFICATION[i]);
    }
    return check_of(CheckMode::Simple, bytes, sizeof bytes);
}

const std::string& ident_reply() {
    static const std::string reply = [] {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", identification_check() & 0xFF);
        return std::string(IDENTIFICATION) + hex + "\r";
    }();
    return reply;
}

bool expect_enq_reply(double seconds, bool* heard) {
    return expect(reinterpret_cast<const char*>(ENQ_REPLY), sizeof ENQ_REPLY, seconds, heard);
}

}  // namespace

void begin_exchange() {
    proto.next_slot = 0;
    proto.oldest_slot = 0;
    proto.outstanding = 0;
    proto.aborting = 0;
    proto.rx_buf[0] = 0;
}

namespace {

// Waits for the ENQ reply; bytes before it are passed over. *heard is set when any byte came,
// a sign that something on the line is talking (a terminal inside a read answers ENQ with an
// acknowledgement instead).
bool enq_reply(bool* heard) {
    const Clock::time_point start = Clock::now();
    bool got = expect_enq_reply(ENQ_REPLY_SECONDS, heard);
    if (got && fault_due_at(FaultKind::Lose, FaultUnit::Reply)) {
        fault_done_at(FaultKind::Lose, FaultUnit::Reply);
        // As if it had been damaged on the way: the wait runs its full time.
        got = expect_enq_reply(ENQ_REPLY_SECONDS - seconds_since(start), heard);
    }
    // The terminal answers ENQ at once, so this is the line's round trip: a download chooses
    // how long its first packets are by it.
    session.round_trip = got ? seconds_since(start) : 1.0;
    return got;
}

// The identification among the replies: the bytes right after the ENQ reply, up to their CR.
// A DLE cannot be part of it and opens the answer that comes next: *dle tells the answer's
// reader that it has been taken.
bool read_identification(bool* dle) {
    const Clock::time_point start = Clock::now();
    std::string got;
    while (seconds_since(start) < IDENT_REPLY_SECONDS && !line_lost()) {
        const std::int16_t b = serial_get_timed(1);
        if (b < 0) continue;
        if (b == DLE) {
            *dle = true;
            return false;
        }
        got += static_cast<char>(b);
        if (b == CR) return got == ident_reply();
        if (got.size() > ident_reply().size()) return false;  // longer than it, so not it
    }
    return false;
}

// The identification asked on its own.
bool identify() {
    if (session.identified) return true;
    for (int attempt = 0; attempt < 2 && !session.identified; ++attempt) {
        serial_put(ESC);
        session.identified =
            expect(ident_reply().data(), ident_reply().size(), IDENT_REPLY_SECONDS);
    }
    return session.identified;
}

// The block size offered, in units: what the line has shown it carries best in an earlier
// transfer of this session (transfer.cpp measures it), else the options'.
int offered_units() {
    return session.offer_units != 0 ? session.offer_units : options.block_units;
}

// Numbers and sends the opening packet, with the faults due at it. Its answer is read later.
void send_opening(Opening opening) {
    if (opening == Opening::None) return;
    begin_exchange();
    std::uint8_t* d = proto.slots[proto.next_slot].data;
    std::int16_t len = 0;
    if (opening == Opening::Query) {
        d[0] = TYPE_QUERY;
    } else {
        d[0] = TYPE_PARAMETERS;
        d[1] = 1;
        d[PARAM_SEND_AHEAD] = options.send_ahead ? 1 : 0;
        d[PARAM_BLOCK_UNITS] = static_cast<std::uint8_t>(offered_units());
        d[PARAM_CRC] = options.crc ? 1 : 0;
        len = PARAM_LAST;
    }
    const std::int16_t seq = seq_after(proto.seq_num);
    const bool crc = crc_in_force();
    if (fault_due_at(FaultKind::Corrupt, FaultUnit::Opening)) {
        filter_arm_corrupt(FaultUnit::Opening, 0, seq, 3);  // its type byte
    } else if (fault_due_at(FaultKind::Lose, FaultUnit::Opening)) {
        filter_arm_drop(FaultUnit::Opening, 0, seq, crc);
    }
    // Nothing is outstanding, so this sends at once.
    (void)send_packet(len);
}

// A failure packet that a reader in either check mode accepts: its data are 'F', the code and
// three printable bytes chosen so that the simple checksum equals the high byte of the CRC-16,
// and the low byte of the CRC is CR. A reader in simple mode stops after the checksum and leaves
// the CR, which every wait passes over and the terminal loop writes as a carriage return.
struct SettlingPacket {
    std::uint8_t digit;
    std::uint8_t data[5];
    std::uint16_t crc;
};

// The check value in one mode of what a settling packet's check covers: the digit, its data,
// ETX.
constexpr std::uint16_t settling_check(CheckMode mode, const SettlingPacket& p) {
    const std::uint8_t covered[] = {p.digit,   p.data[0], p.data[1], p.data[2],
                                    p.data[3], p.data[4], ETX};
    return check_of(mode, covered, sizeof covered);
}

constexpr bool settles(const SettlingPacket& p) {
    return (p.crc & 0xFF) == CR && (p.crc >> 8) == settling_check(CheckMode::Simple, p) &&
           p.crc == settling_check(CheckMode::Crc, p);
}

// About one choice in 65536 fits, and the search meets one within a few ten thousand tries of
// the first digit: done once, as this file compiles.
constexpr SettlingPacket find_settling_packet() {
    constexpr std::uint8_t FIRST = 0x20, LAST = 0x7E;
    SettlingPacket p{'0', {TYPE_FAILURE, FAIL_NOT_DONE, FIRST, FIRST, FIRST}, 0};
    for (; p.digit <= '9'; ++p.digit) {
        for (p.data[2] = FIRST; p.data[2] <= LAST; ++p.data[2]) {
            for (p.data[3] = FIRST; p.data[3] <= LAST; ++p.data[3]) {
                for (p.data[4] = FIRST; p.data[4] <= LAST; ++p.data[4]) {
                    p.crc = settling_check(CheckMode::Crc, p);
                    if ((p.crc & 0xFF) == CR && settles(p)) return p;
                }
            }
        }
    }
    return SettlingPacket{};  // digit 0: none
}

constexpr SettlingPacket SETTLING = find_settling_packet();
static_assert(SETTLING.digit != 0, "the search space holds a dozen such packets");
static_assert(settles(SETTLING) && SETTLING.data[0] == TYPE_FAILURE,
              "a failure packet whose checks both modes accept, the CRC's low byte CR");

}  // namespace

// Brings a terminal that may be inside an exchange back to its loop, whatever its settings and
// numbers (see the notes at the top). First a CR: it completes a packet the terminal was reading
// under the CRC when the host's last one carried the simple checksum, and is passed over
// everywhere else. Then the settling packet: inside a read the terminal takes it and answers
// with a failure packet numbered one on, which the acknowledgement after it answers; waiting for
// an acknowledgement, it takes it and acknowledges it; in its loop it opens an exchange for it and
// answers as inside a read. An acknowledgement that nobody waits for is a DLE and a digit,
// which the terminal loop takes as a DLE without 'B' and drops.
void settle() {
    const SettlingPacket& p = SETTLING;
    serial_put(CR);
    serial_put(DLE);
    serial_put(PACKET_LEAD);
    serial_put(p.digit);
    for (const std::uint8_t b : p.data) put_masked(b);
    serial_put(ETX);
    put_masked(p.crc >> 8);
    serial_put(static_cast<std::uint8_t>(p.crc & 0xFF));
    serial_put(DLE);
    serial_put(
        static_cast<std::uint8_t>('0' + seq_after(static_cast<std::int16_t>(p.digit - '0'))));
}

namespace {

// How the handshake began.
enum class Start {
    Ready,  // the reset is confirmed; the answer to the opening packet (if any) comes next
    Doubt,  // no ENQ reply: nothing is known of where the terminal is
};

// Everything the terminal can take before the host must look at a reply, back to back: ENQ, ESC
// while the identification is still to be checked, and the opening packet, framed and numbered
// under the settings that ENQ leaves. Then the ENQ reply and the identification, read in the
// order the terminal sends them; *dle as read_identification sets it.
Start start_pipelined(Opening opening, bool* heard, bool* dle) {
    drain_input();
    if (fault_due_at(FaultKind::Lose, FaultUnit::Enq)) {
        fault_done_at(FaultKind::Lose, FaultUnit::Enq);
    } else {
        serial_put(ENQ);
    }
    const bool ask = !session.identified;
    if (ask && fault_due_at(FaultKind::Lose, FaultUnit::Esc)) {
        fault_done_at(FaultKind::Lose, FaultUnit::Esc);
    } else if (ask) {
        serial_put(ESC);
    }
    host_defaults();
    send_opening(opening);
    if (!enq_reply(heard)) return Start::Doubt;
    if (ask) session.identified = read_identification(dle);
    return Start::Ready;
}

// The handshake one reply at a time, after a start in doubt: ENQ until its reply comes (the
// start was the first of ENQ_ATTEMPTS), each one after an attempt that sent the opening packet
// or heard anything preceded by settle(); then the identification; then the opening packet.
bool start_step_by_step(Opening opening, bool unsettled, std::string* why) {
    bool answered = false;
    for (int attempt = 1; attempt < ENQ_ATTEMPTS && !answered && !line_lost(); ++attempt) {
        if (unsettled) settle();
        drain_input();
        serial_put(ENQ);
        bool heard = false;
        answered = enq_reply(&heard);
        unsettled = heard;
    }
    if (!answered) {
        *why = "no answer to ENQ";
        return false;
    }
    host_defaults();
    if (!identify()) {
        *why = "the terminal did not identify itself as a B protocol terminal";
        return false;
    }
    send_opening(opening);
    return true;
}

enum class AnswerState {
    GetDLE,     // look for the DLE that opens the answer
    GetB,       // the 'B' after it; a digit here acknowledges a repeat of our packet
    GetPacket,  // the answer itself
    Resend,     // the terminal missed our packet, or asked for it with NAK
};

// Waits for the packet with which the terminal answers the host's packet just sent (see the
// notes at the top), from `state` on. 1: the answer is in rx_buf, and the host's packet counts
// as acknowledged.
std::int16_t await_answer_from(AnswerState state) {
    std::int16_t errors = 0;
    for (;;) {
        switch (state) {
            case AnswerState::GetDLE:
                if (read_byte() == 0 || proto.last_byte == NAK) {
                    state = AnswerState::Resend;
                } else if (proto.last_byte == DLE) {
                    state = AnswerState::GetB;
                } else if (proto.last_byte == ENQ) {
                    send_ack();  // the terminal sent its answer and waits: we missed it
                }
                break;
            case AnswerState::GetB:
                if (read_byte() == 0) {
                    state = AnswerState::Resend;
                } else {
                    state = proto.last_byte == PACKET_LEAD ? AnswerState::GetPacket
                                                           : AnswerState::GetDLE;
                }
                break;
            case AnswerState::GetPacket:
                if (read_packet(FROM_SEQUENCE, NAK_ERRORS) == 0) return 0;
                proto.oldest_slot = proto.next_slot;
                proto.outstanding = 0;
                return 1;
            case AnswerState::Resend:
                if (++errors > ERROR_LIMIT || line_lost()) return 0;
                emit_packet(proto.oldest_slot);
                state = AnswerState::GetDLE;
                break;
            default: __builtin_trap();
        }
    }
}

// A parameter byte of the terminal's reply, limited as the terminal limits the host's.
std::int16_t their_units(std::uint8_t b) {
    if (b == 0) return BLOCK_UNITS_DEFAULT;
    return b > BLOCK_UNITS_MAX ? BLOCK_UNITS_MAX : b;
}

// The answer to the parameter packet: checked, acknowledged, and the agreed settings in force.
bool finish_parameters(AnswerState from, std::string* why) {
    if (await_answer_from(from) == 0) {
        *why = "no answer to the parameter packet";
        return false;
    }
    if (proto.rx_buf[0] != TYPE_PARAMETERS) {
        if (proto.rx_buf[0] == TYPE_FAILURE) send_ack();
        *why =
            proto.rx_buf[0] == TYPE_FAILURE ? failure_reason("") : "no parameter packet in answer";
        return false;
    }
    std::uint8_t theirs[PARAM_LAST + 1];
    for (std::size_t i = 1; i <= PARAM_LAST; ++i) theirs[i] = proto.rx_buf[i];
    send_ack();
    // Each side can do what both offered.
    const std::int16_t units = std::min<std::int16_t>(static_cast<std::int16_t>(offered_units()),
                                                      their_units(theirs[PARAM_BLOCK_UNITS]));
    proto.block_size = static_cast<std::int16_t>(units * BLOCK_UNIT);
    proto.quick_b = 1;
    proto.use_crc = options.crc && theirs[PARAM_CRC] != 0 ? 1 : 0;
    proto.send_ahead = options.send_ahead && theirs[PARAM_SEND_AHEAD] != 0 ? 1 : 0;
    proto.window = proto.send_ahead != 0 ? 2 : 1;
    return true;
}

// The answer to the query: '?' and 1. A terminal that refuses it (failure 'N') is served all
// the same.
bool finish_query(AnswerState from, std::string* why) {
    if (await_answer_from(from) == 0) {
        *why = "no answer to the query";
        return false;
    }
    if (proto.rx_buf[0] != TYPE_QUERY && proto.rx_buf[0] != TYPE_FAILURE) {
        *why = "no query packet in answer";
        return false;
    }
    if (proto.rx_buf[0] == TYPE_FAILURE)
        std::fprintf(stderr, "kivo-host: the terminal refused the query\n");
    send_ack();
    return true;
}

}  // namespace

std::int16_t await_answer() {
    return await_answer_from(AnswerState::GetDLE);
}

bool prepare_terminal(std::string* why) {
    const Opening opening = options.query && !session.queried ? Opening::Query
                            : options.quick_b                 ? Opening::Parameters
                                                              : Opening::None;
    bool heard = false;
    bool dle = false;
    if (start_pipelined(opening, &heard, &dle) == Start::Doubt &&
        !start_step_by_step(opening, opening != Opening::None || heard, why)) {
        return false;
    }
    AnswerState from = dle ? AnswerState::GetB : AnswerState::GetDLE;
    if (opening == Opening::Query) {
        if (!finish_query(from, why)) return false;
        session.queried = true;
        from = AnswerState::GetDLE;
        if (options.quick_b) send_opening(Opening::Parameters);  // right after the acknowledgement
    }
    if (options.quick_b && !finish_parameters(from, why)) return false;
    if (!identify()) {
        *why = "the terminal did not identify itself as a B protocol terminal";
        return false;
    }
    return true;
}

void build_request(std::uint8_t direction, const std::string& name) {
    std::uint8_t* d = proto.slots[proto.next_slot].data;
    d[0] = TYPE_TRANSFER;
    d[1] = direction;
    d[2] = MODE_BINARY;
    std::memcpy(d + REQUEST_NAME, name.data(), name.size());
}

}  // namespace host_session
