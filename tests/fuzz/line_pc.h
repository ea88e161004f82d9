// A tiny PC for the fuzz target: just enough of pc/pc.h for the serial driver, the
// keyboard poll and the protocol, with the fuzz input as the line.
//
// The line: the bytes are handed to the installed receive handler one per idle, without the
// clock moving, so a stream costs no virtual time; once a gap is due, or the bytes are all
// gone, each idle is one tick, so every time-out of the protocol is reached. Keys: ESC becomes
// ready once the line has delivered a given number of bytes. What the core transmits is
// counted and dropped. A run whose clock passes TICK_CAP is a hang and traps.
//
// Files: in memory, a few at a time. Opening any name finds a file of `upload_size` bytes of a
// fixed pattern (unless `open_fails`); creating one starts it empty (unless `create_fails`);
// writes stop at `write_limit` bytes in a file, as on a full disk; reads from `read_error_at`
// on fail. A file operation on a name that could leave the working directory (empty, absolute,
// a drive, a component beginning with '.', a control character), or on a handle that is not
// open, traps: the core must never ask for either.
//
// Why not the simulated PC of tests/sim: that machine is for asserting what the core did (it
// records every register write, every transmitted byte and each file in full, schedules keys
// and bytes in virtual time, and reports a runaway core to the test). Here a run must cost
// next to nothing, allocate nothing, and key its events to the place in the input rather than
// to the clock, so that a mutation of the header moves the ESC or the silence to another byte
// of the stream; and the platform calls are themselves the oracle: they trap where the unit
// tests' machine would answer with an error.

#pragma once

#include <cstddef>
#include <cstdint>

namespace line_pc {

constexpr std::uint32_t TICK_CAP = 200000;  // far above any bounded wait of the protocol
constexpr std::uint32_t GAP_TICKS = 250;    // longer than one read's 200 ticks
constexpr std::size_t ESC_MAX = 2;
constexpr std::uint32_t KEY_WAIT_MAX = 22;

struct Script {
    const std::uint8_t* line;
    std::size_t size;
    std::size_t gap_at;           // silence before this byte; size or more: none
    std::size_t esc_at[ESC_MAX];  // ESC typed once this many bytes are delivered
    std::size_t esc_count;
    bool alt_x;                 // the keys typed are Alt-X, not ESC
    bool trickle;               // each line byte comes a tick after the one before
    std::size_t upload_size;    // bytes of every file that is opened
    bool open_fails;            // no file can be opened
    bool create_fails;          // no file can be created
    std::size_t write_limit;    // a file takes no more bytes than this
    std::size_t read_error_at;  // a read that starts here or later fails
};

// The script both targets read off the head of a fuzz input: bytes 4 and 5 place up to two ESC
// keystrokes and byte 6 a silence, in steps of 8 line bytes (0: none); byte 7, in a head that
// has one, makes the keys Alt-X (bit 0) and trickles the line a byte a tick (bit 1). The line is
// what follows the first `header` bytes. The file faults are left off.
//
// A key typed is looked at by an exchange within a second: a key left untaken for KEY_WAIT_MAX
// ticks traps. (The wait for the 'B' after a DLE, 20 ticks, comes before an exchange opens.)
Script script_from(const std::uint8_t* data, std::size_t size, std::size_t header);

constexpr std::size_t FILE_MAX = 65536;  // the most a file here holds
constexpr std::size_t FILES_MAX = 4;     // files a run may open or create

// A fresh machine playing the script.
void start(const Script& script);
// Where the console's bytes (DOS handle 1) go, one call per write, for a target that judges
// them; nullptr, the default, drops them. start() leaves it as it is.
using ConsoleSink = void (*)(const std::uint8_t* bytes, std::size_t count);
void set_console_sink(ConsoleSink sink);
std::uint32_t ticks();
std::size_t transmitted();
std::size_t delivered();   // line bytes handed to the receive handler so far
std::size_t open_files();  // handles not yet closed
// The bytes of the file created last, and their count; nullptr when none was created (or its
// place has been taken by a file opened since).
const std::uint8_t* created(std::size_t* size);
// Byte i of every file that is opened.
std::uint8_t upload_byte(std::size_t i);

}  // namespace line_pc
