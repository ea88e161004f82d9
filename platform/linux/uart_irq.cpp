// The interrupt's path on the emulated PC: the 8259's mask and end of interrupt, the interrupt
// vector table's handlers, the processor's interrupt flag, and which handler the receive interrupt
// of each port reaches (`path`, looked at by the receiver before every byte). The machine's record
// lives here too.

#include <cstddef>
#include <cstdint>

#include "platform/linux/uart.h"
#include "pc/pc.h"

namespace linux_uart {

Machine machine;
[[gnu::tls_model("local-exec")]] constinit thread_local bool holding = false;

namespace {

constexpr std::uint16_t HANDLER_SEGMENT = 0x4B56;  // "our code segment"
constexpr std::uint16_t HANDLER_OFFSET0 = 0x0100;
constexpr std::uint16_t HANDLER_STRIDE = 0x10;

}  // namespace

int com_of_vector(std::uint8_t vector) {
    for (int i = 0; i < COM_PORTS; ++i) {
        if (vector == com_vector[i]) return i;
    }
    return -1;
}

InterruptHandler handler_at(FarAddress a) {
    if (a.segment != HANDLER_SEGMENT || a.offset < HANDLER_OFFSET0) return nullptr;
    const unsigned index = (a.offset - HANDLER_OFFSET0) / HANDLER_STRIDE;
    if ((a.offset - HANDLER_OFFSET0) % HANDLER_STRIDE != 0 || index >= machine.handler_count) {
        return nullptr;
    }
    return machine.handlers[index];
}

namespace {

// Under the mutex: whether the UART's receive interrupt reaches the processor.
bool interrupt_path_open(int i) {
    const Uart& u = machine.com[i];
    return (u.ier & IER_RDI) != 0 && (u.mcr & MCR_OUT2) != 0 &&
           (machine.pic_mask & com_irq_bit[i]) == 0 &&
           handler_at(machine.vectors[com_vector[i]]) != nullptr;
}

}  // namespace

void paths_changed() {
    for (int i = 0; i < COM_PORTS; ++i) {
        machine.com[i].path =
            interrupt_path_open(i) ? handler_at(machine.vectors[com_vector[i]]) : nullptr;
    }
    notify_receivers();
}

std::uint8_t pic_in(std::uint16_t port) {
    if (port != PIC_MASK && port != PIC_COMMAND) return 0xFF;  // nothing on the bus
    const MachineLock lock;
    return port == PIC_MASK ? machine.pic_mask : machine.in_service;
}

void pic_out(std::uint16_t port, std::uint8_t value) {
    if (port != PIC_MASK && port != PIC_COMMAND) return;
    const MachineLock lock;
    if (port == PIC_MASK) {
        machine.pic_mask = value;
        paths_changed();
    } else if (value == PIC_EOI) {
        end_of_interrupt();
    }
}

}  // namespace linux_uart

using namespace linux_uart;

// ---- pc.h: the processor's interrupt flag

void irq_disable() {
    if (on_interrupt_thread()) return;
    // On the PC the main program cannot run while a handler does: a handler runs with the
    // mutex held, so having it means that none does.
    const MachineLock lock;
    machine.irq_off.store(true, std::memory_order_relaxed);
}

void irq_enable() {
    if (on_interrupt_thread()) return;
    // The keyboard poll enables interrupts on every pass: only a real change costs a lock.
    if (!machine.irq_off.load(std::memory_order_relaxed)) return;
    const MachineLock lock;
    machine.irq_off.store(false, std::memory_order_relaxed);
}

// ---- pc.h: interrupt vectors

FarAddress handler_address(InterruptHandler handler) {
    const MachineLock lock;
    std::size_t index = 0;
    while (index < machine.handler_count && machine.handlers[index] != handler) ++index;
    if (index == machine.handler_count) {
        if (index == HANDLERS_MAX) __builtin_trap();  // more handlers than a program of ours has
        machine.handlers[index] = handler;
        ++machine.handler_count;
        paths_changed();
    }
    return {static_cast<std::uint16_t>(HANDLER_OFFSET0 + index * HANDLER_STRIDE), HANDLER_SEGMENT};
}
