// Start-up of the .COM: DOS has loaded us at offset 0x100 of one segment, with CS, DS, ES and
// SS all pointing at it and the program segment prefix in front. Code compiled for 16-bit mode
// addresses its stack through the full ESP, so ESP is set with its upper half clear.

    .code16
    .set STACK_PAINT, 0xA5

    .section .text.crt0, "ax"
    .globl _start
_start:
    cld
    // The whole image, .bss and the stacks included, must lie below the first paragraph that
    // DOS did not give us (the word at offset 2 of the PSP). DOS itself checks only the file.
    movw %cs, %ax
    addw $__image_paragraphs, %ax
    jc no_memory
    cmpw 2, %ax
    ja no_memory

    movw %ds, dos_data_segment
    movl $__stack_top, %esp

    // DOS does not clear the memory behind the file.
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb

    // Both stacks start out painted, so that a test build can tell at the end how deep they
    // were ever used (see dos.h, stack_unused).
    movw $__stack_bottom, %di
    movw $__stack_top, %cx
    subw %di, %cx
    movb $STACK_PAINT, %al
    rep stosb
    movw $isr_stack, %di
    movw $isr_stack_top, %cx
    subw %di, %cx
    rep stosb

    movw $__init_array_start, %si
1:  cmpw $__init_array_end, %si
    jae 2f
    calll *(%si)
    addw $4, %si
    jmp 1b
2:  calll dos_start
    // dos_start ends the program itself.

no_memory:
    movw $no_memory_text, %dx
    movb $0x09, %ah
    int $0x21
    movw $0x4C02, %ax
    int $0x21

    .section .rodata
no_memory_text:
    .ascii "KIVO: not enough memory\r\n$"

    .section .note.GNU-stack, "", @progbits
