// Software interrupts with a register record: see dos.h. Called from C++ as
// void name(DosRegs*), with a 32-bit near call and the argument on the stack.

    .code16
    .text

    .macro INTCALL name, vector
    .globl \name
    .type \name, @function
\name:
    pushal
    pushw %ds
    pushw %es
    movl 40(%esp), %esi         // the record: above pushal (32), DS and ES (4), return (4)
    pushl %esi                  // kept for storing the results
    movw 26(%si), %es
    pushw 24(%si)
    movl 0(%si), %eax
    movl 4(%si), %ebx
    movl 8(%si), %ecx
    movl 12(%si), %edx
    movl 20(%si), %edi
    movl 16(%si), %esi
    popw %ds
    int $\vector
    pushfw
    pushw %ds
    pushl %esi
    movw %ss, %si               // our stack lies in our data segment
    movw %si, %ds
    movl 8(%esp), %esi          // the record, below ESI (4), DS (2) and FLAGS (2)
    movl %eax, 0(%si)
    movl %ebx, 4(%si)
    movl %ecx, 8(%si)
    movl %edx, 12(%si)
    movl %edi, 20(%si)
    popl %eax
    movl %eax, 16(%si)
    popw %ax
    movw %ax, 24(%si)
    popw %ax
    movw %ax, 28(%si)
    movw %es, 26(%si)
    addl $4, %esp
    popw %es
    popw %ds
    popal
    retl
    .size \name, . - \name
    .endm

    INTCALL dos_int21, 0x21
    INTCALL bios_int16, 0x16

    .section .note.GNU-stack, "", @progbits
