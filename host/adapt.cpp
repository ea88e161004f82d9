// How kivo-host fits its packets to a noisy line: the length of the data packets it sends, and
// the block size it offers once a transfer has shown how much the line damages.
//
// The model behind both. A byte is damaged with probability p, so a packet of n line bytes
// arrives whole with q = (1 - p)^n. With send-ahead a damaged packet costs two packet times,
// itself and the one sent behind it, both sent again; so a block of L data bytes takes
// n (1 + 2 (1 - q) / q) of line time on average. Short packets lose less to each damaged byte
// and more to their fixed frame; the best length lies where the two meet, 128 bytes at a byte
// error rate of 1e-3 and 3e-4, 256 at 1e-4, the full 1024 on a clean line.

#include <cmath>

#include "host/host.h"

namespace {

// Frame bytes of a data packet (DLE 'B', digit, type, ETX, two CRC bytes) and its
// acknowledgement, and the share that masking adds to random data (6 of 256 values).
constexpr double FRAME_BYTES = 9.0;
constexpr double MASK_SHARE = 6.0 / 256.0;

double line_bytes(int block) {
    return block * (1.0 + MASK_SHARE) + FRAME_BYTES;
}

}  // namespace

void length_begin(PacketLength* l, int limit, int start) {
    l->limit = limit;
    l->ceiling = limit;
    l->size = start < LENGTH_MIN ? LENGTH_MIN : start > limit ? limit : start;
    l->clean = 0;
}

void length_fit(PacketLength* l, const LineDamage& d) {
    const int most = l->limit / BLOCK_UNIT_BYTES;
    const int units = most < 1 ? 1 : units_to_offer(d, false, most);
    l->ceiling = units >= most ? l->limit : units * BLOCK_UNIT_BYTES;
    // A line this bad damages a longer packet so often that the terminal's reader, which gives
    // up after a few failed tries of one packet, would meet its limit within a transfer: the
    // next packets are cut at once, not halved one resend at a time.
    if (l->size > l->ceiling) l->size = l->ceiling;
}

void length_after(PacketLength* l, bool repeated) {
    if (repeated) {
        l->clean = 0;
        if (l->size > LENGTH_MIN) l->size = l->size / 2 < LENGTH_MIN ? LENGTH_MIN : l->size / 2;
        return;
    }
    if (++l->clean < CLEAN_RUN_TO_GROW || l->size >= l->ceiling) return;
    l->clean = 0;
    l->size = l->size * 2 > l->ceiling ? l->ceiling : l->size * 2;
}

double block_goodput(double byte_error_rate, int block) {
    const double n = line_bytes(block);
    const double q = std::pow(1.0 - byte_error_rate, n);
    if (q <= 0.0) return 0.0;
    return block / n / (1.0 + 2.0 * (1.0 - q) / q);
}

int best_block_units(double byte_error_rate, int max_units) {
    int best = max_units;
    double best_goodput = block_goodput(byte_error_rate, max_units * BLOCK_UNIT_BYTES);
    for (int units = max_units - 1; units >= 1; --units) {
        const double g = block_goodput(byte_error_rate, units * BLOCK_UNIT_BYTES);
        if (g > best_goodput) {
            best = units;
            best_goodput = g;
        }
    }
    return best;
}

double damage_rate(const LineDamage& d) {
    const double sent = static_cast<double>(d.bytes) + static_cast<double>(d.repeats) * d.length;
    if (d.repeats == 0 || sent <= 0.0) return 0.0;
    // Each repeat stands for at least one damaged byte among the bytes put on the line.
    return static_cast<double>(d.repeats) / sent;
}

int units_to_offer(const LineDamage& d, bool failed, int max_units) {
    // A few repeats say little of the line; a failure on errors says enough.
    if (d.repeats < DAMAGE_SAMPLES && !failed) return max_units;
    if (d.repeats == 0) return max_units;
    return best_block_units(damage_rate(d), max_units);
}
