// A tiny PC for the fuzz target: just enough of platform/pc.h for the serial driver, the
// keyboard poll and the protocol, with the fuzz input as the line.
//
// The line: the bytes are handed to the installed receive handler one per idle, without the
// clock moving, so a stream costs no virtual time; once a gap is due, or the bytes are all
// gone, each idle is one tick, so every time-out of the protocol is reached. Keys: ESC becomes
// ready once the line has delivered a given number of bytes. What the core transmits is
// counted and dropped. A run whose clock passes TICK_CAP is a hang and traps.

#pragma once

#include <cstddef>
#include <cstdint>

namespace line_pc {

constexpr std::uint32_t TICK_CAP = 200000;  // far above any bounded wait of the protocol
constexpr std::uint32_t GAP_TICKS = 250;    // longer than one read's 200 ticks
constexpr std::size_t ESC_MAX = 2;

struct Script {
    const std::uint8_t* line;
    std::size_t size;
    std::size_t gap_at;           // silence before this byte; size or more: none
    std::size_t esc_at[ESC_MAX];  // ESC typed once this many bytes are delivered
    std::size_t esc_count;
};

// A fresh machine playing the script.
void start(const Script& script);
std::uint32_t ticks();
std::size_t transmitted();

}  // namespace line_pc
