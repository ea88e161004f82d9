// Program entry, command line and terminal loop.

#include "terminal/terminal.h"

#include "console/console.h"
#include "pc/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"
#include "terminal/ansi.h"
#include "transfer/transfer.h"

const char kivo_banner[] = "KIVO version 1.1, 1/27/88\r\n";
const char kivo_usage[] = "\r\n usage:  KIVO [[[HALF|FULL] PORTNUMBER] BAUDRATE]\r\n";

TerminalSettings terminal = {0, 1, 0, 0, 0, 0, 0, 0};
const TerminalFilter* terminal_filter = nullptr;

std::uint16_t parse_decimal(const char* s) {
    std::uint16_t value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        value = static_cast<std::uint16_t>(value * 10 + (*s - '0'));
    }
    return value;
}

std::uint32_t parse_rate(const char* s) {
    constexpr std::uint32_t saturated = 0xFFFFFFFF;
    std::uint32_t value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const std::uint32_t digit = static_cast<std::uint32_t>(*s - '0');
        // Saturate rather than wrap: a huge rate must stay huge so that it is refused, not
        // turned into some small valid one.
        value = value > (saturated - digit) / 10 ? saturated : value * 10 + digit;
    }
    return value;
}

void usage() {
    con_puts(kivo_usage);
    dos_exit(1);
}

[[noreturn]] void kivo_main(int argc, const char* const* argv) {
    enq_defaults();  // the protocol's start values, which the image does not hold
    dos_set_break_check(0);
    con_puts(kivo_banner);
    // The options of the front end stay as it set them.
    terminal.local_echo = 0;
    terminal.port = 1;
    terminal.rate = 0;
    if (argc > 1) {
        char duplex = argv[1][0];
        if (duplex >= 'a' && duplex <= 'z') duplex = static_cast<char>(duplex - 'a' + 'A');
        if (duplex == 'F') {
            terminal.local_echo = 0;
        } else if (duplex == 'H') {
            terminal.local_echo = 1;
        } else {
            usage();
        }
    }
    if (argc > 2) {
        terminal.port = parse_decimal(argv[2]);
        if (terminal.port == 0 || terminal.port > 2) usage();
    }
    if (argc > 3) {
        terminal.rate = parse_rate(argv[3]);
        // The divisor latch holds 1..65535: a rate of 1 would need 115200, a rate above the
        // UART clock would need 0.
        if (terminal.rate == 1 || terminal.rate > RATE_MAX) usage();
    }
    serial_open(terminal.rate, terminal.port);
    terminal_loop();
    serial_close();
    dos_exit(0);
}

namespace {

constexpr char echo_on_note[] = "local echo on\r\n";
constexpr char echo_off_note[] = "local echo off\r\n";

bool after_cr = false;  // the last text byte shown was CR: a LF after it needs no CR of --imap

// The plain terminal's ESC from the line, held until the next byte or a short quiet tells
// whether it asks for the identification: ESC '[' begins a control sequence (a prompt of
// today's shells starts with one), which asks nothing.
bool escape_held = false;
std::uint32_t escape_at = 0;

// How often the identification goes out. A B host asks once in a session, and again only after
// a time-out of its own; a host that is not one may ask in a loop without meaning to: a shell
// reads each answer as a command line and prints a new prompt, whose escape sequences a
// terminal that answered every ESC would answer again, and a binary file shown on a router's
// console types answers in as fast as the line goes. So at most IDENTIFY_BURST answers go out in
// any IDENTIFY_WINDOW_TICKS; the request past them, and every one after it, goes unanswered
// until that long has passed without a request.
constexpr std::uint16_t IDENTIFY_BURST = 3;
constexpr std::uint32_t IDENTIFY_WINDOW_TICKS = 36;  // about 2 s

struct IdentifyLimit {
    std::uint32_t answered_at[IDENTIFY_BURST];  // the last answers, oldest first
    std::uint16_t answered;                     // how many of answered_at hold one
    bool silent;                                // past the limit: no answers for now
    std::uint32_t asked_at;                     // the last request, answered or not
};
IdentifyLimit identify_limit;

// A request for the identification, answered within the limit.
void identify() {
    IdentifyLimit& l = identify_limit;
    const std::uint32_t now = tick_count();
    // At midnight the count starts again from 0: a huge difference, which counts as long ago.
    const bool quiet = now - l.asked_at >= IDENTIFY_WINDOW_TICKS;
    l.asked_at = now;
    if (l.silent && !quiet) return;
    l.silent = false;
    if (l.answered == IDENTIFY_BURST) {
        if (now - l.answered_at[0] < IDENTIFY_WINDOW_TICKS) {
            l.silent = true;
            return;
        }
        for (std::uint16_t i = 1; i < IDENTIFY_BURST; ++i) l.answered_at[i - 1] = l.answered_at[i];
        --l.answered;
    }
    l.answered_at[l.answered++] = now;
    send_identification();
}

// While a send of the terminal waits for the transmitter (a host that does not read, CTS held
// off), the keyboard is looked at as in the loop. The quit keys end the wait at once; another
// key ends it once the wait has outlasted a byte's time on the line, when the line is held and
// that key could not go either. The byte waiting, and the rest of its answer, are dropped; the
// loop then takes the key.
bool put_given_up = false;  // this pass of the loop gave a byte up for a key

// The key code waiting in the pair buffer, which key_ready has filled, without taking it.
std::uint16_t waiting_key() {
    const std::uint16_t saved = keyboard.key_saved;
    return keyboard.key_pending == 2 ? static_cast<std::uint16_t>(KEY_EXTENDED + saved) : saved;
}

std::uint16_t key_ends_put(std::uint32_t waited) {
    // An exchange's own reads see the keys, and ESC aborts it as it should.
    if (terminal.in_exchange != 0 || key_ready() == 0) return 0;
    const std::uint16_t k = waiting_key();
    const bool quits = k == KEY_ALT_X || (k == KEY_ESC && terminal.ansi == 0);
    if (!quits && !put_given_up && waited <= serial_line_ticks(1)) return 0;
    put_given_up = true;
    return 1;
}

void put_key_byte(std::uint8_t b) {
    if (terminal.local_echo == 1) con_putc(b);
    serial_put(b);
}

void flip_echo() {
    terminal.local_echo = static_cast<std::uint16_t>(1 - terminal.local_echo);
    if (terminal.echo_notes == 0) return;
    const char* note = terminal.local_echo == 1 ? echo_on_note : echo_off_note;
    std::uint16_t n = 0;
    while (note[n] != '\0') ++n;
    (void)dos_write(DOS_STDERR, note, n);
}

// One key from the keyboard; returns 1 when it quits.
std::uint16_t handle_key(std::uint16_t k) {
    if (k == KEY_ALT_X) return 1;
    if (k == KEY_ESC && terminal.ansi == 0) return 1;
    if (k == KEY_ALT_E) {
        flip_echo();
    } else if (k < KEY_EXTENDED) {
        put_key_byte(static_cast<std::uint8_t>(k));
        if (k == CR && terminal.omap_crlf != 0) put_key_byte(LF);
    } else if (terminal.ansi != 0) {
        // Extended keys have no byte of their own; a host of today knows an xterm's sequences.
        const char* sequence = terminal_filter->key_sequence(k);
        if (sequence != nullptr) {
            for (; *sequence != '\0'; ++sequence) serial_put(static_cast<std::uint8_t>(*sequence));
        }
    }
    return 0;
}

// A 7-bit byte outside any escape sequence: the protocol's triggers, form feed, text.
void handle_line_byte(std::uint8_t c) {
    if (escape_held) {
        escape_held = false;
        if (c != '[') identify();
    }
    switch (c) {
        case FF:
            con_putc(ESC);
            con_putc('[');
            con_putc('2');
            con_putc('J');
            break;
        case ENQ: on_enq(); break;
        case ESC:
            // Only the plain terminal gets here: the filter of --ansi takes every ESC.
            escape_held = true;
            escape_at = tick_count();
            break;
        case DLE:
            terminal.in_exchange = 1;
            enter_protocol();
            terminal.in_exchange = 0;
            break;
        case LF:
            if (terminal.imap_lfcrlf != 0 && !after_cr) con_putc(CR);
            con_putc(c);
            break;
        default: con_putc(c); break;
    }
    after_cr = c == CR;
}

// A byte from the line through the filter of terminal/ansi.h. An ESC that proves to be the
// trigger is answered before the byte that proved it is looked at again.
void handle_ansi_byte(std::uint8_t c) {
    AnsiStep step = terminal_filter->feed(c);
    if (step == AnsiStep::Identify) {
        identify();
        step = terminal_filter->feed(c);  // the filter is at its start: Done or Text
    }
    if (step == AnsiStep::Text) handle_line_byte(c);
}

// Called when the line has no byte: 1 when an ESC held has stood alone long enough to be a
// request (it is taken).
bool escape_stood_alone() {
    if (terminal.ansi != 0) return terminal_filter->quiet() != 0;
    if (!escape_held || tick_count() - escape_at < ANSI_ESC_ALONE_TICKS) return false;
    escape_held = false;
    return true;
}

void run_loop() {
    for (;;) {
        put_given_up = false;
        // The keyboard always goes first; a pass that handled a key does not poll the line.
        if (key_ready() != 0) {
            if (handle_key(get_key()) != 0) return;
            continue;
        }
        const std::int16_t c = serial_get();
        if (c < 0) {
            if (escape_stood_alone()) identify();
            cpu_idle();
            continue;
        }
        if (terminal.ansi != 0) {
            handle_ansi_byte(static_cast<std::uint8_t>(c));
        } else {
            handle_line_byte(static_cast<std::uint8_t>(c & 0x7F));
        }
        // Alt-X typed during an exchange ended it; now it ends the program, as in the terminal.
        if (keyboard.quit_typed != 0) return;
    }
}

}  // namespace

void terminal_line_gone() {
    if (terminal.in_exchange != 0) abandon_exchange();
}

void terminal_loop() {
    if (terminal_filter != nullptr) terminal_filter->reset();
    after_cr = false;
    escape_held = false;
    identify_limit = IdentifyLimit{};
    serial_put_check = key_ends_put;
    run_loop();
    serial_put_check = nullptr;
}
