// The interrupt entry stub: see dos.h. An interrupt can arrive while DOS, the BIOS or a
// resident program runs with segment registers and a stack of its own, and with anything in
// the upper halves of the 32-bit registers; the compiled handler needs DS = ES = SS = our
// segment and a clean ESP, so it gets all three here and the interrupted code gets back
// exactly what it had.

    .code16

    .data
    .balign 4
    .globl isr_handler
isr_handler:
    .long 0
isr_saved_esp:                  // ESP then SS, the layout LSS loads
    .long 0
isr_saved_ss:
    .word 0
    .globl dos_data_segment
dos_data_segment:               // set by the start-up code
    .word 0
isr_ran:                        // the stub ran since idle_halt last returned
    .byte 0

    .bss
    .balign 16
    .globl isr_stack, isr_stack_top
isr_stack:
    .space 512
isr_stack_top:

    .text
    .globl isr_entry
    .type isr_entry, @function
isr_entry:
    // Nothing may touch the interrupted stack beyond what the CPU pushed, and no register is
    // free yet, so the stack switch addresses our variables through CS (in a .COM CS is our
    // segment too).
    movl %esp, %cs:isr_saved_esp
    movw %ss, %cs:isr_saved_ss
    movw %cs:dos_data_segment, %ss
    movl $isr_stack_top, %esp   // MOV SS holds off interrupts for this one instruction
    pushal
    pushw %ds
    pushw %es
    movw %ss, %ax
    movw %ax, %ds
    movb $1, isr_ran
    // After STI the processor lets interrupts in only once the next instruction has begun, so
    // an interrupt held off by idle_halt's CLI is taken with its HLT under way and ends it. An
    // emulator that takes it right after the STI would return into the HLT and sleep through
    // the very event it waited for, so the return goes past the HLT instead. Interrupted
    // elsewhere, the words at SS:SP are some other IP and CS. (A timer tick or keystroke taken
    // there, through handlers not ours, ends that halt one interrupt late at worst.)
    movw isr_saved_ss, %es
    movw isr_saved_esp, %bx
    cmpw $idle_hlt, %es:(%bx)
    jne 1f
    movw %cs, %cx
    cmpw %cx, %es:2(%bx)
    jne 1f
    incw %es:(%bx)              // HLT is one byte
1:  movw %ax, %es
    cld
    calll *isr_handler
    popw %es
    popw %ds
    popal
    lss %cs:isr_saved_esp, %esp
    iret
    .size isr_entry, . - isr_entry

// The halt of cpu_idle. The flag is tested with interrupts off, and STI lets them in only after
// the instruction that follows it, so an interrupt that comes after the test ends the HLT
// instead of being served before it; one that came since the last return skips the halt.
// The flag is cleared with interrupts on: an interrupt served before that has done its work
// by the time the caller looks again.
    .globl idle_halt
    .type idle_halt, @function
idle_halt:
    cli
    cmpb $0, isr_ran
    jne 1f
    sti
idle_hlt:
    hlt
1:  sti
    movb $0, isr_ran
    retl
    .size idle_halt, . - idle_halt

// Ctrl-C and Ctrl-Break (INT 23h): go on with what was interrupted. DOS's own handler would end
// the program on the spot, with the UART still interrupting into memory given back to DOS.
    .globl dos_break_entry
dos_break_entry:
    iret

// A critical error, such as a full or write-protected disk (INT 24h): fail the call, so that
// the service returns its error to the program instead of DOS asking the user
// "Abort, Retry, Fail?" and ending the program on Abort, with the same result as above.
    .globl dos_critical_entry
dos_critical_entry:
    movb $3, %al
    iret

    .section .note.GNU-stack, "", @progbits
