// The BIOS tick counter on Linux: 1573040 ticks a day, kept by a timer thread of its own.

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

#include "platform/linux/machine.h"
#include "pc/pc.h"

namespace {

// One tick is 86400 s / 1573040; in whole
// numbers, ticks = ns * 19663 / 1080000000000 (both sides divided by 80, which keeps a day's
// nanoseconds times 19663 within 64 bits).
using linux_pc::NS_PER_S;
constexpr std::int64_t NS_PER_DAY = 86400LL * NS_PER_S;
constexpr std::int64_t TICK_NUM = 19663;
constexpr std::int64_t TICK_DEN = 1080000000000LL;
static_assert(TICKS_PER_DAY == TICK_NUM * 80 && NS_PER_DAY == TICK_DEN * 80);
static_assert(NS_PER_DAY / TICK_DEN * TICK_NUM == TICKS_PER_DAY);

// The count at 0040:006Ch is kept as the PC keeps it: by the timer interrupt, here a thread that
// sleeps to each tick's moment and stores the new count, so that reading it (which the serial
// driver does for every byte it waits for) is one load. The moments come from the local time of
// day at the start, carried on by the monotonic clock, so that a change of the system clock
// does not make the count jump.
struct TickClock {
    std::int64_t day_ns_at_start = 0;  // local time of day at the anchor
    std::int64_t mono_at_start = 0;
    std::atomic<std::uint32_t> count{0};
};
TickClock tick_clock;

std::int64_t mono_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

// Nanoseconds since local midnight at a moment of the monotonic clock.
std::int64_t day_ns_at(std::int64_t mono) {
    return (tick_clock.day_ns_at_start + mono - tick_clock.mono_at_start) % NS_PER_DAY;
}

std::uint32_t ticks_of(std::int64_t day_ns) {
    return static_cast<std::uint32_t>(day_ns * TICK_NUM / TICK_DEN);
}

// The first nanosecond of the day at which the count is tick + 1 (NS_PER_DAY after the last).
std::int64_t tick_begins(std::int64_t tick) {
    return ((tick + 1) * TICK_DEN + TICK_NUM - 1) / TICK_NUM;
}

void timer_run() {
    linux_pc::block_signals_in_thread();
    for (;;) {
        const std::int64_t now = mono_ns();
        const std::int64_t day = day_ns_at(now);
        const std::uint32_t tick = ticks_of(day);
        if (tick != tick_clock.count.load(std::memory_order_relaxed)) {
            tick_clock.count.store(tick, std::memory_order_relaxed);
            linux_pc::raise_event();
        }
        const std::int64_t at = now + tick_begins(tick) - day;
        const timespec ts = {static_cast<time_t>(at / NS_PER_S), static_cast<long>(at % NS_PER_S)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
}

}  // namespace

namespace linux_pc {

void timer_start() {
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    tick_clock.mono_at_start = mono_ns();
    tm local{};
    localtime_r(&real.tv_sec, &local);
    const std::int64_t seconds = local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    tick_clock.day_ns_at_start = seconds * NS_PER_S + real.tv_nsec;
    tick_clock.count.store(ticks_of(day_ns_at(tick_clock.mono_at_start)),
                           std::memory_order_relaxed);
    // It runs until the program ends; it touches nothing that the end takes down.
    const ThreadStartSignals born_blocked;
    std::thread(timer_run).detach();
}

}  // namespace linux_pc

std::uint32_t bios_ticks() {
    linux_pc::on_call();
    return tick_clock.count.load(std::memory_order_relaxed);
}
