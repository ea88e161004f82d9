// The BIOS tick count: the local time of day at the BIOS rate, and the idle wait it ends.

#include <cstdint>
#include <ctime>

#include "gtest/gtest.h"
#include "tests/platform_linux/platform.h"

namespace {

using namespace platform_test;

TEST_F(Platform, TicksCountTheLocalTimeOfDayAtTheBiosRate) {
    const timespec before = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return t;
    }();
    const std::uint32_t ticks = bios_ticks();
    tm local{};
    localtime_r(&before.tv_sec, &local);
    const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                           static_cast<double>(before.tv_nsec) / 1e9;
    const double expected = seconds * TICKS_PER_DAY / 86400.0;
    EXPECT_LT(ticks, TICKS_PER_DAY);
    EXPECT_NEAR(static_cast<double>(ticks), expected, 2.0);
}

// With nothing else going on, an idle wait sleeps until the next tick and then sees it: the
// timer keeps the count moving, each tick ends cpu_idle, and cpu_idle does not spin meanwhile.
TEST_F(Platform, AnIdleWaitSleepsUntilTheNextTickAndSeesIt) {
    constexpr int TICKS = 3;
    constexpr int IDLES_PER_TICK_MAX = 4;  // a tick or a wake-up raised before the wait began
    std::uint32_t last = bios_ticks();
    for (int k = 0; k < TICKS; ++k) {
        SCOPED_TRACE(k);
        int idles = 0;
        const Clock::time_point deadline = Clock::now() + 2s;
        while (bios_ticks() == last && Clock::now() < deadline) {
            cpu_idle();
            ++idles;
        }
        ASSERT_NE(bios_ticks(), last) << "no tick within 2 s";
        EXPECT_LE(idles, IDLES_PER_TICK_MAX);
        last = bios_ticks();
    }
    // Carried on from the local time of day at the BIOS rate, not merely counted.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                           static_cast<double>(now.tv_nsec) / 1e9;
    EXPECT_NEAR(static_cast<double>(bios_ticks()), seconds * TICKS_PER_DAY / 86400.0, 2.0);
}

}  // namespace
