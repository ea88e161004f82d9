// The end of KIVOSTK.COM, the test build of KIVO: the same program, but before it ends it
// writes to STACK.TXT how many bytes of each stack were ever used, found as the part of the
// painted region that no longer holds the paint. Stacks grow down, so the paint survives at
// the bottom.
//
//   STACK=used/size ISRSTACK=used/size

#include "platform/dos/dos.h"

namespace {

char text[64];
std::uint16_t length;

void put_text(const char* s) {
    while (*s != '\0') text[length++] = *s++;
}

void put_number(std::uint16_t value) {
    char digits[6];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value = static_cast<std::uint16_t>(value / 10);
    } while (value != 0);
    while (n > 0) text[length++] = digits[--n];
}

void put_depth(const char* name, const std::uint8_t* bottom, const std::uint8_t* top) {
    const std::uint8_t* p = bottom;
    while (p < top && *p == STACK_PAINT) ++p;
    put_text(name);
    put_number(static_cast<std::uint16_t>(top - p));
    put_text("/");
    put_number(static_cast<std::uint16_t>(top - bottom));
}

}  // namespace

void dos_exit(std::uint8_t status) {
    put_depth("STACK=", __stack_bottom, __stack_top);
    put_depth(" ISRSTACK=", isr_stack, isr_stack_top);
    put_text("\r\n");
    const std::int32_t handle = dos_create("STACK.TXT", 0);
    if (handle > 0) {
        dos_write(static_cast<std::uint16_t>(handle), text, length);
        dos_close(static_cast<std::uint16_t>(handle));
    }
    DosRegs r = {};
    r.eax = static_cast<std::uint16_t>(0x4C00 | status);
    r.ds = data_segment();
    r.es = r.ds;
    dos_int21(&r);
    for (;;) asm volatile("hlt");
}
