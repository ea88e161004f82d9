// ISRTEST.COM, a helper of the DOSBox tests: proves the interrupt entry stub under the
// conditions DOSBox itself never creates. DOSBox enters every interrupt with friendly segment
// registers, which would hide a stub that forgets to load DS or to clean ESP; here the main
// thread waits for the host's bytes with DS and ES pointing elsewhere and garbage in the upper
// halves of ESP and ESI. A stub that does not load our DS stores the bytes (and counts them)
// in the foreign segment, so none arrive; one that does not set the full ESP faults in the
// compiled handler. Then every byte received is sent back, for the host to compare.
//
// On the line: "READY" CR LF, then the echo. On standard output: "ISRTEST received N bytes".
// Exit status 0 when all EXPECTED bytes came.

#include "console/console.h"
#include "platform/dos/dos.h"
#include "pc/pc.h"
#include "serial/serial.h"

extern "C" [[gnu::regparm(0)]] std::uint16_t spin_with_foreign_segments(
    const std::atomic<std::uint16_t>* count, std::uint16_t target, std::uint16_t tick_limit);

namespace {

constexpr std::uint16_t EXPECTED = 256;
constexpr std::uint16_t WAIT_TICKS = 364;  // 20 seconds for the host to send them all

}  // namespace

extern "C" void dos_start() {
    serial_open(115200, 1);
    for (const char* s = "READY\r\n"; *s != '\0'; ++s) serial_put(static_cast<std::uint8_t>(*s));
    const std::uint16_t received =
        spin_with_foreign_segments(&ring.ring_count, EXPECTED, WAIT_TICKS);
    for (std::int16_t c = serial_get(); c >= 0; c = serial_get())
        serial_put(static_cast<std::uint16_t>(c));
    // Let the last echoed byte leave the UART before its interrupt and line are given back.
    while ((port_in(COM1_BASE + UART_LSR) & LSR_TEMT) == 0) cpu_idle();
    serial_close();
    con_puts("ISRTEST received ");
    print_uint(received, 1);
    con_puts(" bytes\r\n");
    dos_exit(received == EXPECTED ? 0 : 1);
}
