// Serial port driver: the UART, its receive interrupt and the receive ring.

#include "serial/serial.h"

ReceiveRing ring;
SerialPort serial = {COM1_BASE, COM1_VECTOR, COM1_IRQ_BIT, {0, 0}, 0, 0, 0, 0, 0, 0};
SerialPutCheck serial_put_check = nullptr;

namespace {

constexpr std::uint16_t RING_MASK = RING_SIZE - 1;
static_assert((RING_SIZE & RING_MASK) == 0, "ring positions wrap with a mask");

std::uint8_t uart_in(std::uint16_t reg) {
    return port_in(static_cast<std::uint16_t>(serial.port_base + reg));
}

void uart_out(std::uint16_t reg, std::uint8_t value) {
    port_out(static_cast<std::uint16_t>(serial.port_base + reg), value);
}

// More than a 16550A's FIFO holds (16) plus what arrives while it is emptied: a bound on one
// drain that a working UART never reaches, and a stuck data-ready bit cannot pass.
constexpr std::uint16_t DRAIN_MAX = 32;

// The bytes the UART holds, into the ring while there is room: one on an 8250 (the FIFO off),
// each one LSR says is there with the FIFO on. RBR is read only while LSR shows a byte: a
// spurious interrupt, or one from another card on a shared IRQ, finds none and takes nothing.
// ring.held then says whether a byte may be left in the UART (for want of room, or a FIFO
// still full at the bound), for serial_get; a drain that leaves none clears it, so that a note
// another drain has made good costs no further look. Runs in rx_isr, and in the main thread
// with interrupts off, when rx_isr cannot run.
inline void store_received_bytes() {
    const std::uint16_t most = serial.fifo != 0 ? DRAIN_MAX : 1;
    std::uint16_t n = 0;
    for (; n < most && (uart_in(UART_LSR) & LSR_DR) != 0; ++n) {
        if (ring.ring_count.load(std::memory_order_seq_cst) == RING_SIZE) {
            ring.held.store(1, std::memory_order_seq_cst);
            return;
        }
        ring.rx_ring[ring.ring_head] = uart_in(UART_RX);
        ring.ring_head = static_cast<std::uint16_t>((ring.ring_head + 1) & RING_MASK);
        // Release: the stored byte is visible before the count that covers it.
        ring.ring_count.fetch_add(1, std::memory_order_release);
    }
    if (serial.fifo != 0 && n == most) {
        ring.held.store(1, std::memory_order_seq_cst);
    } else {
        ring.held.store(0, std::memory_order_relaxed);
    }
}

// Bytes the UART holds with no interrupt to come for them. A PC/AT's 8259 answers only a rising
// edge of the UART's interrupt line: a byte the handler left in RBR while the ring was full, or
// a FIFO that still holds bytes, keeps the line high, and no further edge ever comes. So when
// the main thread has made room after such a byte or found the ring empty, it takes them
// itself; emptying the UART also lets the line fall, so that the next byte raises a fresh edge.
[[gnu::noinline]] void take_held_byte() {
    if ((uart_in(UART_LSR) & LSR_DR) == 0) return;
    irq_disable();
    // With interrupts off the handler cannot take them meanwhile, nor note one held.
    store_received_bytes();
    irq_enable();
}

// A 16550A, found as the BIOS and other drivers find it: with FCR's enable bit written, only
// a 16550A answers 11 in IIR bits 6-7 (an 8250 or 16450 has no FIFO and reads 00, the first
// 16550, whose FIFO is unreliable, 10). Its FIFO then stays on, cleared, with a receive
// trigger of 8 bytes: the interrupt may come 8 byte times late (about 0.7 ms at 115200 bit/s)
// with nothing lost, where one byte time (87 us) is all an 8250 allows. Anything else gets the
// FIFO off, so that a 16550 an earlier program left on takes one byte per interrupt.
std::uint8_t set_up_fifo() {
    uart_out(UART_FCR, FCR_ENABLE | FCR_CLEAR_RX | FCR_CLEAR_TX | FCR_TRIGGER_8);
    if ((uart_in(UART_IIR) & IIR_FIFO_BITS) == IIR_FIFO_BITS) return 1;
    uart_out(UART_FCR, 0x00);
    return 0;
}

bool transmitter_ready() {
    // LSR first: MSR is read only once the holding register is free.
    return (uart_in(UART_LSR) & LSR_THRE) != 0 && (uart_in(UART_MSR) & MSR_CTS) != 0;
}

}  // namespace

void serial_open(std::uint32_t rate, std::uint16_t port) {
    // The ring is emptied and the port chosen before the handler goes in, so an early
    // interrupt finds a consistent, empty ring.
    ring.ring_head = 0;
    ring.ring_tail = 0;
    ring.ring_count.store(0, std::memory_order_relaxed);
    ring.held.store(0, std::memory_order_relaxed);
    serial.fifo = 0;
    if (port == 1) {
        serial.port_base = COM1_BASE;
        serial.irq_vector = COM1_VECTOR;
        serial.irq_mask_bit = COM1_IRQ_BIT;
    } else {
        serial.port_base = COM2_BASE;
        serial.irq_vector = COM2_VECTOR;
        serial.irq_mask_bit = COM2_IRQ_BIT;
    }
    serial.tx_stuck = 0;
    serial.saved_vector = dos_get_vector(serial.irq_vector);
    dos_set_vector(serial.irq_vector, handler_address(rx_isr));

    irq_disable();
    serial.saved_ier = uart_in(UART_IER);
    uart_out(UART_IER, 0x00);
    serial.saved_pic_mask = port_in(PIC_MASK);
    port_out(PIC_MASK, static_cast<std::uint8_t>(serial.saved_pic_mask & ~serial.irq_mask_bit));
    serial.saved_lcr = uart_in(UART_LCR);
    uart_out(UART_LCR, LCR_DLAB);
    if (rate != 0) {
        const std::uint32_t divisor = UART_CLOCK / rate;
        uart_out(UART_DLL, static_cast<std::uint8_t>(divisor & 0xFF));
        uart_out(UART_DLM, static_cast<std::uint8_t>((divisor >> 8) & 0xFF));
        serial.divisor = static_cast<std::uint16_t>(divisor);
    } else {
        // Kept as found, but read: the protocol's waits are measured in the line's byte times.
        const std::uint8_t low = uart_in(UART_DLL);
        serial.divisor = static_cast<std::uint16_t>(low | (uart_in(UART_DLM) << 8));
    }
    uart_out(UART_LCR, LCR_WLEN8);
    uart_out(UART_MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
    serial.fifo = set_up_fifo();
    port_out(PIC_COMMAND, PIC_EOI);
    // A byte latched before we took over would otherwise hold the interrupt request up.
    (void)uart_in(UART_RX);
    uart_out(UART_IER, IER_RDI);
    irq_enable();
}

void serial_close() {
    irq_disable();
    uart_out(UART_IER, serial.saved_ier);
    port_out(PIC_MASK, serial.saved_pic_mask);
    uart_out(UART_LCR, serial.saved_lcr);
    irq_enable();
    dos_set_vector(serial.irq_vector, serial.saved_vector);
}

[[gnu::flatten]] void rx_isr() {
    // With the ring full the bytes are left in the UART: nothing in the ring is overwritten,
    // and they are taken once the main thread has made room.
    store_received_bytes();
    port_out(PIC_COMMAND, PIC_EOI);
}

std::int16_t serial_get() {
    if (ring.ring_count.load(std::memory_order_acquire) == 0) {
        take_held_byte();
        if (ring.ring_count.load(std::memory_order_acquire) == 0) return -1;
    }
    const std::uint8_t b = ring.rx_ring[ring.ring_tail];
    ring.ring_tail = static_cast<std::uint16_t>((ring.ring_tail + 1) & RING_MASK);
    // The byte is taken before its place is handed back to the handler. Whether the handler
    // left a byte in the UART is asked only after the room is made: a handler that found the
    // ring full at any moment before then has noted it, and one that runs later finds room and
    // takes the byte itself. (A count read before the decrement cannot tell: interrupts may
    // fill the ring between that read and the decrement.) Sequentially consistent, as the
    // handler's look at the count and its note, so that on a true concurrent thread one of
    // the two sides always sees the other.
    ring.ring_count.fetch_sub(1, std::memory_order_seq_cst);
    if (ring.held.load(std::memory_order_seq_cst) != 0) take_held_byte();
    return b;
}

std::int16_t serial_get_timed(std::uint16_t tick_pairs) {
    const std::uint32_t limit = 2u * tick_pairs;
    const std::uint32_t start = tick_count();
    for (;;) {
        // The time test comes first, so a wait of 0 never takes a byte. A wait running at midnight
        // sees a huge difference and ends at once.
        if (tick_count() - start >= limit) return -1;
        const std::int16_t b = serial_get();
        if (b >= 0) return b;
        cpu_idle();
    }
}

void serial_put(std::uint16_t b) {
    if (!transmitter_ready()) {
        if (serial.tx_stuck != 0) return;
        const std::uint32_t start = tick_count();
        while (!transmitter_ready()) {
            const std::uint32_t waited = tick_count() - start;
            if (waited >= PUT_WAIT_TICKS) {
                serial.tx_stuck = 1;
                return;
            }
            // Asked before the idle, so that a key already waiting is seen at once.
            if (serial_put_check != nullptr && serial_put_check(waited) != 0) return;
            cpu_idle();
        }
    }
    serial.tx_stuck = 0;
    uart_out(UART_TX, static_cast<std::uint8_t>(b & 0xFF));
}

std::uint32_t serial_line_ticks(std::uint16_t bytes) {
    // 10 bits a byte at UART_CLOCK / divisor bits a second, 4661 / 256 ticks a second: a tick
    // carries UART_CLOCK * 256 / 4661 = 6327 bit times of divisor 1. The product stays below
    // 2^32 for every byte count up to 6553 and any divisor (a latch of 0 acts as 65536).
    constexpr std::uint32_t BIT_TIMES_PER_TICK = 6327;
    const std::uint32_t divisor = serial.divisor == 0 ? 65535u : serial.divisor;
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes) * 10u;
    return (bits * divisor + BIT_TIMES_PER_TICK - 1) / BIT_TIMES_PER_TICK;
}

std::uint32_t tick_count() {
    return bios_ticks();
}
