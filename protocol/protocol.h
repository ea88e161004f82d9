// The B protocol with its Quick B extensions: protocol state, framing and check values, the
// packet reader, the send window, and the entry points the terminal loop hands bytes to. This
// folder knows nothing of what an exchange carries: the dispatch of its first packet lives above
// it (enter_protocol, transfer/transfer.h).
//
// Framing and check values
//   check_init()            starts check_value: 0xFFFF in CRC mode, 0 in simple mode.
//   check_add(b)            adds one byte in the mode in force; returns check_value.
//   crc_add(b)              adds one byte to the CRC-16 (0x1021, MSB first); returns check_value.
//   put_masked(b)           sends b, as DLE and b + 0x40 when mask_table says so.
//   emit_packet(slot)       puts slots[slot] on the line: DLE 'B' digit type payload ETX check.
//                           Changes only check_value, so a resend puts the same bytes out.
//   send_ack()              DLE, '0' + seq_num.       send_nak()  NAK.
//   read_byte()             last_byte = the next byte within 200 ticks; 1, or 0 on time-out.
//   read_byte_within(t)     the same within t ticks. Either looks at the keyboard once a tick
//                           while it waits or reads: ESC or Alt-X sets abort_typed and ends the
//                           read at once with 0, as does a quit whose time is up (out_of_time).
//   read_unmasked()         read_byte, undoing a DLE mask; sets last_masked. 1, or 0 on time-out.
//
// The user's abort, for the waits of an exchange
//   abort_wanted()          1 when ESC or Alt-X was typed during a read or waits now.
//   abort_exchange()        acts on it: failure 'A' sent and its acknowledgement awaited (for
//                           about 2 s at most when Alt-X asked to quit). Changes abort_typed,
//                           quitting, quit_at, the send window and seq_num.
//   out_of_time()           1 once a quit's wait for its acknowledgement is over: every wait of
//                           the exchange then gives up at once.
//
// Byte budgets: no wait of an exchange lasts longer than a host allows by sending bytes. Each
// allows about two of the longest packets (LINE_BUDGET bytes), and no longer than those take on
// the line plus one read's 200 ticks, then it counts as an error like a time-out.
//   budget_start(b)         a fresh budget.    budget_spent(b)   takes one byte; 1 when over.
//   seq_after(n), slot_after(i)   the next sequence number (mod 10) and slot index (mod 3).
//
// Packet reader
//   read_packet(from_seq, no_nak)  one packet into rx_buf/rx_len; 1 accepted, 0 on too many
//                           errors (the first under no_nak) or ESC (after failure 'A' went out).
//                           Answers ENQ and repeats with an acknowledgement, errors with NAK.
//
// Send window
//   send_packet(len)        numbers and sends the packet built at next_slot; waits for room
//                           first. 1 sent, 0 the wait failed (nothing numbered or sent).
//   flush_acks()            waits until nothing is outstanding; 1, or 0 when a wait failed.
//   get_ack()               one wait for an acknowledgement: 1 one or two packets retired, or a
//                           host packet read; 0 failure.
//   resync()                ENQ ENQ, then the digit the host repeats twice; -1 on time-out, on
//                           a few byte times of quiet once bytes have come, or past its budget.
//   send_failure(code)      forgets the window, sends failure packet 'F' code and waits for its
//                           acknowledgement.
//
// Entry
//   on_enq()                settings back to their defaults; DLE '+' DLE '0' on the line.
//   send_identification()   "#VCO,PB,DT,+", its simple checksum in hex, CR.
//   open_exchange()         after DLE: 'B' within 20 ticks opens an exchange: the window starts
//                           empty, the entry banner goes out and the first packet is read into
//                           rx_buf. 1 when it was read; 0 when no 'B' came (nothing written or
//                           sent) or the reader gave up (the exchange is then closed).
//   close_exchange()        the end of every opened exchange: no key typed during it outlives
//                           it. What is still waiting is dropped (Alt-X still sets
//                           keyboard.quit_typed, for the terminal loop), and so is an abort not
//                           acted on.
//   negotiate()             answers the host's parameter packet; the new settings take effect
//                           once the answer is acknowledged.
//   answer_query()          answers '?' with '?', 1. 1 when sent and acknowledged.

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

constexpr std::size_t PACKET_MAX = 1032;  // rx_buf and each slot's data
constexpr std::int16_t BLOCK_SIZE_MAX = 1024;
constexpr std::int16_t DEFAULT_BLOCK_SIZE = 511;  // after ENQ (and at start)
constexpr std::int16_t READ_WAIT = 100;           // serial_get_timed argument: 200 ticks
constexpr std::uint32_t READ_TICKS = 2 * READ_WAIT;
// The longest packet on the line: DLE 'B' digit, type and 1024 bytes all masked, ETX, the CRC
// masked. A wait passes over no more than two of them before it counts an error.
constexpr std::uint16_t PACKET_LINE_MAX = 3 + 2 * (BLOCK_SIZE_MAX + 1) + 1 + 4;
constexpr std::uint16_t LINE_BUDGET = 2 * PACKET_LINE_MAX;
constexpr std::uint32_t QUIT_TICKS = 36;         // about 2 s for failure 'A' to be acknowledged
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
    SendSlot slots[3];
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
    // since quit_at.
    std::uint16_t abort_typed;
    std::uint16_t quitting;
    std::uint32_t quit_at;
    // The reads look at the keyboard once a tick: whether, and at which tick, they last did.
    std::uint16_t keys_looked;
    std::uint32_t keys_looked_at;
};
extern ProtocolState proto;

// What one wait may still take from the host.
struct WaitBudget {
    std::uint32_t start;  // tick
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
std::int16_t read_byte();
std::int16_t read_byte_within(std::uint32_t ticks);
std::int16_t read_unmasked();
std::uint16_t abort_wanted();
void abort_exchange();
std::uint16_t out_of_time();
void budget_start(WaitBudget* b);
std::uint16_t budget_spent(WaitBudget* b);
std::int16_t seq_after(std::int16_t n);
std::uint16_t slot_after(std::uint16_t i);

// Packet reader.
std::int16_t read_packet(std::uint16_t from_seq, std::uint16_t no_nak);

// Send window.
std::int16_t send_packet(std::int16_t len);
std::int16_t flush_acks();
std::int16_t get_ack();
std::int16_t resync();
void send_failure(std::uint8_t code);

// Entry and negotiation.
void on_enq();
void send_identification();
std::int16_t open_exchange();
void close_exchange();
void negotiate();
std::int16_t answer_query();
