// The simulated PC's own checks: every other suite trusts it to raise interrupts when a PC would,
// to keep time and stop runaway runs, and to behave like DOS's file services.

#include "tests/sim/sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The handler is entered through an interrupt vector and gets no arguments, so what it records and
// how it should behave live in these three globals.
std::string received;
bool read_rbr = true;
bool send_eoi = true;

// Reading the receive register takes the byte off the line, and the EOI tells the 8259 that the
// interrupt is finished. The two flags let a test withhold either half on its own.
void test_isr() {
    if (read_rbr) received.push_back(static_cast<char>(port_in(COM1_BASE + UART_RX)));
    if (send_eoi) port_out(PIC_COMMAND, PIC_EOI);
}

class Sim : public ::testing::Test {
  protected:
    // The table test also calls this by hand before each of its cases, so it has to bring back the
    // whole starting state, the handler's globals included.
    void SetUp() override {
        sim::reset();
        received.clear();
        read_rbr = true;
        send_eoi = true;
    }
    // COM1 set up the way a driver does it, with our handler on its vector.
    static void open_com1() {
        dos_set_vector(COM1_VECTOR, handler_address(test_isr));
        port_out(COM1_BASE + UART_IER, IER_RDI);
        port_out(COM1_BASE + UART_MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
        // Clears COM1's bit alone and leaves the other masks as they were. This comes last, when
        // the vector, the IER and OUT2 are already in place.
        port_out(PIC_MASK, static_cast<std::uint8_t>(sim::pic_mask() & ~COM1_IRQ_BIT));
    }
};

TEST_F(Sim, InterruptOnlyWhenThePcWouldRaiseIt) {
    struct Case {
        const char* name;
        // Runs after open_com1(), so each case takes away exactly one condition from a port that
        // would otherwise interrupt.
        void (*spoil)();
        bool raised;
    };
    const Case cases[] = {
        {"nothing in the way", [] {}, true},
        {"interrupts off", [] { irq_disable(); }, false},
        {"IER bit 0 clear", [] { port_out(COM1_BASE + UART_IER, 0x02); }, false},
        {"OUT2 down", [] { port_out(COM1_BASE + UART_MCR, MCR_DTR | MCR_RTS); }, false},
        {"IRQ 4 masked", [] { port_out(PIC_MASK, 0xFF); }, false},
        {"a BIOS handler on the vector",
         [] { dos_set_vector(COM1_VECTOR, sim::bios_vector(COM1_VECTOR)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open_com1();
        c.spoil();
        // Sending only puts the byte on the line; the platform call that follows gives the
        // simulator its chance to raise the interrupt. A byte that raised none must still be
        // pending.
        sim::send("a");
        (void)bios_ticks();
        EXPECT_EQ(received, c.raised ? "a" : "");
        EXPECT_EQ(sim::pending_line_bytes(), c.raised ? 0u : 1u);
    }
}

TEST_F(Sim, AByteNotTakenStaysAndAMissingEoiHoldsTheNext) {
    open_com1();
    // The handler now sends its EOI without reading, so neither byte leaves the line.
    read_rbr = false;
    sim::send("ab");
    (void)bios_ticks();
    EXPECT_EQ(sim::pending_line_bytes(), 2u);
    read_rbr = true;
    send_eoi = false;
    (void)bios_ticks();
    EXPECT_EQ(received, "a");  // taken, but still in service at the 8259
    (void)bios_ticks();
    EXPECT_EQ(received, "a");
    // The EOI the handler held back is sent by hand. That frees the 8259, and the next platform
    // call delivers 'b'.
    port_out(PIC_COMMAND, PIC_EOI);
    (void)bios_ticks();
    EXPECT_EQ(received, "ab");
}

TEST_F(Sim, HostAnswersReachTheCoreAtItsNextCallNotInsideTheHook) {
    open_com1();
    // Starts as a value the handler cannot produce here, so the check below also fails if the hook
    // is never called.
    std::string received_in_hook = "unset";
    sim::set_host([&](std::uint8_t b) {
        sim::send(std::string(1, static_cast<char>(b + 1)));
        sim::send("later", sim::now() + 5);
        received_in_hook = received;
    });
    port_out(COM1_BASE + UART_TX, 'A');
    EXPECT_EQ(received_in_hook, "");
    EXPECT_EQ(sim::transmitted(), "A");
    (void)bios_ticks();
    EXPECT_EQ(received, "B");
    // sim::run gives -1 when the function returns by itself, the exit code when it calls dos_exit,
    // and -2 when the run had to be stopped.
    ASSERT_EQ(sim::run([] {
                  while (bios_ticks() < 5) cpu_idle();
              }),
              -1);
    EXPECT_EQ(received, "Blater");
}

TEST_F(Sim, ClockStopsRunawayRuns) {
    // An idle is one timer tick at most, and the clock is the BIOS count, back to 0 at midnight.
    open_com1();
    sim::set_ticks(TICKS_PER_DAY - 1);
    // Due times run on past midnight while the clock wraps. From the day's last tick, one idle
    // brings the count to 0, and this byte arrives two ticks later, at count 2.
    sim::send("x", TICKS_PER_DAY + 2);
    ASSERT_EQ(sim::run([] { cpu_idle(); }), -1);
    EXPECT_EQ(sim::now(), 0u);
    ASSERT_EQ(sim::run([] {
                  while (received.empty()) cpu_idle();
              }),
              -1);
    EXPECT_EQ(sim::now(), 2u);

    EXPECT_EQ(sim::run([] { dos_exit(3); }), 3);
    sim::set_tick_limit(50);
    const std::uint32_t start = sim::now();
    EXPECT_EQ(sim::run([] {
                  for (;;) cpu_idle();
              }),
              -2);
    // The run began at count 2 and was stopped at 52, exactly the limit of 50 later.
    EXPECT_EQ(sim::now() - start, 50u);
    EXPECT_EQ(sim::run([] { (void)bios_key_read(); }), -2);  // no key ever comes
    // With interrupts off nothing can wake the idle, so a single one ends the run as a runaway.
    EXPECT_EQ(sim::run([] {
                  irq_disable();
                  cpu_idle();
              }),
              -2);
    sim::type_char('k', sim::now() + 7);
    std::uint16_t key = 0;
    EXPECT_EQ(sim::run([&] { key = bios_key_read(); }), -1);
    EXPECT_EQ(key, 'k');
}

// A UART at its line rate: the chip holds what it can and loses the rest; the 8259 serves its
// request only after the latency; a FIFO interrupts at its trigger level or at the time-out.
TEST_F(Sim, UartAtLineRateHoldsWhatItCanAndInterruptsLate) {
    struct Case {
        const char* name;
        sim::UartChip chip;
        std::uint8_t fcr;
        std::uint64_t held;  // bytes the chip holds of 20 that no one reads
        std::uint8_t iir_fifo;
    };
    const Case cases[] = {
        {"8250 ignores FCR", sim::UartChip::Plain8250, 0x81, 1, 0x00},
        {"16550A, FIFO off", sim::UartChip::Fifo16550A, 0x00, 1, 0x00},
        {"16550A, FIFO on", sim::UartChip::Fifo16550A, 0x81, 16, 0xC0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sim::set_line_rate(1, c.chip, 115200, 0);
        port_out(COM1_BASE + UART_FCR, c.fcr);
        sim::stream(1, std::string(20, 'x'));
        sim::advance_us(20 * 87 + 10);
        EXPECT_EQ(sim::overruns(1), 20 - c.held);
        EXPECT_EQ(port_in(COM1_BASE + UART_IIR) & 0xC0, c.iir_fifo);
        EXPECT_NE(port_in(COM1_BASE + UART_LSR) & LSR_DR, 0);
    }

    // Latency: a byte in at 87 us, its request served 500 us later, not before.
    SetUp();
    sim::set_line_rate(1, sim::UartChip::Plain8250, 115200, 500);
    open_com1();
    sim::stream(1, "a");
    sim::advance_us(500);
    EXPECT_EQ(received, "");
    sim::advance_us(100);
    EXPECT_EQ(received, "a");

    // A FIFO with a trigger of 8 and three bytes: no interrupt until four byte times pass
    // with nothing arriving or read. This handler takes one byte an interrupt, and its read
    // starts the time-out again.
    SetUp();
    sim::set_line_rate(1, sim::UartChip::Fifo16550A, 115200, 0);
    open_com1();
    port_out(COM1_BASE + UART_FCR, 0x81);
    sim::stream(1, "abc");
    sim::advance_us(3 * 87 + 300);
    EXPECT_EQ(received, "");
    sim::advance_us(100);
    EXPECT_EQ(received, "a");
    sim::advance_us(2 * 4 * 87 + 10);
    EXPECT_EQ(received, "abc");
    EXPECT_EQ(sim::overruns(1), 0u);
}

TEST_F(Sim, FilesBehaveLikeDos) {
    sim::files()["old"] = "stale content";
    sim::files()["in"] = "0123456789";

    EXPECT_LT(dos_open("missing", 0), 0);
    const std::int32_t in = dos_open("in", 0);
    const std::int32_t out = dos_create("old", 0);
    // Errors are negative, and 0 and 1 are standard input and output, so a file's handle must lie
    // above them.
    ASSERT_GT(in, 1);
    ASSERT_GT(out, 1);
    EXPECT_NE(in, out);
    EXPECT_EQ(sim::files()["old"], "");  // created over: truncated
    EXPECT_EQ(sim::open_handles(), 2u);

    char buf[16] = {};
    // No seek below gives 99, so a seek that leaves the position unwritten shows up.
    std::uint64_t pos = 99;
    EXPECT_EQ(dos_read(static_cast<std::uint16_t>(in), buf, 4), 4);
    // Origin 1 counts from the current position: 4 bytes read plus 2 gives 6. The next read asks
    // for 16 and gets the 4 bytes that are left.
    EXPECT_EQ(dos_seek(static_cast<std::uint16_t>(in), 2, 1, &pos), 0);
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(dos_read(static_cast<std::uint16_t>(in), buf, 16), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(dos_read(static_cast<std::uint16_t>(in), buf, 16), 0);
    // Origin 2 counts from the end: 10 - 3 = 7. Origin 0, used next, counts from the start.
    EXPECT_EQ(dos_seek(static_cast<std::uint16_t>(in), -3, 2, &pos), 0);
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(dos_seek(static_cast<std::uint16_t>(in), 1, 0, &pos), 0);
    EXPECT_EQ(pos, 1u);
    EXPECT_LT(dos_write(static_cast<std::uint16_t>(in), "x", 1), 0);  // opened read-only

    EXPECT_EQ(dos_write(static_cast<std::uint16_t>(out), "new", 3), 3);
    EXPECT_EQ(sim::files()["old"], "new");
    dos_close(static_cast<std::uint16_t>(in));
    dos_close(static_cast<std::uint16_t>(out));
    EXPECT_EQ(sim::open_handles(), 0u);
    EXPECT_LT(dos_read(static_cast<std::uint16_t>(in), buf, 1), 0);  // closed

    // A full disk is a short count and not an error: of 4 + 4 bytes with room for 5, the second
    // write stores 1 and the third 0.
    sim::file_faults("full").write_limit = 5;
    sim::file_faults("bad").write_error = true;
    sim::file_faults("ro").create_error = true;
    sim::files()["sick"] = "0123456789";
    // The fault sits at offset 4, so the first read of 4 bytes succeeds and the one starting there
    // fails.
    sim::file_faults("sick").read_error_at = 4;
    const auto full = static_cast<std::uint16_t>(dos_create("full", 0));
    EXPECT_EQ(dos_write(full, "abcd", 4), 4);
    EXPECT_EQ(dos_write(full, "efgh", 4), 1);
    EXPECT_EQ(dos_write(full, "ijkl", 4), 0);
    EXPECT_LT(dos_write(static_cast<std::uint16_t>(dos_create("bad", 0)), "a", 1), 0);
    EXPECT_LT(dos_create("ro", 0), 0);
    const auto sick = static_cast<std::uint16_t>(dos_open("sick", 0));
    EXPECT_EQ(dos_read(sick, buf, 4), 4);
    EXPECT_LT(dos_read(sick, buf, 4), 0);
}

}  // namespace
