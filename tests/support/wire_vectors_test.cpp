// The C++ test encoder against the shared vectors (wire_vectors.txt), which the Python one
// (bproto.py) must reproduce too.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/wire.h"

namespace {

// Consumes every token left in the stream as one hex byte, so "41 0d" gives "A" and CR, and a
// stream with nothing left gives an empty string.
std::string bytes_of(std::istringstream& in) {
    std::string out;
    std::string token;
    while (in >> token) out += static_cast<char>(std::stoi(token, nullptr, 16));
    return out;
}

// An unknown mode fails the test but still goes on as Simple, since a fatal ASSERT cannot be used
// in a function that returns a value.
wire::Check check_of(const std::string& mode) {
    EXPECT_TRUE(mode == "simple" || mode == "crc") << mode;
    return mode == "crc" ? wire::Check::Crc : wire::Check::Simple;
}

TEST(WireVectors, TheEncoderReproducesEveryVector) {
    std::ifstream file(WIRE_VECTORS);
    ASSERT_TRUE(file) << WIRE_VECTORS;
    int vectors = 0;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        SCOPED_TRACE(line);
        const std::size_t eq = line.find('=');
        // Fatal, because npos + 1 wraps to 0 and the right side would then be the whole line.
        ASSERT_NE(eq, std::string::npos);
        std::istringstream left(line.substr(0, eq));
        std::istringstream right(line.substr(eq + 1));
        std::string kind;
        std::string mode;
        int n = 0;
        left >> kind;
        // The mode and number must come off before bytes_of takes the rest as hex: "packet crc 3
        // 41 42" leaves "AB" as args.
        if (kind == "check" || kind == "packet") left >> mode;
        if (kind == "packet" || kind == "ack") left >> n;
        const std::string args = bytes_of(left);
        const std::string want = bytes_of(right);
        if (kind == "check") {
            EXPECT_EQ(wire::check_bytes(args, check_of(mode)), want);
        } else if (kind == "mask") {
            EXPECT_EQ(wire::mask(args), want);
            EXPECT_EQ(wire::unmask(want), args);
        } else if (kind == "packet") {
            EXPECT_EQ(wire::packet(wire::digit(n), args, check_of(mode)), want);
        } else if (kind == "ack") {
            EXPECT_EQ(wire::ack(wire::digit(n)), want);
        } else {
            ADD_FAILURE() << "no such kind of vector: " << kind;
        }
        ++vectors;
    }
    // Without this, a file holding only comments and blank lines would pass.
    EXPECT_GT(vectors, 0);
}

}  // namespace
