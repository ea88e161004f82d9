#include "bench/line.h"

#include <algorithm>
#include <cstring>

namespace lineemu {

namespace {

uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

// Per-byte marks cost 16 bytes each; a paced line never needs more than this many in flight
// (the FIFO plus a delay's worth of bytes), and when they run out the newest mark is widened.
constexpr size_t kMaxMarks = 1 << 16;

}  // namespace

Rng::Rng(uint64_t seed) {
    for (uint64_t& s : s_) s = splitmix64(seed);
}

uint64_t Rng::next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

Direction::Direction(const LineConfig& config, uint64_t seed)
    : config_(config),
      rng_(seed),
      data_(std::max<size_t>(config.capacity, 16)),
      marks_(std::min(data_.size(), kMaxMarks)) {
    if (config_.rate > 0) {
        const uint64_t per_byte = static_cast<uint64_t>(kBitsPerByte * kNanosPerSecond);
        byte_ns_ = static_cast<Nanos>(per_byte / config_.rate);
        byte_frac_ = per_byte % config_.rate;
    }
    if (config_.fifo == 0) config_.fifo = 1;
}

size_t Direction::pending(Nanos now) const {
    if (config_.rate == 0 || wire_ns_ <= now) return 0;
    const int64_t scaled = (wire_ns_ - now) * static_cast<int64_t>(config_.rate);
    const int64_t per_byte = kBitsPerByte * kNanosPerSecond;
    return static_cast<size_t>((scaled + per_byte - 1) / per_byte);
}

size_t Direction::buffer_room() const {
    const size_t free_bytes = data_.size() - static_cast<size_t>(tail_ - head_);
    // A duplicated byte is stored twice: keep space for the worst case.
    return config_.faults.dup > 0 ? free_bytes / 2 : free_bytes;
}

size_t Direction::room(Nanos now) const {
    if (config_.rate == 0) return buffer_room();
    const size_t busy = pending(now);
    const size_t fifo_room = busy >= config_.fifo ? 0 : config_.fifo - busy;
    return std::min(fifo_room, buffer_room());
}

Nanos Direction::room_at(size_t want) const {
    want = std::min<size_t>(std::max<size_t>(want, 1), config_.fifo);
    if (config_.rate == 0 || buffer_room() < want) return kNever;
    // room() >= want once at most fifo - want bytes are still to leave: that many byte times
    // before the wire goes idle. Whole nanoseconds a byte make this a little late, never early.
    return wire_ns_ - static_cast<Nanos>(config_.fifo - want) * byte_ns_;
}

void Direction::advance_wire(Nanos now) {
    if (wire_ns_ < now) {
        wire_ns_ = now;
        wire_frac_ = 0;
    }
    wire_ns_ += byte_ns_;
    wire_frac_ += byte_frac_;
    if (wire_frac_ >= config_.rate) {
        wire_frac_ -= config_.rate;
        wire_ns_ += 1;
    }
}

void Direction::store(uint8_t b) {
    if (tail_ - head_ >= data_.size()) return;  // room() keeps this from happening
    data_[tail_ % data_.size()] = b;
    ++tail_;
}

void Direction::stamp(Nanos due) {
    if (mark_tail_ != mark_head_) {
        Mark& last = marks_[(mark_tail_ - 1) % marks_.size()];
        if (last.due == due || mark_tail_ - mark_head_ >= marks_.size()) {
            last.end = tail_;
            last.due = std::max(last.due, due);
            return;
        }
    }
    marks_[mark_tail_ % marks_.size()] = Mark{tail_, due};
    ++mark_tail_;
}

void Direction::accept(Nanos now, const uint8_t* p, size_t n) {
    stats_.accepted += n;
    const uint64_t tail_before = tail_;
    if (config_.rate == 0 && !(faults_on_ && config_.faults.any())) {
        // No pacing and no faults: the relay at full speed is two copies and one mark.
        n = std::min(n, data_.size() - static_cast<size_t>(tail_ - head_));
        const size_t start = static_cast<size_t>(tail_ % data_.size());
        const size_t first = std::min(n, data_.size() - start);
        std::memcpy(data_.data() + start, p, first);
        std::memcpy(data_.data(), p + first, n - first);
        tail_ += n;
    } else {
        for (size_t i = 0; i < n; ++i) accept_byte(now, p[i]);
    }
    // An unpaced line stamps the whole chunk once; a paced one has stamped every byte.
    if (config_.rate == 0 && tail_ != tail_before) stamp(now + config_.delay);
}

void Direction::accept_byte(Nanos now, uint8_t b) {
    const Faults& f = config_.faults;
    Nanos done = now;
    if (config_.rate > 0) {
        advance_wire(now);
        done = wire_ns_;
    }
    int copies = 1;
    if (!faults_on_ || !f.any()) {
        // Nothing to decide.
    } else if (done < silent_until_) {
        ++stats_.silenced;
        copies = 0;
    } else if (burst_left_ > 0 && (config_.rate == 0 || done <= burst_until_)) {
        --burst_left_;
        b = static_cast<uint8_t>(rng_.next());
        ++stats_.burst_bytes;
    } else {
        // One draw decides among the faults, which exclude each other for a byte.
        const double u = rng_.unit();
        double edge = f.silence;
        if (u < edge) {
            silent_until_ = done + f.silence_ns;
            ++stats_.silences;
            ++stats_.silenced;
            copies = 0;
        } else if (u < (edge += f.burst)) {
            // Noise lasts a span of time on the wire: a line that falls quiet mid-burst must
            // not carry the noise into bytes sent long afterwards.
            burst_left_ = f.burst_len > 0 ? f.burst_len - 1 : 0;
            // One byte time of slack keeps a back-to-back sender inside its burst.
            burst_until_ = done + static_cast<Nanos>(burst_left_ + 1) * byte_ns_;
            b = static_cast<uint8_t>(rng_.next());
            ++stats_.bursts;
            ++stats_.burst_bytes;
        } else if (u < (edge += f.drop)) {
            ++stats_.dropped;
            copies = 0;
        } else if (u < (edge += f.dup)) {
            ++stats_.duplicated;
            copies = 2;
        } else if (u < (edge += f.corrupt)) {
            b = static_cast<uint8_t>(b ^ (1 + rng_.next() % 255));
            ++stats_.corrupted;
        }
    }
    for (int c = 0; c < copies; ++c) {
        if (c > 0 && config_.rate > 0) {
            advance_wire(now);  // the second copy takes its own byte time
            done = wire_ns_;
        }
        store(b);
        if (config_.rate > 0) stamp(done + config_.delay);
    }
}

size_t Direction::ready(Nanos now, const uint8_t** p) const {
    uint64_t end = head_;
    for (uint64_t m = mark_head_; m != mark_tail_; ++m) {
        const Mark& mark = marks_[m % marks_.size()];
        if (mark.due > now) break;
        end = mark.end;
    }
    const size_t start = static_cast<size_t>(head_ % data_.size());
    const size_t count = std::min(static_cast<size_t>(end - head_), data_.size() - start);
    *p = data_.data() + start;
    return count;
}

void Direction::consume(size_t n) {
    head_ += n;
    stats_.delivered += n;
    while (mark_head_ != mark_tail_ && marks_[mark_head_ % marks_.size()].end <= head_) {
        ++mark_head_;
    }
}

Nanos Direction::next_due() const {
    if (mark_head_ == mark_tail_) return kNever;
    return marks_[mark_head_ % marks_.size()].due;
}

Nanos Direction::last_due() const {
    if (mark_head_ == mark_tail_) return kNever;
    return marks_[(mark_tail_ - 1) % marks_.size()].due;
}

size_t Direction::discard(Nanos now) {
    size_t total = 0;
    const uint8_t* p = nullptr;
    // Two passes at most: the ready bytes may wrap around the end of the ring.
    for (size_t n = ready(now, &p); n > 0; n = ready(now, &p)) {
        consume(n);
        stats_.delivered -= n;
        total += n;
    }
    stats_.discarded += total;
    return total;
}

}  // namespace lineemu
