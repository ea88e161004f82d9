// Console output and the keyboard, on the simulated PC: the bytes and the number of writes that
// reach standard output, the key pair buffer, and the abort test the protocol polls.

#include "console/console.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/sim/sim.h"

namespace {

class Console : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
};

TEST_F(Console, NumbersAreRightAlignedInOneWrite) {
    struct Case {
        bool wide;  // print_ulong rather than print_uint
        std::uint64_t value;
        std::int16_t width;
        const char* text;
    };
    const Case cases[] = {
        {false, 0, 4, "   0"},
        {false, 7, 3, "  7"},
        {false, 12345, 4, "12345"},  // longer than the field: whole, no blank
        {false, 65535, 5, "65535"},
        {false, 42, 0, "42"},
        {false, 9, -3, "9"},
        {true, 0, 9, "        0"},
        {true, 4294967295u, 9, "4294967295"},
        {true, 123456789, 9, "123456789"},
        {true, 1234, 10, "      1234"},
        {true, 100000, 9, "   100000"},
        // Sizes and positions past 4 GiB
        {true, 4294967296u, 9, "4294967296"},
        {true, 5368709120u, 12, "  5368709120"},
        {true, 18446744073709551615u, 9, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        sim::reset();
        if (c.wide) {
            print_ulong(c.value, c.width);
        } else {
            print_uint(static_cast<std::uint16_t>(c.value), c.width);
        }
        EXPECT_EQ(sim::console(), c.text) << c.value << " in " << c.width;
        EXPECT_EQ(sim::console_writes(), 1u) << c.value << " in " << c.width;
    }
}

TEST_F(Console, BytesAndStringsGoOutRawOneWriteEach) {
    con_putc(0x141);
    EXPECT_EQ(sim::console(), "A");
    con_putc(0x00);
    con_puts("\r\n** x **\r\n");
    con_puts("");  // an empty name from the host writes nothing at all
    EXPECT_EQ(sim::console(), std::string("A\0\r\n** x **\r\n", 13));
    EXPECT_EQ(sim::console_writes(), 3u);
}

TEST_F(Console, KeyCodesFromBiosKeystrokes) {
    struct Case {
        std::uint16_t bios;  // scan code high, character code low
        std::uint16_t code;
    };
    const Case cases[] = {
        {0x1E61, 'a'},   {0x1C0D, 0x0D},   {0x011B, KEY_ESC},   {0x0081, 0x81},
        {0x00FF, 0xFF},  {0x3B00, KEY_F1}, {0x1200, KEY_ALT_E}, {0x2D00, KEY_ALT_X},
        {0x4800, 0x148}, {0x0300, 0x103},  // cursor up; Ctrl-@ has character code 0
    };
    for (const Case& c : cases) {
        sim::reset();
        sim::type(c.bios, 0);
        EXPECT_EQ(get_key(), c.code) << std::hex << c.bios;
        EXPECT_EQ(sim::keys_waiting(), 0u);
        EXPECT_EQ(keyboard.key_pending, 0);
    }
}

TEST_F(Console, ExtendedKeyIsHandedOutAsZeroThenScanCode) {
    sim::type_extended(0x3B, 0);
    sim::type_char('z', 0);
    EXPECT_EQ(get_char(), 0);
    EXPECT_EQ(get_char(), 0x3B);
    EXPECT_EQ(get_char(), 'z');
}

TEST_F(Console, KeyReadyTakesOneKeystrokeAtMost) {
    sim::type_char('a', 0);
    sim::type_char('b', 0);
    EXPECT_EQ(key_ready(), 1);
    EXPECT_EQ(key_ready(), 1);
    EXPECT_EQ(sim::keys_waiting(), 1u);
    EXPECT_EQ(get_key(), 'a');
    EXPECT_EQ(get_key(), 'b');
    EXPECT_EQ(key_ready(), 0);
}

TEST_F(Console, KeyReadyLeavesInterruptsOn) {
    // The BIOS check may come back with interrupts off (the simulated one always does).
    for (bool key : {false, true}) {
        sim::reset();
        if (key) sim::type_char('k', 0);
        irq_disable();
        EXPECT_EQ(key_ready(), key ? 1 : 0);
        EXPECT_TRUE(sim::interrupts_enabled()) << "key " << key;
    }
}

TEST_F(Console, GetKeyWaitsForTheNextKeystroke) {
    sim::type_char('q', 30);
    std::uint16_t k = 0;
    ASSERT_EQ(sim::run([&] { k = get_key(); }), -1);
    EXPECT_EQ(k, 'q');
    EXPECT_EQ(sim::now(), 30u);
}

TEST_F(Console, AbortRequestedByEscOrAltXAndTakesOneKey) {
    struct Case {
        const char* name;
        std::uint16_t bios;  // 0: no key
        std::uint16_t result;
        std::uint8_t quit;  // the terminal is to quit once the exchange is over
    };
    const Case cases[] = {
        {"no key", 0, 0, 0},  {"ESC", 0x011B, 1, 0},   {"a", 0x1E61, 0, 0},
        {"F1", 0x3B00, 0, 0}, {"Alt-E", 0x1200, 0, 0}, {"Alt-X", 0x2D00, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        if (c.bios != 0) sim::type(c.bios, 0);
        sim::type_char('n', 5);  // the key after it, typed later, is not touched
        EXPECT_EQ(abort_requested(), c.result);
        EXPECT_EQ(keyboard.quit_typed, c.quit);
        EXPECT_EQ(keyboard.key_pending, 0);  // both bytes of an extended key are gone
        EXPECT_EQ(sim::keys_waiting(), 1u);
        EXPECT_EQ(sim::now(), 0u);  // it never waits
    }
}

}  // namespace
