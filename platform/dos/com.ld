/* A .COM: one 64 KB segment, the PSP at 0, the file loaded at 0x100, start-up code first.
   Behind the file: .bss, then the main stack. DOS checks only that the file fits, so the
   ASSERT below is the guard of the segment's size and crt0 checks the memory DOS gave us. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x1800;
dos_psp = 0;

SECTIONS
{
    . = 0x100;
    .text : { *(.text.crt0) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) .init_array))
        __init_array_end = .;
    }
    .data : { *(.data .data.*) }
    __file_end = .;

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        __bss_end = .;
    }
    .stack (NOLOAD) : {
        . = ALIGN(16);
        __stack_bottom = .;
        . += STACK_SIZE;
        __stack_top = .;
    }
    __image_end = .;
    __image_paragraphs = (__image_end + 15) / 16;

    ASSERT(__image_end <= 0xFFF0, "the program, its data and its stack exceed one 64 KB segment")

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*) }
}
