// From DOS to the program entry: Ctrl-C and critical errors made harmless, and the command
// tail in the PSP split into words.

#include "platform/dos/dos.h"
#include "terminal/terminal.h"

namespace {

// The terminal reads three words; a few more are split off so that extra words are ignored
// the same way on every platform.
constexpr int ARGS_MAX = 8;

char tail[sizeof dos_psp.tail + 1];
const char* args[ARGS_MAX + 1];

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

extern "C" void dos_start() {
    dos_set_vector(0x23, far_address_of(dos_break_entry));
    dos_set_vector(0x24, far_address_of(dos_critical_entry));
    // The tail is counted by its length byte and ends in CR; COMMAND.COM has already taken
    // the redirections out of it.
    std::uint16_t n = dos_psp.tail_length;
    if (n > sizeof dos_psp.tail) n = sizeof dos_psp.tail;
    int argc = 0;
    args[argc++] = "KIVO";
    std::uint16_t i = 0;
    while (i < n && argc < ARGS_MAX) {
        while (i < n && is_blank(dos_psp.tail[i])) ++i;
        if (i == n || dos_psp.tail[i] == '\r') break;
        args[argc++] = &tail[i];
        while (i < n && !is_blank(dos_psp.tail[i]) && dos_psp.tail[i] != '\r') {
            tail[i] = dos_psp.tail[i];
            ++i;
        }
        tail[i++] = '\0';  // the separator's place; tail has one byte to spare
    }
    args[argc] = nullptr;
    kivo_main(argc, args);
}
