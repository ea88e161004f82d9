// The PC as the core sees it.
//
// Every operation that touches the machine goes through this header: the processor's port I/O
// and interrupt switch, the interrupt vector table, the DOS services for handles, files and
// program end, the BIOS keyboard service and the BIOS time-of-day tick counter. Each build links
// exactly one implementation: platform/linux/ (an emulated PC on Linux), platform/dos/ (the real
// machine), or the simulated PC of the test suite. The core includes nothing else of the
// platform, so it compiles unchanged for each of them.
//
// Results follow the DOS calling convention translated to integers: a service that DOS reports
// through the carry flag returns its value (>= 0) on success and -(DOS error code) on failure.

#pragma once

#include <cstdint>

// ---- Processor ------------------------------------------------------------------------------

// IN: the current value of one 8-bit I/O port (a UART or 8259 register).
std::uint8_t port_in(std::uint16_t port);
// OUT: sets one 8-bit I/O port, with the register's side effects (a write to THR transmits).
void port_out(std::uint16_t port, std::uint8_t value);
// CLI / STI. While interrupts are off no handler runs; a request raised meanwhile is served as
// soon as they are on again.
void irq_disable();
void irq_enable();
// HLT: returns at the next interrupt, keystroke or timer tick, and no later than a transmitter
// the program saw busy becomes idle (its emptying raises no interrupt the program enables).
// Every busy poll of the core passes through here once per empty pass, so an idle program
// costs next to nothing.
void cpu_idle();

// ---- Interrupt vectors (INT 21h functions 35h and 25h) --------------------------------------

// A real-mode far address as the vector table holds it. Opaque to the core: it only saves one
// and puts it back.
struct FarAddress {
    std::uint16_t offset;
    std::uint16_t segment;
};
using InterruptHandler = void (*)();
// The address to install for a handler of the core. The platform supplies whatever entry code
// the machine needs around it (register save, data segment, IRET).
FarAddress handler_address(InterruptHandler handler);
FarAddress dos_get_vector(std::uint8_t vector);
void dos_set_vector(std::uint8_t vector, FarAddress handler);

// ---- DOS services ---------------------------------------------------------------------------

constexpr std::uint16_t DOS_STDOUT = 1;
constexpr std::uint16_t DOS_STDERR = 2;

// INT 21h AX=3301h: extended Ctrl-Break checking on (1) or off (0).
void dos_set_break_check(std::uint8_t on);
// INT 21h AH=4Ch: ends the program with an exit status.
[[noreturn]] void dos_exit(std::uint8_t status);
// INT 21h AH=3Dh: opens an existing file; access 0 is read-only. Result: handle or -error.
std::int32_t dos_open(const char* name, std::uint8_t access);
// INT 21h AH=3Ch: creates a file, or truncates an existing one. Result: handle or -error.
std::int32_t dos_create(const char* name, std::uint16_t attribute);
// INT 21h AH=3Fh: reads up to count bytes. Result: bytes read (0 at end of file) or -error.
std::int32_t dos_read(std::uint16_t handle, void* buffer, std::uint16_t count);
// INT 21h AH=40h: writes count bytes. Result: bytes written (fewer on a full disk) or -error.
std::int32_t dos_write(std::uint16_t handle, const void* buffer, std::uint16_t count);
// INT 21h AH=42h: moves the file pointer; origin 0 start, 1 current, 2 end. Stores the new
// position in *position: DOS has 32 bits of it, a platform with larger files all of its bits.
// Result: 0 or -error.
std::int32_t dos_seek(std::uint16_t handle, std::int32_t offset, std::uint8_t origin,
                      std::uint64_t* position);
// INT 21h AH=3Eh.
void dos_close(std::uint16_t handle);

// ---- BIOS -----------------------------------------------------------------------------------

// INT 16h AH=01h: whether a keystroke is waiting; it is not taken.
bool bios_key_ready();
// INT 16h AH=00h: takes the next keystroke, waiting for one. High byte: scan code; low byte:
// character code (0 for an extended key).
std::uint16_t bios_key_read();
// The 32-bit time-of-day count at 0040:006Ch, read as one consistent value.
std::uint32_t bios_ticks();

constexpr std::uint32_t TICKS_PER_DAY = 1573040;  // the BIOS resets the count at midnight

// ---- PC hardware: the 8250 UART and the 8259 interrupt controller ----------------------------

constexpr std::uint16_t COM1_BASE = 0x3F8;
constexpr std::uint8_t COM1_VECTOR = 0x0C;  // IRQ 4
constexpr std::uint8_t COM1_IRQ_BIT = 0x10;
constexpr std::uint16_t COM2_BASE = 0x2F8;
constexpr std::uint8_t COM2_VECTOR = 0x0B;  // IRQ 3
constexpr std::uint8_t COM2_IRQ_BIT = 0x08;

// UART register offsets from the port base.
constexpr std::uint16_t UART_RX = 0;   // in:  receive buffer (DLAB = 0)
constexpr std::uint16_t UART_TX = 0;   // out: transmit holding (DLAB = 0)
constexpr std::uint16_t UART_DLL = 0;  // out: divisor latch low (DLAB = 1)
constexpr std::uint16_t UART_DLM = 1;  // out: divisor latch high (DLAB = 1)
constexpr std::uint16_t UART_IER = 1;  // in/out: interrupt enable (DLAB = 0)
constexpr std::uint16_t UART_IIR = 2;  // in:  interrupt identification
constexpr std::uint16_t UART_FCR = 2;  // out: FIFO control (16550; an 8250 ignores it)
constexpr std::uint16_t UART_LCR = 3;  // in/out: line control
constexpr std::uint16_t UART_MCR = 4;  // in/out: modem control
constexpr std::uint16_t UART_LSR = 5;  // in:  line status
constexpr std::uint16_t UART_MSR = 6;  // in:  modem status
constexpr std::uint16_t UART_SCR = 7;  // in/out: scratch

constexpr std::uint8_t IER_RDI = 0x01;          // out: interrupt on received data
constexpr std::uint8_t IER_BITS = 0x0F;         // the four enables; bits 4 to 7 are always 0
constexpr std::uint8_t FCR_ENABLE = 0x01;       // out: FIFOs on; 0 makes a 16550 act as an 8250
constexpr std::uint8_t LCR_WLEN8 = 0x03;        // out: 8 data bits, no parity, 1 stop bit
constexpr std::uint8_t LCR_DLAB = 0x80;         // out: divisor latch access
constexpr std::uint8_t LCR_WORD_LENGTH = 0x03;  // out: 5 + this many data bits
constexpr std::uint8_t LCR_STOP = 0x04;         // out: 2 stop bits (1.5 with 5 data bits)
constexpr std::uint8_t LCR_PARITY = 0x08;       // out: parity on
constexpr std::uint8_t LCR_EVEN = 0x10;    // out: even parity (with LCR_STICK: the bit always 0)
constexpr std::uint8_t LCR_STICK = 0x20;   // out: stick parity (without LCR_EVEN: always 1)
constexpr std::uint8_t LCR_FORMAT = 0x3F;  // word length, stop bits, parity (not break, DLAB)
constexpr std::uint8_t MCR_DTR = 0x01;     // out
constexpr std::uint8_t MCR_RTS = 0x02;     // out
constexpr std::uint8_t MCR_OUT2 = 0x08;    // out: connects the UART's interrupt to the 8259
constexpr std::uint8_t MCR_BITS = 0x1F;    // DTR, RTS, OUT1, OUT2, LOOP; bits 5 to 7 are always 0
constexpr std::uint8_t LSR_DR = 0x01;      // in: a received byte waits in RBR
constexpr std::uint8_t LSR_THRE = 0x20;    // in: transmit holding register empty
constexpr std::uint8_t LSR_TEMT = 0x40;    // in: transmitter completely idle
constexpr std::uint8_t MSR_DCTS = 0x01;    // in: CTS changed since MSR was last read
constexpr std::uint8_t MSR_DDSR = 0x02;    // in: DSR changed
constexpr std::uint8_t MSR_TERI = 0x04;    // in: trailing edge of RI (it went off)
constexpr std::uint8_t MSR_DDCD = 0x08;    // in: DCD changed
constexpr std::uint8_t MSR_CTS = 0x10;     // in: clear to send
constexpr std::uint8_t MSR_DSR = 0x20;     // in
constexpr std::uint8_t MSR_RI = 0x40;      // in: ring indicator
constexpr std::uint8_t MSR_DCD = 0x80;     // in
constexpr std::uint8_t IIR_NONE = 0x01;    // in: no interrupt pending
constexpr std::uint8_t IIR_RDI = 0x04;     // in: received data available

// The 16550A's FIFO control (an 8250 or 16450 has no register there).
constexpr std::uint8_t FCR_CLEAR_RX = 0x02;   // out: empties the receive FIFO
constexpr std::uint8_t FCR_CLEAR_TX = 0x04;   // out: empties the transmit FIFO
constexpr std::uint8_t FCR_TRIGGER_8 = 0x80;  // out: receive interrupt at 8 bytes held
constexpr std::uint8_t IIR_FIFO_BITS = 0xC0;  // in: 11 on a 16550A whose FIFO is on

constexpr std::uint32_t UART_CLOCK = 115200;  // 1.8432 MHz / 16: divisor = UART_CLOCK / rate

constexpr std::uint16_t PIC_COMMAND = 0x20;  // out: 0x20 is the non-specific end of interrupt
constexpr std::uint16_t PIC_MASK = 0x21;     // in/out: interrupt mask, a set bit masks an IRQ
constexpr std::uint8_t PIC_EOI = 0x20;
