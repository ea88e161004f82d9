// The PC as the core sees it, on the real machine: IN and OUT, CLI, STI and HLT, the vector
// table through DOS, the DOS handle and file services, the BIOS keyboard service and the BIOS
// tick counter. Every DOS and BIOS call goes through the register record of dos.h.

#include "platform/dos/dos.h"

namespace {

constexpr std::uint16_t BIOS_DATA_SEGMENT = 0x40;
constexpr std::uint8_t TRANSMITTER_IDLE = LSR_THRE | LSR_TEMT;

// The line status register of a UART whose transmitter the program last saw busy (its own
// reads of LSR, or a byte it wrote to THR), or 0. Its emptying raises no interrupt (only the
// receive interrupt is enabled), so cpu_idle must not halt while the program may be waiting
// for it.
std::uint16_t busy_transmitter_lsr;

bool is_uart_register(std::uint16_t port, std::uint16_t reg) {
    return port == COM1_BASE + reg || port == COM2_BASE + reg;
}

std::uint8_t in_byte(std::uint16_t port) {
    std::uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

DosRegs registers_for(std::uint16_t ax) {
    DosRegs r = {};
    r.eax = ax;
    r.ds = data_segment();
    r.es = r.ds;
    return r;
}

std::uint16_t ax_of(const DosRegs& r) {
    return static_cast<std::uint16_t>(r.eax & 0xFFFF);
}

// A service that reports failure through the carry flag: AX, or -(the DOS error code in AX).
std::int32_t carry_result(const DosRegs& r) {
    const std::int32_t ax = ax_of(r);
    return (r.flags & FLAG_CARRY) != 0 ? -ax : ax;
}

std::uint16_t offset_of(const void* p) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

std::uint16_t data_segment() {
    std::uint16_t ds;
    asm("movw %%ds, %0" : "=rm"(ds));
    return ds;
}

std::uint8_t port_in(std::uint16_t port) {
    const std::uint8_t value = in_byte(port);
    // The value first: the receive interrupt reads RBR and LSR with the transmitter idle, and
    // then only one test is made.
    if ((value & TRANSMITTER_IDLE) != TRANSMITTER_IDLE && is_uart_register(port, UART_LSR))
        busy_transmitter_lsr = port;
    return value;
}

void port_out(std::uint16_t port, std::uint8_t value) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port) : "memory");
    // With DLAB set this is a divisor byte, not a transmission; one needless poll then.
    if (is_uart_register(port, UART_TX))
        busy_transmitter_lsr = static_cast<std::uint16_t>(port - UART_TX + UART_LSR);
}

void irq_disable() {
    asm volatile("cli" : : : "memory");
}

void irq_enable() {
    asm volatile("sti" : : : "memory");
}

// HLT, except while a transmitter that the program saw busy is still working: it is polled
// until it is idle, and the first call that finds it idle returns without halting too, since
// the caller may have seen it busy a moment before and be waiting for exactly that. From then
// on nothing the program saw of it can change without a write of its own. The halt itself is
// idle_halt (isr.S): it does not sleep through a receive interrupt that came since the last
// cpu_idle returned. CTS coming back raises no interrupt either; a transmitter waiting for it
// goes on at the next timer tick, as on the Linux platform.
void cpu_idle() {
    if (busy_transmitter_lsr != 0) {
        if ((in_byte(busy_transmitter_lsr) & TRANSMITTER_IDLE) == TRANSMITTER_IDLE)
            busy_transmitter_lsr = 0;
        irq_enable();
        return;
    }
    idle_halt();
}

FarAddress far_address_of(void (*entry)()) {
    std::uint16_t cs;
    asm("movw %%cs, %0" : "=rm"(cs));
    return {offset_of(reinterpret_cast<const void*>(entry)), cs};
}

FarAddress handler_address(InterruptHandler handler) {
    // One stub serves the one handler the program installs at a time.
    isr_handler = handler;
    return far_address_of(isr_entry);
}

FarAddress dos_get_vector(std::uint8_t vector) {
    DosRegs r = registers_for(static_cast<std::uint16_t>(0x3500 | vector));
    dos_int21(&r);
    return {static_cast<std::uint16_t>(r.ebx & 0xFFFF), r.es};
}

void dos_set_vector(std::uint8_t vector, FarAddress handler) {
    DosRegs r = registers_for(static_cast<std::uint16_t>(0x2500 | vector));
    r.edx = handler.offset;
    r.ds = handler.segment;
    dos_int21(&r);
}

void dos_set_break_check(std::uint8_t on) {
    DosRegs r = registers_for(0x3301);
    r.edx = on;
    dos_int21(&r);
}

std::int32_t dos_open(const char* name, std::uint8_t access) {
    DosRegs r = registers_for(static_cast<std::uint16_t>(0x3D00 | access));
    r.edx = offset_of(name);
    dos_int21(&r);
    return carry_result(r);
}

std::int32_t dos_create(const char* name, std::uint16_t attribute) {
    DosRegs r = registers_for(0x3C00);
    r.ecx = attribute;
    r.edx = offset_of(name);
    dos_int21(&r);
    return carry_result(r);
}

std::int32_t dos_read(std::uint16_t handle, void* buffer, std::uint16_t count) {
    DosRegs r = registers_for(0x3F00);
    r.ebx = handle;
    r.ecx = count;
    r.edx = offset_of(buffer);
    dos_int21(&r);
    return carry_result(r);
}

std::int32_t dos_write(std::uint16_t handle, const void* buffer, std::uint16_t count) {
    DosRegs r = registers_for(0x4000);
    r.ebx = handle;
    r.ecx = count;
    r.edx = offset_of(buffer);
    dos_int21(&r);
    return carry_result(r);
}

std::int32_t dos_seek(std::uint16_t handle, std::int32_t offset, std::uint8_t origin,
                      std::uint64_t* position) {
    DosRegs r = registers_for(static_cast<std::uint16_t>(0x4200 | origin));
    const std::uint32_t distance = static_cast<std::uint32_t>(offset);
    r.ebx = handle;
    r.ecx = distance >> 16;
    r.edx = distance & 0xFFFF;
    dos_int21(&r);
    if ((r.flags & FLAG_CARRY) != 0) return -static_cast<std::int32_t>(ax_of(r));
    *position = (r.edx & 0xFFFF) << 16 | ax_of(r);
    return 0;
}

void dos_close(std::uint16_t handle) {
    DosRegs r = registers_for(0x3E00);
    r.ebx = handle;
    dos_int21(&r);
}

bool bios_key_ready() {
    DosRegs r = registers_for(0x0100);
    bios_int16(&r);
    return (r.flags & FLAG_ZERO) == 0;
}

std::uint16_t bios_key_read() {
    DosRegs r = registers_for(0x0000);
    bios_int16(&r);
    return ax_of(r);
}

std::uint32_t bios_ticks() {
    // One 32-bit load is one instruction, and an interrupt comes only between instructions, so
    // the timer interrupt can never be seen half-way through its carry into the high word.
    std::uint32_t ticks;
    asm volatile(
        "pushw %%es\n\t"
        "movw %w1, %%es\n\t"
        "movl %%es:0x6C, %0\n\t"
        "popw %%es"
        : "=r"(ticks)
        : "r"(BIOS_DATA_SEGMENT)
        : "memory");
    return ticks;
}
