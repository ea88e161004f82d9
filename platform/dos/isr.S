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

    .section .note.GNU-stack, "", @progbits
