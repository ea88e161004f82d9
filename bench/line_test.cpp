// The line model on a fake clock, and the lineemu program over real ptys.
#include "bench/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace lineemu {
namespace {

constexpr Nanos kMs = 1000000;
constexpr Nanos kStep = 200000;  // the real loop's shortest sleep

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng.next());
    return v;
}

struct Delivery {
    std::vector<uint8_t> bytes;
    std::vector<Nanos> when;  // the step at which each byte was delivered
};

// Runs the line as lineemu's loop does, on a fake clock that jumps from one event to the
// next (never less than kStep), with a sender that hands over everything it can and a
// receiver that takes everything that is due.
Delivery drive(const LineConfig& config, const std::vector<uint8_t>& input, Nanos start = 0) {
    Direction d(config, 42);
    Delivery out;
    size_t sent = 0;
    Nanos now = start;
    for (int steps = 0; steps < 10000000; ++steps) {
        const size_t n = std::min(d.room(now), input.size() - sent);
        d.accept(now, input.data() + sent, n);
        sent += n;
        const uint8_t* p = nullptr;
        for (size_t r = d.ready(now, &p); r > 0; r = d.ready(now, &p)) {
            out.bytes.insert(out.bytes.end(), p, p + r);
            out.when.insert(out.when.end(), r, now);
            d.consume(r);
        }
        if (sent == input.size() && d.empty()) return out;
        Nanos wake = d.next_due();
        if (sent < input.size() && d.room(now) == 0) wake = std::min(wake, d.room_at(1));
        now = std::max(wake, now + kStep);
    }
    ADD_FAILURE() << "the line never drained";
    return out;
}

TEST(LineModel, PacesAtTenBitsAByteAfterTheDelay) {
    struct Case {
        uint32_t rate;
        Nanos delay;
        size_t bytes;
        Nanos last_due;  // when the last byte is due, from the start at 0
    };
    const Case cases[] = {
        {115200, 0, 11520, 1000 * kMs},         // exactly one second of line
        {115200, 50 * kMs, 11520, 1050 * kMs},  // plus the delay, once
        {9600, 0, 960, 1000 * kMs},
        {1200, 20 * kMs, 12, 120 * kMs},
        {0, 0, 300000, 0},  // no limit: all due at once
        {0, 50 * kMs, 300000, 50 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " bit/s, delay " << c.delay);
        LineConfig config;
        config.rate = c.rate;
        config.delay = c.delay;
        const std::vector<uint8_t> input = random_bytes(c.bytes, c.rate + 1);
        const Delivery out = drive(config, input);
        EXPECT_EQ(out.bytes, input);
        ASSERT_FALSE(out.when.empty());
        // Delivery happens at the first step on or after the due time.
        EXPECT_GE(out.when.back(), c.last_due);
        EXPECT_LT(out.when.back(), c.last_due + kStep + 1);
        if (c.rate > 0) {
            // The first byte takes one byte time on the wire, not zero and not a step.
            const Nanos byte_time = kBitsPerByte * kNanosPerSecond / c.rate;
            EXPECT_GE(out.when.front(), byte_time + c.delay);
        }
    }
}

TEST(LineModel, AnIdleLineGivesNoCreditForLater) {
    LineConfig config;
    config.rate = 9600;  // 1.0416 ms a byte
    config.fifo = 8;
    Direction d(config, 1);
    const uint8_t burst[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(d.room(0), 8u);
    d.accept(0, burst, 1);
    // Ten idle seconds later, eight bytes at once still go out one byte time apart.
    const Nanos later = 10000 * kMs;
    ASSERT_EQ(d.room(later), 8u);
    d.accept(later, burst, 8);
    EXPECT_EQ(d.room(later), 0u);
    const uint8_t* p = nullptr;
    EXPECT_EQ(d.ready(later, &p), 1u);  // the old byte only
    d.consume(1);
    // Byte k is due at later + k * 1041666.67 ns, counted in whole nanoseconds.
    EXPECT_EQ(d.ready(later + 1041665, &p), 0u);
    EXPECT_EQ(d.ready(later + 1041666, &p), 1u);
    EXPECT_EQ(d.ready(later + 7291665, &p), 6u);
    EXPECT_EQ(d.ready(later + 7291666, &p), 7u);
    EXPECT_EQ(d.ready(later + 8333333, &p), 8u);
    // The FIFO empties as bytes leave the wire; room_at() is the first moment it has room.
    for (size_t want : {1, 4, 8}) {
        const Nanos at = d.room_at(want);
        EXPECT_GE(d.room(at), want);
        EXPECT_LT(d.room(at - 1041667), want);
    }
}

TEST(LineModel, FaultsComeAtTheirRatesAndExactlyAsCounted) {
    struct Case {
        const char* name;
        Faults faults;
    };
    Faults corrupt, drop, dup, burst, silence, mixed;
    corrupt.corrupt = 0.01;
    drop.drop = 0.01;
    dup.dup = 0.01;
    burst.burst = 0.001;
    burst.burst_len = 20;
    silence.silence = 0.0005;
    silence.silence_ns = 50 * kMs;  // 57.6 byte times at 115200... times ten
    mixed.corrupt = mixed.drop = mixed.dup = 0.003;
    const Case cases[] = {{"corrupt", corrupt}, {"drop", drop},       {"dup", dup},
                          {"burst", burst},     {"silence", silence}, {"mixed", mixed}};
    const size_t n = 200000;
    const std::vector<uint8_t> input = random_bytes(n, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineConfig config;
        config.rate = 115200;
        config.faults = c.faults;
        Direction d(config, 99);
        // The sender hands over one byte per byte time: the line is never backed up.
        std::vector<uint8_t> out;
        const uint8_t* p = nullptr;
        for (size_t i = 0; i < n; ++i) {
            const Nanos now = static_cast<Nanos>(i) * 86806;
            d.accept(now, &input[i], 1);
            for (size_t r = d.ready(now + 200000, &p); r > 0; r = d.ready(now + 200000, &p)) {
                out.insert(out.end(), p, p + r);
                d.consume(r);
            }
        }
        for (size_t r = d.ready(kNever - 1, &p); r > 0; r = d.ready(kNever - 1, &p)) {
            out.insert(out.end(), p, p + r);
            d.consume(r);
        }
        const Stats& s = d.stats();
        const auto near = [&](uint64_t count, double rate) {
            const double mean = rate * n;
            EXPECT_NEAR(static_cast<double>(count), mean, 5 * std::sqrt(mean));
        };
        near(s.corrupted, c.faults.corrupt);
        near(s.dropped, c.faults.drop);
        near(s.duplicated, c.faults.dup);
        near(s.bursts, c.faults.burst);
        near(s.silences, c.faults.silence);
        EXPECT_EQ(s.accepted, n);
        EXPECT_EQ(s.delivered, out.size());
        EXPECT_EQ(out.size(), n - s.dropped - s.silenced + s.duplicated);
        if (s.dropped == 0 && s.silenced == 0 && s.duplicated == 0) {
            // Same length: every changed byte must be one that was counted. A flip always
            // changes its byte; noise repeats the byte it replaces once in 256 times.
            size_t changed = 0;
            for (size_t i = 0; i < n; ++i) changed += out[i] != input[i];
            if (s.burst_bytes == 0) {
                EXPECT_EQ(changed, s.corrupted);
            } else {
                EXPECT_LE(changed, s.corrupted + s.burst_bytes);
                EXPECT_GE(changed, s.corrupted + s.burst_bytes * 250 / 256);
            }
        }
        if (c.faults.silence > 0) {
            // A silence lasts its time on the wire: 50 ms is 576 byte times at 115200.
            EXPECT_NEAR(static_cast<double>(s.silenced) / static_cast<double>(s.silences), 576, 2);
        }
        if (c.faults.burst > 0) {
            EXPECT_EQ(s.burst_bytes, s.bursts * 20);
        }
        // The same seed damages the same bytes: rerun and compare.
        Direction again(config, 99);
        std::vector<uint8_t> out2;
        for (size_t i = 0; i < n; ++i) {
            const Nanos now = static_cast<Nanos>(i) * 86806;
            again.accept(now, &input[i], 1);
        }
        for (size_t r = again.ready(kNever - 1, &p); r > 0; r = again.ready(kNever - 1, &p)) {
            out2.insert(out2.end(), p, p + r);
            again.consume(r);
        }
        EXPECT_EQ(out2, out);
    }
}

TEST(LineModel, ABurstEndsWhenTheLineFallsQuiet) {
    LineConfig config;
    config.rate = 115200;
    config.faults.burst = 0.5;
    config.faults.burst_len = 40;
    // A seed whose first draw starts a burst: the first byte is noise.
    for (uint64_t seed = 1; seed < 100; ++seed) {
        Direction d(config, seed);
        const uint8_t x = 'x';
        d.accept(0, &x, 1);
        if (d.stats().bursts != 1) continue;
        // Ten seconds later the burst is long over: this byte is not part of it (it may start a
        // burst of its own, which counts as a burst too).
        const uint8_t enq = 5;
        d.accept(10000 * kMs, &enq, 1);
        EXPECT_EQ(d.stats().burst_bytes, d.stats().bursts);
        return;
    }
    FAIL() << "no seed started a burst at the first byte";
}

TEST(LineModel, FaultsSwitchedOffLeaveTheBytesAlone) {
    LineConfig config;
    config.faults.corrupt = 0.5;
    config.faults.silence = 0.01;
    config.faults.silence_ns = 1000 * kMs;
    for (uint32_t rate : {0u, 115200u}) {
        SCOPED_TRACE(rate);
        config.rate = rate;
        Direction d(config, 5);
        const std::vector<uint8_t> input = random_bytes(4000, 8);
        d.accept(0, input.data(), 2000);  // damaged, and very likely silent by the end
        d.set_faults(false);
        d.accept(0, input.data() + 2000, 2000);
        std::vector<uint8_t> out;
        const uint8_t* p = nullptr;
        for (size_t r = d.ready(kNever - 1, &p); r > 0; r = d.ready(kNever - 1, &p)) {
            out.insert(out.end(), p, p + r);
            d.consume(r);
        }
        ASSERT_GE(out.size(), 2000u);
        EXPECT_GT(d.stats().corrupted, 0u);
        // The last 2000 bytes out are the last 2000 in, untouched: no silence carried over.
        EXPECT_TRUE(std::equal(out.end() - 2000, out.end(), input.begin() + 2000));
    }
}

TEST(LineModel, DiscardThrowsAwayOnlyWhatIsDue) {
    LineConfig config;
    config.rate = 115200;
    config.delay = 10 * kMs;
    Direction d(config, 1);
    const std::vector<uint8_t> input = random_bytes(16, 3);
    d.accept(0, input.data(), input.size());
    EXPECT_EQ(d.discard(5 * kMs), 0u);  // still in flight
    EXPECT_EQ(d.discard(20 * kMs), 16u);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.stats().discarded, 16u);
    EXPECT_EQ(d.stats().delivered, 0u);
}

// ---- lineemu itself, over ptys ----

using Clock = std::chrono::steady_clock;

struct Emulator {
    pid_t pid = -1;
    int err_fd = -1;  // its standard error
    std::string a, b;
};

Emulator start(const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    Emulator e;
    e.pid = fork();
    if (e.pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv{const_cast<char*>(LINEEMU_PATH)};
        for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execv(LINEEMU_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    e.err_fd = err[0];
    std::string text;
    char c;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    pollfd p{out[0], POLLIN, 0};
    while (std::count(text.begin(), text.end(), '\n') < 2 && Clock::now() < deadline) {
        if (poll(&p, 1, 100) > 0 && read(out[0], &c, 1) == 1) text += c;
    }
    close(out[0]);
    const size_t nl = text.find('\n');
    EXPECT_NE(nl, std::string::npos) << text;
    if (nl == std::string::npos) return e;
    e.a = text.substr(0, nl);
    e.b = text.substr(nl + 1, text.size() - nl - 2);
    return e;
}

// Waits at most `limit` for the emulator to end; returns its status and standard error.
int finish(Emulator& e, std::string* err, std::chrono::seconds limit = std::chrono::seconds(10)) {
    int status = -1;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (waitpid(e.pid, &status, WNOHANG) == e.pid) break;
        usleep(10000);
    }
    if (status == -1) {
        kill(e.pid, SIGKILL);
        waitpid(e.pid, &status, 0);
        ADD_FAILURE() << "lineemu did not end in time";
    }
    char buf[4096];
    ssize_t n;
    fcntl(e.err_fd, F_SETFL, O_NONBLOCK);
    while ((n = read(e.err_fd, buf, sizeof buf)) > 0) err->append(buf, static_cast<size_t>(n));
    close(e.err_fd);
    return status;
}

int open_line(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    return fd;
}

// Writes `to_a` into side A and `to_b` into side B at once and reads what comes out of the
// other side, until `expect_a` and `expect_b` bytes have come or 20 s have passed.
void exchange(int a, int b, const std::vector<uint8_t>& to_b_side, size_t expect_at_b,
              const std::vector<uint8_t>& to_a_side, size_t expect_at_a,
              std::vector<uint8_t>* got_b, std::vector<uint8_t>* got_a) {
    size_t sent_ab = 0, sent_ba = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    uint8_t buf[8192];
    while ((got_b->size() < expect_at_b || got_a->size() < expect_at_a) &&
           Clock::now() < deadline) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (sent_ab < to_b_side.size()) p[0].events |= POLLOUT;
        if (sent_ba < to_a_side.size()) p[1].events |= POLLOUT;
        if (poll(p, 2, 100) <= 0) continue;
        if (p[0].revents & POLLOUT) {
            const ssize_t w = write(a, to_b_side.data() + sent_ab,
                                    std::min<size_t>(4096, to_b_side.size() - sent_ab));
            if (w > 0) sent_ab += static_cast<size_t>(w);
        }
        if (p[1].revents & POLLOUT) {
            const ssize_t w = write(b, to_a_side.data() + sent_ba,
                                    std::min<size_t>(4096, to_a_side.size() - sent_ba));
            if (w > 0) sent_ba += static_cast<size_t>(w);
        }
        ssize_t n;
        if ((p[1].revents & POLLIN) && (n = read(b, buf, sizeof buf)) > 0) {
            got_b->insert(got_b->end(), buf, buf + n);
        }
        if ((p[0].revents & POLLIN) && (n = read(a, buf, sizeof buf)) > 0) {
            got_a->insert(got_a->end(), buf, buf + n);
        }
    }
}

TEST(LineEmulator, RelaysBothWaysWholeAndEndsWhenBothSidesClose) {
    Emulator e = start({});
    ASSERT_FALSE(e.a.empty());
    ASSERT_NE(e.a, e.b);
    const int a = open_line(e.a);
    const int b = open_line(e.b);
    const std::vector<uint8_t> ab = random_bytes(1 << 20, 11), ba = random_bytes(300000, 12);
    std::vector<uint8_t> at_b, at_a;
    exchange(a, b, ab, ab.size(), ba, ba.size(), &at_b, &at_a);
    EXPECT_TRUE(at_b == ab) << "A to B: " << at_b.size() << " of " << ab.size() << " bytes";
    EXPECT_TRUE(at_a == ba) << "B to A: " << at_a.size() << " of " << ba.size() << " bytes";
    close(a);
    close(b);
    std::string err;
    const int status = finish(e, &err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(err.find("a->b accepted=1048576 delivered=1048576 "), std::string::npos) << err;
    EXPECT_NE(err.find("b->a accepted=300000 delivered=300000 "), std::string::npos) << err;
    EXPECT_NE(err.find("lineemu: cpu user="), std::string::npos) << err;
}

TEST(LineEmulator, SeededFaultsHitOneWayOnlyAndRepeatWithTheSeed) {
    const std::vector<uint8_t> data = random_bytes(100000, 5);
    std::vector<uint8_t> first;
    for (int run = 0; run < 2; ++run) {
        Emulator e = start({"--seed", "77", "--corrupt", "0.002", "--dup", "0.001", "--faults",
                            "ab", "--rate", "0"});
        const int a = open_line(e.a);
        const int b = open_line(e.b);
        std::vector<uint8_t> at_b, at_a;
        // A to B gets about 100 duplicates; read until the flow has stopped for a while.
        exchange(a, b, data, data.size() + 50, data, data.size(), &at_b, &at_a);
        pollfd p{b, POLLIN, 0};
        uint8_t buf[4096];
        ssize_t n;
        while (poll(&p, 1, 300) > 0 && (n = read(b, buf, sizeof buf)) > 0) {
            at_b.insert(at_b.end(), buf, buf + n);
        }
        EXPECT_TRUE(at_a == data) << "B to A was damaged";
        EXPECT_GT(at_b.size(), data.size());
        if (run == 0) {
            first = at_b;
        } else {
            EXPECT_TRUE(at_b == first) << "the same seed gave other damage";
        }
        kill(e.pid, SIGTERM);
        std::string err;
        const int status = finish(e, &err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(err.find("b->a accepted=100000 delivered=100000 corrupted=0 "), std::string::npos)
            << err;
        close(a);
        close(b);
    }
}

TEST(LineEmulator, TraceShowsEachDeliveryWithItsBytes) {
    char dir[] = "/tmp/lineemu-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/trace";
    Emulator e = start({"--trace", path});
    const int a = open_line(e.a);
    const int b = open_line(e.b);
    const std::vector<uint8_t> ab = {'h', 'i', 0x01, '\\', 0xff}, ba = {'o', 'k'};
    std::vector<uint8_t> at_b, at_a;
    exchange(a, b, ab, ab.size(), ba, ba.size(), &at_b, &at_a);
    close(a);
    close(b);
    std::string err;
    finish(e, &err);
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    }
    std::remove(path.c_str());
    rmdir(dir);
    // A delivery may come in more than one piece: join the pieces of each way.
    std::string way[2];
    size_t count[2] = {0, 0};
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        char dir_name[8] = {};
        double when = 0;
        size_t n = 0;
        int used = 0;
        const std::string line = text.substr(pos, nl - pos);
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %4s %zu %n", &when, dir_name, &n, &used), 3)
            << line;
        const int i = std::string(dir_name) == "a->b" ? 0 : 1;
        way[i] += line.substr(static_cast<size_t>(used));
        count[i] += n;
    }
    EXPECT_EQ(way[0], "hi\\x01\\x5c\\xff");
    EXPECT_EQ(count[0], 5u);
    EXPECT_EQ(way[1], "ok");
    EXPECT_EQ(count[1], 2u);
}

TEST(LineEmulator, RefusesBadArguments) {
    const std::vector<std::vector<std::string>> cases = {{"--rate", "fast"},
                                                         {"--corrupt", "2"},
                                                         {"--burst", "0.1"},
                                                         {"--faults", "up"},
                                                         {"--drop", "0.6", "--dup", "0.6"},
                                                         {"--bogus"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            std::vector<char*> argv{const_cast<char*>(LINEEMU_PATH)};
            for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
            argv.push_back(nullptr);
            execv(LINEEMU_PATH, argv.data());
            _exit(127);
        }
        close(err[1]);
        Emulator e;
        e.pid = pid;
        e.err_fd = err[0];
        std::string text;
        const int status = finish(e, &text);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(text.find("lineemu: bad "), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace lineemu
