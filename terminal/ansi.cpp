// The terminal for hosts of today: the line's escape sequences filtered, the keys of an xterm.

#include "terminal/ansi.h"

#include "console/console.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

AnsiFilter ansi;

namespace {

constexpr std::uint8_t BEL = 0x07;

constexpr bool parameter_byte(std::uint8_t c) {
    return c >= 0x30 && c <= 0x3F;
}
constexpr bool intermediate_byte(std::uint8_t c) {
    return c >= 0x20 && c <= 0x2F;
}
constexpr bool final_byte(std::uint8_t c) {
    return c >= 0x40 && c <= 0x7E;
}

// What the byte after ESC makes of it.
enum class EscapeKind : std::uint8_t {
    Trigger,       // 'I': the B host's question, the ESC is the protocol's trigger
    Cancel,        // a byte no sequence goes on with (a control, DEL, ESC, 8-bit): the ESC is
                   // dropped and the byte looked at afresh
    Csi,           // '['
    String,        // ']' OSC, 'P' DCS, '_' APC, '^' PM, 'X' SOS
    Keep,          // a two-byte sequence that moves the cursor or saves or restores it
    Drop,          // a two-byte sequence this terminal does not pass on
    Intermediate,  // ESC, intermediates, final: a character set designation and the like
};

constexpr EscapeKind escape_kind(std::uint8_t c) {
    if (intermediate_byte(c)) return EscapeKind::Intermediate;
    switch (c) {
        case '[': return EscapeKind::Csi;
        case ']':
        case 'P':
        case '_':
        case '^':
        case 'X': return EscapeKind::String;
        case '7':  // save the cursor
        case '8':  // restore it
        case 'D':  // index: down a line, scrolling at the bottom
        case 'E':  // next line
        case 'M':
            return EscapeKind::Keep;  // reverse index
        // Sequences hosts send that change nothing the user sees here or that reach past the
        // screen: keypad modes (vim and readline send them at every start), full reset, tab
        // set, single and locking shifts, the terminal's identification query, a stray string
        // terminator.
        case '=':
        case '>':
        case 'c':
        case 'H':
        case 'N':
        case 'O':
        case 'Z':
        case '\\':
        case 'n':
        case 'o':
        case '|':
        case '}':
        case '~': return EscapeKind::Drop;
        // A host of today sends ESC before many bytes; only the B host's own question asks.
        case 'I': return EscapeKind::Trigger;
        default: return c >= 0x30 && c <= 0x7E ? EscapeKind::Drop : EscapeKind::Cancel;
    }
}
static_assert(escape_kind('[') == EscapeKind::Csi && escape_kind(']') == EscapeKind::String);
static_assert(escape_kind('7') == EscapeKind::Keep && escape_kind('(') == EscapeKind::Intermediate);
// The B host's own question is the trigger; any other final byte makes a sequence of its own,
// and a control after ESC acts for itself.
static_assert(escape_kind('I') == EscapeKind::Trigger && escape_kind('a') == EscapeKind::Drop);
static_assert(escape_kind(0x10) == EscapeKind::Cancel && escape_kind(ESC) == EscapeKind::Cancel);
static_assert(escape_kind(0x7F) == EscapeKind::Cancel && escape_kind(0x9B) == EscapeKind::Cancel);

// CSI final bytes that only draw: graphic rendition, cursor movement, erase, insert and delete,
// scroll, set and reset mode, save and restore the cursor. Queries ('c', 'n', 't' and the like)
// are not among them: their answers would come from the user's terminal.
constexpr char safe_finals[] = "@ABCDEFGHIJKLMPSTXZ`adefhlmrsu";

// DEC private modes that make the user's terminal report mouse and focus events as input,
// which this terminal cannot pass on as keys.
constexpr std::uint16_t reporting_modes[] = {9,    1000, 1001, 1002, 1003,
                                             1004, 1005, 1006, 1015, 1016};
static_assert(sizeof reporting_modes / sizeof reporting_modes[0] == 10);
static_assert(reporting_modes[0] == 9 && reporting_modes[9] == 1016);

bool reporting_mode(std::uint32_t mode) {
    for (const std::uint16_t m : reporting_modes) {
        if (m == mode) return true;
    }
    return false;
}

bool safe_final(std::uint8_t c) {
    for (const char* p = safe_finals; *p != '\0'; ++p) {
        if (static_cast<std::uint8_t>(*p) == c) return true;
    }
    return false;
}

// Whether the CSI held (ESC '[' parameters) with this final byte only draws. Parameters are
// digits, ';' and ':' only, with a leading '?' (DEC private) for modes and selective erase;
// the other private markers ('<', '=', '>') carry queries and keyboard settings.
bool safe_csi(std::uint8_t final) {
    if (ansi.csi_intermediate || !safe_final(final)) return false;
    std::uint16_t i = 2;
    const bool dec_private = ansi.held_len > i && ansi.held[i] == '?';
    if (dec_private) {
        if (final != 'h' && final != 'l' && final != 'J' && final != 'K') return false;
        ++i;
    }
    // Kept below 65536 without wrapping: a long number must not pass for a reporting mode's.
    std::uint32_t number = 0;
    for (; i <= ansi.held_len; ++i) {
        const std::uint8_t c = i < ansi.held_len ? ansi.held[i] : ';';
        if (c >= '0' && c <= '9') {
            if (number < 100000) number = number * 10 + static_cast<std::uint32_t>(c - '0');
        } else if (c == ';' || c == ':') {
            if (dec_private && reporting_mode(number)) return false;
            number = 0;
        } else {
            return false;
        }
    }
    return true;
}

void hold(std::uint8_t c) {
    ansi.held[ansi.held_len++] = c;
    ansi.held[ansi.held_len] = 0;
}

void write_held() {
    con_puts(reinterpret_cast<const char*>(ansi.held));
    ansi.held_len = 0;
    ansi.held[0] = 0;
}

void start_escape() {
    ansi.state = AnsiState::Escape;
    ansi.escape_tick = tick_count();
}

// A lead byte of UTF-8: held, with the range its first continuation byte must have. False for
// a byte that cannot begin a character (a C1 control, a continuation byte, C0, C1, F5..FF).
bool start_utf8(std::uint8_t c) {
    std::uint8_t left = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        left = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        left = 2;
        if (c == 0xE0) low = 0xA0;   // no overlong forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        left = 3;
        if (c == 0xF0) low = 0x90;   // no overlong forms
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return false;
    }
    ansi.held_len = 0;
    hold(c);
    ansi.utf8_left = left;
    ansi.utf8_low = low;
    ansi.utf8_high = high;
    ansi.state = AnsiState::Utf8;
    return true;
}

}  // namespace

void ansi_reset() {
    ansi.state = AnsiState::Ground;
    ansi.held_len = 0;
    ansi.held[0] = 0;
    ansi.utf8_left = 0;
    ansi.csi_intermediate = false;
}

AnsiStep ansi_feed(std::uint8_t c) {
    // A byte that ends the sequence it meets is looked at once more, from Ground or Escape,
    // both of which always decide: so at most three rounds.
    for (;;) {
        const AnsiState state = ansi.state;
        switch (state) {
            case AnsiState::Ground:
                if (c == ESC) {
                    start_escape();
                    return AnsiStep::Done;
                }
                if (c < 0x80) return AnsiStep::Text;
                (void)start_utf8(c);  // or dropped: a C1 control, a byte that is not UTF-8
                return AnsiStep::Done;
            case AnsiState::Escape: {
                const EscapeKind kind = escape_kind(c);
                ansi.state = AnsiState::Ground;
                switch (kind) {
                    case EscapeKind::Trigger: return AnsiStep::Identify;
                    case EscapeKind::Cancel: continue;
                    case EscapeKind::Csi:
                        ansi.held_len = 0;
                        hold(ESC);
                        hold('[');
                        ansi.csi_intermediate = false;
                        ansi.state = AnsiState::Csi;
                        return AnsiStep::Done;
                    case EscapeKind::String: ansi.state = AnsiState::String; return AnsiStep::Done;
                    case EscapeKind::Keep:
                        ansi.held_len = 0;
                        hold(ESC);
                        hold(c);
                        write_held();
                        return AnsiStep::Done;
                    case EscapeKind::Drop: return AnsiStep::Done;
                    case EscapeKind::Intermediate:
                        ansi.state = AnsiState::EscDrop;
                        return AnsiStep::Done;
                    default: __builtin_trap();
                }
            }
            case AnsiState::Csi:
                if (final_byte(c)) {
                    ansi.state = AnsiState::Ground;
                    if (safe_csi(c)) {
                        hold(c);
                        write_held();
                    }
                    return AnsiStep::Done;
                }
                if (parameter_byte(c) || intermediate_byte(c)) {
                    // One place is kept for the final byte. A parameter after an intermediate
                    // is not ECMA-48 syntax.
                    if (ansi.held_len >= ANSI_SEQUENCE_MAX - 1 ||
                        (parameter_byte(c) && ansi.csi_intermediate)) {
                        ansi.state = AnsiState::CsiDrop;
                        return AnsiStep::Done;
                    }
                    if (intermediate_byte(c)) ansi.csi_intermediate = true;
                    hold(c);
                    return AnsiStep::Done;
                }
                ansi.state = AnsiState::Ground;
                continue;
            case AnsiState::CsiDrop:
                if (parameter_byte(c) || intermediate_byte(c)) return AnsiStep::Done;
                ansi.state = AnsiState::Ground;
                if (final_byte(c)) return AnsiStep::Done;
                continue;
            case AnsiState::EscDrop:
                if (intermediate_byte(c)) return AnsiStep::Done;
                ansi.state = AnsiState::Ground;
                if (c >= 0x30 && c <= 0x7E) return AnsiStep::Done;
                continue;
            case AnsiState::String:
                if (c == BEL) {
                    ansi.state = AnsiState::Ground;
                    return AnsiStep::Done;
                }
                if (c == ESC) {
                    ansi.state = AnsiState::StringEscape;
                    return AnsiStep::Done;
                }
                // A string holds BS..CR and printing characters; any other control (ENQ, DLE,
                // CAN) cannot be in it, ends it and counts for itself.
                if (c < 0x20 && (c < 0x08 || c > 0x0D)) {
                    ansi.state = AnsiState::Ground;
                    continue;
                }
                return AnsiStep::Done;
            case AnsiState::StringEscape:
                if (c == '\\') {
                    ansi.state = AnsiState::Ground;
                    return AnsiStep::Done;
                }
                start_escape();  // the string is cut off; its ESC begins whatever comes now
                continue;
            case AnsiState::Utf8:
                if (c >= ansi.utf8_low && c <= ansi.utf8_high) {
                    hold(c);
                    ansi.utf8_low = 0x80;
                    ansi.utf8_high = 0xBF;
                    if (--ansi.utf8_left == 0) {
                        ansi.state = AnsiState::Ground;
                        write_held();
                    }
                    return AnsiStep::Done;
                }
                ansi.state = AnsiState::Ground;  // not UTF-8: what was held is dropped
                continue;
            default: __builtin_trap();
        }
    }
}

std::uint16_t ansi_quiet() {
    if (ansi.state != AnsiState::Escape) return 0;
    if (tick_count() - ansi.escape_tick < ANSI_ESC_ALONE_TICKS) return 0;
    ansi.state = AnsiState::Ground;
    return 1;
}

namespace {

struct KeySequence {
    std::uint8_t scan;
    const char* bytes;
};
// What an xterm sends for the PC's extended keys (normal cursor mode).
constexpr KeySequence key_sequences[] = {
    {0x48, "\x1b[A"},   {0x50, "\x1b[B"},   {0x4D, "\x1b[C"},   {0x4B, "\x1b[D"},  // arrows
    {0x47, "\x1b[H"},   {0x4F, "\x1b[F"},                                          // Home End
    {0x49, "\x1b[5~"},  {0x51, "\x1b[6~"},                                         // PgUp PgDn
    {0x52, "\x1b[2~"},  {0x53, "\x1b[3~"},                                         // Ins Del
    {0x3B, "\x1bOP"},   {0x3C, "\x1bOQ"},   {0x3D, "\x1bOR"},   {0x3E, "\x1bOS"},  // F1..F4
    {0x3F, "\x1b[15~"}, {0x40, "\x1b[17~"}, {0x41, "\x1b[18~"}, {0x42, "\x1b[19~"},
    {0x43, "\x1b[20~"}, {0x44, "\x1b[21~"}, {0x85, "\x1b[23~"}, {0x86, "\x1b[24~"},  // ..F12
    {0x0F, "\x1b[Z"},                                                                // Shift-Tab
};
static_assert(sizeof key_sequences / sizeof key_sequences[0] == 23);
static_assert(key_sequences[0].scan == 0x48 && key_sequences[22].scan == 0x0F);

}  // namespace

const char* ansi_key_sequence(std::uint16_t key) {
    if (key < 0x100 || key > 0x1FF) return nullptr;
    for (const KeySequence& k : key_sequences) {
        if (k.scan == key - 0x100) return k.bytes;
    }
    return nullptr;
}
