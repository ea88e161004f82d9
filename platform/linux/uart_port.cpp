// The 8250's registers as the core reads and writes them (port_in, port_out), over the
// transmitter and modem lines of uart_tx.cpp, and the interrupt vectors the core sets.
//
// The per-byte paths. serial_put asks LSR and MSR before every byte and then writes THR; the
// receive handler reads RBR and ends with an EOI. port_in and port_out answer these in a few
// instructions when nothing but the plain case can apply, each through the same inline helper
// (uart.h) as the general path below it, so that the two cannot drift apart. The main thread's
// per-byte calls take no lock at all: LSR, MSR and THR read the transmitter it owns and
// registers kept atomic (DR, LCR, the reported MSR, the line's loss); only the rarer registers
// go through the mutex.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/line_tty.h"
#include "platform/linux/uart.h"
#include "pc/pc.h"

namespace linux_uart {

namespace {

bool thre(Uart& u) {
    // Asked before every byte: with room in the chunk and nothing held up, nothing to do.
    if (u.tx_len < TX_CHUNK && !tx_blocked(u)) return true;
    if (!line_alive(u)) return true;  // no cable: the UART sends into the void
    if (u.out_pos < u.out_len || telnet_holds(u)) flush(u);
    if (u.out_pos == u.out_len && u.outq >= OUTQ_MARK) refresh_outq(u);
    update_thre(u);
    return u.thre.load(std::memory_order_relaxed);
}

void transmit(Uart& u, std::uint8_t b) {
    if (transmit_quietly(u, b)) return;
    if (!line_alive(u)) return;
    if (u.tx_len == TX_CHUNK) flush(u);
    // A write while THR is not empty overwrites it on a real 8250; here the byte is dropped.
    if (u.tx_len < TX_CHUNK) u.tx[u.tx_len++] = b;
    if (u.tx_len == TX_CHUNK) flush(u);
    update_thre(u);
}

// serial_put reads LSR and MSR for every byte: neither takes the mutex. What only the main
// thread may look at (the transmitter, the device's modem lines) is its own; a handler sees
// the main thread's last view.
[[gnu::noinline]] std::uint8_t lsr_in(Uart& u, bool main_thread) {
    if (!main_thread) return lsr_value(u, u.thre.load(std::memory_order_relaxed), false);
    const bool thre_now = thre(u);
    refresh_fast(u);
    return lsr_value(u, thre_now, true);
}

[[gnu::noinline]] std::uint8_t msr_in(Uart& u, bool main_thread) {
    if (!main_thread) return msr_read(u, u.msr_reported.load(std::memory_order_relaxed));
    refresh_fast(u);
    return msr_read(u, modem_status(u));
}

[[gnu::noinline]] std::uint8_t register_in(Uart& u, std::uint16_t reg, bool main_thread) {
    const MachineLock lock;
    const bool dlab = (u.lcr.load(std::memory_order_relaxed) & LCR_DLAB) != 0;
    switch (reg) {
        case UART_RX: return dlab ? u.dll : take_rbr(u, main_thread);
        case UART_IER: return dlab ? u.dlm : u.ier;
        case UART_IIR:
            return (u.dr.load(std::memory_order_relaxed) && (u.ier & IER_RDI) != 0) ? IIR_RDI
                                                                                    : IIR_NONE;
        case UART_LCR: return u.lcr.load(std::memory_order_relaxed);
        case UART_MCR: return u.mcr;
        case UART_SCR: return u.scr;
        default: return 0xFF;
    }
}

void write_lcr(Uart& u, std::uint8_t value, bool main_thread) {
    std::uint8_t was = 0;
    bool divisor_now = false;
    std::uint16_t divisor = 0;
    {
        const MachineLock lock;
        was = u.lcr.load(std::memory_order_relaxed);
        u.lcr.store(value, std::memory_order_relaxed);
        divisor_now = (was & LCR_DLAB) != 0 && (value & LCR_DLAB) == 0 && u.divisor_written;
        if (divisor_now) u.divisor_written = false;
        divisor = static_cast<std::uint16_t>(u.dll | (u.dlm << 8));
    }
    if (main_thread && u.remote_port) {
        if (divisor_now) apply_divisor(u, divisor);
        if ((value & LCR_DLAB) == 0) {
            u.remote_lcr = line_format(value);
            u.telnet->set_format(line_format(value));
        }
        return;
    }
    if (!main_thread || u.kind != LineKind::Tty) return;
    // The divisor takes effect when the latch is closed again.
    if (divisor_now) apply_divisor(u, divisor);
    if (((was ^ value) & LCR_FORMAT) != 0) apply_format(u, value);
}

void write_mcr(Uart& u, std::uint8_t value, bool main_thread) {
    std::uint8_t was = 0;
    {
        const MachineLock lock;
        was = u.mcr;
        u.mcr = static_cast<std::uint8_t>(value & MCR_BITS);
        paths_changed();
    }
    if (main_thread && u.remote_port) {
        u.remote_mcr = value;
        u.telnet->set_control((value & MCR_DTR) != 0, (value & MCR_RTS) != 0);
    }
    if (main_thread && ((was ^ value) & (MCR_DTR | MCR_RTS)) != 0) apply_modem_control(u, value);
}

}  // namespace

void set_modem_control(Uart& u, std::uint8_t mcr) {
    write_mcr(u, mcr, true);
}

namespace {

[[gnu::noinline]] void register_out(Uart& u, std::uint16_t reg, std::uint8_t value,
                                    bool main_thread) {
    switch (reg) {
        case UART_LCR: write_lcr(u, value, main_thread); return;
        case UART_MCR: write_mcr(u, value, main_thread); return;
        default: break;
    }
    const MachineLock lock;
    const bool dlab = (u.lcr.load(std::memory_order_relaxed) & LCR_DLAB) != 0;
    switch (reg) {
        case UART_TX:
            if (dlab) {
                u.dll = value;
                u.divisor_written = true;
                u.divisor_chosen = true;
            }
            return;
        case UART_IER:
            if (dlab) {
                u.dlm = value;
                u.divisor_written = true;
                u.divisor_chosen = true;
            } else {
                u.ier = static_cast<std::uint8_t>(value & IER_BITS);
                paths_changed();
            }
            return;
        case UART_SCR: u.scr = value; return;
        default: return;  // the FIFO control, LSR and MSR take no writes on an 8250
    }
}

// Every register of either port, from either thread.
[[gnu::noinline]] std::uint8_t port_in_any(std::uint16_t port) {
    const bool main_thread = !on_interrupt_thread();
    if (main_thread) check_signals();
    const int i = com_of_port(port);
    if (i < 0) return pic_in(port);
    touch(i);
    Uart& u = machine.com[i];
    const std::uint16_t reg = port & 7u;
    if (reg == UART_LSR) return lsr_in(u, main_thread);
    if (reg == UART_MSR) return msr_in(u, main_thread);
    return register_in(u, reg, main_thread);
}

[[gnu::noinline]] void port_out_any(std::uint16_t port, std::uint8_t value) {
    const bool main_thread = !on_interrupt_thread();
    if (main_thread) check_signals();
    const int i = com_of_port(port);
    if (i < 0) {
        pic_out(port, value);
        return;
    }
    touch(i);
    Uart& u = machine.com[i];
    const std::uint16_t reg = port & 7u;
    // THR: the transmitter is the main thread's own (a handler's write goes nowhere). With DLAB
    // set the same port is the divisor's low byte.
    if (reg == UART_TX && (u.lcr.load(std::memory_order_relaxed) & LCR_DLAB) == 0) {
        if (main_thread) transmit(u, value);
        return;
    }
    register_out(u, reg, value, main_thread);
}

}  // namespace

}  // namespace linux_uart

using namespace linux_uart;

// ---- pc.h: the ports, with their fast paths. Each fast path is taken only where the general
// path would give the same through the same helper and change nothing else: a handler (which
// holds the mutex) reading RBR or ending its interrupt; the main thread, with no signal waiting,
// asking LSR while the chunk has room and nothing is held up, asking MSR of a line without
// modem lines, or writing THR into a chunk that already holds bytes. serial_put makes three of
// these calls for every byte and the receive handler two, so each fast path is a leaf that
// reads a few fields and returns, or jumps to the general path with nothing to undo.

namespace {

// The main thread, with no signal waiting to be acted on.
inline bool main_fast() {
    return !on_interrupt_thread() && !due(DUE_SIGNAL);
}

inline bool divisor_latched(const Uart& u) {
    return (u.lcr.load(std::memory_order_relaxed) & LCR_DLAB) != 0;
}

}  // namespace

std::uint8_t port_in(std::uint16_t port) {
    const int i = com_of_port(port);
    if (i >= 0) {
        Uart& u = machine.com[i];
        const unsigned reg = port & 7u;
        if (holding) {
            if (reg == UART_RX && !divisor_latched(u)) return take_rbr(u, false);
        } else if (main_fast()) {
            if (reg == UART_LSR) {
                if (u.fast_lsr != 0) {
                    const bool dr = u.dr.load(std::memory_order_relaxed);
                    return static_cast<std::uint8_t>(u.fast_lsr | (dr ? LSR_DR : 0));
                }
            } else if (reg == UART_MSR) {
                if (u.fast_msr) return msr_read(u, MSR_NO_MODEM);
            }
        }
    }
    return port_in_any(port);
}

void port_out(std::uint16_t port, std::uint8_t value) {
    if (holding) {
        if (port == PIC_COMMAND && value == PIC_EOI) {
            end_of_interrupt();
            return;
        }
    } else if ((port & 7u) == UART_TX) {
        const int i = com_of_port(port);
        if (i >= 0) {
            Uart& u = machine.com[i];
            if (main_fast() && u.open_tried && !divisor_latched(u) && transmit_quietly(u, value)) {
                return;
            }
        }
    }
    port_out_any(port, value);
}

// ---- pc.h: interrupt vectors (a port's first touches)

FarAddress dos_get_vector(std::uint8_t vector) {
    on_call();
    const int i = com_of_vector(vector);
    if (i >= 0) touch(i);
    const MachineLock lock;
    return machine.vectors[vector];
}

void dos_set_vector(std::uint8_t vector, FarAddress handler) {
    on_call();
    const int i = com_of_vector(vector);
    if (i >= 0) touch(i);
    bool given_back = false;
    {
        const MachineLock lock;
        given_back = i >= 0 && handler_at(machine.vectors[vector]) != nullptr &&
                     handler_at(handler) == nullptr;
        machine.vectors[vector] = handler;
        paths_changed();
    }
    // The driver gives the port back (the last step of its close): what it sent goes out now,
    // as it would have left a real UART by the time the program goes on.
    if (given_back) drain(machine.com[i]);
}
