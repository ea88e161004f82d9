// The text host and the host's side of the B protocol.
//
// A session is a greeting, a prompt, and commands typed by the user, echoed as a host does.
// DOWNLOAD and UPLOAD run one transfer each, all of it on the line below, with the terminal's own
// protocol code doing the framing, the checks, the reading and the send window. The host and the
// terminal count sequence numbers with one counter each that both sides move alike: every packet
// either side sends carries the number after the last one sent or accepted.
//
//   host                                        terminal
//   ENQ                                  ->     settings back to their defaults, seq 0
//   ESC  (once per connection)           ->
//   DLE B '1' '+' 1 sa units crc         ->     (not when --no-quick-b: then simple mode, 511)
//                                        <-     DLE '+' DLE '0'
//                                        <-     "#VCO,PB,DT,+74" CR
//                                        <-     DLE B '2' '+' 1 1 8 1 1
//   DLE '2'                              ->     the agreed settings take effect on both sides
//
//   DOWNLOAD                                    (the host sends: send_packet, flush_acks)
//   DLE B '3' 'T' 'D' 'B' name           ->     right after DLE '2'
//   DLE B '4' 'N' data                   ->     right after the request when the window is two,
//                                               then one or two in flight, as the window allows
//                                        <-     DLE '3', or a failure packet 'F' 'E' numbered 4
//                                        <-     DLE '4' ...
//   DLE B 'k' 'T' 'C'                    ->
//                                        <-     DLE 'k'
//
//   UPLOAD                                      (the host receives: read_packet, send_ack)
//   DLE B '3' 'T' 'U' 'B' name           ->     right after DLE '2'
//                                        <-     DLE B '4' 'N' data: the answer to the request,
//                                               which the terminal never acknowledges; or 'F' 'E'
//   DLE '4'                              ->     ...
//                                        <-     DLE B 'k' 'T' 'C'
//   DLE 'k'                              ->     (only once the file is in place; else 'F' 'E')
//
// With --query the opening packet is the query, once per connection: DLE B '1' '?' goes out
// after ESC, its answer DLE B '2' '?' 1 comes back after the identification, and DLE '2' with
// the parameter packet, now '3', follows it. Later transfers on the same connection skip the
// identification and the query. All numbers wrap from '9' to '0'.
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
// A download's first data packet does not wait for the acknowledgement of the request: the
// window of two lets it follow at once, and the terminal reads it once the file is created. A
// refusal then meets it at the terminal under the same number (see download()).
//
// Three of the host's packets are answered with a packet instead of an acknowledgement: the
// query, the parameter packet and the upload request. get_ack would take such an answer (it reads a
// packet the other side begins) but could not ask for it again if it came damaged, since it reads
// with no NAK, and the terminal, which waits for an acknowledgement of its answer, passes over the
// ENQ ENQ that get_ack would send. So await_answer waits for these answers as a reader does:
// it resends the host's packet on NAK or silence, answers ENQ with the acknowledgement of the
// host's packet (the terminal then sends its answer again), and reads the answer with
// read_packet, which NAKs a damaged one.
//
// Failures from the terminal: its failure packet is acknowledged by the core (get_ack while the
// host sends, here while it receives) and ends the transfer; rx_buf then holds 'F' and the code.
// After the last acknowledgement of an upload the terminal may still ask for it with ENQ ENQ
// if it was lost: the command reader answers ENQ with the acknowledgement of the last packet.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

constexpr std::size_t COMMAND_MAX = 300;
constexpr std::uint16_t POLL_WAIT = 5;  // serial_get_timed argument: about half a second
constexpr int ENQ_ATTEMPTS = 3;
constexpr double ENQ_REPLY_SECONDS = 2.0;
constexpr double IDENT_REPLY_SECONDS = 3.0;
constexpr double QUIET_SECONDS = 1.0;  // silence that ends the draining after a failed transfer
constexpr std::int16_t BLOCK_UNIT = 128;
constexpr std::int16_t BLOCK_UNITS_MAX = 8;
constexpr std::int16_t BLOCK_UNITS_UNNAMED = 4;  // what a parameter byte of 0 means

constexpr char ENQ_REPLY[] = {DLE, '+', DLE, '0'};
constexpr char IDENT_REPLY[] = "#VCO,PB,DT,+74\r";

// What a download under a name the host would refuse sends (--any-name): the test is about
// the terminal's answer to the name, not about the bytes.
constexpr char STAND_IN[] = "kivo-host: stand-in data for a name it would not serve.\r\n";

struct Session {
    bool identified = false;  // the terminal's identification was checked on this connection
    bool queried = false;     // and its answer to the query read
};
Session session;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The line as text --------------------------------------------------------------------------

void say(const std::string& text) {
    for (char c : text) serial_put(static_cast<std::uint8_t>(c));
}

void prompt() {
    say("\r\n> ");
}

// Reads bytes until the last ones received equal `pattern`, or the time is up. *heard, when
// given, is set if any byte came.
bool expect(const char* pattern, std::size_t n, double seconds, bool* heard = nullptr) {
    const Clock::time_point start = Clock::now();
    std::string tail;
    while (seconds_since(start) < seconds && !line_lost()) {
        const std::int16_t b = serial_get_timed(1);
        if (b < 0) continue;
        if (heard != nullptr) *heard = true;
        tail += static_cast<char>(b);
        if (tail.size() > n) tail.erase(0, tail.size() - n);
        if (tail.size() == n && std::memcmp(tail.data(), pattern, n) == 0) return true;
    }
    return false;
}

void drain_input() {
    while (serial_get() >= 0) {
    }
}

// After a transfer that failed the terminal may still be retrying: wait for a quiet line,
// answering ENQ as a reader would, so that the prompt is not taken for protocol bytes.
void drain_until_quiet() {
    Clock::time_point last = Clock::now();
    while (seconds_since(last) < QUIET_SECONDS && !line_lost()) {
        const std::int16_t b = serial_get_timed(1);
        if (b < 0) continue;
        if (b == ENQ) send_ack();
        last = Clock::now();
    }
}

// ---- Reports -----------------------------------------------------------------------------------

std::string shown(const std::string& name) {
    std::string s;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        s += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    return s;
}

void report(const char* verb, const std::string& name, std::uint64_t bytes, Clock::time_point start,
            const std::string& result) {
    const double secs = seconds_since(start);
    const double rate = secs > 0 ? static_cast<double>(bytes) / secs : 0.0;
    std::fprintf(stderr, "kivo-host: %s \"%s\": %llu bytes in %.2f s, %.0f bytes/s: %s\n", verb,
                 shown(name).c_str(), static_cast<unsigned long long>(bytes), secs, rate,
                 result.c_str());
}

// A transfer refused before anything went on the line: the user is told why on the screen,
// the operator on standard error.
void refuse(const char* verb, const std::string& typed, Clock::time_point start,
            const std::string& screen, const std::string& why) {
    say(screen);
    report(verb, typed, 0, start, "refused: " + why);
}

// Why the core gave up, as far as what it left tells: a failure packet from the terminal leaves
// 'F' and its code in rx_buf (which is cleared before each step that can fail).
std::string failure_reason(const char* otherwise) {
    if (proto.rx_buf[0] != 'F') return otherwise;
    const char code = static_cast<char>(proto.rx_buf[1]);
    const char* what = code == FAIL_ABORT      ? " (aborted by the user)"
                       : code == FAIL_FILE     ? " (a file error)"
                       : code == FAIL_NOT_DONE ? " (refused)"
                                               : "";
    return std::string("failure packet '") + code + "' from the terminal" + what;
}

// ---- Handshake ---------------------------------------------------------------------------------

// The host's first packet after ENQ (and ESC), numbered 1 under the settings ENQ leaves.
enum class Opening {
    None,        // --no-quick-b, and the query already asked: the request comes first
    Query,       // --query, once per connection; the parameter packet follows its answer
    Parameters,  // the parameter packet
};

// The settings that the terminal's ENQ handling sets, kept alike on this side.
void host_defaults() {
    proto.seq_num = 0;
    proto.block_size = DEFAULT_BLOCK_SIZE;
    proto.window = 1;
    proto.quick_b = 0;
    proto.use_crc = 0;
    proto.send_ahead = 0;
}

void begin_exchange() {
    proto.next_slot = 0;
    proto.oldest_slot = 0;
    proto.outstanding = 0;
    proto.aborting = 0;
    proto.rx_buf[0] = 0;
}

// Waits for the ENQ reply; bytes before it are passed over. *heard is set when any byte came,
// a sign that something on the line is talking (a terminal inside a read answers ENQ with an
// acknowledgement instead).
bool enq_reply(bool* heard) {
    const Clock::time_point start = Clock::now();
    bool got = expect(ENQ_REPLY, sizeof ENQ_REPLY, ENQ_REPLY_SECONDS, heard);
    if (got && fault_due_at(FaultKind::Lose, FaultUnit::Reply)) {
        fault_done_at(FaultKind::Lose, FaultUnit::Reply);
        // As if it had been damaged on the way: the wait runs its full time.
        got = expect(ENQ_REPLY, sizeof ENQ_REPLY, ENQ_REPLY_SECONDS - seconds_since(start), heard);
    }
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
        if (b == CR) return got == IDENT_REPLY;
        if (got.size() >= sizeof IDENT_REPLY) return false;  // longer than it, so not it
    }
    return false;
}

// The identification asked on its own.
bool identify() {
    if (session.identified) return true;
    for (int attempt = 0; attempt < 2 && !session.identified; ++attempt) {
        serial_put(ESC);
        session.identified = expect(IDENT_REPLY, sizeof IDENT_REPLY - 1, IDENT_REPLY_SECONDS);
    }
    return session.identified;
}

// Numbers and sends the opening packet, with the faults due at it. Its answer is read later.
void send_opening(Opening opening) {
    if (opening == Opening::None) return;
    begin_exchange();
    std::uint8_t* d = proto.slots[proto.next_slot].data;
    std::int16_t len = 0;
    if (opening == Opening::Query) {
        d[0] = '?';
    } else {
        d[0] = '+';
        d[1] = 1;
        d[2] = options.send_ahead ? 1 : 0;
        d[3] = static_cast<std::uint8_t>(options.block_units);
        d[4] = options.crc ? 1 : 0;
        len = 4;
    }
    const std::int16_t seq = seq_after(proto.seq_num);
    const bool crc = proto.quick_b != 0 && proto.use_crc != 0;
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

std::uint16_t check_in_mode(bool crc, std::uint8_t digit, const std::uint8_t* data, std::size_t n) {
    proto.quick_b = crc ? 1 : 0;
    proto.use_crc = crc ? 1 : 0;
    check_init();
    check_add(digit);
    for (std::size_t i = 0; i < n; ++i) check_add(data[i]);
    return check_add(ETX);
}

// Found once: about one choice in 65536 fits, and the search meets one within a few ten
// thousand tries of the first digit.
const SettlingPacket& settling_packet() {
    static SettlingPacket found{};
    if (found.digit != 0) return found;
    const std::uint16_t saved_quick_b = proto.quick_b;
    const std::uint16_t saved_crc = proto.use_crc;
    constexpr std::uint8_t FIRST = 0x20, LAST = 0x7E;
    SettlingPacket p{'0', {'F', FAIL_NOT_DONE, FIRST, FIRST, FIRST}, 0};
    for (; p.digit <= '9' && found.digit == 0; ++p.digit) {
        for (p.data[2] = FIRST; p.data[2] <= LAST && found.digit == 0; ++p.data[2]) {
            for (p.data[3] = FIRST; p.data[3] <= LAST && found.digit == 0; ++p.data[3]) {
                for (p.data[4] = FIRST; p.data[4] <= LAST && found.digit == 0; ++p.data[4]) {
                    p.crc = check_in_mode(true, p.digit, p.data, sizeof p.data);
                    const std::uint16_t sum = check_in_mode(false, p.digit, p.data, sizeof p.data);
                    if ((p.crc & 0xFF) == CR && (p.crc >> 8) == sum) found = p;
                }
            }
        }
    }
    proto.quick_b = saved_quick_b;
    proto.use_crc = saved_crc;
    if (found.digit == 0) __builtin_trap();  // the search space holds a dozen such packets
    return found;
}

// Brings a terminal that may be inside an exchange back to its loop, whatever its settings and
// numbers (see the notes at the top). First a CR: it completes a packet the terminal was reading
// under the CRC when the host's last one carried the simple checksum, and is passed over
// everywhere else. Then the settling packet: inside a read the terminal takes it and answers
// with a failure packet numbered one on, which the acknowledgement after it answers; waiting for
// an acknowledgement, it takes it and acknowledges it; in its loop it opens an exchange for it and
// answers as inside a read. An acknowledgement that nobody waits for is a DLE and a digit,
// which the terminal loop takes as a DLE without 'B' and drops.
void settle() {
    const SettlingPacket& p = settling_packet();
    serial_put(CR);
    serial_put(DLE);
    serial_put('B');
    serial_put(p.digit);
    for (const std::uint8_t b : p.data) put_masked(b);
    serial_put(ETX);
    put_masked(p.crc >> 8);
    serial_put(static_cast<std::uint8_t>(p.crc & 0xFF));
    serial_put(DLE);
    serial_put(
        static_cast<std::uint8_t>('0' + seq_after(static_cast<std::int16_t>(p.digit - '0'))));
}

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
std::int16_t await_answer(AnswerState state = AnswerState::GetDLE) {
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
                    state = proto.last_byte == 'B' ? AnswerState::GetPacket : AnswerState::GetDLE;
                }
                break;
            case AnswerState::GetPacket:
                if (read_packet(1, 0) == 0) return 0;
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
    if (b == 0) return BLOCK_UNITS_UNNAMED;
    return b > BLOCK_UNITS_MAX ? BLOCK_UNITS_MAX : b;
}

// The answer to the parameter packet: checked, acknowledged, and the agreed settings in force.
bool finish_parameters(AnswerState from, std::string* why) {
    if (await_answer(from) == 0) {
        *why = "no answer to the parameter packet";
        return false;
    }
    if (proto.rx_buf[0] != '+') {
        if (proto.rx_buf[0] == 'F') send_ack();
        *why = proto.rx_buf[0] == 'F' ? failure_reason("") : "no parameter packet in answer";
        return false;
    }
    std::uint8_t theirs[5];
    for (int i = 1; i <= 4; ++i) theirs[i] = proto.rx_buf[i];
    send_ack();
    // Each side can do what both offered.
    const std::int16_t units = std::min<std::int16_t>(
        static_cast<std::int16_t>(options.block_units), their_units(theirs[3]));
    proto.block_size = static_cast<std::int16_t>(units * BLOCK_UNIT);
    proto.quick_b = 1;
    proto.use_crc = options.crc && theirs[4] != 0 ? 1 : 0;
    proto.send_ahead = options.send_ahead && theirs[2] != 0 ? 1 : 0;
    proto.window = proto.send_ahead != 0 ? 2 : 1;
    return true;
}

// The answer to the query: '?' and 1. A terminal that refuses it (failure 'N') is served all
// the same.
bool finish_query(AnswerState from, std::string* why) {
    if (await_answer(from) == 0) {
        *why = "no answer to the query";
        return false;
    }
    if (proto.rx_buf[0] != '?' && proto.rx_buf[0] != 'F') {
        *why = "no query packet in answer";
        return false;
    }
    if (proto.rx_buf[0] == 'F') std::fprintf(stderr, "kivo-host: the terminal refused the query\n");
    send_ack();
    return true;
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

// Builds the transfer request at next_slot: 'T', direction, 'B' (binary), the name.
void build_request(char direction, const std::string& name) {
    std::uint8_t* d = proto.slots[proto.next_slot].data;
    d[0] = 'T';
    d[1] = static_cast<std::uint8_t>(direction);
    d[2] = 'B';
    std::memcpy(d + 3, name.data(), name.size());
}

// ---- Download ----------------------------------------------------------------------------------

// Where a download's bytes come from: a served file, or the stand-in for --any-name.
struct Source {
    int fd = -1;
    std::size_t stand_in_left = 0;
};

// Fills up to n bytes; the count, 0 at the end, -1 on a read error.
std::int32_t source_read(Source* src, std::uint8_t* to, std::int32_t n) {
    if (src->fd < 0) {
        const std::size_t k =
            std::min<std::size_t>(src->stand_in_left, static_cast<std::size_t>(n));
        std::memcpy(to, STAND_IN + (sizeof STAND_IN - 1 - src->stand_in_left), k);
        src->stand_in_left -= k;
        return static_cast<std::int32_t>(k);
    }
    std::int32_t got = 0;
    while (got < n) {
        const ssize_t r = read(src->fd, to + got, static_cast<std::size_t>(n - got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::int32_t>(r);
    }
    return got;
}

// Sends one data packet of `len` bytes already in the slot at next_slot, with the faults that
// are due at this block.
std::int16_t send_data(std::uint32_t block, std::int16_t len) {
    std::uint32_t seconds = 0;
    if (fault_due(FaultKind::Silence, block, &seconds)) {
        sleep_seconds(seconds);
        fault_done(FaultKind::Silence, block);
    }
    if (fault_due(FaultKind::Nak, block)) {
        send_nak();
        fault_done(FaultKind::Nak, block);
    }
    const std::int16_t seq = seq_after(proto.seq_num);
    if (fault_due(FaultKind::Corrupt, block)) {
        // Past the middle of the packet, so that the terminal reads most of it first.
        filter_arm_corrupt(FaultUnit::Block, block, seq, 4 + static_cast<std::uint32_t>(len) / 2);
    } else if (fault_due(FaultKind::Lose, block)) {
        filter_arm_drop(FaultUnit::Block, block, seq, proto.quick_b != 0 && proto.use_crc != 0);
    }
    const std::uint16_t slot = proto.next_slot;
    if (send_packet(len) == 0) return 0;
    if (fault_due(FaultKind::Repeat, block)) {
        emit_packet(slot);
        fault_done(FaultKind::Repeat, block);
    }
    return 1;
}

// Sends the file and the transfer-complete packet; *units counts the packets sent.
std::string download_body(Source* src, std::uint64_t* bytes, std::uint32_t* units) {
    std::uint32_t block = 0;
    for (;;) {
        std::uint8_t* d = proto.slots[proto.next_slot].data;
        d[0] = 'N';
        const std::int32_t n = source_read(src, d + 1, proto.block_size);
        if (n < 0) {
            send_failure(FAIL_FILE);
            return "read error on this side";
        }
        if (n == 0) break;
        if (send_data(++block, static_cast<std::int16_t>(n)) == 0) {
            return failure_reason("no acknowledgement");
        }
        ++*units;
        *bytes += static_cast<std::uint64_t>(n);
    }
    std::uint8_t* d = proto.slots[proto.next_slot].data;
    d[0] = 'T';
    d[1] = 'C';
    if (send_packet(1) == 0) return failure_reason("no acknowledgement");
    ++*units;
    if (flush_acks() == 0) return failure_reason("no acknowledgement");
    return "ok";
}

void download(const std::string& typed) {
    const Clock::time_point start = Clock::now();
    Source src;
    std::string name = typed;
    if (!name_ok(typed)) {
        if (!options.any_name) {
            refuse("download", typed, start, "\r\nThat name cannot be served.\r\n",
                   "not a plain name");
            return;
        }
        src.stand_in_left = sizeof STAND_IN - 1;
    } else {
        std::uint64_t size = 0;
        const std::string why = serve_open(typed, &src.fd, &size, &name);
        if (!why.empty()) {
            refuse("download", typed, start, "\r\n" + shown(typed) + ": " + why + "\r\n", why);
            return;
        }
    }
    std::string result;
    std::uint64_t bytes = 0;
    faults_rearm();
    if (!prepare_terminal(&result)) {
        say("\r\nThe transfer could not begin: " + result + ".\r\n");
    } else {
        begin_exchange();
        build_request('D', name);
        // The first packet of the file follows the request at once when the window holds two.
        // The terminal reads it once it has created the file; but when it refuses the request,
        // its failure packet takes that packet's number, so it reads the packet as a repeat of
        // the one it just sent and waits inside that read. settle() ends the wait, and
        // drain_until_quiet answers the ENQ ENQ of a terminal that met the packet damaged.
        std::uint32_t units = 0;
        if (send_packet(static_cast<std::int16_t>(2 + name.size())) == 0) {
            result = "no acknowledgement of the request";
        } else {
            result = download_body(&src, &bytes, &units);
            const bool request_open =
                units <= 1 && proto.outstanding == static_cast<std::int16_t>(units + 1);
            if (result == "no acknowledgement" && request_open) {
                result = "no acknowledgement of the request";
            } else if (proto.rx_buf[0] == 'F' && request_open && units == 1) {
                settle();
            }
        }
    }
    if (src.fd >= 0) close(src.fd);
    if (result != "ok" && line_lost()) result = "the terminal left the line";
    report("download", name, bytes, start, result);
    if (result != "ok") drain_until_quiet();
}

// ---- Upload ------------------------------------------------------------------------------------

// Acknowledges data packet `block` (already written), with the faults due at it.
void acknowledge_data(std::uint32_t block) {
    std::uint32_t seconds = 0;
    if (fault_due(FaultKind::Silence, block, &seconds)) {
        sleep_seconds(seconds);
        fault_done(FaultKind::Silence, block);
    }
    if (fault_due(FaultKind::Lose, block)) {
        fault_done(FaultKind::Lose, block);
    } else if (fault_due(FaultKind::Corrupt, block)) {
        // Not a digit any more: a changed digit could acknowledge the wrong packet.
        serial_put(DLE);
        serial_put(static_cast<std::uint8_t>(('0' + proto.seq_num) ^ 0x40));
        fault_done(FaultKind::Corrupt, block);
    } else {
        send_ack();
        if (fault_due(FaultKind::Repeat, block)) {
            send_ack();
            fault_done(FaultKind::Repeat, block);
        }
    }
}

// Receives the file whose first packet await_answer has put in rx_buf.
std::string upload_body(Upload* up, bool keep, std::uint64_t* bytes) {
    std::uint32_t block = 0;
    // The number before the packet in rx_buf: a refused packet puts seq_num back, so that the
    // terminal's resend is the packet expected and not a repeat.
    std::int16_t before = static_cast<std::int16_t>(proto.seq_num == 0 ? 9 : proto.seq_num - 1);
    for (;;) {
        switch (proto.rx_buf[0]) {
            case 'N': {
                if (fault_due(FaultKind::Nak, block + 1)) {
                    proto.seq_num = before;
                    send_nak();
                    fault_done(FaultKind::Nak, block + 1);
                    break;
                }
                // A packet with nothing after its sequence digit can still show an 'N' left
                // by an attempt the reader refused: it carries no bytes.
                const auto n = static_cast<std::size_t>(proto.rx_len > 0 ? proto.rx_len - 1 : 0);
                if (keep && !upload_write(up, proto.rx_buf + 1, n)) {
                    send_failure(FAIL_FILE);
                    return std::string("write error on this side: ") + std::strerror(errno);
                }
                *bytes += n;
                acknowledge_data(++block);
                break;
            }
            case 'T':
                if (proto.rx_buf[1] != 'C') {
                    send_failure(FAIL_NOT_DONE);
                    return "a transfer packet other than 'T' 'C'";
                }
                // The file is put in place before the last acknowledgement, so that the
                // terminal reports success only for a file that is really there.
                if (keep) {
                    const std::string why = upload_commit(up);
                    if (!why.empty()) {
                        send_failure(FAIL_FILE);
                        return "cannot put the file in place: " + why;
                    }
                }
                send_ack();
                return "ok";
            case 'F': send_ack(); return failure_reason("");
            default: break;  // not ours to act on; the terminal goes on
        }
        before = proto.seq_num;
        if (read_packet(0, 0) == 0) return "no packet from the terminal";
    }
}

void upload(const std::string& typed) {
    const Clock::time_point start = Clock::now();
    Upload up;
    bool keep = true;
    if (!name_ok(typed)) {
        if (!options.any_name) {
            refuse("upload", typed, start, "\r\nThat name cannot be received.\r\n",
                   "not a plain name");
            return;
        }
        keep = false;  // counted and dropped: nothing lands outside the directory
    } else {
        const std::string why = upload_begin(typed, &up);
        if (!why.empty()) {
            refuse("upload", typed, start, "\r\n" + shown(typed) + ": " + why + "\r\n", why);
            return;
        }
    }
    std::string result;
    std::uint64_t bytes = 0;
    faults_rearm();
    if (!prepare_terminal(&result)) {
        say("\r\nThe transfer could not begin: " + result + ".\r\n");
    } else {
        begin_exchange();
        build_request('U', typed);
        if (send_packet(static_cast<std::int16_t>(2 + typed.size())) == 0 || await_answer() == 0) {
            result = "no answer to the request";
        } else {
            result = upload_body(&up, keep, &bytes);
        }
    }
    if (keep && result != "ok") upload_discard(&up);
    if (result != "ok" && line_lost()) result = "the terminal left the line";
    report("upload", typed, bytes, start, result);
    if (result != "ok") drain_until_quiet();
}

// ---- Commands ----------------------------------------------------------------------------------

void greet() {
    say("\r\nWelcome to kivo-host.\r\n");
    const std::size_t n = list_directory().size();
    say("This host serves " + std::to_string(n) + (n == 1 ? " file" : " files") +
        ". Type HELP for the commands.\r\n");
}

void help() {
    say("\r\nCommands:\r\n"
        "  DIR              list the files of this host\r\n"
        "  DOWNLOAD name    send a file from this host to you\r\n"
        "  UPLOAD name      receive a file from you\r\n"
        "  HELP             this list\r\n"
        "  BYE              end the session\r\n"
        "ESC at your keyboard stops a transfer.\r\n");
}

void directory() {
    const std::vector<DirEntry> entries = list_directory();
    say("\r\n");
    std::uint64_t total = 0;
    for (const DirEntry& e : entries) {
        char line[64];
        std::snprintf(line, sizeof line, " %12llu\r\n", static_cast<unsigned long long>(e.size));
        std::string name = shown(e.name);
        if (name.size() < 30) name.resize(30, ' ');
        say("  " + name + line);
        total += e.size;
    }
    say(std::to_string(entries.size()) + (entries.size() == 1 ? " file, " : " files, ") +
        std::to_string(total) + " bytes\r\n");
}

// Reads one command line, echoing it. false when the line is gone.
bool read_command(std::string* line) {
    line->clear();
    for (;;) {
        const std::int16_t b = serial_get_timed(POLL_WAIT);
        if (b < 0) {
            if (line_lost()) return false;
            continue;
        }
        const auto c = static_cast<std::uint8_t>(b);
        if (c == CR) {
            say("\r\n");
            return true;
        }
        if (c == 0x08 || c == 0x7F) {
            if (!line->empty()) {
                line->pop_back();
                say("\b \b");
            }
        } else if (c == ENQ) {
            send_ack();  // the terminal lost our last acknowledgement and asks for it again
        } else if (line->size() < COMMAND_MAX && (c >= 0x20 || options.any_name) && c != LF) {
            *line += static_cast<char>(c);
            serial_put(c >= 0x20 ? c : '?');
        }
    }
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

}  // namespace

SessionEnd session_run() {
    session = Session{};
    greet();
    for (;;) {
        prompt();
        std::string line;
        if (!read_command(&line)) return SessionEnd::LineLost;
        const std::size_t space = line.find(' ');
        const std::string verb = upper(line.substr(0, space));
        std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        while (!arg.empty() && arg.front() == ' ') arg.erase(0, 1);
        while (!arg.empty() && arg.back() == ' ') arg.pop_back();
        if (verb.empty()) {
            continue;
        } else if (verb == "HELP" || verb == "?") {
            help();
        } else if (verb == "DIR") {
            directory();
        } else if ((verb == "DOWNLOAD" || verb == "UPLOAD") && arg.empty()) {
            say("\r\nUsage: " + verb + " name\r\n");
        } else if (verb == "DOWNLOAD") {
            download(arg);
        } else if (verb == "UPLOAD") {
            upload(arg);
        } else if (verb == "BYE") {
            say("\r\nGoodbye.\r\n");
            return SessionEnd::Bye;
        } else {
            say("\r\nUnknown command. Type HELP for the commands.\r\n");
        }
        if (line_lost()) return SessionEnd::LineLost;
    }
}
