// The program entry and the terminal loop, on the simulated PC: the command line, the banner and
// usage text, keys to the line and line bytes to the screen.

#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "serial/serial.h"
#include "terminal/ansi.h"
#include "tests/sim/sim.h"

namespace {

const std::string BANNER = "KIVO version 1.1, 1/27/88\r\n";
const std::string USAGE = "\r\n usage:  KIVO [[[HALF|FULL] PORTNUMBER] BAUDRATE]\r\n";

// A BIOS key word holds the scan code in its high byte and the character in its low byte, so
// 0x011B is scan code 0x01 with character 0x1B. Keys without a character, such as Alt-E, F1 and
// the arrows, have a low byte of 0.
constexpr std::uint16_t BIOS_ESC = 0x011B;
constexpr std::uint16_t BIOS_ALT_E = 0x1200;
constexpr std::uint16_t BIOS_ALT_X = 0x2D00;
constexpr std::uint16_t BIOS_F1 = 0x3B00;
constexpr std::uint16_t BIOS_UP = 0x4800;
constexpr std::uint16_t BIOS_CTRL_AT = 0x0300;
constexpr std::uint16_t BIOS_ALT_A = 0x1E00;
constexpr std::uint16_t BIOS_ENTER = 0x1C0D;

const std::string ID = "#VCO,PB,DT,+74\r";  // the identification with its check digits
const std::string ENQ_REPLY =
    "\x10+\x10"
    "0";

class Terminal : public ::testing::Test {
  protected:
    // Runs once per TEST_F, not once per table row, so the tests that loop over cases call
    // sim::reset() again for each row.
    void SetUp() override { sim::reset(); }
};

// kivo_main with the given words after the program's name; the exit status it ended with.
int run_kivo(const std::vector<const char*>& words) {
    // Laid out as a C runtime would pass it: the program's name, the words, then a null pointer.
    // The null is not counted, hence size() - 1 in the call; {"F", "2"} gives an argc of 3.
    std::vector<const char*> argv = {"KIVO"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    return sim::run([&] { kivo_main(static_cast<int>(argv.size() - 1), argv.data()); });
}

// What the program wrote after its banner, which must come first.
std::string after_banner() {
    const std::string& out = sim::console();
    // compare() stops at the end of a shorter string, so output that is cut off or empty counts as
    // a mismatch here and substr() below is not reached with a position past the end. On a
    // mismatch the whole output is returned, to show up in the caller's comparison too.
    if (out.compare(0, BANNER.size(), BANNER) != 0) {
        ADD_FAILURE() << "the banner is not first: " << out;
        return out;
    }
    return out.substr(BANNER.size());
}

// Uses plain TEST because the parser needs only its argument, no simulated machine.
TEST(ParseDecimal, LeadingDigitsModulo65536) {
    struct Case {
        const char* text;
        std::uint16_t value;
    };
    // Only digits at the very start count: a blank, a sign or a letter in front gives 0. Larger
    // numbers wrap in 16 bits, so 131073, which is 2 * 65536 + 1, gives 1.
    const Case cases[] = {
        {"", 0},      {"0", 0},      {"7", 7},      {"2abc", 2}, {"65535", 65535},
        {"65536", 0}, {"65537", 1},  {"-1", 0},     {" 5", 0},   {"12 3", 12},
        {"x9", 0},    {"00042", 42}, {"131073", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseRate, ReadInFullAndSaturating) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // Rates need more than 16 bits, since 115200 is above 65535. Past 32 bits the result stays at
    // 4294967295 instead of wrapping, so 4294967296 cannot come out as 0, which the command line
    // takes as "leave the rate alone".
    const Case cases[] = {
        {"115200", 115200},
        {"65536", 65536},
        {"abc", 0},
        {"9600baud", 9600},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999", 4294967295u},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_rate(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(Terminal, CommandLine) {
    // No byte can equal -1, which is why dll and dlm are int here and not std::uint8_t.
    constexpr int KEPT = -1;
    struct Case {
        std::vector<const char*> words;
        int status;  // 1: the usage text
        std::uint16_t echo;
        int com;
        int dll, dlm;  // KEPT: the divisor as found
    };
    // The divisor is 115200 / rate, cut to a whole number, with dll as its low byte and dlm as its
    // high byte. 9600 gives 12 (0x000C), 110 gives 1047 (0x0417) and 2 gives 57600 (0xE100). The
    // limits follow from this: rate 1 would need 115200, too large for 16 bits, and 115201 would
    // give 0. A rate that reads as 0 keeps the divisor as found.
    const Case cases[] = {
        {{}, 0, 0, 1, KEPT, KEPT},
        {{"h"}, 0, 1, 1, KEPT, KEPT},
        {{"Hello"}, 0, 1, 1, KEPT, KEPT},
        {{"HALF"}, 0, 1, 1, KEPT, KEPT},
        {{"full"}, 0, 0, 1, KEPT, KEPT},
        {{"Fx"}, 0, 0, 1, KEPT, KEPT},
        {{"2"}, 1, 0, 0, KEPT, KEPT},
        {{"x"}, 1, 0, 0, KEPT, KEPT},
        {{""}, 1, 0, 0, KEPT, KEPT},
        {{"H", "2"}, 0, 1, 2, KEPT, KEPT},
        {{"F", "2abc"}, 0, 0, 2, KEPT, KEPT},
        {{"F", "65537"}, 0, 0, 1, KEPT, KEPT},
        {{"F", "0"}, 1, 0, 0, KEPT, KEPT},
        {{"F", "3"}, 1, 0, 0, KEPT, KEPT},
        {{"F", "x"}, 1, 0, 0, KEPT, KEPT},
        {{"F", "-1"}, 1, 0, 0, KEPT, KEPT},
        {{"F", "1", "9600"}, 0, 0, 1, 0x0C, 0x00},
        {{"F", "1", "110"}, 0, 0, 1, 0x17, 0x04},
        {{"F", "1", "2"}, 0, 0, 1, 0x00, 0xE1},
        {{"F", "1", "0"}, 0, 0, 1, KEPT, KEPT},
        {{"F", "1", "abc"}, 0, 0, 1, KEPT, KEPT},
        {{"F", "1", "65536"}, 0, 0, 1, 0x01, 0x00},   // read in full, not wrapped to 0
        {{"F", "1", "115200"}, 0, 0, 1, 0x01, 0x00},  // not wrapped to 49664
        {{"F", "1", "1"}, 1, 0, 0, KEPT, KEPT},
        {{"F", "1", "115201"}, 1, 0, 0, KEPT, KEPT},
        {{"F", "1", "4294967296"}, 1, 0, 0, KEPT, KEPT},
        {{"H", "2", "300", "ignored"}, 0, 1, 2, 0x80, 0x01},
        {{"x", "0", "1"}, 1, 0, 0, KEPT, KEPT},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const char* w : c.words) line += std::string(" '") + w + "'";
        SCOPED_TRACE("KIVO" + line);
        sim::reset();
        for (int com : {1, 2}) {
            // Preset both ports to 0x0230, whose two bytes differ from those any rate in the table
            // produces, so a divisor left alone can be told from one that was written.
            sim::uart(com).dll = 0x30;
            sim::uart(com).dlm = 0x02;
        }
        // The rows that reach the terminal loop need a key that ends it.
        sim::type(BIOS_ESC, 1);

        EXPECT_EQ(run_kivo(c.words), c.status);
        EXPECT_EQ(sim::break_check(), 0);
        if (c.status == 1) {
            // The banner, the usage text, and the serial line never touched.
            EXPECT_EQ(sim::console(), BANNER + USAGE);
            EXPECT_TRUE(sim::uart(1).writes.empty());
            EXPECT_TRUE(sim::uart(2).writes.empty());
            EXPECT_EQ(sim::pic_mask(), 0xB8);
            continue;
        }
        // The banner and nothing else: quitting writes nothing.
        EXPECT_EQ(sim::console(), BANNER);
        EXPECT_EQ(terminal.local_echo, c.echo);
        EXPECT_FALSE(sim::uart(c.com).writes.empty());
        // 3 - com names the other port: 1 becomes 2 and 2 becomes 1. Opening one port must leave
        // the other without a single write.
        EXPECT_TRUE(sim::uart(3 - c.com).writes.empty());
        EXPECT_EQ(sim::uart(c.com).dll, c.dll == KEPT ? 0x30 : c.dll);
        EXPECT_EQ(sim::uart(c.com).dlm, c.dlm == KEPT ? 0x02 : c.dlm);
        // Closed at the end: the vector and the interrupt enable as found.
        const std::uint8_t vector = c.com == 1 ? COM1_VECTOR : COM2_VECTOR;
        EXPECT_EQ(sim::vector(vector).segment, sim::bios_vector(vector).segment);
        EXPECT_EQ(sim::uart(c.com).ier, 0x00);
    }
}

TEST_F(Terminal, LineBytesOnTheScreen) {
    struct Case {
        const char* name;
        std::string line;   // arrives at tick 1
        std::string later;  // arrives at tick 60
        std::string shown;
    };
    // Strings containing \0 are given with a length, because a plain literal would end there. Bit
    // 7 is cleared before a byte is interpreted, so 0x8C acts as form feed, 0x85 as ENQ and 0x9B
    // as ESC. The ENQ row is split into pieces because b, c, d and e are hex digits and would be
    // read as part of the escape before them.
    const Case cases[] = {
        {"text and control characters", std::string("Hi\r\n\a\b\0\t", 8), "",
         std::string("Hi\r\n\a\b\0\t", 8)},
        {"bit 7 cleared", "\xC1\xE2\x80\xFF", "", std::string("Ab\0\x7F", 4)},
        {"form feed clears the screen", "x\x0Cy\x8C", "", "x\x1B[2Jy\x1B[2J"},
        {"ENQ and ESC are not shown",
         "a\x05"
         "b\x85"
         "c\x1B"
         "d\x9B"
         "e",
         "", "abcde"},
        {"a lone DLE is dropped", "a\x10", "z", "az"},
        {"a lone DLE with bit 7 is dropped", "a\x90", "z", "az"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::send(c.line, 1);
        // By tick 60 the wait that follows a lone DLE is over, so the "z" is an ordinary byte and
        // not the DLE's follower.
        sim::send(c.later, 60);
        // Late enough for both batches to be shown first; a quit key drops whatever is still
        // waiting.
        sim::type(BIOS_ESC, 100);
        EXPECT_EQ(run_kivo({}), 0);
        EXPECT_EQ(after_banner(), c.shown);
        EXPECT_EQ(sim::pending_line_bytes(), 0u);
    }
}

TEST_F(Terminal, KeysToTheLine) {
    struct Case {
        const char* name;
        const char* duplex;
        std::vector<std::uint16_t> keys;  // typed at tick 1; ESC follows at tick 10
        std::string sent;
        std::string shown;
        std::uint16_t echo_after;
    };
    // The low byte decides what a key does: 0x2D78 is an ordinary "x" although it shares scan code
    // 0x2D with Alt-X (0x2D00). Ctrl-@ has a low byte of 0 and so counts as an extended key.
    // 0x00E9 goes out with bit 7 intact, unlike received bytes, which lose it on the way to the
    // screen.
    const Case cases[] = {
        {"FULL sends keys unchanged",
         "F",
         {0x1E61, 0x3062, BIOS_ENTER, 0x00E9, 0x0008},
         "ab\r\xE9\b",
         "",
         0},
        {"HALF shows each key, then sends it", "H", {0x1E61, BIOS_ENTER}, "a\r", "a\r", 1},
        {"Alt-E twice changes nothing", "F", {BIOS_ALT_E, BIOS_ALT_E, 0x2D78}, "x", "", 0},
        {"Alt-E turns echo on", "F", {BIOS_ALT_E, 0x2D78}, "x", "x", 1},
        {"Alt-E turns echo off", "H", {BIOS_ALT_E, 0x2D78}, "x", "", 0},
        {"other extended keys and Ctrl-@ do nothing",
         "H",
         {BIOS_F1, BIOS_UP, BIOS_CTRL_AT, BIOS_ALT_A},
         "",
         "",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        // The keys share tick 1 and are taken in the order typed, so an Alt-E affects only the
        // keys after it in the row.
        for (std::uint16_t k : c.keys) sim::type(k, 1);
        sim::type(BIOS_ESC, 10);
        EXPECT_EQ(run_kivo({c.duplex}), 0);
        EXPECT_EQ(sim::transmitted(), c.sent);  // and never the ESC that quit
        EXPECT_EQ(after_banner(), c.shown);
        // The setting is still readable after the program ends, which shows the toggle even in
        // rows that print nothing.
        EXPECT_EQ(terminal.local_echo, c.echo_after);
    }
}

TEST_F(Terminal, EchoIsShownBeforeTheKeyIsSent) {
    std::string shown_when_sent;
    // The hook runs as a byte is sent and copies the screen at that moment. If the key were sent
    // before its echo, the copy would hold the banner alone.
    sim::set_host([&](std::uint8_t) { shown_when_sent = sim::console(); });
    sim::type_char('a', 1);
    sim::type(BIOS_ESC, 2);
    EXPECT_EQ(run_kivo({"H"}), 0);
    EXPECT_EQ(shown_when_sent, BANNER + "a");
}

TEST_F(Terminal, QuitKeysEndAtOnceAndAreNeverSent) {
    for (std::uint16_t quit : {BIOS_ESC, BIOS_ALT_X}) {
        SCOPED_TRACE(testing::Message() << std::hex << quit);
        sim::reset();
        sim::type_char('a', 1);
        sim::type(quit, 5);
        // Typed in the same tick as the quit key but behind it, so it must stay unread in the
        // keyboard queue; the count of 1 below is this key. HALF would also show it on the screen
        // if it were handled.
        sim::type_char('b', 5);
        sim::send("late", 5);  // waits in the ring when the quit key comes: dropped
        EXPECT_EQ(run_kivo({"H"}), 0);
        EXPECT_EQ(sim::transmitted(), "a");
        EXPECT_EQ(sim::console(), BANNER + "a");
        EXPECT_EQ(sim::keys_waiting(), 1u);
        // The clock still stands at the quit key's tick, so quitting waits for nothing.
        EXPECT_EQ(sim::now(), 5u);
    }
}

TEST_F(Terminal, KeysGoBeforeWaitingLineBytes) {
    // Both keys are handled while the line bytes already wait in the ring; only then are the
    // line bytes shown.
    std::vector<std::size_t> shown_when_sent;
    // The ring's fill level as each key goes out. It must be 3 both times: a loop that took one
    // line byte between the two keys would give 3 and then 2.
    std::vector<std::uint16_t> waiting_when_sent;
    sim::set_host([&](std::uint8_t) {
        shown_when_sent.push_back(sim::console().size());
        waiting_when_sent.push_back(ring.ring_count.load());
    });
    // The line bytes and both keys are due in the same tick, so only the loop's own order decides
    // which is handled first.
    sim::send("xyz", 5);
    sim::type_char('k', 5);
    sim::type_char('l', 5);
    sim::type(BIOS_ESC, 20);
    EXPECT_EQ(run_kivo({}), 0);
    EXPECT_EQ(sim::transmitted(), "kl");
    // Two entries of the bare banner's length: nothing from the line was on the screen when either
    // key was sent.
    EXPECT_EQ(shown_when_sent, (std::vector<std::size_t>{BANNER.size(), BANNER.size()}));
    EXPECT_EQ(waiting_when_sent, (std::vector<std::uint16_t>{3, 3}));
    EXPECT_EQ(after_banner(), "xyz");
}

// Line bytes, each string arriving at its tick.
using Arrivals = std::vector<std::pair<std::string, std::uint32_t>>;

TEST_F(Terminal, WhichEscapesAskForTheIdentification) {
    constexpr std::uint32_t ALONE = ANSI_ESC_ALONE_TICKS;
    struct Case {
        const char* name;
        std::uint16_t ansi;
        Arrivals line;
        std::string sent;
        std::string shown;
        std::uint32_t answered_by;  // the tick by which every answer is out
    };
    const Case cases[] = {
        // The plain terminal: the ESC of a control sequence is dropped, the rest shown.
        {"ESC '[' (a shell's prompt)", 0, {{"\x1b[?2004h$ ", 1}}, "", "[?2004h$ ", 0},
        {"ESC 'I'", 0, {{"\x1bI", 1}}, ID, "I", 1},
        {"ESC alone, answered once the line is quiet", 0, {{"\x1b", 1}}, ID, "", 1 + ALONE},
        {"ESC ending a read, '[' in the next", 0, {{"x\x1b", 1}, {"[m", ALONE}}, "", "x[m", 0},
        {"ESC, then '[' after the quiet", 0, {{"\x1b", 1}, {"[m", 20}}, ID, "[m", 1 + ALONE},
        {"ESC '[' with bit 7 set on either",
         0,
         {{"\x9b\xdb"
           "1m\x1b\xdb"
           "0m",
           1}},
         "",
         "[1m[0m",
         0},
        {"ESC 'I' with bit 7 set", 0, {{"\x9b\xc9", 1}}, ID, "I", 1},
        {"ESC ESC '['", 0, {{"\x1b\x1b[m", 1}}, ID, "[m", 1},
        {"ESC ENQ: both answered, in order", 0, {{"\x1b\x05", 1}}, ID + ENQ_REPLY, "", 1},
        {"ESC DLE: answered, and the DLE still waits for its 'B'",
         0,
         {{"\x1b\x10x", 1}},
         ID,
         "",
         1},
        // --ansi: only ESC 'I' and an ESC alone ask.
        {"--ansi ESC '['", 1, {{"\x1b[?2004h$ ", 1}}, "", "\x1b[?2004h$ ", 0},
        {"--ansi ESC 'I'", 1, {{"\x1bI", 1}}, ID, "I", 1},
        {"--ansi ESC alone", 1, {{"\x1b", 1}}, ID, "", 1 + ALONE},
        {"--ansi ESC and another final byte",
         1,
         {{"\x1b"
           "a\x1b"
           "0b",
           1}},
         "",
         "b",
         0},
        {"--ansi ESC ENQ: the ENQ alone is answered", 1, {{"\x1b\x05z", 1}}, ENQ_REPLY, "z", 0},
        {"--ansi ESC ESC 'I'", 1, {{"\x1b\x1bI", 1}}, ID, "I", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        terminal.ansi = c.ansi;
        std::uint32_t last_answer = 0;
        sim::set_host([&](std::uint8_t b) {
            if (b == '\r') last_answer = sim::now();
        });
        for (const auto& [bytes, at] : c.line) sim::send(bytes, at);
        sim::type(BIOS_ALT_X, 40);
        EXPECT_EQ(run_kivo({}), 0);
        EXPECT_EQ(sim::transmitted(), c.sent);
        EXPECT_EQ(after_banner(), c.shown);
        EXPECT_LE(last_answer, c.answered_by);
    }
}

TEST_F(Terminal, IdentificationsAreLimitedToThreeInTwoSeconds) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> asked;     // ticks at which ESC 'I' arrives
        std::vector<std::uint32_t> answered;  // those that get an answer
    };
    const Case cases[] = {
        // The fourth in two seconds is not answered, nor any after it while they keep coming
        // less than two seconds apart; two seconds of quiet end that.
        {"a burst, then quiet", {1, 2, 3, 4, 20, 39, 76, 77}, {1, 2, 3, 76, 77}},
        // Any two seconds: the window slides with the answers.
        {"spread out", {1, 20, 30, 40, 50, 60}, {1, 20, 30, 40}},
        {"one a second", {1, 19, 37, 55, 73, 91}, {1, 19, 37, 55, 73, 91}},
    };
    for (const std::uint16_t ansi : {std::uint16_t{0}, std::uint16_t{1}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (ansi != 0 ? ", --ansi" : ""));
            sim::reset();
            terminal.ansi = ansi;
            std::vector<std::uint32_t> answered;
            sim::set_host([&](std::uint8_t b) {
                if (b == '\r') answered.push_back(sim::now());
            });
            for (const std::uint32_t at : c.asked) sim::send("\x1bI", at);
            sim::type(BIOS_ALT_X, 100);
            EXPECT_EQ(run_kivo({}), 0);
            EXPECT_EQ(answered, c.answered);
        }
    }
}

// A host that reads every line the terminal sends as a command and answers it with a new
// prompt, as a shell does.
TEST_F(Terminal, AShellsPromptMakesNoLoop) {
    struct Case {
        const char* name;
        std::uint16_t ansi;
        std::string prompt;
        int answers;
    };
    const Case cases[] = {
        {"bracketed paste", 0, "\x1b[?2004h$ ", 0},
        {"bracketed paste, --ansi", 1, "\x1b[?2004h$ ", 0},
        // An ESC the plain terminal takes as a request: the limit ends the loop.
        {"a title", 0, "\x1b]0;host\x07$ ", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        terminal.ansi = c.ansi;
        sim::set_host([&](std::uint8_t b) {
            if (b == '\r') sim::send("\r\n" + c.prompt);
        });
        sim::send(c.prompt, 1);
        sim::type(BIOS_ALT_X, 400);  // 22 s
        EXPECT_EQ(run_kivo({}), 0);
        int answers = 0;
        for (std::size_t at = 0; (at = sim::transmitted().find(ID, at)) != std::string::npos;
             at += ID.size()) {
            ++answers;
        }
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(sim::transmitted().size(), ID.size() * static_cast<std::size_t>(answers));
    }
}

// A host that sends ENQ after ENQ and reads nothing (CTS held off): each answer waits for the
// transmitter, and a key typed meanwhile is seen within a tick.
TEST_F(Terminal, KeysEndAWaitForAHeldTransmitter) {
    struct Key {
        std::uint16_t key;
        std::uint32_t at;
    };
    struct Case {
        const char* name;
        std::uint16_t ansi;
        std::vector<Key> keys;
        std::uint32_t ends_by;
        std::uint32_t cts_back;  // 0: never
        std::string sent;
    };
    const Case cases[] = {
        {"ESC", 0, {{BIOS_ESC, 5}}, 6, 0, ""},
        {"Alt-X", 0, {{BIOS_ALT_X, 5}}, 6, 0, ""},
        {"Alt-X, --ansi", 1, {{BIOS_ALT_X, 5}}, 6, 0, ""},
        {"a key, then ESC", 0, {{0x2368, 5}, {BIOS_ESC, 6}}, 7, 0, ""},
        {"ESC, --ansi (a key there), then Alt-X", 1, {{BIOS_ESC, 5}, {BIOS_ALT_X, 6}}, 7, 0, ""},
        // A hold shorter than a byte's time is the transmitter at work: the answer goes whole.
        {"a key during a short hold", 0, {{0x2368, 2}, {BIOS_ESC, 30}}, 30, 3, ENQ_REPLY + "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        terminal.ansi = c.ansi;
        sim::set_cts(1, false);
        if (c.cts_back != 0) sim::set_cts(1, true, c.cts_back);
        sim::send(c.cts_back != 0 ? "\x05" : std::string(100, '\x05'), 1);
        for (const Key& k : c.keys) sim::type(k.key, k.at);
        EXPECT_EQ(run_kivo({}), 0);
        EXPECT_LE(sim::now(), c.ends_by);
        EXPECT_EQ(sim::transmitted(), c.sent);
    }
}

}  // namespace
