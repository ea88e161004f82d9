// Key decoding: the bytes a Linux terminal sends for a keystroke, read as the PC BIOS reports
// the key, each row of the tables one sequence.

#include <cstddef>
#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "platform/linux/keys.h"

namespace {

using linux_pc::KeyScan;

TEST(KeyDecode, TerminalSequencesBecomeBiosKeystrokes) {
    struct Case {
        std::string bytes;
        bool quiet;
        KeyScan scan;
        std::uint16_t key;
        std::size_t used;
    };
    using namespace linux_pc;
    const Case cases[] = {
        {"a", false, KeyScan::Key, 'a', 1},
        {"\r", false, KeyScan::Key, '\r', 1},
        {"\xe9", false, KeyScan::Key, 0xE9, 1},
        {std::string(1, '\0'), false, KeyScan::Key, BIOS_CTRL_AT, 1},
        {"ab", false, KeyScan::Key, 'a', 1},
        // ESC alone is decided only when nothing follows at once
        {"\x1b", false, KeyScan::NeedMore, 0, 0},
        {"\x1b", true, KeyScan::Key, BIOS_ESC, 1},
        {"\x1b\x1b", false, KeyScan::Key, BIOS_ESC, 1},
        // Alt: ESC and a letter or digit
        {"\x1b"
         "e",
         false, KeyScan::Key, 0x1200, 2},
        {"\x1b"
         "E",
         false, KeyScan::Key, 0x1200, 2},
        {"\x1bx", false, KeyScan::Key, 0x2D00, 2},
        {"\x1b"
         "1",
         false, KeyScan::Key, 0x7800, 2},
        {"\x1b"
         "0",
         false, KeyScan::Key, 0x8100, 2},
        {"\x1b,", false, KeyScan::Swallow, 0, 2},
        // CSI and SS3
        {"\x1b[A", false, KeyScan::Key, BIOS_UP, 3},
        {"\x1b[B", false, KeyScan::Key, BIOS_DOWN, 3},
        {"\x1b[C", false, KeyScan::Key, BIOS_RIGHT, 3},
        {"\x1b[D", false, KeyScan::Key, BIOS_LEFT, 3},
        {"\x1bOA", false, KeyScan::Key, BIOS_UP, 3},
        {"\x1bOP", false, KeyScan::Key, BIOS_F1, 3},
        {"\x1b[11~", false, KeyScan::Key, BIOS_F1, 5},
        {"\x1b[[A", false, KeyScan::Key, BIOS_F1, 4},
        {"\x1b[[E", false, KeyScan::Key, 0x3F00, 4},
        {"\x1b[21~", false, KeyScan::Key, BIOS_F10, 5},
        {"\x1b[23~", false, KeyScan::Key, BIOS_F11, 5},
        {"\x1b[24~", false, KeyScan::Key, BIOS_F12, 5},
        {"\x1b[1;5P", false, KeyScan::Key, BIOS_F1, 6},
        {"\x1b[H", false, KeyScan::Key, BIOS_HOME, 3},
        {"\x1b[1~", false, KeyScan::Key, BIOS_HOME, 4},
        {"\x1b[F", false, KeyScan::Key, BIOS_END, 3},
        {"\x1b[4~", false, KeyScan::Key, BIOS_END, 4},
        {"\x1b[5~", false, KeyScan::Key, BIOS_PGUP, 4},
        {"\x1b[6~", false, KeyScan::Key, BIOS_PGDN, 4},
        {"\x1b[2~", false, KeyScan::Key, BIOS_INS, 4},
        {"\x1b[3~", false, KeyScan::Key, BIOS_DEL, 4},
        {"\x1b[1;5A", false, KeyScan::Key, BIOS_UP, 6},
        {"\x1b[Z", false, KeyScan::Key, BIOS_SHIFT_TAB, 3},
        {"\x1b[Az", false, KeyScan::Key, BIOS_UP, 3},
        // unknown, cut short, broken: swallowed, never an ESC
        {"\x1b[200~", false, KeyScan::Swallow, 0, 6},
        {"\x1b[99~", false, KeyScan::Swallow, 0, 5},
        {"\x1bOM", false, KeyScan::Swallow, 0, 3},
        {"\x1b[?1;2c", false, KeyScan::Swallow, 0, 7},
        {"\x1b[1;5", false, KeyScan::NeedMore, 0, 0},
        {"\x1b[1;5", true, KeyScan::Swallow, 0, 5},
        {"\x1b[", true, KeyScan::Swallow, 0, 2},
        {"\x1bO", true, KeyScan::Key, 0x1800, 2},  // Alt-O after all
        {"\x1b[1\r", false, KeyScan::Swallow, 0, 3},
        {"\x1b[11111111111111111111~", false, KeyScan::Swallow, 0, linux_pc::KEY_SEQUENCE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + (c.quiet ? " quiet" : ""));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        const linux_pc::KeyDecode d = linux_pc::key_decode(bytes, c.bytes.size(), c.quiet);
        EXPECT_EQ(d.scan, c.scan);
        EXPECT_EQ(d.key, c.key);
        EXPECT_EQ(d.used, c.used);
    }
}

TEST(KeyDecode, WithAltOnlyForSomeLettersEscAndTheNextByteAreTwoKeys) {
    using namespace linux_pc;
    struct Case {
        std::string bytes;
        bool quiet;
        std::uint16_t key;
        std::size_t used;
    };
    const Case cases[] = {
        {"\x1b:", false, BIOS_ESC, 1},  // ESC and ':' typed fast in vim
        {"\x1b"
         "b",
         false, BIOS_ESC, 1},  // Alt-b as an xterm sends it
        {"\x1b"
         "1",
         false, BIOS_ESC, 1},
        {"\x1bO", true, BIOS_ESC, 1},
        {"\x1bx", false, 0x2D00, 2},  // the letters asked for stay Alt
        {"\x1b"
         "E",
         false, 0x1200, 2},
        {"\x1b[A", false, BIOS_UP, 3},  // sequences as before
        // What a terminal sends in application cursor key mode, which a host of --ansi sets.
        {"\x1bOA", false, BIOS_UP, 3},
        {"\x1bOB", false, BIOS_DOWN, 3},
        {"\x1bOC", false, BIOS_RIGHT, 3},
        {"\x1bOD", false, BIOS_LEFT, 3},
        {"\x1bOH", false, BIOS_HOME, 3},
        {"\x1bOF", false, BIOS_END, 3},
        {"\x1bOP", false, BIOS_F1, 3},
        {"\x1bOS", false, 0x3E00, 3},  // F4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        const KeyDecode d = key_decode(bytes, c.bytes.size(), c.quiet, "eExX");
        EXPECT_EQ(d.scan, KeyScan::Key);
        EXPECT_EQ(d.key, c.key);
        EXPECT_EQ(d.used, c.used);
    }
}

}  // namespace
