// The B protocol with its Quick B extensions: protocol state, framing and check values, the
// waits and the user's abort, the packet reader, the send window, and the entry points the
// terminal loop hands bytes to. This folder knows nothing of what an exchange carries: the
// dispatch of its first packet lives above it (enter_protocol, transfer/transfer.h).
//
// Its files call one way, each only the ones before it: framing.cpp (which also holds proto),
// waits.cpp, reader.cpp, window.cpp, entry.cpp. The waits nest (ESC in a reader's wait sends a
// failure packet, whose wait may read again), so the reader only reports an abort and the
// window, where the failure packet's wait lives, acts on it.
//
// Framing and check values
//   check_init()            starts check_value: 0xFFFF in CRC mode, 0 in simple mode.
//   check_add(b)            adds one byte in the mode in force; returns check_value.
//   crc_add(b)              adds one byte to the CRC-16 (0x1021, MSB first); returns check_value.
//   put_masked(b)           sends b, as DLE and b + 0x40 when mask_table says so.
//   emit_packet(slot)       puts slots[slot] on the line: DLE 'B' digit type payload ETX check.
//                           Changes only check_value, so a resend puts the same bytes out.
//   send_ack()              DLE, '0' + seq_num.       send_nak()  NAK.
//   check_of(mode, bytes, n)  the check value of n bytes in that mode from its start, as a
//                           packet carries it (the digit, the data, ETX): a pure function, so
//                           it also serves at compile time. Changes nothing.
//   seq_after(n), slot_after(i)   the next sequence number (mod 10) and slot index (mod 3).
//
// Waits: the timed reads, their byte budgets and the user's abort
//   read_byte()             last_byte = the next byte within 200 ticks; 1, or 0 on time-out.
//   read_byte_within(t)     the same within t ticks. Either looks at the keyboard once a tick
//                           while it waits or reads: ESC or Alt-X sets abort_typed and ends the
//                           read at once with 0, as does a quit whose time is up (out_of_time).
//   read_unmasked()         read_byte, undoing a DLE mask; sets last_masked. 1, or 0 on time-out.
//   abort_wanted()          1 when ESC or Alt-X was typed during a read or waits now.
//   start_quit()            the wait of an abort being acted on begins: after ESC it lasts
//                           until the line has been quiet for one read's time (about 11 s; a
//                           host still sending reaches the end and answers), after Alt-X for
//                           about 2 s whatever comes. Another ESC starts its wait afresh; only
//                           Alt-X's, once it runs, is moved by nothing. Changes abort_typed (0),
//                           quitting, quit_at, quit_renews.
//   out_of_time()           1 once a quit's wait for its acknowledgement is over: every wait of
//                           the exchange then gives up at once.
//   abandon_exchange()      the line is gone (a front end that can tell): the exchange running
//                           ends as one that Alt-X ended, failure 'A' and about 2 s at most,
//                           but the program goes on. Outside an exchange nothing it changes
//                           outlives the next opening. Changes abort_typed, quitting, quit_at,
//                           quit_renews.
//
// Byte budgets: no wait of an exchange lasts longer than a host allows by sending bytes. Each
// allows about two of the longest packets (LINE_BUDGET bytes), and no longer than those take on
// the line plus one read's 200 ticks, then it counts as an error like a time-out.
//   budget_start(b)         a fresh budget.    budget_spent(b)   takes one byte; 1 when over.
//
// What may change under a caller's feet. Only the reader writes rx_buf and rx_len, and it sets
// seq_num to each packet it accepts; but every wait for an acknowledgement may run it (it reads
// a packet the host begins), so a caller that needs a packet's bytes after a send or a wait
// copies them aside first. "Changes:" below names what each call may overwrite.
//
// Packet reader
//   take_packet(from_seq, no_nak)  one packet into rx_buf/rx_len; 1 accepted, 0 on too many
//                           errors (the first, when no_nak is NO_NAK) or ESC or Alt-X typed
//                           during any of its reads: then abort_typed is set and nothing is sent
//                           for it (read_packet acts on it). A packet's type is what it
//                           carried: an empty one leaves rx_buf[0] TYPE_NONE.
//                           from_seq: FROM_SEQUENCE when the caller has taken DLE 'B' already,
//                           FROM_DLE to look for them first. Answers ENQ and repeats
//                           with an acknowledgement, errors with NAK (no_nak NAK_ERRORS).
//                           Changes: rx_buf (its first block_size bytes cleared at entry),
//                           check_value, last_byte, last_masked; rx_len and seq_num on success
//                           only. On failure: rx_len and seq_num as they were.
//
// Send window
//   send_packet(len)        numbers and sends the packet built at next_slot; waits for room
//                           first. 1 sent, 0 the wait failed (nothing numbered or sent).
//                           Changes: seq_num, the slot at next_slot, next_slot, outstanding;
//                           its waits as get_ack's.
//   flush_acks()            waits until nothing is outstanding; 1, or 0 when a wait failed.
//                           Changes: as get_ack, until nothing is outstanding.
//   get_ack()               one wait for an acknowledgement: 1 one or two packets retired, or a
//                           host packet read; 0 failure.
//                           Changes: oldest_slot, outstanding; a host packet it reads goes into
//                           rx_buf, rx_len and seq_num (a failure packet is acknowledged and
//                           ends the wait with 0). On failure: what was outstanding still is,
//                           unless ESC sent failure 'A'.
//   resync()                ENQ ENQ, then the digit the host repeats twice; -1 on time-out, on
//                           a few byte times of quiet once bytes have come, or past its budget.
//   send_failure(code)      forgets the window, sends failure packet 'F' code and waits for its
//                           acknowledgement.
//                           Changes: the window (empty, slot 0 holds the packet), aborting (1),
//                           seq_num; its wait as get_ack's.
//   abort_exchange()        acts on an abort wanted: start_quit(), then failure 'A'. Changes: as
//                           start_quit and send_failure.
//   read_packet(from_seq, no_nak)  take_packet, and an abort typed during it acted on
//                           (abort_exchange) before it returns 0.
//                           Changes: as take_packet. On failure: rx_len and seq_num as they
//                           were, unless ESC sent failure 'A' (see send_failure).
//
// Entry
//   enq_defaults()          seq_num 0 and the settings that ENQ gives: block_size 511, window 1,
//                           quick_b 0, use_crc 0 (send_ahead is left as it is).
//   on_enq()                enq_defaults(), then ENQ_REPLY on the line.
//   send_identification()   IDENTIFICATION, its simple checksum in hex, CR.
//   open_exchange()         after DLE: 'B' within 20 ticks opens an exchange: the window starts
//                           empty and the first packet is read into rx_buf; the entry banner
//                           goes out after it when it is one that begins something (parameters,
//                           query, transfer request), never for a stray packet, which is
//                           refused. 1 when it was read; 0 when no 'B' came or the reader gave
//                           up (nothing written; the exchange is then closed).
//                           Changes: the window (empty), aborting (0); as read_packet.
//   close_exchange()        the end of every opened exchange: no key typed during it outlives
//                           it. What is still waiting is dropped (Alt-X still sets
//                           keyboard.quit_typed, for the terminal loop), and so is an abort not
//                           acted on.
//   negotiate()             answers the host's parameter packet in rx_buf; the new settings take
//                           effect once the answer is acknowledged. Changes: as send_packet and
//                           flush_acks (rx_buf among them, so the host's bytes are copied aside
//                           first); the settings on success only.
//   answer_query()          answers '?' with '?', 1. 1 when sent and acknowledged.
//                           Changes: as send_packet and flush_acks.

#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t ENQ = 0x05;
constexpr std::uint8_t FF = 0x0C;
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;
constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t XON = 0x11;
constexpr std::uint8_t XOFF = 0x13;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t ESC = 0x1B;

// A packet on the line: DLE, PACKET_LEAD, the sequence digit, the type and its data, ETX, check.
constexpr std::uint8_t PACKET_LEAD = 'B';
// The packet types (the type byte, data[0] and rx_buf[0]).
constexpr std::uint8_t TYPE_DATA = 'N';        // a block of the file
constexpr std::uint8_t TYPE_TRANSFER = 'T';    // a transfer request, or the transfer's end
constexpr std::uint8_t TYPE_FAILURE = 'F';     // a failure code follows
constexpr std::uint8_t TYPE_PARAMETERS = '+';  // the Quick B parameters
constexpr std::uint8_t TYPE_QUERY = '?';
constexpr std::uint8_t TYPE_NONE = 0;  // no packet type is 0, so an empty packet is of no type
// A TYPE_TRANSFER packet: the direction (the host's view) or the end, then for a request the
// mode and the file's name.
constexpr std::uint8_t TRANSFER_DOWNLOAD = 'D';  // the host sends the file
constexpr std::uint8_t TRANSFER_UPLOAD = 'U';    // the host receives it
constexpr std::uint8_t TRANSFER_COMPLETE = 'C';  // the last packet of a transfer
constexpr std::uint8_t MODE_BINARY = 'B';
constexpr std::uint8_t MODE_ASCII = 'A';
constexpr std::size_t REQUEST_NAME = 3;  // where a request's name begins

// A TYPE_PARAMETERS packet: the type, then at these offsets what each side offers. negotiate
// reads bytes 1 to PARAM_LAST of the host's.
constexpr std::size_t PARAM_SEND_AHEAD = 2;   // 1: a window of two
constexpr std::size_t PARAM_BLOCK_UNITS = 3;  // the block size in BLOCK_UNITs; 0 names none
constexpr std::size_t PARAM_CRC = 4;          // 1: the CRC-16
constexpr std::size_t PARAM_LAST = 4;
constexpr std::int16_t BLOCK_UNIT = 128;
constexpr std::int16_t BLOCK_UNITS_MAX = 8;
constexpr std::int16_t BLOCK_UNITS_DEFAULT = 4;  // what a parameter packet that names none gets

// The answers to ENQ and to ESC (the latter followed by its check value in hex and CR).
constexpr std::uint8_t ENQ_REPLY[] = {DLE, '+', DLE, '0'};
constexpr char IDENTIFICATION[] = "#VCO,PB,DT,+";

// read_packet's arguments.
constexpr std::uint16_t FROM_DLE = 0;       // look for DLE 'B' first
constexpr std::uint16_t FROM_SEQUENCE = 1;  // the caller has taken DLE 'B': the digit comes next
constexpr std::uint16_t NAK_ERRORS = 0;     // answer a bad packet with NAK and read again
constexpr std::uint16_t NO_NAK = 1;         // the first error fails the read, without a NAK

// The send window's slots: the most outstanding is one fewer, so that next_slot is always free.
constexpr std::uint16_t SLOT_COUNT = 3;

constexpr std::size_t PACKET_MAX = 1032;  // rx_buf and each slot's data
constexpr std::int16_t BLOCK_SIZE_MAX = 1024;
static_assert(BLOCK_UNIT * BLOCK_UNITS_MAX == BLOCK_SIZE_MAX);
constexpr std::int16_t DEFAULT_BLOCK_SIZE = 511;  // after ENQ (and at start)
constexpr std::int16_t READ_WAIT = 100;           // tick pairs for serial_get_timed: 200 ticks
constexpr std::uint32_t READ_TICKS = 2 * READ_WAIT;
// The longest packet on the line: DLE 'B' digit, type and 1024 bytes all masked, ETX, the CRC
// masked. A wait passes over no more than two of them before it counts an error.
constexpr std::uint16_t PACKET_LINE_MAX = 3 + 2 * (BLOCK_SIZE_MAX + 1) + 1 + 4;
constexpr std::uint16_t LINE_BUDGET = 2 * PACKET_LINE_MAX;
constexpr std::uint32_t QUIT_TICKS = 36;  // about 2 s for failure 'A' to be acknowledged
// After ESC the host gets one read's time of quiet to acknowledge failure 'A': a host that
// pauses as the protocol allows is waited for, one that has gone is not for the full limits.
constexpr std::uint32_t ABORT_QUIET_TICKS = READ_TICKS;
constexpr std::int16_t ERROR_LIMIT = 10;         // more errors than this end a reader or ack wait
constexpr std::int16_t ABORT_TIMEOUT_LIMIT = 3;  // while aborting, Timeout gives up above this

constexpr std::uint8_t FAIL_ABORT = 'A';     // the user pressed ESC
constexpr std::uint8_t FAIL_FILE = 'E';      // a file could not be opened, created, read, written
constexpr std::uint8_t FAIL_NOT_DONE = 'N';  // the host's packet cannot be acted on

struct SendSlot {
    std::int16_t seq;
    std::int16_t len;  // bytes after the type byte
    std::uint8_t data[PACKET_MAX];
};

struct ProtocolState {
    // Settings: ENQ resets them, the host's parameter packet changes them.
    std::uint16_t quick_b;
    std::uint16_t use_crc;
    std::uint8_t send_ahead;
    std::int16_t block_size;
    std::int16_t window;
    // One counter serves both directions.
    std::int16_t seq_num;
    // Send window: the outstanding packets lie from oldest_slot on; next_slot is after them.
    SendSlot slots[SLOT_COUNT];
    std::uint16_t next_slot;
    std::uint16_t oldest_slot;
    std::int16_t outstanding;
    std::uint16_t aborting;
    // Receive side.
    std::uint8_t rx_buf[PACKET_MAX];
    std::int16_t rx_len;
    std::int16_t last_byte;
    std::uint16_t last_masked;
    std::uint16_t check_value;
    // The user's abort: ESC or Alt-X seen by a read, not yet acted on; and a quit under way,
    // since quit_at, which each byte received moves on while quit_renews is set.
    std::uint16_t abort_typed;
    std::uint16_t quitting;
    std::uint32_t quit_at;
    std::uint16_t quit_renews;
    // The reads look at the keyboard once a tick: whether, and at which tick, they last did.
    std::uint16_t keys_looked;
    std::uint32_t keys_looked_at;
    std::uint32_t read_at;  // the tick at which the last read took its byte
    // Packets that had to come again: each resend of the window by get_ack, each error of a
    // read (a refused packet or a time-out). It only counts up, wrapping; a sender that fits its
    // packets to the line compares it before and after (kivo-host).
    std::uint16_t repeats;
};
extern ProtocolState proto;

// Whether packets carry the CRC-16 (else the simple checksum): read afresh at every use, since
// the settings may change between two packets.
inline bool crc_in_force() {
    return proto.quick_b != 0 && proto.use_crc != 0;
}

// The two check values, as pure steps: what check_add does in each mode, and the bitwise form of
// the CRC-16 that crc_table holds worked out.
enum class CheckMode : std::uint8_t { Simple, Crc };
constexpr std::uint16_t SIMPLE_START = 0;
constexpr std::uint16_t CRC_START = 0xFFFF;
constexpr std::uint16_t CRC_POLY = 0x1021;

// Rotate left within eight bits, then add with the carry brought back into bit 0. Both steps
// keep the value within 0..255, whatever the value was.
constexpr std::uint16_t simple_step(std::uint16_t v, std::uint16_t b) {
    v = static_cast<std::uint16_t>((v & 0xFF) << 1);
    if (v > 0xFF) v = static_cast<std::uint16_t>((v & 0xFF) + 1);
    v = static_cast<std::uint16_t>(v + (b & 0xFF));
    if (v > 0xFF) v = static_cast<std::uint16_t>((v & 0xFF) + 1);
    return v;
}

constexpr std::uint16_t crc_step_bitwise(std::uint16_t v, std::uint16_t b) {
    v = static_cast<std::uint16_t>(v ^ ((b & 0xFF) << 8));
    for (int bit = 0; bit < 8; ++bit) {
        const bool top = (v & 0x8000) != 0;
        v = static_cast<std::uint16_t>(v << 1);
        if (top) v = static_cast<std::uint16_t>(v ^ CRC_POLY);
    }
    return v;
}

constexpr std::uint16_t check_of(CheckMode mode, const std::uint8_t* bytes, std::size_t n) {
    std::uint16_t v = mode == CheckMode::Crc ? CRC_START : SIMPLE_START;
    for (std::size_t i = 0; i < n; ++i) {
        v = mode == CheckMode::Crc ? crc_step_bitwise(v, bytes[i]) : simple_step(v, bytes[i]);
    }
    return v;
}

// What one wait may still take from the host.
struct WaitBudget {
    std::uint32_t start;  // tick
    std::uint32_t ticks;  // the time allowed: LINE_BUDGET bytes at the line's rate, and a read's
    std::uint16_t bytes;
};

extern const std::uint8_t mask_table[32];
extern const std::uint16_t crc_table[256];

// Framing and check values.
void check_init();
std::uint16_t check_add(std::uint16_t b);
std::uint16_t crc_add(std::uint16_t b);
void put_masked(std::uint16_t b);
void emit_packet(std::uint16_t slot);
void send_ack();
void send_nak();
std::int16_t seq_after(std::int16_t n);
std::uint16_t slot_after(std::uint16_t i);

// Waits.
std::int16_t read_byte();
std::int16_t read_byte_within(std::uint32_t ticks);
std::int16_t read_unmasked();
std::uint16_t abort_wanted();
void start_quit();
void abandon_exchange();
std::uint16_t out_of_time();
void budget_start(WaitBudget* b);
std::uint16_t budget_spent(WaitBudget* b);

// Packet reader.
std::int16_t take_packet(std::uint16_t from_seq, std::uint16_t no_nak);

// Send window.
std::int16_t send_packet(std::int16_t len);
std::int16_t flush_acks();
std::int16_t get_ack();
std::int16_t resync();
void send_failure(std::uint8_t code);
void abort_exchange();
std::int16_t read_packet(std::uint16_t from_seq, std::uint16_t no_nak);

// Entry and negotiation.
void enq_defaults();
void on_enq();
void send_identification();
std::int16_t open_exchange();
void close_exchange();
void negotiate();
std::int16_t answer_query();
