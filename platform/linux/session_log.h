// The session log (kivo --log): what the console is given, and the program's own notes, marked.
//
// A regular file (or block device) is written in blocking mode and never loses a byte. Anything
// else a user may name (a FIFO that `tail -f` or a pager reads, a terminal) may have a reader
// that stops, and a write that waited for it would hold the keyboard with it (the write is on
// the core's thread, between its looks at the keys): so it is written without blocking, and
// what it cannot take within LOG_WAIT_MS is left out of it, told once on stderr. A write error
// (a full disk) gives the log up, told once; the session goes on either way.
//
// Calls, from the main thread:
//   log_start(fd, tell)      the log from now on (the descriptor is the log's from then on);
//                            sets its blocking mode as above. tell(text) gives the user a note
//                            (the console's, which logs it in turn).
//   log_timestamps(on)       every line of the log begins with the local time, "[HH:MM:SS.mmm] ".
//   log_on()                 whether there is a log.
//   log_bytes(bytes, n)      the console's bytes, as they are (or stamped, line by line).
//   log_note(text)           a note of the program's ("kivo: COM1 (...): line lost") on a line
//                            of its own, as "[kivo] COM1 (...): line lost".
//   log_flush_now(bytes, n)  one attempt, no wait, no note: for the end by a signal.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace linux_pc {

constexpr int LOG_WAIT_MS = 100;

void log_start(int fd, void (*tell)(std::string_view text));
void log_timestamps(bool on);
bool log_on();
void log_bytes(const std::uint8_t* bytes, std::size_t n);
void log_note(std::string_view text);
void log_flush_now(const std::uint8_t* bytes, std::size_t n);

}  // namespace linux_pc
