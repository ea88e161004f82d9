// Console output and keyboard: raw bytes to handle 1, keys from the BIOS keyboard service.

#include "console/console.h"

#include "pc/pc.h"

KeyboardState keyboard;

void con_putc(std::uint16_t c) {
    const std::uint8_t byte = static_cast<std::uint8_t>(c & 0xFF);
    dos_write(DOS_STDOUT, &byte, 1);
}

void con_puts(const char* s) {
    std::uint16_t n = 0;
    while (s[n] != '\0') ++n;
    if (n != 0) dos_write(DOS_STDOUT, s, n);
}

namespace {

// Builds the field from the right in a buffer wide enough for the longest number (20 digits) and
// the widest field in use, so that a whole number goes out in one write.
constexpr std::int16_t FIELD_MAX = 20;

// *value / 10, leaving the remainder: in 16-bit steps, whose dividends (the remainder so far and
// the next 16 bits) stay below 10 << 16, so that 32-bit arithmetic does it; a 16-bit DOS build
// has no library routine for a 64-bit division.
std::uint8_t take_digit(std::uint64_t* value) {
    std::uint64_t quotient = 0;
    std::uint32_t remainder = 0;
    for (int shift = 48; shift >= 0; shift -= 16) {
        const std::uint32_t part =
            remainder << 16 | static_cast<std::uint32_t>((*value >> shift) & 0xFFFF);
        quotient |= static_cast<std::uint64_t>(part / 10) << shift;
        remainder = part % 10;
    }
    *value = quotient;
    return static_cast<std::uint8_t>(remainder);
}

void print_field(std::uint64_t value, std::int16_t width) {
    char text[FIELD_MAX + 1];
    std::int16_t pos = FIELD_MAX;
    text[pos] = '\0';
    std::int16_t n = width;
    do {
        text[--pos] = static_cast<char>('0' + take_digit(&value));
        --n;
    } while (value != 0);
    while (n > 0 && pos > 0) {
        text[--pos] = ' ';
        --n;
    }
    con_puts(&text[pos]);
}

}  // namespace

void print_uint(std::uint16_t value, std::int16_t width) {
    print_field(value, width);
}

void print_ulong(std::uint64_t value, std::int16_t width) {
    print_field(value, width);
}

std::uint16_t key_ready() {
    if (keyboard.key_pending != 0) return 1;
    const bool waiting = bios_key_ready();
    // The BIOS check may return with interrupts off; the receive interrupt must never stay
    // blocked by the keyboard poll.
    irq_enable();
    if (!waiting) return 0;
    const std::uint16_t key = bios_key_read();
    const std::uint8_t character = static_cast<std::uint8_t>(key & 0xFF);
    if (character == 0) {
        keyboard.key_saved = static_cast<std::uint8_t>(key >> 8);
        keyboard.key_pending = 2;
    } else {
        keyboard.key_saved = character;
        keyboard.key_pending = 1;
    }
    return 1;
}

std::uint16_t get_char() {
    while (key_ready() == 0) cpu_idle();
    --keyboard.key_pending;
    return keyboard.key_pending == 0 ? keyboard.key_saved : 0;
}

std::uint16_t get_key() {
    const std::uint16_t c = get_char();
    if (c != 0) return c;
    return static_cast<std::uint16_t>(KEY_EXTENDED + get_char());
}

std::uint16_t abort_requested() {
    if (key_ready() == 0) return 0;
    const std::uint16_t k = get_key();
    if (k == KEY_ALT_X) keyboard.quit_typed = 1;
    return k == KEY_ESC || k == KEY_ALT_X ? 1 : 0;
}
