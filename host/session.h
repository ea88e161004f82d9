// What the files of a kivo-host session share: session.cpp (the text session: the commands),
// handshake.cpp (the handshake before a transfer), transfer.cpp (the bodies of a download and
// an upload), and below the three line.cpp (the line as text, the reports). They call
// session -> transfer -> handshake -> line, never back up.
//
// A session is a greeting, a prompt, and commands typed by the user, echoed as a host does.
// DOWNLOAD and UPLOAD run one transfer each, all of it on the line below, with the terminal's own
// protocol code doing the framing, the checks, the reading and the send window. The host and the
// terminal count sequence numbers with one counter each that both sides move alike: every packet
// either side sends carries the number after the last one sent or accepted.
//
//   host                                        terminal
//   ENQ                                  ->     settings back to their defaults, seq 0
//   ESC  (once per connection)           ->
//   DLE B '1' '+' 1 sa units crc         ->     (not when --no-quick-b: then simple mode, 511)
//                                        <-     DLE '+' DLE '0'
//                                        <-     "#VCO,PB,DT,+74" CR
//                                        <-     DLE B '2' '+' 1 1 8 1 1
//   DLE '2'                              ->     the agreed settings take effect on both sides
//
//   DOWNLOAD                                    (the host sends: send_packet, flush_acks)
//   DLE B '3' 'T' 'D' 'B' name           ->     right after DLE '2'
//   DLE B '4' 'N' data                   ->     right after the request when the window is two,
//                                               then one or two in flight, as the window allows
//                                        <-     DLE '3', or a failure packet 'F' 'E' numbered 4
//                                        <-     DLE '4' ...
//   DLE B 'k' 'T' 'C'                    ->
//                                        <-     DLE 'k'
//
//   UPLOAD                                      (the host receives: read_packet, send_ack)
//   DLE B '3' 'T' 'U' 'B' name           ->     right after DLE '2'
//                                        <-     DLE B '4' 'N' data: the answer to the request,
//                                               which the terminal never acknowledges; or 'F' 'E'
//   DLE '4'                              ->     ...
//                                        <-     DLE B 'k' 'T' 'C'
//   DLE 'k'                              ->     (only once the file is in place; else 'F' 'E')
//
// With --query the opening packet is the query, once per connection: DLE B '1' '?' goes out
// after ESC, its answer DLE B '2' '?' 1 comes back after the identification, and DLE '2' with
// the parameter packet, now '3', follows it. Later transfers on the same connection skip the
// identification and the query. All numbers wrap from '9' to '0'.

#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "protocol/protocol.h"

namespace host_session {

using Clock = std::chrono::steady_clock;

// ---- line.cpp

struct Session {
    bool identified = false;  // the terminal's identification was checked on this connection
    bool queried = false;     // and its answer to the query read
    // The last command ended in CR: a LF right after it belongs to it (a terminal that sends
    // CR LF for Enter), not to an empty command of its own.
    bool command_ended_by_cr = false;
    int offer_units = 0;      // the block size the next parameter packet offers; 0: the options'
    double round_trip = 1.0;  // seconds from the last ENQ to its reply (1: not measured)
};
extern Session session;  // set anew by each session_run

double seconds_since(Clock::time_point start);
void say(const std::string& text);
// Reads bytes until the last ones received equal `pattern`, or the time is up. *heard, when
// given, is set if any byte came.
bool expect(const char* pattern, std::size_t n, double seconds, bool* heard = nullptr);
void drain_input();
// After a transfer that failed the terminal may still be retrying: wait for a quiet line,
// answering ENQ as a reader would, so that the prompt is not taken for protocol bytes.
void drain_until_quiet();
// The name with each character a person may not see as '?', fit for the caller's screen.
std::string shown(const std::string& name);
// "VERB "NAME": B bytes in S s, R bytes/s: RESULT" in the operator's log, NAME through log_safe.
void report(const char* verb, const std::string& name, std::uint64_t bytes, Clock::time_point start,
            const std::string& result);
// The transfer under way, for a session that ends in the middle of it (the line lost, a
// signal): session_abandon reports it and removes what an unfinished upload wrote. The counter
// and the upload live in the transfer's own frame, which is still there when the process ends
// from inside one of its waits. transfer_opens and transfer_closes bracket each transfer.
struct Active {
    bool open = false;
    const char* verb = "";
    std::string name;
    Clock::time_point start;
    const std::uint64_t* bytes = nullptr;
    Upload* upload = nullptr;  // an upload whose file is kept, else null
};
void transfer_opens(const char* verb, const std::string& name, Clock::time_point start,
                    const std::uint64_t* bytes, Upload* upload);
void transfer_closes();
// A transfer refused before anything went on the line: the user is told why on the screen,
// the operator in the log.
void refuse(const char* verb, const std::string& typed, Clock::time_point start,
            const std::string& screen, const std::string& why);
// Why the core gave up, as far as what it left tells: a failure packet from the terminal leaves
// 'F' and its code in rx_buf (which is cleared before each step that can fail).
std::string failure_reason(const char* otherwise);

// ---- handshake.cpp

// The window empty, rx_buf[0] cleared: the start of each exchange of packets.
void begin_exchange();
// ENQ, the identification, the query and the parameter exchange as the options ask; true when
// the terminal is ready for a request, else false and *why says what failed.
bool prepare_terminal(std::string* why);
// Builds the transfer request at next_slot: 'T', direction ('D' or 'U'), 'B' (binary), the name.
// The name is copied whole: it came from a command line, which read_command keeps to
// COMMAND_MAX bytes, so it always fits the slot.
void build_request(std::uint8_t direction, const std::string& name);
constexpr std::size_t COMMAND_MAX = 300;  // the longest command line kept; the rest is dropped
static_assert(REQUEST_NAME + COMMAND_MAX <= PACKET_MAX, "a typed name must fit a request packet");
// Waits for the packet with which the terminal answers the host's packet just sent. 1: the
// answer is in rx_buf, and the host's packet counts as acknowledged.
std::int16_t await_answer();
// Brings a terminal that may be inside an exchange back to its loop, whatever its settings and
// numbers.
void settle();

// ---- transfer.cpp

// One transfer each, from the typed name to the report; the line is quiet again at the end.
void download(const std::string& typed);
void upload(const std::string& typed);

}  // namespace host_session
