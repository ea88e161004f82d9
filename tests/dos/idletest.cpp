// IDLETEST.COM, a helper of the DOSBox tests: cpu_idle must halt when nothing happens and
// still stall nothing, which only the real machine (or DOSBox) can show, since the stalls
// come from events that raise no interrupt or from where an interrupt lands. A stall shows as
// a halt that lasts until the next timer tick, 55 ms, with the awaited event long there.
//
//   idle:  the port open, its transmitter just done, nothing coming: cpu_idle is called in a
//          loop for IDLE_TICKS ticks. Halted, each call ends at the next timer tick; a busy
//          poll returns thousands of times a tick.
//   send:  SEND_COUNT bytes through serial_put, whose wait for the holding register passes
//          through cpu_idle, and after every DRAIN_EVERY bytes a wait for the transmitter to
//          be done. Neither the holding register nor the transmitter raises an interrupt
//          when it empties.
//   burst: the host sends BURST_COUNT bursts of BURST_SIZE bytes and waits for one byte back
//          after each. Between a look at the ring and cpu_idle the program spins for longer
//          than a byte takes on the line, as a slow machine or a long path would, so bytes
//          arrive between the look and the halt: the halt must not sleep through them.
//   held:  the host sends HELD_COUNT bytes, one at a time. Each one's interrupt is held off
//          first at the 8259, then with interrupts off, so that it is waiting when cpu_idle
//          begins: it must end the halt (an emulator may serve it before the HLT).
//
// A "late" call of cpu_idle is one during which a tick passed and after which a byte is
// waiting. On the line: "READY" CR LF, the bytes sent (i mod 256), one byte after each burst.
// On standard output one line per part: "idle: C calls in T ticks", "send: N bytes in T
// ticks", "burst: N bytes, L late", "held: N bytes, L late".

#include "console/console.h"
#include "platform/dos/dos.h"
#include "pc/pc.h"
#include "serial/serial.h"

namespace {

constexpr std::uint32_t IDLE_TICKS = 18;
constexpr std::uint16_t SEND_COUNT = 4096;
constexpr std::uint16_t DRAIN_EVERY = 16;
constexpr std::uint32_t SEND_TICK_LIMIT = 182;  // a stalled transmitter ends the part early
constexpr std::uint16_t BURST_COUNT = 25;
constexpr std::uint16_t BURST_SIZE = 2;
constexpr std::uint16_t SPIN_READS = 200;  // about a microsecond each, on the ISA bus
constexpr std::uint16_t HELD_COUNT = 20;
constexpr std::uint32_t PART_TICK_LIMIT = 546;  // 30 s for the host's bytes

void put_text(const char* s) {
    for (; *s != '\0'; ++s) serial_put(static_cast<std::uint8_t>(*s));
}

void wait_transmitter_done() {
    while ((port_in(COM1_BASE + UART_LSR) & LSR_TEMT) == 0) cpu_idle();
}

bool byte_waiting() {
    return ring.ring_count.load(std::memory_order_acquire) != 0;
}

// One cpu_idle; true when it was late.
bool idle_once() {
    const std::uint32_t before = bios_ticks();
    cpu_idle();
    return bios_ticks() != before && byte_waiting();
}

// A busy poll counts far past 65535, which print_uint does not reach.
void put_decimal(std::uint32_t v) {
    char digits[11];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    con_puts(p);
}

void report(const char* part, std::uint32_t a, const char* between, std::uint32_t b,
            const char* after) {
    con_puts(part);
    put_decimal(a);
    con_puts(between);
    put_decimal(b);
    con_puts(after);
}

}  // namespace

extern "C" void dos_start() {
    serial_open(115200, 1);
    put_text("READY\r\n");
    wait_transmitter_done();

    std::uint32_t start = bios_ticks();
    std::uint32_t idle_calls = 0;
    while (bios_ticks() - start < IDLE_TICKS) {
        cpu_idle();
        ++idle_calls;
    }
    const std::uint32_t idle_ticks = bios_ticks() - start;

    start = bios_ticks();
    std::uint16_t sent = 0;
    while (sent < SEND_COUNT && bios_ticks() - start < SEND_TICK_LIMIT) {
        serial_put(static_cast<std::uint8_t>(sent & 0xFF));
        ++sent;
        if (sent % DRAIN_EVERY == 0) wait_transmitter_done();
    }
    wait_transmitter_done();
    const std::uint32_t send_ticks = bios_ticks() - start;

    start = bios_ticks();
    std::uint16_t burst_bytes = 0;
    std::uint16_t burst_late = 0;
    while (burst_bytes < BURST_COUNT * BURST_SIZE && bios_ticks() - start < PART_TICK_LIMIT) {
        if (serial_get() >= 0) {
            ++burst_bytes;
            if (burst_bytes % BURST_SIZE == 0) serial_put('+');
            continue;
        }
        for (std::uint16_t i = 0; i < SPIN_READS; ++i) (void)port_in(PIC_MASK);
        if (idle_once()) ++burst_late;
    }
    wait_transmitter_done();

    // Nothing is sent from here on; this call sees the transmitter idle, or halts once.
    cpu_idle();
    const std::uint8_t pic_mask = port_in(PIC_MASK);
    start = bios_ticks();
    std::uint16_t held_bytes = 0;
    std::uint16_t held_late = 0;
    while (held_bytes < HELD_COUNT && bios_ticks() - start < PART_TICK_LIMIT) {
        port_out(PIC_MASK, static_cast<std::uint8_t>(pic_mask | COM1_IRQ_BIT));
        while ((port_in(COM1_BASE + UART_LSR) & LSR_DR) == 0 &&
               bios_ticks() - start < PART_TICK_LIMIT) {
        }
        irq_disable();
        port_out(PIC_MASK, pic_mask);
        if (idle_once()) ++held_late;
        while (serial_get() >= 0) ++held_bytes;
    }
    port_out(PIC_MASK, pic_mask);
    serial_close();

    report("idle: ", idle_calls, " calls in ", idle_ticks, " ticks\r\n");
    report("send: ", sent, " bytes in ", send_ticks, " ticks\r\n");
    report("burst: ", burst_bytes, " bytes, ", burst_late, " late\r\n");
    report("held: ", held_bytes, " bytes, ", held_late, " late\r\n");
    dos_exit(0);
}
