// What the exchange tests share: a fresh simulated PC with the line open, the settings a
// negotiation leaves, and the texts the terminal writes, built from their definitions.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "protocol/protocol.h"
#include "serial/serial.h"
#include "terminal/terminal.h"
#include "tests/sim/sim.h"
#include "tests/support/host.h"

namespace fixture {

// Constructed before the host, so that the host's hook is installed on the fresh machine.
struct FreshMachine {
    FreshMachine() {
        sim::reset();
        // Far beyond the longest wait a test makes (a silent line gives up after about 2200
        // ticks), so a core that hangs is stopped instead of hanging the suite.
        sim::set_tick_limit(200000);
        serial_open(0, 1);
    }
};

// The protocol settings in force for an exchange.
struct Mode {
    const char* name;
    bool quick_b;
    bool crc;
    std::int16_t block_size;
    std::int16_t window;
};
inline constexpr Mode kPlain = {"after ENQ", false, false, 511, 1};
inline constexpr Mode kQuick = {"Quick B, no CRC", true, false, 512, 1};
inline constexpr Mode kFull = {"Quick B, CRC, send-ahead", true, true, 1024, 2};

inline void settle(const Mode& m, host::Host& h) {
    proto.quick_b = m.quick_b ? 1 : 0;
    proto.use_crc = m.crc ? 1 : 0;
    proto.send_ahead = m.window == 2 ? 1 : 0;
    proto.block_size = m.block_size;
    proto.window = m.window;
    h.check = m.quick_b && m.crc ? wire::Check::Crc : wire::Check::Simple;
}

inline std::string banner(const Mode& m) {
    std::string s = "\r\n";
    if (!m.quick_b) return s;
    s += "*** Quick B is in effect ***\r\n";
    if (m.crc) s += "*** Using CRC ***\r\n";
    if (m.window == 2) s += "*** Send-Ahead enabled ***\r\n";
    return s;
}

// A number right-aligned in a field of the given width, whole when it is wider.
inline std::string field(std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

inline std::string block_prefix(unsigned block) {
    return "Block #" + field(block, 4) + ", ";
}

inline std::string upload_line(unsigned block, std::uint64_t pos, std::uint64_t rate,
                               std::uint64_t percent) {
    return block_prefix(block) + field(pos, 9) + " Bytes, at " + field(rate, 4) + "cps " +
           field(percent, 3) + "% Complete\r";
}

inline std::string download_line(unsigned block, std::uint64_t pos, std::uint64_t rate) {
    return block_prefix(block) + field(pos, 9) + " Bytes, at " + field(rate, 4) + "cps\r";
}

// Bytes a second: 4661 / 256 ticks a second.
inline std::uint64_t rate(std::uint64_t pos, std::uint64_t elapsed) {
    return elapsed == 0 ? 0 : (pos * 4661 / elapsed) >> 8;
}

inline std::string message(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

// Test names from the cases' own labels.
struct ByName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& p) const {
        return p.param.name;
    }
};
struct ByDirection {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& p) const {
        return std::string(std::get<0>(p.param) == 'D' ? "Download" : "Upload") +
               std::get<1>(p.param).name;
    }
};

inline const std::string kSuccess = message("Transfer successfully completed!");

}  // namespace fixture
