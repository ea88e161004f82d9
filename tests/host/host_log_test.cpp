// The operator's log filter: what a caller types must reach the operator's terminal as text.

#include <string>

#include "gtest/gtest.h"
#include "host/host.h"

namespace {

struct Case {
    const char* name;
    std::string typed;
    std::string logged;
};

TEST(HostLog, CallerBytesReachTheOperatorOnlyAsText) {
    const Case cases[] = {
        {"plain", "A.TXT", "A.TXT"},
        {"escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
        {"CSI as one 8-bit byte",
         "a\x9b"
         "31mb",
         "a\\x9b31mb"},
        {"C0, DEL and the ends of the C1 range", std::string("\x00\x1f\x7f\x80\x9f", 5),
         "\\x00\\x1f\\x7f\\x80\\x9f"},
        {"a C1 control spelt in UTF-8",
         "a\xc2\x9b"
         "b",
         "a\\xc2\\x9bb"},
        // On a terminal that takes 8-bit controls these bytes would act, inside a character too.
        {"characters with a C1 byte inside", "\xc5\x9b \xe2\x82\xac", "\\xc5\\x9b \\xe2\\x82\\xac"},
        {"characters without one", "caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
        {"a stray 8-bit byte and a cut character", "\xa0x\xe2\x82", "\\xa0x\\xe2\\x82"},
        // Shaped like UTF-8, but none of it: what a terminal makes of them is its own affair.
        {"a surrogate and a code point past U+10FFFF", "\xed\xa0\xa0 \xf4\xa0\xa0\xa0",
         "\\xed\\xa0\\xa0 \\xf4\\xa0\\xa0\\xa0"},
        {"a character of four bytes", "\xf0\xa0\xae\xb7", "\xf0\xa0\xae\xb7"},
        {"the escape character itself", "a\\x1b", "a\\\\x1b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = log_safe(c.typed);
        EXPECT_EQ(got, c.logged);
        for (const char ch : got) {
            const auto u = static_cast<unsigned char>(ch);
            EXPECT_FALSE(u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)) << int{u};
        }
    }
}

}  // namespace
