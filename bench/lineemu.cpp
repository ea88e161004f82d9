// lineemu: a serial line between two programs, emulated over two pseudo-terminals.
//
// It creates two ptys, A and B, prints their slave paths on standard output (A's line first)
// and relays what one program writes to its slave to the other's, paced at a bit rate with
// 10 bits a byte, delayed and optionally damaged as bench/line.h describes. It runs until it
// is killed (SIGTERM, SIGINT, SIGHUP) or until both programs, having opened their sides, have
// closed them again. On the way out it writes one line of counts per direction and its own CPU
// time on standard error; SIGUSR1 writes the same lines at any time. SIGUSR2 switches the
// faults off and on again, so that a test can type its commands on a clean line and run only
// the transfers over a damaged one (--faults-off starts with them off).
//
// The loop sleeps in ppoll: on the ptys for bytes to read and room to write, and on a timer
// for the bytes due at the far end. Pacing never wakes once per byte: while a run of bytes
// streams, a wake-up moves every byte that has become due and the next comes `batch` later
// (0.5 ms or four byte times by default), and the FIFO is refilled when half of it has gone; the
// last byte held is delivered at its own time, so the end of a packet or a lone acknowledgement is
// not held back. No sleep is shorter than kMinSleep. A side whose program has closed it is looked
// at again every kProbeInterval, to see whether a program has opened it anew.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench/line.h"

namespace {

using lineemu::Direction;
using lineemu::kNever;
using lineemu::LineConfig;
using lineemu::Nanos;

constexpr Nanos kMinSleep = 200000;        // 0.2 ms: 2.3 byte times at 115200 bit/s
constexpr Nanos kProbeInterval = 2000000;  // 2 ms
constexpr size_t kChunk = 65536;           // bytes moved by one read or write at most

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_report = 0;
volatile sig_atomic_t g_toggle = 0;

void on_stop(int) {
    g_stop = 1;
}
void on_report(int) {
    g_report = 1;
}
void on_toggle(int) {
    g_toggle = 1;
}

Nanos now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * lineemu::kNanosPerSecond + ts.tv_nsec;
}

const char kUsage[] =
    "usage: lineemu [--rate BITS] [--delay MS] [--seed N] [--corrupt P] [--drop P] [--dup P]\n"
    "               [--burst P:LEN] [--silence P:MS] [--faults ab|ba|both] [--fifo BYTES]\n"
    "               [--faults-off] [--batch MS] [--persist] [--quiet] [--trace FILE]\n"
    "Relays between two new ptys, whose slave paths it prints (A, then B), as a serial line:\n"
    "  --rate BITS      bit rate, 10 bits a byte; 0 (the default) for no limit\n"
    "  --delay MS       one-way delay in milliseconds (fractions allowed)\n"
    "  --seed N         seed of the fault generator (default 1)\n"
    "  --corrupt P      probability per byte that it arrives with flipped bits\n"
    "  --drop P         probability per byte that it is lost\n"
    "  --dup P          probability per byte that it arrives twice\n"
    "  --burst P:LEN    probability per byte that LEN bytes of noise begin there\n"
    "  --silence P:MS   probability per byte that the line goes dead for MS milliseconds\n"
    "  --faults DIR     which way faults hit: ab (A to B), ba, or both (the default)\n"
    "  --faults-off     start with the faults off; SIGUSR2 switches them on and off\n"
    "  --fifo BYTES     bytes the line takes ahead of the wire (default 4096)\n"
    "  --batch MS       how late a byte inside a streaming run may come (default 0.5,\n"
    "                   or four byte times on a slower line)\n"
    "  --persist        keep relaying when both sides have closed\n"
    "  --quiet          no counts on standard error at the end\n"
    "  --trace FILE     write every delivery to FILE: seconds since start, a->b or b->a, the\n"
    "                   count, and the bytes (printable ASCII as itself, others as \\xHH)\n";

struct Options {
    LineConfig line;
    LineConfig faulty;  // line plus the faults
    uint64_t seed = 1;
    Nanos batch = -1;  // not given: the larger of 0.5 ms and four byte times
    bool faults_ab = true, faults_ba = true;
    bool persist = false;
    bool quiet = false;
    bool faults_off = false;
    const char* trace = nullptr;
};

[[noreturn]] void bad(const char* what, const char* value) {
    std::fprintf(stderr, "lineemu: bad %s '%s'\n%s", what, value ? value : "", kUsage);
    std::exit(2);
}

double parse_number(const char* what, const char* s, double lo, double hi) {
    if (s == nullptr) bad(what, s);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    if (errno != 0 || end == s || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        bad(what, s);
    }
    return v;
}

// "P:X": a probability and a second number.
void parse_pair(const char* what, const char* s, double* p, double* x) {
    const char* colon = s ? std::strchr(s, ':') : nullptr;
    if (colon == nullptr) bad(what, s);
    const std::string left(s, colon);
    *p = parse_number(what, left.c_str(), 0, 1);
    *x = parse_number(what, colon + 1, 1, 1e9);
}

Options parse(int argc, char** argv) {
    Options o;
    lineemu::Faults& f = o.faulty.faults;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--persist") {
            o.persist = true;
            continue;
        } else if (a == "--quiet") {
            o.quiet = true;
            continue;
        } else if (a == "--faults-off") {
            o.faults_off = true;
            continue;
        } else if (a == "--trace") {
            if (v == nullptr) bad("trace", v);
            o.trace = v;
        } else if (a == "--rate") {
            o.line.rate = static_cast<uint32_t>(parse_number("rate", v, 0, 1e9));
        } else if (a == "--delay") {
            o.line.delay = static_cast<Nanos>(parse_number("delay", v, 0, 1e7) * 1e6);
        } else if (a == "--batch") {
            o.batch = static_cast<Nanos>(parse_number("batch", v, 0, 1000) * 1e6);
        } else if (a == "--seed") {
            o.seed = static_cast<uint64_t>(parse_number("seed", v, 0, 9.0e15));
        } else if (a == "--corrupt") {
            f.corrupt = parse_number("corrupt", v, 0, 1);
        } else if (a == "--drop") {
            f.drop = parse_number("drop", v, 0, 1);
        } else if (a == "--dup") {
            f.dup = parse_number("dup", v, 0, 1);
        } else if (a == "--burst") {
            double len = 0;
            parse_pair("burst", v, &f.burst, &len);
            f.burst_len = static_cast<uint32_t>(len);
        } else if (a == "--silence") {
            double ms = 0;
            parse_pair("silence", v, &f.silence, &ms);
            f.silence_ns = static_cast<Nanos>(ms * 1e6);
        } else if (a == "--faults") {
            const std::string d = v ? v : "";
            if (d != "ab" && d != "ba" && d != "both") bad("faults", v);
            o.faults_ab = d != "ba";
            o.faults_ba = d != "ab";
        } else if (a == "--fifo") {
            o.line.fifo = static_cast<uint32_t>(parse_number("fifo", v, 1, 1 << 20));
        } else {
            bad("argument", argv[i]);
        }
        ++i;  // every option above but the flags takes a value
    }
    if (f.silence + f.burst + f.drop + f.dup + f.corrupt > 1) bad("fault rates", "sum above 1");
    if (o.batch < 0) {
        o.batch = 500000;
        if (o.line.rate > 0) {
            o.batch = std::max<Nanos>(
                o.batch, 4 * lineemu::kBitsPerByte * lineemu::kNanosPerSecond / o.line.rate);
        }
    }
    if (o.line.rate == 0) o.line.capacity = 4u << 20;  // room for a delay's worth at full speed
    const lineemu::Faults faults = f;
    o.faulty = o.line;
    o.faulty.faults = faults;
    return o;
}

struct Side {
    int fd = -1;        // the pty master
    std::string path;   // the slave, for the program
    bool open = false;  // a program holds the slave open
    bool ever_open = false;
    bool writable = true;    // false after a short write, until poll says POLLOUT
    bool throttled = false;  // its FIFO filled up; not read again until half of it has gone
};

void fail(const char* what) {
    std::fprintf(stderr, "lineemu: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

Side make_side() {
    Side s;
    s.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (s.fd < 0) fail("posix_openpt");
    if (grantpt(s.fd) != 0 || unlockpt(s.fd) != 0) fail("grantpt/unlockpt");
    const char* name = ptsname(s.fd);
    if (name == nullptr) fail("ptsname");
    s.path = name;
    // Settings made through the master are the slave's: raw, so that no line discipline
    // echoes, translates or holds back a byte before the program sets its own.
    termios t{};
    if (tcgetattr(s.fd, &t) != 0) fail("tcgetattr");
    cfmakeraw(&t);
    if (tcsetattr(s.fd, TCSANOW, &t) != 0) fail("tcsetattr");
    // Until a slave has been opened once, the master cannot tell "nobody yet" from "open";
    // after one open and close it reports POLLHUP for exactly as long as nobody holds it.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) fail(name);
    close(slave);
    return s;
}

// Moves what the program on `s` has written into `d`, as far as the line has room.
void pull(Side& s, Direction& d, Nanos now) {
    static uint8_t buf[kChunk];
    for (int budget = 4; budget > 0; --budget) {
        const size_t room = std::min(d.room(now), kChunk);
        if (room == 0) return;
        const ssize_t n = read(s.fd, buf, room);
        if (n > 0) {
            d.accept(now, buf, static_cast<size_t>(n));
            continue;
        }
        // EIO: the slave is closed and nothing is left in it.
        if (n < 0 && errno == EIO) s.open = false;
        return;
    }
}

// The delivery log of --trace, or null; its times count from g_start.
FILE* g_trace = nullptr;
Nanos g_start = 0;

void trace(const char* way, const uint8_t* p, size_t n, Nanos now) {
    std::fprintf(g_trace, "%.6f %s %zu ", static_cast<double>(now - g_start) / 1e9, way, n);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
            std::fputc(p[i], g_trace);
        } else {
            std::fprintf(g_trace, "\\x%02x", p[i]);
        }
    }
    std::fputc('\n', g_trace);
}

// Delivers to the program on `s` what has become due on `d`.
void push(Side& s, Direction& d, Nanos now, const char* way) {
    if (!s.open) {
        // A program that has gone does not get the bytes meant for it when it, or another,
        // opens the side again; before the first open they wait, as if the line had a buffer.
        if (s.ever_open) d.discard(now);
        return;
    }
    while (s.writable) {
        const uint8_t* p = nullptr;
        const size_t n = d.ready(now, &p);
        if (n == 0) return;
        const ssize_t w = write(s.fd, p, n);
        if (w > 0) {
            if (g_trace) trace(way, p, static_cast<size_t>(w), now);
            d.consume(static_cast<size_t>(w));
        }
        if (w == static_cast<ssize_t>(n)) continue;
        if (w < 0 && errno == EIO) s.open = false;
        if (w >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) s.writable = false;
        return;
    }
}

void probe(Side& s) {
    pollfd p{s.fd, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return;
    const bool open_now = (p.revents & POLLHUP) == 0;
    if (open_now && !s.open) s.writable = true;
    s.open = open_now;
    s.ever_open = s.ever_open || open_now;
}

double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void report(const Direction& ab, const Direction& ba) {
    const Direction* dirs[2] = {&ab, &ba};
    const char* names[2] = {"a->b", "b->a"};
    for (int i = 0; i < 2; ++i) {
        const lineemu::Stats& s = dirs[i]->stats();
        std::fprintf(stderr,
                     "lineemu: %s accepted=%llu delivered=%llu corrupted=%llu dropped=%llu "
                     "duplicated=%llu bursts=%llu burst_bytes=%llu silences=%llu silenced=%llu "
                     "discarded=%llu\n",
                     names[i], static_cast<unsigned long long>(s.accepted),
                     static_cast<unsigned long long>(s.delivered),
                     static_cast<unsigned long long>(s.corrupted),
                     static_cast<unsigned long long>(s.dropped),
                     static_cast<unsigned long long>(s.duplicated),
                     static_cast<unsigned long long>(s.bursts),
                     static_cast<unsigned long long>(s.burst_bytes),
                     static_cast<unsigned long long>(s.silences),
                     static_cast<unsigned long long>(s.silenced),
                     static_cast<unsigned long long>(s.discarded));
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "lineemu: cpu user=%.3f sys=%.3f\n", seconds(ru.ru_utime),
                 seconds(ru.ru_stime));
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    sigset_t stop_set, wait_mask;
    sigemptyset(&stop_set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&stop_set, sig);
    // The handlers only run inside ppoll, so a signal can never slip in between the test of
    // the flags and the sleep.
    sigprocmask(SIG_BLOCK, &stop_set, &wait_mask);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_report;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_toggle;
    sigaction(SIGUSR2, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (o.trace != nullptr) {
        g_trace = std::fopen(o.trace, "w");
        if (g_trace == nullptr) fail(o.trace);
    }
    g_start = now_ns();
    Side side[2] = {make_side(), make_side()};
    Direction ab(o.faults_ab ? o.faulty : o.line, o.seed * 2 + 1);
    Direction ba(o.faults_ba ? o.faulty : o.line, o.seed * 2 + 2);
    Direction* dir[2] = {&ab, &ba};  // dir[i] carries what side i writes
    bool faults_on = !o.faults_off;
    for (Direction* d : dir) d->set_faults(faults_on);
    std::printf("%s\n%s\n", side[0].path.c_str(), side[1].path.c_str());
    std::fflush(stdout);

    Nanos next_probe = 0;
    pollfd fds[2]{};
    while (!g_stop) {
        if (g_report) {
            g_report = 0;
            report(ab, ba);
        }
        if (g_toggle) {
            g_toggle = 0;
            faults_on = !faults_on;
            for (Direction* d : dir) d->set_faults(faults_on);
            std::fprintf(stderr, "lineemu: faults %s\n", faults_on ? "on" : "off");
        }
        Nanos now = now_ns();
        if (now >= next_probe) {
            for (Side& s : side) {
                if (!s.open) probe(s);
            }
            next_probe = now + kProbeInterval;
        }
        for (int i = 0; i < 2; ++i) {
            const short ev = fds[i].revents;
            if (ev & POLLOUT) side[i].writable = true;
            // A closed side is read on every pass: bytes written just before the close are
            // still in it, and EIO only comes once they are gone.
            if ((ev & (POLLIN | POLLHUP)) || !side[i].open) pull(side[i], *dir[i], now);
            if (ev & POLLHUP) side[i].open = false;
        }
        for (int i = 0; i < 2; ++i) push(side[1 - i], *dir[i], now, i == 0 ? "a->b" : "b->a");
        if (g_trace) std::fflush(g_trace);
        if (!o.persist && side[0].ever_open && side[1].ever_open && !side[0].open &&
            !side[1].open) {
            break;
        }

        Nanos wake = kNever;
        for (int i = 0; i < 2; ++i) {
            Side& s = side[i];
            fds[i] = pollfd{s.fd, 0, 0};
            if (s.open) {
                // Bytes are taken from the program as soon as it writes them, so that nothing
                // lies in the pty when it drains and flushes its line on the way out (a pty's
                // drain does not wait for the far end to read). Only a full FIFO waits, until
                // half of it has gone, so that a streaming sender is read in batches.
                const size_t room = dir[i]->room(now);
                const size_t half = (dir[i]->fifo() + 1) / 2;
                if (room == 0) s.throttled = true;
                if (room >= half) s.throttled = false;
                if (!s.throttled) {
                    fds[i].events |= POLLIN;
                } else {
                    wake = std::min(wake, dir[i]->room_at(half));
                }
                if (!s.writable) fds[i].events |= POLLOUT;
            } else {
                fds[i].fd = -1;  // POLLHUP would wake us at once, for ever
                wake = std::min(wake, next_probe);
            }
            // Bytes for a side nobody has opened yet wait for the probe, not for their time.
            Side& far = side[1 - i];
            const Nanos due = dir[i]->next_due();
            if (due != kNever && (far.open ? far.writable : far.ever_open)) {
                wake = std::min(wake, std::min(dir[i]->last_due(), due + o.batch));
            }
        }
        now = now_ns();
        timespec ts{};
        timespec* timeout = nullptr;
        if (wake != kNever) {
            const Nanos wait = std::max(wake - now, kMinSleep);
            ts.tv_sec = wait / lineemu::kNanosPerSecond;
            ts.tv_nsec = wait % lineemu::kNanosPerSecond;
            timeout = &ts;
        }
        if (ppoll(fds, 2, timeout, &wait_mask) < 0) {
            if (errno != EINTR) fail("ppoll");
            fds[0].revents = fds[1].revents = 0;
        }
    }
    if (!o.quiet) report(ab, ba);
    if (g_trace) std::fclose(g_trace);
    return 0;
}
