// What the DOS platform's C++ and assembly share: the register record of a software interrupt,
// the interrupt entry stub and the start-up symbols of the linker script.
//
//   dos_int21(regs)   INT 21h with the registers and DS/ES loaded from *regs, the results (all
//                     registers, DS, ES, FLAGS) stored back into it. Every 32-bit register of
//                     the caller is kept: DOS and the resident programs chained into INT 21h
//                     are 16-bit code that need not keep the upper halves the compiler uses.
//   bios_int16(regs)  the same for the BIOS keyboard service.
//   isr_entry         the far entry point installed in the vector table. It saves every
//                     register and DS/ES, loads our DS/ES from dos_data_segment, moves to a
//                     private stack inside our segment, calls isr_handler, restores everything
//                     and IRETs. It runs with interrupts off from start to end (as the CPU
//                     entered it), so its stack is never shared by a nested call. It also
//                     notes for idle_halt that it ran, and returns past idle_halt's HLT when it
//                     interrupted just before it.
//   idle_halt         the halt of cpu_idle: HLT, unless isr_entry ran since idle_halt last
//                     returned; interrupts are on when it returns.
//   dos_break_entry, dos_critical_entry
//                     far entry points for INT 23h and INT 24h: neither Ctrl-C nor a disk
//                     error may end the program behind its back while its interrupt handler
//                     is installed. DOS puts both vectors back from the PSP at the end.
//   dos_exit          (exit.cpp) INT 21h function 4Ch; alone in its file so that a test build
//                     can link one that reports the stacks' depth first.

#pragma once

#include <cstdint>

#include "pc/pc.h"

struct DosRegs {
    std::uint32_t eax;
    std::uint32_t ebx;
    std::uint32_t ecx;
    std::uint32_t edx;
    std::uint32_t esi;
    std::uint32_t edi;
    std::uint16_t ds;
    std::uint16_t es;
    std::uint16_t flags;
    std::uint16_t unused;
};
// The assembly addresses the fields by these offsets.
static_assert(__builtin_offsetof(DosRegs, ds) == 24 && __builtin_offsetof(DosRegs, es) == 26 &&
                  __builtin_offsetof(DosRegs, flags) == 28,
              "DosRegs layout is shared with intcall.S");

constexpr std::uint8_t STACK_PAINT = 0xA5;  // the same value as in crt0.S
constexpr std::uint16_t FLAG_CARRY = 0x0001;
constexpr std::uint16_t FLAG_ZERO = 0x0040;

extern "C" {
// Assembly that takes its argument on the stack, whatever the compiler passes in registers.
[[gnu::regparm(0)]] void dos_int21(DosRegs* regs);
[[gnu::regparm(0)]] void bios_int16(DosRegs* regs);
void isr_entry();
void idle_halt();
void dos_break_entry();     // INT 23h: continue
void dos_critical_entry();  // INT 24h: fail the call
extern InterruptHandler isr_handler;
extern std::uint16_t dos_data_segment;
// The program segment prefix: offset 0 of our segment, as DOS lays out a .COM.
struct ProgramSegmentPrefix {
    std::uint8_t header[0x80];
    std::uint8_t tail_length;  // bytes of the command tail, without its closing CR
    char tail[127];
};
extern const ProgramSegmentPrefix dos_psp;
// The two stacks, painted with STACK_PAINT by the start-up code: the main stack at the top of
// the image and the interrupt stub's own.
extern std::uint8_t __stack_bottom[];
extern std::uint8_t __stack_top[];
extern std::uint8_t isr_stack[];
extern std::uint8_t isr_stack_top[];
// The start-up code calls this with our stack set, .bss zeroed and constructors run.
[[noreturn]] void dos_start();
}

// The current data segment, the value every register record starts with.
std::uint16_t data_segment();
// The code segment, and the far address of one of our entry points in it.
FarAddress far_address_of(void (*entry)());
