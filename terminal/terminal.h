// Program entry, command line and terminal loop.
//
//   kivo_main(argc, argv)   the whole program: Ctrl-Break switch, banner, arguments, serial_open,
//                           terminal_loop, serial_close, exit. argv[1..argc-1] are the positional
//                           words [[[HALF|FULL] PORTNUMBER] BAUDRATE]. Does not return.
//   parse_decimal(s)        the value of the leading decimal digits of s, modulo 65536.
//   parse_rate(s)           the same read in full (saturating at 2^32 - 1), for the line rate.
//   usage()                 the usage text, then exit status 1. Does not return.
//   terminal_line_gone()    for a front end that can tell the line is gone: an exchange that
//                           runs is ended at once (abandon_exchange), the program goes on.
//   terminal_loop()         keys to the line, line bytes to the screen, the protocol's trigger
//                           bytes to their handlers, until ESC or Alt-X (Alt-X alone with
//                           terminal.ansi). The mappings apply to text outside an exchange only.
//                           An ESC from the line asks for the identification unless '[' comes
//                           next (under terminal.ansi: only ESC 'I', or an ESC that the line
//                           leaves alone for ANSI_ESC_ALONE_TICKS); at most three answers go out
//                           in any 36 ticks, and past that none until 36 ticks pass with no
//                           request. A key typed while a send waits for the transmitter is seen
//                           there: ESC (Alt-X alone with terminal.ansi) drops what waits and
//                           quits.

#pragma once

#include <cstdint>

extern const char kivo_banner[];  // "KIVO version 1.1, 1/27/88" CR LF
extern const char kivo_usage[];   // CR LF, the usage line, CR LF

// Terminal settings, fixed at start but for the echo flag, which Alt-E flips. The command line
// sets local_echo, port and rate; the options below it are for a platform's front end to set
// before kivo_main (the DOS program leaves them 0, the terminal of the original design).
struct TerminalSettings {
    std::uint16_t local_echo;   // 1: HALF duplex, every typed key is also shown
    std::uint16_t port;         // 1: COM1, 2: COM2
    std::uint32_t rate;         // bits per second; 0 keeps the UART's divisor
    std::uint16_t ansi;         // 1: the line's escape sequences filtered, keys as an xterm's
                                // (terminal/ansi.h); ESC is sent, Alt-X alone quits
    std::uint16_t imap_lfcrlf;  // 1: a LF from the line not after a CR is shown as CR LF
    std::uint16_t omap_crlf;    // 1: Enter sends CR LF
    std::uint16_t echo_notes;   // 1: Alt-E says the new state on standard error (handle 2)
    std::uint16_t in_exchange;  // 1 while an exchange the host opened runs (set by the loop,
                                // for a front end that must not disturb one)
};
extern TerminalSettings terminal;

// The --ansi filter (terminal/ansi.h), for a front end that sets terminal.ansi to hand over
// with it; nullptr, as the DOS program leaves it, links none of the filter in.
struct TerminalFilter;
extern const TerminalFilter* terminal_filter;

[[noreturn]] void kivo_main(int argc, const char* const* argv);
std::uint16_t parse_decimal(const char* s);
std::uint32_t parse_rate(const char* s);
[[noreturn]] void usage();
void terminal_loop();
void terminal_line_gone();
