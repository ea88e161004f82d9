// The simulated PC: an implementation of pc/pc.h for the unit tests.
//
// Everything runs on the test's own thread under a virtual clock. The machine holds:
//  - two 8250 register files (COM1 at 0x3F8, COM2 at 0x2F8) and the 8259 mask, with every write
//    recorded, so a test can check what the core programmed and what it put back;
//  - the interrupt vector table (vectors start out holding a recognisable "BIOS" address);
//  - the line: bytes the host sends, each with the tick at which it arrives, and the bytes the
//    core transmitted;
//  - the keyboard: BIOS keystrokes, each with the tick at which it is typed;
//  - the console: every byte written to handle 1;
//  - in-memory files for the DOS file services, with faults on demand;
//  - the virtual tick counter.
//
// Time: the clock moves only when the core idles (cpu_idle). Each idle jumps to the next
// scheduled event (a line byte or a keystroke), or by one tick when nothing is scheduled. A run
// that idles past the tick limit is stopped (run() reports it), so a test that would hang fails.
//
// Interrupts: whenever the core calls into the platform, line bytes whose time has come are
// delivered one per interrupt through the installed vector, exactly when a PC would raise them:
// interrupts on, IER bit 0 set, OUT2 up and the IRQ unmasked at the 8259. By default the 8259
// answers the UART's interrupt line by its level, as DOSBox and the Linux platform do: a
// handler that does not read RBR (the ring is full) leaves the byte pending, and it is offered
// again at a later call. In edge-triggered mode (set_edge_triggered), as on a PC/AT, only a
// rising edge of that line makes a request: a byte left in RBR, or a FIFO that still holds
// bytes after the handler took one, keeps the line high and no further interrupt comes.
//
// The host: a test may install a hook that sees every byte the core transmits, at the moment it
// is written to THR, and may answer with sim::send() (for the scripted peers of protocol tests).

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pc/pc.h"

namespace sim {

// A fresh machine: registers, vectors, line, keyboard, console, files, clock 0, and the core's
// own global records (ring, serial port, keyboard pair buffer, protocol state, terminal
// settings) set back to their start values (all zero).
void reset();

// ---- clock
std::uint32_t now();
void set_ticks(std::uint32_t t);         // jump the clock (for midnight tests)
void set_tick_limit(std::uint32_t max);  // run() stops a core that idles this many ticks
// Runs body (which calls into the core) and returns the exit status that dos_exit gave, or -1
// when body returned normally, or -2 when the tick limit stopped it.
int run(const std::function<void()>& body);

// ---- line, host to PC
// Bytes arrive at tick `at` (default: now), in order after anything already scheduled.
void send(std::string_view bytes, std::uint32_t at);
void send(std::string_view bytes);
void send_byte(std::uint8_t b, std::uint32_t at);
std::size_t pending_line_bytes();  // scheduled or offered but not yet taken by the handler

// ---- line, PC to host
std::string& transmitted();  // every byte written to THR, in order; tests may clear it
// Called with each byte as it is written to THR.
using HostHook = std::function<void(std::uint8_t)>;
void set_host(HostHook hook);
void set_cts(int com, bool on);                    // CTS as the modem reports it; on by default
void set_cts(int com, bool on, std::uint32_t at);  // the same, from tick `at` on

// ---- a UART at its line rate, for the receive path under real timing
// From set_line_rate on, the UART's receiver works on a clock of nanoseconds: bytes given to
// stream() come off the wire one byte time (10 bits) apart, the chip holds what it can (RBR
// alone on an 8250 or 16450, and on a 16550A with its FIFO off; 16 bytes with the FIFO on) and a
// byte that finds no room is lost, as an overrun loses it. The 8259 serves the UART's request
// no sooner than latency_us after it is raised, as on a PC where a BIOS call, a resident
// program or a V86 monitor keeps interrupts off for a while. The clock moves by advance_us (the
// CPU computing, interrupts taken as they come) and by a tick at each idle. A 16550A reports
// its FIFO in IIR bits 6-7 and follows FCR (enable, clear, trigger level); an 8250 has no FCR.
enum class UartChip { Plain8250, Fifo16550A };
void set_line_rate(int com, UartChip chip, std::uint32_t rate, std::uint32_t latency_us);
void stream(int com, std::string_view bytes);  // back to back, after what is on the wire
void advance_us(std::uint64_t us);
std::uint64_t overruns(int com);  // bytes lost for want of room in the chip
// Serves at once what the PC would interrupt for now, as if between two instructions of the
// core: for a test that places an interrupt where no platform call is (from a signal handler).
void interrupt_now();
// The line's IRQ raised with nothing from its UART: a glitch, or another card on a shared IRQ
// (COM3 on IRQ 4). The installed handler runs as an interrupt, whatever the UART holds.
void spurious_interrupt();

// ---- keyboard
// A BIOS keystroke: scan code in the high byte, character code in the low byte.
void type(std::uint16_t bios_key, std::uint32_t at);
void type_char(char c, std::uint32_t at);  // an ordinary key (scan code 0)
void type_char(char c);
void type_extended(std::uint8_t scan, std::uint32_t at);  // character code 0
std::size_t keys_waiting();  // keystrokes still in the BIOS buffer or not yet typed

// ---- console
std::string& console();        // every byte written to handle 1
std::string& errors();         // every byte written to handle 2
std::size_t console_writes();  // calls of the DOS write on handle 1

// ---- UART and 8259, for inspection and for setting what the core finds
struct Uart {
    std::uint8_t rbr;
    std::uint8_t ier;
    std::uint8_t lcr;
    std::uint8_t mcr;
    std::uint8_t dll;
    std::uint8_t dlm;
    std::uint8_t scr;
    bool cts;
    std::uint32_t rbr_reads;                                     // reads of RBR (DLAB 0)
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;  // (offset, value), in order
    // A 16550's receive FIFO is on (FCR bit 0), as an earlier program may have left it: every
    // byte due is in the UART at once, and RBR stays full while any remains.
    bool fifo;
};
Uart& uart(int com);  // com 1 or 2
std::uint8_t& pic_mask();
std::uint32_t eoi_count();
FarAddress& vector(std::uint8_t number);
FarAddress bios_vector(std::uint8_t number);  // what reset() puts in a vector
bool interrupts_enabled();
void set_edge_triggered(bool on);  // the 8259's trigger mode; level (false) after reset()

// ---- files (DOS file services)
struct FileFaults {
    long read_error_at = -1;    // a read that starts at or past this offset fails
    long write_limit = -1;      // writes beyond this many bytes in the file are cut short
    bool write_error = false;   // every write fails
    bool create_error = false;  // dos_create of this name fails (access denied)
    bool seek_error = false;    // every seek fails
};
std::map<std::string, std::string>& files();  // name -> content
FileFaults& file_faults(const std::string& name);
std::size_t open_handles();  // handles not yet closed

// ---- exit
std::uint8_t break_check();  // the extended Ctrl-Break setting the core left (starts at 1)

}  // namespace sim
