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

// The modes a host may set and reset, and the bits of `modes` each leaves standing (0: nothing
// to put back). Anything off this list (keyboard lock 2, mouse and focus reports, the terminal's
// own extensions) is dropped with the sequence that names it.
constexpr std::uint16_t DEC_PRIVATE = 0x8000;  // in ModeRule::mode: '?' and the number
struct ModeRule {
    std::uint16_t mode;
    std::uint16_t on_set;    // the bit that stands after 'h'
    std::uint16_t on_reset;  // the bit that stands after 'l'
};
constexpr ModeRule mode_rules[] = {
    {DEC_PRIVATE | 1, ANSI_CURSOR_KEYS, 0},
    {DEC_PRIVATE | 7, 0, ANSI_NO_WRAP},
    {DEC_PRIVATE | 12, 0, 0},
    {DEC_PRIVATE | 25, 0, ANSI_CURSOR_HIDDEN},
    {DEC_PRIVATE | 47, ANSI_ALT_SCREEN, 0},
    {DEC_PRIVATE | 1047, ANSI_ALT_SCREEN, 0},
    {DEC_PRIVATE | 1048, 0, 0},
    {DEC_PRIVATE | 1049, ANSI_ALT_SCREEN_SAVE, 0},
    {DEC_PRIVATE | 2004, ANSI_PASTE, 0},
    {4, ANSI_INSERT, 0},
    {20, ANSI_NEWLINE, 0},
};
static_assert(sizeof mode_rules / sizeof mode_rules[0] == 11);
static_assert(mode_rules[0].mode == (DEC_PRIVATE | 1) && mode_rules[10].mode == 20);

// The three alternate screens are one screen: entering or leaving it by any of them undoes
// what the others left.
constexpr std::uint16_t ALT_SCREENS = ANSI_ALT_SCREEN | ANSI_ALT_SCREEN_SAVE;

bool safe_final(std::uint8_t c) {
    for (const char* p = safe_finals; *p != '\0'; ++p) {
        if (static_cast<std::uint8_t>(*p) == c) return true;
    }
    return false;
}

// Whether the parameters of the CSI held, from `from` on, may pass with this final byte, noting
// what they set in `modes` when they do. Parameters are numbers up to 65535 (a longer one is
// not cut to a short one: it fails) separated by ';', and ':' in SGR's colours only; a mode set
// or reset names modes of mode_rules only.
bool csi_parameters(std::uint16_t from, std::uint8_t final, std::uint16_t dec_private) {
    std::uint16_t modes = ansi.modes;
    std::uint16_t number = 0;
    bool nonzero = false;  // for SGR and DECSTBM: not the reset to the default
    for (std::uint16_t i = from; i <= ansi.held_len; ++i) {
        const std::uint8_t c = i < ansi.held_len ? ansi.held[i] : ';';
        if (c >= '0' && c <= '9') {
            if (number > 6553 || (number == 6553 && c > '5')) return false;  // past 65535
            number = static_cast<std::uint16_t>(number * 10 + (c - '0'));
            continue;
        }
        if (c != ';' && !(c == ':' && final == 'm')) return false;
        if (final == 'h' || final == 'l') {
            // No mode on the list is that high; one that is would pass for a DEC private one.
            if (number >= DEC_PRIVATE) return false;
            const ModeRule* r = mode_rules;
            const ModeRule* const end = r + sizeof mode_rules / sizeof mode_rules[0];
            while (r != end && r->mode != (number | dec_private)) ++r;
            if (r == end) return false;
            const auto bits = static_cast<std::uint16_t>(r->on_set | r->on_reset);
            const std::uint16_t undone = (bits & ALT_SCREENS) != 0 ? ALT_SCREENS : bits;
            modes = static_cast<std::uint16_t>((modes & ~undone) |
                                               (final == 'h' ? r->on_set : r->on_reset));
        }
        nonzero = nonzero || number != 0;
        number = 0;
    }
    if (final == 'm' || final == 'r') {
        const std::uint16_t bit = final == 'm' ? ANSI_RENDITION : ANSI_SCROLL_REGION;
        modes = static_cast<std::uint16_t>(nonzero ? modes | bit : modes & ~bit);
    }
    ansi.modes = modes;
    return true;
}

// Whether the CSI held (ESC '[' parameters) with this final byte only draws, noting what it
// sets when it does. A leading '?' (DEC private) goes with modes and selective erase only;
// the other private markers ('<', '=', '>') carry queries and keyboard settings.
bool safe_csi(std::uint8_t final) {
    // The cursor position report (DSR 6) alone among the queries: its answer is two numbers.
    if (final == 'n') return !ansi.csi_intermediate && ansi.held_len == 3 && ansi.held[2] == '6';
    if (ansi.csi_intermediate || !safe_final(final)) return false;
    std::uint16_t from = 2;
    const bool dec_private = ansi.held_len > from && ansi.held[from] == '?';
    if (dec_private) {
        if (final != 'h' && final != 'l' && final != 'J' && final != 'K') return false;
        ++from;
    }
    return csi_parameters(from, final, dec_private ? DEC_PRIVATE : 0);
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
// C2 followed by 80..9F is valid UTF-8, but it is a C1 control too: not a character here, so
// the C2 is dropped, and the byte after it, looked at afresh, with it.
bool start_utf8(std::uint8_t c) {
    std::uint8_t left = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        left = 1;
        if (c == 0xC2) low = 0xA0;  // U+0080..U+009F are the C1 controls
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
    ansi.modes = 0;
}

AnsiStep ansi_feed(std::uint8_t c) {
    // A byte that ends the sequence it meets is looked at once more, from Ground or Escape,
    // both of which always decide, or (after a C2 in a string) from String, which decides or
    // goes to Ground: so at most three rounds.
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
                if (c == 0xC2) {
                    ansi.state = AnsiState::StringLead;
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
            case AnsiState::StringLead:
                // A C1 control (the string terminator among them) ends the string, dropped;
                // a character of UTF-8 is part of it.
                if (c >= 0x80 && c <= 0x9F) {
                    ansi.state = AnsiState::Ground;
                    return AnsiStep::Done;
                }
                ansi.state = AnsiState::String;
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

// The first six keys above as an xterm sends them in application cursor key mode: the letter
// after ESC 'O'.
char application_key[] = "\x1bO?";

}  // namespace

const char* ansi_key_sequence(std::uint16_t key) {
    if (key < 0x100 || key > 0x1FF) return nullptr;
    for (const KeySequence& k : key_sequences) {
        if (k.scan != key - 0x100) continue;
        if (&k >= key_sequences + 6 || (ansi.modes & ANSI_CURSOR_KEYS) == 0) return k.bytes;
        application_key[2] = k.bytes[2];
        return application_key;
    }
    return nullptr;
}

const TerminalFilter ansi_filter = {ansi_reset, ansi_feed, ansi_quiet, ansi_key_sequence};
