#include "tests/fuzz/line_pc.h"

#include "platform/pc.h"

namespace line_pc {
namespace {

struct Machine {
    Script script;
    std::size_t delivered;
    bool gap_done;
    std::uint32_t gap_end;
    std::size_t escs_taken;
    std::uint32_t clock;
    std::size_t sent;
    bool rbr_full;
    std::uint8_t rbr;
    std::uint8_t ier;
    InterruptHandler handler;
};

Machine m;

bool line_due() {
    if (m.delivered >= m.script.size) return false;
    if (m.delivered == m.script.gap_at && !m.gap_done) {
        if (m.gap_end == 0) m.gap_end = m.clock + GAP_TICKS;
        if (m.clock < m.gap_end) return false;
        m.gap_done = true;
    }
    return true;
}

bool esc_ready() {
    return m.escs_taken < m.script.esc_count && m.delivered >= m.script.esc_at[m.escs_taken];
}

}  // namespace

void start(const Script& script) {
    m = Machine{};
    m.script = script;
}

std::uint32_t ticks() {
    return m.clock;
}

std::size_t transmitted() {
    return m.sent;
}

}  // namespace line_pc

using line_pc::m;

std::uint8_t port_in(std::uint16_t port) {
    switch (static_cast<std::uint16_t>(port - COM1_BASE)) {
        case UART_RX: m.rbr_full = false; return m.rbr;
        case UART_IER: return m.ier;
        case UART_LSR:
            return static_cast<std::uint8_t>(LSR_THRE | LSR_TEMT | (m.rbr_full ? LSR_DR : 0));
        case UART_MSR: return MSR_CTS | MSR_DSR | MSR_DCD;
        default: return 0;
    }
}

void port_out(std::uint16_t port, std::uint8_t value) {
    if (port == COM1_BASE + UART_TX) ++m.sent;
    if (port == COM1_BASE + UART_IER) m.ier = value;
}

void irq_disable() {}
void irq_enable() {}

void cpu_idle() {
    if (line_pc::line_due() && m.handler != nullptr && (m.ier & IER_RDI) != 0) {
        m.rbr = m.script.line[m.delivered++];
        m.rbr_full = true;
        m.handler();
        return;
    }
    if (++m.clock > line_pc::TICK_CAP) __builtin_trap();  // a wait without a bound
}

FarAddress handler_address(InterruptHandler handler) {
    m.handler = handler;
    return {0x0100, 0x1000};
}

FarAddress dos_get_vector(std::uint8_t) {
    return {0, 0xF000};
}

void dos_set_vector(std::uint8_t, FarAddress) {}

std::int32_t dos_write(std::uint16_t, const void*, std::uint16_t count) {
    return count;
}

bool bios_key_ready() {
    return line_pc::esc_ready();
}

std::uint16_t bios_key_read() {
    if (!line_pc::esc_ready()) __builtin_trap();  // the core only reads a key it was told of
    ++m.escs_taken;
    return 0x011B;  // scan code 1, ESC
}

std::uint32_t bios_ticks() {
    return m.clock;
}
