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
    movw %ax, %es
    cld
    calll *isr_handler
    popw %es
    popw %ds
    popal
    lss %cs:isr_saved_esp, %esp
    iret
    .size isr_entry, . - isr_entry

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
