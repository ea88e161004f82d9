// The terminal's options on the simulated PC: the ANSI filter between the line and the screen,
// an xterm's keys, the line-end mappings and the echo notes.

#include "terminal/ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/terminal.h"
#include "tests/sim/sim.h"

namespace {

const std::string BANNER = "KIVO version 1.1, 1/27/88\r\n";
const std::string IDENTIFICATION = "#VCO,PB,DT,+";  // then two hex digits and CR

// BIOS key words: the scan code is in the high byte and the character in the low one. Keys without
// a character, such as the Alt combinations, have 0 there.
constexpr std::uint16_t BIOS_ESC = 0x011B;
constexpr std::uint16_t BIOS_ALT_E = 0x1200;
constexpr std::uint16_t BIOS_ALT_X = 0x2D00;
constexpr std::uint16_t BIOS_ENTER = 0x1C0D;

// Zero means off, so a case names just the options it turns on.
struct Options {
    std::uint16_t ansi = 0;
    std::uint16_t imap = 0;
    std::uint16_t omap = 0;
    std::uint16_t notes = 0;
};

// kivo with the options set as a front end sets them; the keys typed end with Alt-X at `quit`.
int run_kivo(const Options& o, std::uint32_t quit, const char* duplex = "F") {
    // The options live in a global, so all four are written on each run and none carries over from
    // the case before.
    terminal.ansi = o.ansi;
    terminal.imap_lfcrlf = o.imap;
    terminal.omap_crlf = o.omap;
    terminal.echo_notes = o.notes;
    // Everything a test sends or types must be due before this tick, or the terminal has already
    // quit when it comes.
    sim::type(BIOS_ALT_X, quit);
    const char* argv[] = {"KIVO", duplex, nullptr};
    // sim::run would give -1 if kivo_main simply returned. The 0 that the tests expect means it
    // left through a DOS exit with code 0.
    return sim::run([&] { kivo_main(2, argv); });
}

std::string shown() {
    const std::string& out = sim::console();
    // The text returned here matches no expected screen, and it puts the whole console into the
    // failure message.
    if (out.compare(0, BANNER.size(), BANNER) != 0) return "no banner: " + out;
    return out.substr(BANNER.size());
}

// How many identification replies the line got, and whether it got anything else.
int identifications(std::string sent) {
    int n = 0;
    // Accepts a reply only at the very front of what is left, so stray bytes before, between or
    // after replies stop the loop and leave something over. Two replies give 2, while one reply
    // followed by 'x' gives -1.
    for (std::size_t at; (at = sent.find(IDENTIFICATION)) == 0;) {
        const std::size_t end = sent.find('\r', at);
        if (end == std::string::npos) return -1;
        sent.erase(0, end + 1);
        ++n;
    }
    return sent.empty() ? n : -1;
}

class AnsiTerminal : public ::testing::Test {
  protected:
    // Tests that loop over a table reset again for each case, as console, line and clock would
    // otherwise carry over.
    void SetUp() override { sim::reset(); }
};

TEST_F(AnsiTerminal, SafeSequencesPassAndTheRestIsDroppedWhole) {
    const std::string long_csi = "\x1b[" + std::string(ANSI_SEQUENCE_MAX + 10, '1');
    struct Case {
        const char* name;
        std::string line;
        std::string screen;
        int identifications;
    };
    const Case cases[] = {
        {"SGR", "\x1b[1;38;5;208mhot\x1b[0m", "\x1b[1;38;5;208mhot\x1b[0m", 0},
        {"cursor moves, erase, scroll region", "\x1b[10;20H\x1b[2A\x1b[K\x1b[1;24r\x1b[?25l",
         "\x1b[10;20H\x1b[2A\x1b[K\x1b[1;24r\x1b[?25l", 0},
        {"bracketed paste on and off", "\x1b[?2004h$ \x1b[?2004l", "\x1b[?2004h$ \x1b[?2004l", 0},
        {"two-byte cursor sequences",
         "\x1b"
         "7\x1b"
         "8\x1bM\x1b"
         "D",
         "\x1b"
         "7\x1b"
         "8\x1bM\x1b"
         "D",
         0},
        {"OSC title ended by BEL or ST",
         "\x1b]0;owned\x07"
         "a\x1b]2;t\xc3\xa9\x1b\\b",
         "ab", 0},
        {"DCS, APC, PM, SOS", "\x1bP+q544e\x1b\\1\x1b_x\x1b\\2\x1b^x\x1b\\3\x1bXx\x1b\\4", "1234",
         0},
        {"queries and keyboard settings", "\x1b[c\x1b[5n\x1b[>c\x1b[21t\x1b[>4;2m\x1b[$p|", "|", 0},
        // Its answer is two numbers: the one query that passes, and only in its own form.
        {"the cursor position query", "\x1b[6n\x1b[?6n\x1b[06n\x1b[6;1n\x1b[ 6n|", "\x1b[6n|", 0},
        {"mouse and focus reports", "\x1b[?1000h\x1b[?1006;1004h\x1b[?1049h", "\x1b[?1049h", 0},
        {"character sets and keypad modes", "\x1b(B\x1b)0\x1b=\x1b>x", "x", 0},
        {"a CSI over the bound, then its final", long_csi + "mX", "X", 0},
        {"a CSI over the bound, cut by CR", long_csi + "\r\nok", "\r\nok", 0},
        {"ESC alone", "\x1b", "", 1},
        {"ESC 'I'", "\x1bI", "I", 1},
        {"ESC ESC '['", "\x1b\x1b[m", "\x1b[m", 0},
        {"a string cut by ESC 'I'", "\x1b]0;title\x1bIok", "Iok", 1},
        {"UTF-8 passes", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
         "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", 0},
        {"C1 controls and broken UTF-8 are dropped",
         "a\x9b"
         "1m\x85\x90\xc3(\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff"
         "b",
         "a1m(b", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::send(c.line, 1);
        EXPECT_EQ(run_kivo({.ansi = 1}, 40), 0);
        EXPECT_EQ(shown(), c.screen);
        EXPECT_EQ(identifications(sim::transmitted()), c.identifications) << sim::transmitted();
    }
}

// C1 controls reach the screen in none of their three forms; the one written in UTF-8 is a
// character to a decoder but a control to a terminal that acts on C1.
TEST_F(AnsiTerminal, ControlSequencesInEachFormReachTheScreenOnlyWhenTheyOnlyDraw) {
    struct Case {
        const char* name;
        std::string line;
        std::string screen;
    };
    const Case cases[] = {
        // The same five requests, 7-bit, 8-bit and in UTF-8: a cursor report (which passes in its
        // 7-bit form), a title report,
        // a title, a clipboard query, DECRQSS.
        {"7-bit", "\x1b[6n|\x1b[21t|\x1b]0;title\x07|\x1b]52;c;?\x1b\\|\x1bP$qm\x1b\\|",
         "\x1b[6n|||||"},
        {"8-bit",
         "\x9b"
         "6n|\x9b"
         "21t|\x9d"
         "0;t\x07|\x9d"
         "52;c;?\x9c|\x90$qm\x9c|",
         "6n|21t|0;t\x07|52;c;?|$qm|"},
        {"UTF-8",
         "\xc2\x9b"
         "6n|\xc2\x9b"
         "21t|\xc2\x9d"
         "0;title\x07|\xc2\x9d"
         "52;c;?\xc2\x9c|"
         "\xc2\x90$qm\xc2\x9c|",
         "6n|21t|0;title\x07|52;c;?|$qm|"},
        {"UTF-8 C1 at both ends of the range, then the first character after it",
         "\xc2\x80\xc2\x9f\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
        {"a UTF-8 C1 ends a CSI", "\x1b[1\xc2\x9bm|", "m|"},
        {"a UTF-8 C1 ends a string; UTF-8 in it does not",
         "\x1b]0;t\xc3\xa9\xc5\x9c\xe2\x80\x9c\xc2\x9cshown|\x1b]0;x\xc2\x41hidden\x07|",
         "shown||"},
        {"a UTF-8 C1 cuts a character",
         "\xe2\xc2\x9b"
         "1m",
         "1m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::send(c.line, 1);
        EXPECT_EQ(run_kivo({.ansi = 1}, 40), 0);
        EXPECT_EQ(shown(), c.screen);
        EXPECT_EQ(sim::transmitted(), "");
    }
}

// Modes pass by an allow-list; a sequence that names one mode off it, or any number past 16
// bits, is dropped whole.
TEST_F(AnsiTerminal, ModesPassByTheirNumberOnly) {
    std::vector<std::string> passes;
    for (const char* mode : {"?1", "?7", "?12", "?25", "?47", "?1047", "?1048", "?1049", "?2004",
                             "4", "20", "?1;2004", "?0000000000000000000025"}) {
        for (const char* end : {"h", "l"}) passes.push_back(std::string("\x1b[") + mode + end);
    }
    passes.insert(passes.end(), {"\x1b[65535A", "\x1b[38:2::255:0:0m", "\x1b[?2J"});
    const std::vector<std::string> dropped = {
        "\x1b[2h",  // keyboard lock: Alt-X would quit no more
        "\x1b[?2031h",       "\x1b[?2048h",  "\x1b[?9001h", "\x1b[?1000h",   "\x1b[?1004l",
        "\x1b[?3h",          "\x1b[1h",      "\x1b[?4h",    "\x1b[?20h",     "\x1b[25l",
        "\x1b[?0h",          "\x1b[?h",      "\x1b[?;25h",
        "\x1b[?1;1000h",  // one off the list drops the allowed ones with it
        "\x1b[?2004;1006h",  "\x1b[?1:2h",
        "\x1b[?66536h",       // 1000 + 65536
        "\x1b[?4294968296h",  // 1000 + 2^32
        "\x1b[32769h",        // 2^15 + 1, not ?1
        "\x1b[?32769h",      "\x1b[?65537l", "\x1b[70000A", "\x1b[1;65536H", "\x1b[38;5;65536m",
        "\x1b[?25r",         "\x1b[>4;2m",   "\x1b[?1$p",
    };
    for (const bool pass : {true, false}) {
        for (const std::string& sequence : pass ? passes : dropped) {
            SCOPED_TRACE(testing::PrintToString(sequence));
            sim::reset();
            sim::send(sequence + "|", 1);
            EXPECT_EQ(run_kivo({.ansi = 1}, 40), 0);
            EXPECT_EQ(shown(), pass ? sequence + "|" : "|");
        }
    }
}

// A sequence that arrives in two pieces is judged as one, wherever it is cut.
TEST_F(AnsiTerminal, ASequenceCutAnywhereIsJudgedWhole) {
    struct Case {
        std::string line;
        std::string screen;
    };
    const Case cases[] = {
        {"\x1b[?1;2004h\xc3\xa9", "\x1b[?1;2004h\xc3\xa9"},
        {"\x1b[?1;1000h\xc2\x9b"
         "1m",
         "1m"},
        {"\x1b[?66536h\x1b[?6553h", "x"},  // the second is off the list: both dropped
        {"\xc2\x9d"
         "0;t\xc2\x9c",
         "0;t"},
        {"\x1b]0;t\xc2\x9cok", "ok"},
    };
    for (const Case& c : cases) {
        for (std::size_t cut = 1; cut < c.line.size(); ++cut) {
            SCOPED_TRACE(testing::PrintToString(c.line) + " cut at " + std::to_string(cut));
            sim::reset();
            sim::send(c.line.substr(0, cut), 1);
            sim::send(c.line.substr(cut), 2);
            sim::send("x", 3);
            EXPECT_EQ(run_kivo({.ansi = 1}, 40), 0);
            EXPECT_EQ(shown(), c.screen + (c.screen == "x" ? "" : "x"));
        }
    }
}

// What the host leaves set, as the end of a session will put back: only what passed, as long
// as it stands.
TEST_F(AnsiTerminal, TheModesLeftSetAreKept) {
    struct Case {
        std::string line;
        std::uint16_t modes;
    };
    const Case cases[] = {
        {"plain text\r\n", 0},
        {"\x1b[1;31mred", ANSI_RENDITION},
        {"\x1b[1m\x1b[0m", 0},
        {"\x1b[1m\x1b[m", 0},
        {"\x1b[38;5;0m", ANSI_RENDITION},
        {"\x1b[?25l", ANSI_CURSOR_HIDDEN},
        {"\x1b[?25l\x1b[?25h", 0},
        {"\x1b[?1049h", ANSI_ALT_SCREEN_SAVE},
        {"\x1b[?47h", ANSI_ALT_SCREEN},
        {"\x1b[?1047h", ANSI_ALT_SCREEN},
        {"\x1b[?1049h\x1b[?47l", 0},
        {"\x1b[?1;2004h", ANSI_CURSOR_KEYS | ANSI_PASTE},
        {"\x1b[?1;2004;1000h", 0},
        {"\x1b[?1h\x1b[?1;1000l", ANSI_CURSOR_KEYS},
        {"\x1b[5;20r", ANSI_SCROLL_REGION},
        {"\x1b[5;20r\x1b[r", 0},
        {"\x1b[?7l", ANSI_NO_WRAP},
        {"\x1b[?7l\x1b[?7h", 0},
        {"\x1b[4h\x1b[20h", ANSI_INSERT | ANSI_NEWLINE},
        {"\x1b[?12h\x1b[?1048h", 0},
        {"\x1b[?1049h\x1b[?25l\x1b[?1h\x1b[?2004h\x1b[1;32m",
         ANSI_ALT_SCREEN_SAVE | ANSI_CURSOR_HIDDEN | ANSI_CURSOR_KEYS | ANSI_PASTE |
             ANSI_RENDITION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        sim::reset();
        sim::send(c.line, 1);
        EXPECT_EQ(run_kivo({.ansi = 1}, 40), 0);
        EXPECT_EQ(ansi.modes, c.modes);
    }
}

TEST_F(AnsiTerminal, CursorKeysFollowTheHostsCursorKeyMode) {
    constexpr std::uint16_t UP = 0x4800;
    constexpr std::uint16_t HOME = 0x4700;
    constexpr std::uint16_t END = 0x4F00;
    constexpr std::uint16_t F1 = 0x3B00;
    constexpr std::uint16_t PGUP = 0x4900;
    for (const std::uint32_t at : {2, 12, 22}) {
        for (const std::uint16_t key : {UP, HOME, END, PGUP, F1}) sim::type(key, at);
    }
    sim::send("\x1b[?1h", 10);
    sim::send("\x1b[?1l", 20);
    EXPECT_EQ(run_kivo({.ansi = 1}, 30), 0);
    const std::string normal = "\x1b[A\x1b[H\x1b[F\x1b[5~\x1bOP";
    EXPECT_EQ(sim::transmitted(), normal + "\x1bOA\x1bOH\x1bOF\x1b[5~\x1bOP" + normal);
}

TEST_F(AnsiTerminal, TriggersWorkInsideEverySequence) {
    // ENQ is answered whatever the filter was reading; the sequence it cut is dropped.
    const char* cuts[] = {"\x1b", "\x1b[12;", "\x1b]0;ti", "\x1bP1", "\x1b(", "\xe2\x82"};
    for (const char* cut : cuts) {
        SCOPED_TRACE(testing::PrintToString(std::string(cut)));
        sim::reset();
        sim::send(std::string(cut) + "\x05z", 1);
        EXPECT_EQ(run_kivo({.ansi = 1}, 40), 0);
        // A bare ESC before the ENQ asks nothing: only ESC 'I' or an ESC alone does.
        const std::string enq_reply =
            "\x10+\x10"
            "0";
        const std::string& sent = sim::transmitted();
        ASSERT_GE(sent.size(), enq_reply.size());
        EXPECT_EQ(sent.substr(sent.size() - enq_reply.size()), enq_reply);
        EXPECT_EQ(identifications(sent.substr(0, sent.size() - enq_reply.size())), 0);
        EXPECT_EQ(shown(), "z");
    }
}

TEST_F(AnsiTerminal, EscAloneWaitsForItsNextByteOnlyBriefly) {
    // A sequence whose bytes trickle in within the wait is still one sequence...
    sim::send("\x1b", 1);
    // Due one tick before the wait runs out, counted from the ESC at tick 1, so the two parts join
    // into one sequence.
    sim::send("[1m", 1 + ANSI_ESC_ALONE_TICKS - 1);
    // ...an ESC with nothing after it is answered once its wait is over.
    sim::send("\x1b", 20);
    // Due two ticks after the wait is over. The ESC has been answered by then, so "[1m" reaches
    // the screen as ordinary text.
    sim::send("[1m", 20 + ANSI_ESC_ALONE_TICKS + 2);
    EXPECT_EQ(run_kivo({.ansi = 1}, 60), 0);
    EXPECT_EQ(shown(), "\x1b[1m[1m");
    EXPECT_EQ(identifications(sim::transmitted()), 1);
}

TEST_F(AnsiTerminal, KeysAsAnXtermSendsThem) {
    struct Case {
        std::uint16_t key;
        std::string sent;
    };
    // Three forms are expected: cursor keys, Home and End as ESC [ and a letter, F1 to F4 as ESC O
    // and a letter, and the others as ESC [ number ~. The numbers have gaps, so F5 is 15 but F10
    // is 21 and F11 is 23.
    const Case cases[] = {
        {BIOS_ESC, "\x1b"},   {0x4800, "\x1b[A"},   {0x4B00, "\x1b[D"},
        {0x4700, "\x1b[H"},   {0x4F00, "\x1b[F"},   {0x4900, "\x1b[5~"},
        {0x5100, "\x1b[6~"},  {0x5200, "\x1b[2~"},  {0x5300, "\x1b[3~"},
        {0x3B00, "\x1bOP"},   {0x3E00, "\x1bOS"},   {0x3F00, "\x1b[15~"},
        {0x4400, "\x1b[21~"}, {0x8500, "\x1b[23~"}, {0x8600, "\x1b[24~"},
        {0x1E00, ""},  // Alt-A: nothing
        {BIOS_ENTER, "\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.key);
        sim::reset();
        sim::type(c.key, 1);
        // The 'z' marks the end of what the key sent. For a key that sends nothing, it also shows
        // that the terminal is still running.
        sim::type_char('z', 2);
        // "H" turns local echo on, so the screen can be checked as well as the line.
        EXPECT_EQ(run_kivo({.ansi = 1}, 5, "H"), 0);
        EXPECT_EQ(sim::transmitted(), c.sent + "z");
        // Local echo shows ordinary keys only; a key's sequence is not for this screen.
        EXPECT_EQ(
            shown(),
            (c.key < 0x100 || c.key == BIOS_ESC || c.key == BIOS_ENTER ? c.sent : std::string()) +
                "z");
    }
}

TEST_F(AnsiTerminal, WithoutTheOptionEscQuitsAndBit7IsCleared) {
    sim::send("\xc3\xa9", 1);
    sim::type(BIOS_ESC, 5);
    // Typed one tick after Esc and well before the Alt-X at 10, so an empty line shows that Esc
    // itself ended the run.
    sim::type_char('z', 6);
    EXPECT_EQ(run_kivo({}, 10), 0);
    // Clearing bit 7 turns 0xC3 into 0x43, 'C', and 0xA9 into 0x29, ')'.
    EXPECT_EQ(shown(), "C)");
    EXPECT_EQ(sim::transmitted(), "");
}

TEST_F(AnsiTerminal, LineEndMappings) {
    struct Case {
        const char* name;
        Options options;
        std::string line;
        std::string screen;
        std::string sent;  // for "a" Enter "b" typed
    };
    // The input mapping changes a bare LF to CR LF and leaves an existing CR LF alone, so no CR is
    // doubled; the two LFs at the end are mapped separately. The output mapping acts on the Enter
    // key, and neither mapping affects the other direction.
    const Case cases[] = {
        {"none", {}, "1\n2\r\n3\r", "1\n2\r\n3\r", "a\rb"},
        {"imap lfcrlf: bare LF only", {.imap = 1}, "1\n2\r\n3\n\n", "1\r\n2\r\n3\r\n\r\n", "a\rb"},
        {"omap crlf", {.omap = 1}, "1\n", "1\n", "a\r\nb"},
        {"both, with --ansi",
         {.ansi = 1, .imap = 1, .omap = 1},
         "\x1b[m1\n",
         "\x1b[m1\r\n",
         "a\r\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::send(c.line, 1);
        // All three keys are due at the same tick and must be read in the order they were typed.
        sim::type_char('a', 20);
        sim::type(BIOS_ENTER, 20);
        sim::type_char('b', 20);
        EXPECT_EQ(run_kivo(c.options, 30), 0);
        EXPECT_EQ(shown(), c.screen);
        EXPECT_EQ(sim::transmitted(), c.sent);
    }
}

TEST_F(AnsiTerminal, AltESaysTheNewStateOnStandardErrorOnly) {
    // Runs with the notes off and then on. Echo, screen and line must come out the same both
    // times, and only standard error may differ.
    for (const int on : {0, 1}) {
        const auto notes = static_cast<std::uint16_t>(on);
        SCOPED_TRACE(notes);
        sim::reset();
        sim::type(BIOS_ALT_E, 1);
        sim::type_char('a', 2);
        sim::type(BIOS_ALT_E, 3);
        sim::type_char('b', 4);
        EXPECT_EQ(run_kivo({.notes = notes}, 10), 0);
        // Echo starts off in full duplex. The first Alt-E turns it on before 'a' and the second
        // turns it off before 'b', so both letters are sent but just the first is shown.
        EXPECT_EQ(shown(), "a");
        EXPECT_EQ(sim::transmitted(), "ab");
        EXPECT_EQ(sim::errors(), notes != 0 ? "local echo on\r\nlocal echo off\r\n" : "");
    }
}

}  // namespace
