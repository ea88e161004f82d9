// Serial port driver: one 8250-family UART on COM1 or COM2, its receive interrupt, and the
// 32768-byte receive ring that the interrupt fills.
//
//   serial_open(rate, port)  saves the port's vector, IER, LCR and the 8259 mask, installs rx_isr,
//                            programs the divisor (rate 0 keeps it), 8N1, DTR RTS OUT2, a
//                            16550A's FIFO on with a receive trigger of 8 (any other UART's
//                            off, so that it acts as an 8250), and turns the receive interrupt
//                            on. port 1: COM1, any other value: COM2.
//   serial_close()           puts IER, the 8259 mask, LCR and the vector back. The divisor and
//                            MCR stay, so a modem connection is not dropped.
//   serial_put(b)            waits until THR is empty and CTS is up, then sends the low 8 bits.
//                            The wait is bounded: after PUT_WAIT_TICKS the byte is dropped and
//                            the transmitter counts as stuck; while it is stuck each byte gets
//                            one look and no wait, until the line is ready again. A dead modem
//                            then costs the protocol its own time-outs, not an endless hang.
//                            While it waits, serial_put_check (when set) is asked once a pass
//                            with the ticks waited so far; 1 drops the byte at once, and the
//                            transmitter does not count as stuck for it.
//   serial_get()             the next received byte 0..255, or -1 at once when none waits.
//                            When it finds the ring empty, or has made room after the handler
//                            left a byte in the UART (ring.held), it takes what the UART still
//                            holds (LSR data ready) into the ring itself, with interrupts off: an
//                            edge-triggered 8259 raises no further interrupt for it.
//   serial_get_timed(tick_pairs)
//                            the next byte, waiting at most 2 * tick_pairs ticks (the unit is a
//                            pair of ticks, about 0.11 s: READ_WAIT 100 is 200 ticks); -1 when
//                            the time is up.
//   serial_line_ticks(n)     how many ticks n bytes (n <= 6553) take on the line at its rate,
//                            rounded up; the rate as serial_open set it or found it.
//   tick_count()             the BIOS tick count.
//   rx_isr()                 the receive interrupt: the byte in RBR (with a FIFO, each byte
//                            there) into the ring while LSR shows one and there is room, then
//                            EOI. None when LSR shows none: the IRQ was spurious or shared.
//
// The ring is shared with the interrupt handler, which may run between any two steps of the
// main thread (on Linux it runs on a thread of its own):
//   ring_head   written only by rx_isr, by serial_open before the handler is installed, and by
//               serial_get for a held byte with interrupts off, when rx_isr cannot run;
//   ring_tail   written only by the main thread;
//   ring_count  +1 by rx_isr after the byte is stored (release), -1 by serial_get after the byte
//               is taken; each side reads it with acquire. So the reader never sees a count
//               covering a byte not yet stored, and the writer never reuses a place not yet
//               read. head == tail both when empty and when full; the count tells which.
//   held        set by a drain of the UART (rx_isr, or the main thread with interrupts off)
//               that may leave a byte there: for want of room, or a FIFO still full at the
//               drain's bound; cleared by a drain that leaves none. serial_get reads it after
//               its decrement, and it and the handler's look at the count are sequentially
//               consistent, so that of the two sides one always sees the other.

#pragma once

#include <atomic>
#include <cstdint>

#include "pc/pc.h"

constexpr std::uint16_t RING_SIZE = 32768;  // a power of two: positions wrap with a mask

struct ReceiveRing {
    std::uint8_t rx_ring[RING_SIZE];
    std::uint16_t ring_head;
    std::uint16_t ring_tail;
    std::atomic<std::uint16_t> ring_count;
    std::atomic<std::uint8_t> held;
};
extern ReceiveRing ring;

struct SerialPort {
    std::uint16_t port_base;
    std::uint8_t irq_vector;
    std::uint8_t irq_mask_bit;
    FarAddress saved_vector;
    std::uint8_t saved_ier;
    std::uint8_t saved_pic_mask;
    std::uint8_t saved_lcr;
    std::uint8_t tx_stuck;  // the last byte found the transmitter not ready within the bound
    std::uint16_t divisor;  // the line's rate as UART_CLOCK / divisor, set or found at opening
    std::uint8_t fifo;      // a 16550A: its receive FIFO is on, and every drain takes all it holds
};
extern SerialPort serial;

// The highest rate whose divisor is still at least 1; a rate of 1 would need 115200, which the
// 16-bit divisor latch cannot hold.
constexpr std::uint32_t RATE_MAX = UART_CLOCK;

// About ten seconds: longer than any hold a modem makes with CTS, shorter than the protocol's
// own read time-out, so a dead line fails a transfer at about the pace of a silent host.
constexpr std::uint32_t PUT_WAIT_TICKS = 182;

// Set by the layer above, which sees the keyboard: a key typed while a byte waits for the
// transmitter may make the wait give up (serial_put). nullptr: every wait runs to its bound.
using SerialPutCheck = std::uint16_t (*)(std::uint32_t waited);
extern SerialPutCheck serial_put_check;

void serial_open(std::uint32_t rate, std::uint16_t port);
void serial_close();
void serial_put(std::uint16_t b);
std::int16_t serial_get();
std::int16_t serial_get_timed(std::uint16_t tick_pairs);
std::uint32_t serial_line_ticks(std::uint16_t bytes);
std::uint32_t tick_count();
void rx_isr();
