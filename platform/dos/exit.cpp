// The end of the program. In a file of its own so that a test build can link a version that
// reports first (tests/dos/stack_report.cpp).

#include "platform/dos/dos.h"

void dos_exit(std::uint8_t status) {
    DosRegs r = {};
    r.eax = static_cast<std::uint16_t>(0x4C00 | status);
    r.ds = data_segment();
    r.es = r.ds;
    dos_int21(&r);
    for (;;) asm volatile("hlt");  // not reached: function 4Ch does not return
}
