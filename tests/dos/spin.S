// std::uint16_t spin_with_foreign_segments(const std::atomic<std::uint16_t>* count,
//                                          std::uint16_t target, std::uint16_t tick_limit)
// Waits until *count reaches target or tick_limit BIOS ticks have passed, with DS in a
// foreign segment, ES at the BIOS data area and garbage in the upper halves of ESP and ESI;
// returns *count. See isrtest.cpp.

    .code16
    .data
spin_saved_esp: .long 0
spin_result:    .word 0

    .text
    .globl spin_with_foreign_segments
    .type spin_with_foreign_segments, @function
spin_with_foreign_segments:
    pushal
    pushw %ds
    pushw %es
    movl 40(%esp), %edi         // count, our segment
    movw 44(%esp), %bx          // target
    movzwl 48(%esp), %ecx       // tick limit
    movl %esp, %cs:spin_saved_esp
    movw %cs, %ax               // the paragraph above our 64 KB: memory we own but do not use
    addw $0x1000, %ax
    movw %ax, %ds
    movw $0x40, %ax
    movw %ax, %es
    movl %es:0x6C, %ebp
    orl $0xA5A50000, %esp
    orl $0x5A5A0000, %esi
1:  sti
    cmpw %bx, %cs:(%di)
    jae 2f
    movl %es:0x6C, %eax
    subl %ebp, %eax
    cmpl %ecx, %eax
    jb 1b
2:  movl %cs:spin_saved_esp, %esp
    movw %cs:(%di), %ax
    movw %ax, %cs:spin_result
    popw %es
    popw %ds
    popal
    movzwl spin_result, %eax
    retl
    .size spin_with_foreign_segments, . - spin_with_foreign_segments

    .section .note.GNU-stack, "", @progbits
