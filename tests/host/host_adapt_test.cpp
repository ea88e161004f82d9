// How kivo-host fits its packets to the line: the length of a download's packets after resends
// and clean runs, and the block size it offers for the damage a transfer saw.

#include <gtest/gtest.h>

#include <vector>

#include "host/host.h"

namespace {

// The lengths after each packet, `true` for one that had to be sent again.
std::vector<int> lengths(int limit, const std::vector<bool>& repeated) {
    PacketLength l;
    length_begin(&l, limit, limit);
    std::vector<int> out;
    for (const bool r : repeated) {
        length_after(&l, r);
        out.push_back(l.size);
    }
    return out;
}

TEST(PacketLength, HalvesOnEachResendDownTo128) {
    EXPECT_EQ(lengths(1024, {true, true, true, true, true}),
              (std::vector<int>{512, 256, 128, 128, 128}));
    // A block size in force that is no power of two still ends at 128, never below.
    EXPECT_EQ(lengths(384, {true, true}), (std::vector<int>{192, 128}));
}

TEST(PacketLength, DoublesAfterEightCleanPacketsUpToTheBlockSize) {
    std::vector<bool> run = {true, true};  // 256
    run.insert(run.end(), 7, false);
    std::vector<int> expected = {512, 256};
    expected.insert(expected.end(), 7, 256);  // seven clean packets are not yet a run
    EXPECT_EQ(lengths(1024, run), expected);

    run.push_back(false);  // the eighth
    expected.push_back(512);
    run.insert(run.end(), 16, false);
    expected.insert(expected.end(), 7, 512);
    expected.insert(expected.end(), 9, 1024);  // and no further than the block size
    EXPECT_EQ(lengths(1024, run), expected);
}

TEST(PacketLength, AResendStartsTheCleanRunAgain) {
    std::vector<bool> run = {true};  // 512
    run.insert(run.end(), 7, false);
    run.push_back(true);  // 256, and the seven clean ones count no more
    run.insert(run.end(), 7, false);
    const std::vector<int> got = lengths(1024, run);
    EXPECT_EQ(got.back(), 256);
}

TEST(PacketLength, StartsWhereAskedAndKeepsToWhatTheDamageSeenAllows) {
    PacketLength l;
    length_begin(&l, 1024, QUICK_START);
    EXPECT_EQ(l.size, 256);
    // 64 KiB with 60 repeats of 256-byte packets: about 3e-3 of the bytes damaged, where
    // 128-byte packets carry the most. A clean run then grows no further than that.
    LineDamage seen;
    seen.bytes = 64 * 1024;
    seen.repeats = 60;
    seen.length = 256;
    length_fit(&l, seen);
    EXPECT_EQ(l.ceiling, 128);
    EXPECT_EQ(l.size, 128);  // cut at once
    for (int i = 0; i < 3 * CLEAN_RUN_TO_GROW; ++i) length_after(&l, false);
    EXPECT_EQ(l.size, 128);
    // Simple mode's 511 bytes stay the ceiling of a clean line, not 384.
    length_begin(&l, 511, QUICK_START);
    length_fit(&l, LineDamage{});
    EXPECT_EQ(l.ceiling, 511);
    for (int i = 0; i < CLEAN_RUN_TO_GROW; ++i) length_after(&l, false);
    EXPECT_EQ(l.size, 511);
    // A start below the least or above the block size is held to them.
    length_begin(&l, 512, 4096);
    EXPECT_EQ(l.size, 512);
    length_begin(&l, 512, 1);
    EXPECT_EQ(l.size, 128);
}

struct Rate {
    double byte_error_rate;
    int units;  // the best block size for it, of at most 8 units
};

TEST(BlockOffer, TheBestSizeForEachDamageRate) {
    // A clean line wants the longest blocks; 1e-4 two units, 3e-4 and worse one.
    for (const Rate& r :
         {Rate{0.0, 8}, Rate{1e-6, 8}, Rate{1e-4, 2}, Rate{3e-4, 1}, Rate{1e-3, 1}, Rate{0.5, 1}}) {
        EXPECT_EQ(best_block_units(r.byte_error_rate, 8), r.units) << r.byte_error_rate;
    }
    // The operator's --block-size is the most it offers.
    EXPECT_EQ(best_block_units(0.0, 4), 4);
    // The goodput model agrees with what the line keeps at the extremes.
    EXPECT_GT(block_goodput(0.0, 1024), 0.96);
    EXPECT_LT(block_goodput(1e-3, 1024), 0.25);
}

TEST(BlockOffer, FollowsWhatTheLastTransferSaw) {
    // 256 KiB with 300 repeats of 1024-byte packets: a bad line.
    LineDamage bad;
    bad.bytes = 256 * 1024;
    bad.repeats = 300;
    bad.length = 1024;
    EXPECT_EQ(units_to_offer(bad, false, 8), 1);
    // A few repeats say nothing; without any the offer stays whatever happened.
    LineDamage few = bad;
    few.repeats = DAMAGE_SAMPLES - 1;
    EXPECT_EQ(units_to_offer(few, false, 8), 8);
    LineDamage none = bad;
    none.repeats = 0;
    EXPECT_EQ(units_to_offer(none, true, 8), 8);
    // A transfer that failed on errors after a few repeats and little data is enough to go down.
    LineDamage failed;
    failed.bytes = 4096;
    failed.repeats = 2;
    failed.length = 1024;
    EXPECT_LT(units_to_offer(failed, true, 8), 8);
    // A clean transfer after a bad one brings the full offer back.
    LineDamage clean;
    clean.bytes = 256 * 1024;
    EXPECT_EQ(units_to_offer(clean, false, 8), 8);
}

}  // namespace
