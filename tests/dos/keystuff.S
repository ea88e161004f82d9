// KEYSTUFF.COM, a resident helper of the DOSBox tests: it types ESC for the program under
// test, the way a user ends it, since nothing outside a headless DOSBox can type. It stays
// resident and watches every write to standard output; when the bytes written contain the
// marker text below (the test host sends it to the terminal once its script is done), it puts
// ESC into the BIOS keyboard buffer. If nothing at all is written for QUIET_TICKS, it types
// ESC as well, so that a test whose host went silent still ends with the program's output
// complete on disk.

    .code16
    .set QUIET_TICKS, 546       // 30 seconds
    .set ESC_KEY, 0x011B        // scan code 01h, character 1Bh

    .section .text.crt0, "ax"
    .globl _start
_start:
    jmp install

old_int21:  .long 0
old_int1c:  .long 0
matched:    .word 0
quiet:      .word 0
marker:     .ascii "<<KIVO-TEST-DONE>>"
marker_end:

type_esc:
    pushw %ax
    pushw %cx
    movb $0x05, %ah
    movw $ESC_KEY, %cx
    int $0x16
    popw %cx
    popw %ax
    retw

int21_hook:
    cmpb $0x40, %ah
    jne chain_int21
    cmpw $1, %bx
    jne chain_int21
    pushfw
    pushw %ax
    pushw %cx
    pushw %si
    pushw %di
    cld
    movw $0, %cs:quiet
    movw %dx, %si
    jcxz scanned
scan:
    lodsb
    // The marker repeats no prefix of itself, so on a mismatch only its first byte can
    // start a new match.
    movw %cs:matched, %di
    cmpb %cs:marker(%di), %al
    jne mismatch
    incw %di
    cmpw $(marker_end - marker), %di
    jne keep
    call type_esc
    xorw %di, %di
    jmp keep
mismatch:
    xorw %di, %di
    cmpb %cs:marker, %al
    jne keep
    incw %di
keep:
    movw %di, %cs:matched
    loop scan
scanned:
    popw %di
    popw %si
    popw %cx
    popw %ax
    popfw
chain_int21:
    ljmp *%cs:old_int21

int1c_hook:
    incw %cs:quiet
    cmpw $QUIET_TICKS, %cs:quiet
    jb chain_int1c
    movw $0, %cs:quiet
    call type_esc
chain_int1c:
    ljmp *%cs:old_int1c

// Everything from here on is given back to DOS once the hooks are in.
install:
    movw $0x3521, %ax
    int $0x21
    movw %bx, old_int21
    movw %es, old_int21 + 2
    movw $0x351C, %ax
    int $0x21
    movw %bx, old_int1c
    movw %es, old_int1c + 2
    movw $0x2521, %ax
    movw $int21_hook, %dx
    int $0x21
    movw $0x251C, %ax
    movw $int1c_hook, %dx
    int $0x21
    movw $install, %dx          // keep the PSP and the hooks, in paragraphs
    addw $15, %dx
    shrw $4, %dx
    movw $0x3100, %ax
    int $0x21

    .section .note.GNU-stack, "", @progbits
