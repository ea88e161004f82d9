// The serial driver at register level, on the simulated PC: what serial_open programs and in which
// order, what serial_close gives back, the receive ring under a full load, the timed read's
// limits and the bounded transmit wait.

#include "serial/serial.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/sim.h"

namespace {

using Writes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

class Serial : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
};

bool same(FarAddress a, FarAddress b) {
    return a.offset == b.offset && a.segment == b.segment;
}

// Ticks from start to now on the BIOS counter, which wraps at midnight.
std::uint32_t since(std::uint32_t start) {
    return (sim::now() + TICKS_PER_DAY - start) % TICKS_PER_DAY;
}

TEST_F(Serial, OpenProgramsTheUartInOrder) {
    sim::pic_mask() = 0xB8;
    serial_open(9600, 1);

    // IER off first and on last, so no interrupt meets half-set registers; the divisor only
    // under DLAB, and LCR back to 8N1 before anything reads RBR or IER again. The FIFO is
    // tried and, as IIR does not show it on, switched off again.
    const Writes expected = {{UART_IER, 0x00}, {UART_LCR, 0x80}, {UART_DLL, 0x0C},
                             {UART_DLM, 0x00}, {UART_LCR, 0x03}, {UART_MCR, 0x0B},
                             {UART_FCR, 0x87}, {UART_FCR, 0x00}, {UART_IER, 0x01}};
    EXPECT_EQ(sim::uart(1).writes, expected);
    EXPECT_TRUE(sim::uart(2).writes.empty());
    EXPECT_EQ(sim::pic_mask(), 0xA8);
    EXPECT_EQ(sim::eoi_count(), 1u);
    EXPECT_EQ(sim::uart(1).rbr_reads, 1u);
    EXPECT_TRUE(sim::interrupts_enabled());
    EXPECT_TRUE(same(sim::vector(COM1_VECTOR), handler_address(rx_isr)));
}

TEST_F(Serial, DivisorIsTheClockOverTheRate) {
    struct Case {
        std::uint32_t rate;
        std::uint8_t dll, dlm;
    };
    const Case cases[] = {
        {2, 0x00, 0xE1},     {110, 0x17, 0x04}, {300, 0x80, 0x01},    {1200, 96, 0}, {2400, 48, 0},
        {9600, 0x0C, 0x00},  {19200, 6, 0},     {38400, 3, 0},        {57600, 2, 0}, {57601, 1, 0},
        {65535, 0x01, 0x00}, {65536, 1, 0},     {115200, 0x01, 0x00},
    };
    for (const Case& c : cases) {
        sim::reset();
        serial_open(c.rate, 1);
        EXPECT_EQ(sim::uart(1).dll, c.dll) << "rate " << c.rate;
        EXPECT_EQ(sim::uart(1).dlm, c.dlm) << "rate " << c.rate;
        EXPECT_EQ(sim::uart(1).lcr, LCR_WLEN8) << "rate " << c.rate;
    }
}

TEST_F(Serial, RateZeroLeavesTheDivisorButSetsTheRest) {
    sim::uart(1).dll = 0x30;
    sim::uart(1).dlm = 0x02;
    sim::uart(1).lcr = 0x1F;  // 8 bits, 2 stop bits, even parity: the format is still set
    serial_open(0, 1);

    const Writes expected = {{UART_IER, 0x00}, {UART_LCR, 0x80}, {UART_LCR, 0x03}, {UART_MCR, 0x0B},
                             {UART_FCR, 0x87}, {UART_FCR, 0x00}, {UART_IER, 0x01}};
    EXPECT_EQ(sim::uart(1).writes, expected);
    EXPECT_EQ(serial.divisor, 0x0230);  // read, for the byte times of the protocol's waits
    EXPECT_EQ(sim::uart(1).dll, 0x30);
    EXPECT_EQ(sim::uart(1).dlm, 0x02);
}

TEST_F(Serial, PortChoosesBaseVectorAndMaskBit) {
    struct Case {
        std::uint16_t port;
        std::uint8_t found_mask;
        int com;
        std::uint8_t vector, other_vector, mask_after;
    };
    const Case cases[] = {
        {1, 0xFF, 1, COM1_VECTOR, COM2_VECTOR, 0xEF}, {2, 0xFF, 2, COM2_VECTOR, COM1_VECTOR, 0xF7},
        {2, 0x00, 2, COM2_VECTOR, COM1_VECTOR, 0x00}, {2, 0xB8, 2, COM2_VECTOR, COM1_VECTOR, 0xB0},
        {0, 0x5A, 2, COM2_VECTOR, COM1_VECTOR, 0x52},  // any port but 1 is COM2
        {7, 0x18, 2, COM2_VECTOR, COM1_VECTOR, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " mask " << int(c.found_mask));
        sim::reset();
        sim::pic_mask() = c.found_mask;
        serial_open(9600, c.port);

        EXPECT_FALSE(sim::uart(c.com).writes.empty());
        EXPECT_TRUE(sim::uart(3 - c.com).writes.empty());
        EXPECT_TRUE(same(sim::vector(c.vector), handler_address(rx_isr)));
        EXPECT_TRUE(same(sim::vector(c.other_vector), sim::bios_vector(c.other_vector)));
        EXPECT_EQ(sim::pic_mask(), c.mask_after);

        // The interrupt of the chosen port reaches the ring.
        sim::send("z");
        cpu_idle();
        EXPECT_EQ(serial_get(), 'z');
    }
}

TEST_F(Serial, CloseGivesBackWhatItFoundButKeepsRateAndModemLines) {
    for (int com : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "COM" << com);
        sim::reset();
        const std::uint8_t vector = com == 1 ? COM1_VECTOR : COM2_VECTOR;
        const FarAddress found_vector = {0x4321, 0x0070};
        sim::Uart& u = sim::uart(com);
        u.ier = 0x05;
        u.lcr = 0x1B;
        u.mcr = 0x00;
        sim::pic_mask() = 0xFC;
        sim::vector(vector) = found_vector;

        serial_open(2400, static_cast<std::uint16_t>(com));
        u.writes.clear();
        serial_close();

        const Writes expected = {{UART_IER, 0x05}, {UART_LCR, 0x1B}};
        EXPECT_EQ(u.writes, expected);
        EXPECT_EQ(sim::pic_mask(), 0xFC);
        EXPECT_TRUE(same(sim::vector(vector), found_vector));
        EXPECT_TRUE(sim::interrupts_enabled());
        EXPECT_EQ(u.mcr, 0x0B);
        EXPECT_EQ(u.dll, 48);
        EXPECT_EQ(u.dlm, 0);

        // The port is given back: a byte arriving now is not ours.
        sim::send("q");
        cpu_idle();
        EXPECT_EQ(ring.ring_count.load(), 0);
    }
}

TEST_F(Serial, ByteLatchedBeforeOpenIsDropped) {
    // Receive interrupts already on when we take over: "X" sits in RBR and would hold the
    // interrupt request up, so the set-up reads it away; "Y" is the first byte received.
    sim::uart(1).ier = IER_RDI;
    sim::send("XY");
    serial_open(9600, 1);
    EXPECT_EQ(serial_get(), 'Y');
    EXPECT_EQ(serial_get(), -1);
}

std::uint8_t pattern(std::size_t i) {
    return static_cast<std::uint8_t>(i * 7 + (i >> 8) * 13);
}

// Whatever the 8259 answers (the level of the UART's interrupt line, as DOSBox and the Linux
// platform do, or only its rising edge, as a PC/AT does) and whether an earlier program left a
// 16550's FIFO on: a full ring overwrites nothing and throws nothing away, and once there is
// room every byte still comes, in order. At an edge, a byte left in RBR while the ring was full
// (or a second byte in a FIFO) keeps the line high, so nothing but the main thread fetches it.
TEST_F(Serial, RingHoldsItsSizeWrapsAndLosesNothingWhenFull) {
    struct Case {
        const char* name;
        bool edge;
        bool fifo;
    };
    const Case cases[] = {
        {"level", false, false}, {"edge", true, false}, {"edge, FIFO on", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::set_edge_triggered(c.edge);
        sim::uart(1).fifo = c.fifo;
        serial_open(9600, 1);
        EXPECT_FALSE(sim::uart(1).fifo);
        // Start the positions part-way, so that the full ring wraps from the end to the start.
        const std::size_t offset = 100;
        sim::send(std::string(offset, 'o'));
        for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(serial_get_timed(1), 'o');

        const std::size_t extra = 5;
        std::string burst;
        for (std::size_t i = 0; i < RING_SIZE + extra; ++i) burst.push_back(char(pattern(i)));
        sim::send(burst);
        cpu_idle();

        EXPECT_EQ(ring.ring_count.load(), RING_SIZE);
        EXPECT_EQ(ring.ring_head, ring.ring_tail);
        EXPECT_EQ(sim::pending_line_bytes(), extra);  // not overwritten, not thrown away
        for (std::size_t i = 0; i < RING_SIZE + extra; ++i) {
            ASSERT_EQ(serial_get_timed(1), pattern(i)) << "byte " << i;
        }
        EXPECT_EQ(serial_get(), -1);
        EXPECT_EQ(sim::pending_line_bytes(), 0u);

        // And reception goes on after the stall, byte by byte.
        sim::send("after");
        std::string got;
        for (int i = 0; i < 5; ++i) got.push_back(static_cast<char>(serial_get_timed(1)));
        EXPECT_EQ(got, "after");
    }
}

// Bytes at 115200 bit/s into a UART whose interrupt is served 600 us late, as under a BIOS
// call, a resident program or a V86 monitor: about 7 byte times. A 16550A's FIFO, on with a
// trigger of 8, holds them all; an 8250's single RBR overruns, as it did before, and its
// driver takes one byte per interrupt. The stream's last bytes, below the trigger, come by the
// FIFO's character time-out: everything arrives through the interrupt alone.
TEST_F(Serial, FifoOfA16550AOutlastsInterruptLatency) {
    struct Case {
        const char* name;
        sim::UartChip chip;
        bool edge;
        bool lossless;
    };
    const Case cases[] = {
        {"16550A, level", sim::UartChip::Fifo16550A, false, true},
        {"16550A, edge", sim::UartChip::Fifo16550A, true, true},
        {"8250, level", sim::UartChip::Plain8250, false, false},
        {"8250, edge", sim::UartChip::Plain8250, true, false},
    };
    const std::size_t n = 3003;  // not a multiple of the trigger
    std::string sent;
    for (std::size_t i = 0; i < n; ++i) sent.push_back(static_cast<char>(pattern(i)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::set_edge_triggered(c.edge);
        sim::set_line_rate(1, c.chip, 115200, 600);
        serial_open(115200, 1);
        EXPECT_EQ(serial.fifo, c.lossless ? 1 : 0);
        sim::stream(1, sent);
        sim::advance_us(n * 87 + 5000);

        const std::uint64_t lost = sim::overruns(1);
        if (c.lossless) {
            EXPECT_EQ(lost, 0u);
        } else {
            EXPECT_GT(lost, n / 2);
        }
        // Taken by the handler, none left for the main thread to fetch.
        EXPECT_EQ(ring.ring_count.load() + lost, n);
        std::string got;
        for (std::int16_t b = serial_get(); b >= 0; b = serial_get()) {
            got.push_back(static_cast<char>(b));
        }
        if (c.lossless) {
            EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size();
        } else {
            // One byte per interrupt, each after one look at LSR: the 8250's driver as it was,
            // plus that look.
            EXPECT_EQ(sim::uart(1).rbr_reads, got.size() + 1);  // and the opening's discard
        }
    }
}

// An interrupt with nothing received, from a glitch or another card on the same IRQ: nothing
// goes into the ring (RBR still shows the last byte), and the 8259 is acknowledged all the same.
TEST_F(Serial, SpuriousInterruptTakesNothing) {
    struct Case {
        const char* name;
        bool timed;
    };
    for (const Case& c : {Case{"8250", false}, Case{"16550A", true}}) {
        SCOPED_TRACE(c.name);
        sim::reset();
        if (c.timed) sim::set_line_rate(1, sim::UartChip::Fifo16550A, 115200, 0);
        serial_open(9600, 1);
        if (c.timed) {
            sim::stream(1, "a");
            sim::advance_us(1000);
        } else {
            sim::send("a");
        }
        EXPECT_EQ(serial_get_timed(1), 'a');
        const std::uint32_t eois = sim::eoi_count();
        sim::spurious_interrupt();
        EXPECT_EQ(sim::eoi_count(), eois + 1);
        EXPECT_EQ(ring.ring_count.load(), 0);
        EXPECT_EQ(serial_get(), -1);
    }
}

// The interrupt that comes inside serial_get, after it has looked at the count and before it
// has lowered it: the only place with no platform call, so the test puts it there through a
// write fault on the ring's positions. Two bytes come then: the first fills the ring, the
// second stays in the 8250's RBR, and the PC/AT's edge-triggered 8259 raises no interrupt for it
// again. serial_get must take it, or each byte after it overruns while the main thread drains
// the ring, though it reads faster than the line brings them.
void* race_page;
std::size_t race_length;
bool race_hit;

void interrupt_on_write(int, siginfo_t*, void*) {
    mprotect(race_page, race_length, PROT_READ | PROT_WRITE);
    race_hit = true;
    sim::advance_us(2 * 87 + 10);
}

TEST_F(Serial, ByteLeftByAFullRingDuringAReadIsTaken) {
    sim::set_edge_triggered(true);
    sim::set_line_rate(1, sim::UartChip::Plain8250, 115200, 0);
    serial_open(115200, 1);
    std::string sent;
    for (std::size_t i = 0; i < RING_SIZE + 1 + 200; ++i) sent.push_back(char(pattern(i)));
    sim::stream(1, sent.substr(0, RING_SIZE - 1));
    sim::advance_us((RING_SIZE - 1) * 87 + 1000);
    ASSERT_EQ(ring.ring_count.load(), RING_SIZE - 1);
    sim::stream(1, sent.substr(RING_SIZE - 1, 2));

    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(&ring.ring_head) & ~(page - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(&ring.held + 1);
    race_page = reinterpret_cast<void*>(first);
    race_length = last - first;
    struct sigaction fault = {}, before = {};
    fault.sa_sigaction = interrupt_on_write;
    fault.sa_flags = SA_SIGINFO;
    sigemptyset(&fault.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &fault, &before), 0);
    race_hit = false;
    ASSERT_EQ(mprotect(race_page, race_length, PROT_READ), 0);
    const std::int16_t b = serial_get();
    sigaction(SIGSEGV, &before, nullptr);
    mprotect(race_page, race_length, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(race_hit);
    ASSERT_EQ(b, pattern(0));
    EXPECT_EQ(ring.ring_count.load(), RING_SIZE);  // the two bytes of the interrupt are in
    EXPECT_EQ(sim::overruns(1), 0u);

    // The rest comes at the line's pace while the main thread reads a byte in each byte time.
    std::string got(1, static_cast<char>(b));
    sim::stream(1, sent.substr(RING_SIZE + 1));
    while (got.size() < sent.size()) {
        sim::advance_us(80);
        const std::int16_t next = serial_get();
        if (next < 0) break;
        got.push_back(static_cast<char>(next));
    }
    EXPECT_EQ(sim::overruns(1), 0u);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST_F(Serial, TimedReadLimits) {
    constexpr int NONE = -1;
    struct Case {
        const char* name;
        std::uint32_t start;
        std::uint16_t t;
        bool byte_waiting;  // a 'w' already in the ring
        int arrives;        // ticks after the start at which an 'x' arrives, or NONE
        int result;
        std::uint32_t elapsed;
        std::uint16_t left_in_ring;
    };
    const Case cases[] = {
        {"t 0 with a byte waiting", 1000, 0, true, NONE, -1, 0, 1},
        {"a waiting byte at once", 1000, 100, true, NONE, 'w', 0, 0},
        {"silence", 1000, 100, false, NONE, -1, 200, 0},
        {"a byte in time", 1000, 100, false, 50, 'x', 50, 0},
        {"a byte at the limit stays", 1000, 100, false, 200, -1, 200, 1},
        {"a byte too late", 1000, 10, false, 21, -1, 20, 0},
        {"midnight cuts the wait short", TICKS_PER_DAY - 10, 100, false, NONE, -1, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        serial_open(9600, 1);
        sim::set_ticks(c.start);
        if (c.byte_waiting) {
            sim::send("w");
            cpu_idle();
            ASSERT_EQ(ring.ring_count.load(), 1);
        }
        if (c.arrives != NONE) sim::send("x", c.start + static_cast<std::uint32_t>(c.arrives));
        ASSERT_EQ(sim::now(), c.start);

        int result = 0;
        ASSERT_EQ(sim::run([&] { result = serial_get_timed(c.t); }), -1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(since(c.start), c.elapsed);
        EXPECT_EQ(ring.ring_count.load(), c.left_in_ring);
    }
}

TEST_F(Serial, PutSendsTheLowByte) {
    serial_open(9600, 1);
    serial_put(0x1C3);
    EXPECT_EQ(sim::transmitted(), "\xC3");
    EXPECT_EQ(sim::uart(1).writes.back(), (std::pair<std::uint16_t, std::uint8_t>{UART_TX, 0xC3}));
}

TEST_F(Serial, PutWaitsForClearToSend) {
    serial_open(9600, 1);
    sim::set_cts(1, false);
    sim::set_cts(1, true, 7);
    ASSERT_EQ(sim::run([] { serial_put('a'); }), -1);
    EXPECT_EQ(sim::transmitted(), "a");
    EXPECT_EQ(sim::now(), 7u);
}

TEST_F(Serial, PutWithCtsHeldOffIsBoundedOncePerStall) {
    serial_open(9600, 1);
    sim::set_tick_limit(10 * PUT_WAIT_TICKS);
    sim::set_cts(1, false);

    // The first byte waits the bound and is dropped; the ones after it do not wait it again.
    ASSERT_EQ(sim::run([] { serial_put('a'); }), -1);
    EXPECT_EQ(sim::now(), PUT_WAIT_TICKS);
    ASSERT_EQ(sim::run([] {
                  serial_put('b');
                  serial_put('c');
              }),
              -1);
    EXPECT_LT(sim::now(), 2 * PUT_WAIT_TICKS);
    EXPECT_EQ(sim::transmitted(), "");

    // The line is ready again: bytes go out at once.
    sim::set_cts(1, true);
    const std::uint32_t ready = sim::now();
    ASSERT_EQ(sim::run([] { serial_put('d'); }), -1);
    EXPECT_EQ(sim::transmitted(), "d");
    EXPECT_EQ(sim::now(), ready);

    // A new stall after that waits the bound afresh.
    sim::set_cts(1, false);
    const std::uint32_t stall = sim::now();
    ASSERT_EQ(sim::run([] { serial_put('e'); }), -1);
    EXPECT_EQ(sim::now() - stall, PUT_WAIT_TICKS);
    EXPECT_EQ(sim::transmitted(), "d");
}

}  // namespace
