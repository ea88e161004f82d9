// REGS.COM, a helper of the DOSBox tests: writes what COM1 and its interrupt look like, so the
// test can compare the state before and after the program under test ran. With the word SET
// it first puts values there that neither DOSBox nor the program would leave by chance (the
// modem-status interrupt enabled, 7 data bits with even parity, IRQ 4 and 5 masked), so that
// "put back as found" cannot pass by coincidence.
//
//   VECTOR=ssss:oooo IER=xx LCR=xx MCR=xx PIC=xx DIVISOR=xxxx INT23=ssss:oooo INT24=ssss:oooo
//
// (INT 23h and 24h: the Ctrl-C and critical-error handlers, which KIVO replaces while it runs
// and DOS must have put back.)

#include "platform/dos/dos.h"
#include "pc/pc.h"

namespace {

char line[128];  // the longest line above is 93 bytes
std::uint16_t length;

void put_text(const char* s) {
    while (*s != '\0') line[length++] = *s++;
}

void put_hex(std::uint16_t value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        line[length++] = hex[(value >> shift) & 0xF];
    }
}

void put_vector(const char* name, std::uint8_t number) {
    const FarAddress v = dos_get_vector(number);
    put_text(name);
    put_hex(v.segment, 4);
    put_text(":");
    put_hex(v.offset, 4);
}

std::uint8_t uart_in(std::uint16_t reg) {
    return port_in(static_cast<std::uint16_t>(COM1_BASE + reg));
}

void uart_out(std::uint16_t reg, std::uint8_t value) {
    port_out(static_cast<std::uint16_t>(COM1_BASE + reg), value);
}

bool asked_to_set() {
    const char* t = dos_psp.tail;
    for (std::uint16_t i = 0; i + 2 < dos_psp.tail_length; ++i) {
        if (t[i] == 'S' && t[i + 1] == 'E' && t[i + 2] == 'T') return true;
    }
    return false;
}

}  // namespace

extern "C" void dos_start() {
    if (asked_to_set()) {
        irq_disable();
        uart_out(UART_IER, 0x08);
        uart_out(UART_LCR, 0x1A);
        port_out(PIC_MASK, static_cast<std::uint8_t>(port_in(PIC_MASK) | 0x30));
        irq_enable();
    }
    irq_disable();
    const std::uint8_t ier = uart_in(UART_IER);
    const std::uint8_t lcr = uart_in(UART_LCR);
    const std::uint8_t mcr = uart_in(UART_MCR);
    const std::uint8_t pic = port_in(PIC_MASK);
    uart_out(UART_LCR, static_cast<std::uint8_t>(lcr | LCR_DLAB));
    const std::uint16_t divisor =
        static_cast<std::uint16_t>(uart_in(UART_DLM) << 8 | uart_in(UART_DLL));
    uart_out(UART_LCR, lcr);
    irq_enable();

    put_vector("VECTOR=", COM1_VECTOR);
    put_text(" IER=");
    put_hex(ier, 2);
    put_text(" LCR=");
    put_hex(lcr, 2);
    put_text(" MCR=");
    put_hex(mcr, 2);
    put_text(" PIC=");
    put_hex(pic, 2);
    put_text(" DIVISOR=");
    put_hex(divisor, 4);
    put_vector(" INT23=", 0x23);
    put_vector(" INT24=", 0x24);
    put_text("\r\n");
    dos_write(DOS_STDOUT, line, length);
    dos_exit(0);
}
