// One direction of an emulated serial line, in virtual time.
//
// Principles of operation. A sender hands bytes to the line; each byte then takes 10 bit times
// on the wire (8N1: a start bit, 8 data bits, a stop bit) after the byte before it, so bytes
// that arrive faster than the rate queue up behind each other and an idle line gives no credit
// for later (a token bucket one byte deep). A byte is due at the far end `delay` after its last
// bit left. The line takes at most `fifo` bytes ahead of the wire, like the transmit buffer of
// a serial driver (a page, 4096 bytes, by default); beyond that the sender's writes wait in the
// pty, as they would block on a real port. Rate 0 means no limit: every byte is done at the
// moment it is handed over.
//
// Faults are decided per byte, when the byte is handed over, from a generator seeded per
// direction, so that the same seed and the same traffic give the same faults. A byte that is
// lost (dropped, or sent while the line is silent) still takes its time on the wire.
//
// No procedure here reads a clock or makes a system call: the caller passes `now`, which is
// what lets the tests drive the model on a fake clock.
//
// Procedures of Direction:
//  - room(now): how many bytes the sender may hand over at `now` (0 when the FIFO or the
//    buffer is full).
//  - accept(now, p, n): hands over n <= room(now) bytes; applies the faults and gives each byte
//    its due time.
//  - ready(now, &p): the bytes due by `now` that lie together at the front of the buffer: their
//    count, and p pointing at them. Call consume(n) for those that were delivered.
//  - next_due(), last_due(): the due times of the oldest and of the newest byte held, or
//    kNever when none is held.
//  - room_at(want): a time, never early, at which room() is at least `want` (1..fifo) again,
//    or kNever when the limit is buffer space (freed only by consume) rather than the FIFO.
//  - discard(now): throws away every byte due by `now` (the far end is gone); returns the count.
//  - set_faults(on): faults happen (the default) or not, from the next byte handed over; a
//    silence or burst under way ends when they are switched off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lineemu {

using Nanos = int64_t;
inline constexpr Nanos kNever = INT64_MAX;
inline constexpr Nanos kNanosPerSecond = 1000000000;
// 8N1: one start bit, eight data bits, one stop bit.
inline constexpr int64_t kBitsPerByte = 10;

struct Faults {
    double corrupt = 0;      // probability per byte: the byte arrives with some bits flipped
    double drop = 0;         // probability per byte: the byte is lost
    double dup = 0;          // probability per byte: the byte arrives twice
    double burst = 0;        // probability per byte: a burst of noise begins here
    uint32_t burst_len = 0;  // bytes replaced by noise in one burst
    double silence = 0;      // probability per byte: the line goes dead here
    Nanos silence_ns = 0;    // how long it stays dead; bytes sent meanwhile are lost
    bool any() const { return corrupt > 0 || drop > 0 || dup > 0 || burst > 0 || silence > 0; }
};

struct LineConfig {
    uint32_t rate = 0;          // bits per second; 0 for no limit
    Nanos delay = 0;            // one-way delay from the last bit of a byte to its delivery
    uint32_t fifo = 4096;       // bytes the line takes ahead of the wire
    size_t capacity = 1 << 20;  // bytes held in flight and undelivered, at most
    Faults faults;
};

struct Stats {
    uint64_t accepted = 0;   // bytes handed over by the sender
    uint64_t delivered = 0;  // bytes consumed at the far end
    uint64_t corrupted = 0;  // single bytes with flipped bits
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t bursts = 0;
    uint64_t burst_bytes = 0;
    uint64_t silences = 0;
    uint64_t silenced = 0;   // bytes lost while the line was silent
    uint64_t discarded = 0;  // bytes due at a far end that had gone
};

// xoshiro256**, seeded through splitmix64: fast, and the same sequence on every machine.
class Rng {
  public:
    explicit Rng(uint64_t seed);
    uint64_t next();
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  private:
    uint64_t s_[4];
};

class Direction {
  public:
    Direction(const LineConfig& config, uint64_t seed);

    size_t room(Nanos now) const;
    void accept(Nanos now, const uint8_t* p, size_t n);
    size_t ready(Nanos now, const uint8_t** p) const;
    void consume(size_t n);
    Nanos next_due() const;
    Nanos last_due() const;
    Nanos room_at(size_t want) const;
    uint32_t fifo() const { return config_.fifo; }
    size_t discard(Nanos now);
    bool empty() const { return head_ == tail_; }
    const Stats& stats() const { return stats_; }
    void set_faults(bool on) {
        faults_on_ = on;
        if (!on) {
            burst_left_ = 0;
            silent_until_ = 0;
        }
    }

  private:
    // A mark says: every byte before absolute position `end` is due at `due`. Paced lines give
    // each byte a mark of its own; an unpaced line gives one to a whole chunk.
    struct Mark {
        uint64_t end;
        Nanos due;
    };
    void accept_byte(Nanos now, uint8_t b);
    void advance_wire(Nanos now);
    void store(uint8_t b);
    void stamp(Nanos due);
    size_t pending(Nanos now) const;  // bytes handed over whose last bit has not left yet
    size_t buffer_room() const;

    LineConfig config_;
    Rng rng_;
    // The data ring: accept() alone moves tail_, consume() alone moves head_; both are
    // absolute counts, so tail_ - head_ is the fill and no slot is wasted telling full from
    // empty. Marks form a second ring, in step with the data: one per stored byte at most.
    std::vector<uint8_t> data_;
    std::vector<Mark> marks_;
    uint64_t head_ = 0, tail_ = 0;
    uint64_t mark_head_ = 0, mark_tail_ = 0;
    // The wire is busy until wire_ns_ + wire_frac_ / rate nanoseconds; keeping the remainder
    // makes 10 s of 115200 bit/s exactly 115200 bytes, not a rounding error per byte.
    Nanos wire_ns_ = 0;
    uint64_t wire_frac_ = 0;
    Nanos byte_ns_ = 0;       // whole nanoseconds of one byte time
    uint64_t byte_frac_ = 0;  // and the remainder, in units of 1 / rate ns
    bool faults_on_ = true;
    uint32_t burst_left_ = 0;
    Nanos burst_until_ = 0;  // a paced line's burst ends when the wire passes this time
    Nanos silent_until_ = 0;
    Stats stats_;
};

}  // namespace lineemu
