// kivo-host: the online host's side of the line, for users, for the end-to-end tests and for the
// benchmark. It runs the terminal's own protocol code (framing, check values, reader, send
// window) over the Linux platform, with the line attached to a pty, a tty or a TCP connection,
// and keeps here only what a host does differently: the text session, the handshake before a
// transfer, the order of packets in each direction, the served directory, and faults on demand.
//
// Modules, each calling only the ones below it (files, faults, adapt and log beside each other,
// fail.cpp under all):
//   main.cpp       command line; picks where the line comes from.
//   listen.cpp, pty.cpp, stdio.cpp (with relay.cpp)
//                  the ways a line comes (--listen, --pty, --stdio): a supervisor.cpp forks a
//                  process for each session on them, the listener one per caller, up to
//                  --max-sessions at once and --max-per-address from one address (serve.h).
//   serve.cpp      the process that serves one line, and --line's.
//   log.cpp        the operator's log, with everything a caller chose made harmless.
//   session.cpp    the text host (greeting, prompt, echo, HELP, DIR, DOWNLOAD, UPLOAD, BYE).
//   line.cpp       the session's line as text and the reports, under session, handshake and
//                  transfer, which share them.
//   handshake.cpp  the handshake before a transfer: ENQ, identification, query, parameters.
//   transfer.cpp   the bodies of a download and an upload.
//   adapt.cpp      the length of a download's packets and the block size offered, fitted to
//                  the damage the line shows. The protocol flow of a session is
//                  written down in session.h, which the three share.
//   files.cpp      the name rules and every file access inside the served directory.
//   faults.cpp     the fault plan and the transmit filter that carries out the line faults.
//   fail.cpp       the ground floor: the options, host_fail and line_lost.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- Options, fixed for the whole run --------------------------------------------------------

struct HostOptions {
    std::string dir = ".";   // the served directory
    int block_units = 8;     // block size offered, in units of 128 bytes
    bool crc = true;         // offer the CRC-16
    bool send_ahead = true;  // offer a window of two
    bool quick_b = true;     // false: no parameter exchange, so simple mode with 511-byte blocks
    bool overwrite = false;  // an upload may replace a file this run did not create
    bool query = false;      // ask the terminal's query packet once per connection
    bool any_name = false;   // test aid: put any typed name into the request (see --help)
    unsigned idle_timeout =
        600;  // seconds without a byte at the prompt that end a session; 0: none
};
extern HostOptions options;  // set by main.cpp; defined in fail.cpp, under every file

// ---- Fitting packets to the line (adapt.cpp) ---------------------------------------------------
//
// A download's data packets may be shorter than the block size in force, so the host halves
// their length after a packet had to be sent again (down to LENGTH_MIN) and doubles it after
// CLEAN_RUN_TO_GROW packets that went through at the first try, up to the block size, or less
// once the damage seen so far makes a shorter packet carry more (length_fit, which also cuts
// the next packet to that length at once). What the
// terminal receives is unchanged in form: it writes what each packet holds.
//
// Where the round trip is short a download starts at QUICK_START bytes and grows: on such a
// line the short packets cost a few frames' bytes, and a line that is bad from the first byte
// meets short packets, not 1024-byte ones, which it would damage until the terminal's reader
// gives up. On a long round trip a window of two short packets would leave the line idle, so
// the download starts at the block size.

constexpr int BLOCK_UNIT_BYTES = 128;
constexpr int LENGTH_MIN = BLOCK_UNIT_BYTES;
constexpr int CLEAN_RUN_TO_GROW = 8;
constexpr int QUICK_START = 2 * BLOCK_UNIT_BYTES;
constexpr double QUICK_ROUND_TRIP = 0.03;  // seconds: at most this, a download starts short

struct PacketLength {
    int limit = 1024;    // the block size in force
    int ceiling = 1024;  // the most it grows to: the limit, or less on a line seen to be bad
    int size = 1024;     // the length of the next data packet
    int clean = 0;       // packets through at the first try since the last change
};
void length_begin(PacketLength* l, int limit, int start);
// After each data packet: whether anything had to be sent again since the one before.
void length_after(PacketLength* l, bool repeated);
struct LineDamage;
// The ceiling for the damage seen so far in this transfer; a longer next packet is cut to it.
void length_fit(PacketLength* l, const LineDamage& d);

// What a transfer saw of the line: data bytes moved, packets that had to come again, and the
// typical length of those packets (line bytes are estimated from them).
struct LineDamage {
    std::uint64_t bytes = 0;
    std::uint64_t repeats = 0;
    double length = 1024;
};
constexpr std::uint64_t DAMAGE_SAMPLES = 4;  // fewer repeats than this leave the offer as it is
// Damaged bytes per line byte, estimated: repeats over the bytes put on the line.
double damage_rate(const LineDamage& d);
// The share of the line that blocks of `block` bytes carry at this byte error rate, with a
// window of two (see adapt.cpp).
double block_goodput(double byte_error_rate, int block);
// The block size in 128-byte units, 1 to max_units, that carries the most at that rate.
int best_block_units(double byte_error_rate, int max_units);
// What the next parameter packet offers after a transfer that saw `d` (and failed, or not).
int units_to_offer(const LineDamage& d, bool failed, int max_units);

// ---- Faults (faults.cpp) ---------------------------------------------------------------------
//
// A fault names a block of a transfer, counted from 1 in every transfer, or one step of the
// handshake before it, and happens once in each transfer that reaches that block or step. "The
// unit" of block N is what the host sends for it: data packet N in a download, the
// acknowledgement of data packet N in an upload.

enum class FaultKind {
    Corrupt,  // the unit goes out once with one byte changed
    Lose,     // the unit's first sending never reaches the line
    Repeat,   // the unit goes out twice
    Nak,      // upload: data packet N is refused with NAK as if its check had failed;
              // download: a stray NAK goes out just before data packet N
    Silence,  // the host stays silent for `seconds` before the unit
};

// What a fault happens to. Only Lose applies to every unit; Corrupt also to the opening packet.
enum class FaultUnit {
    Block,    // data block `block`, as above
    Enq,      // the host's ENQ
    Esc,      // the host's ESC
    Opening,  // the packet that follows them: the query, or else the parameter packet
    Reply,    // the terminal's ENQ reply: the host takes it as lost on the way
};

struct Fault {
    FaultKind kind;
    FaultUnit unit;
    std::uint32_t block;    // Block only
    std::uint32_t seconds;  // Silence only
};

// Parses "corrupt:N", "lose:N", "repeat:N", "nak:N", "silence:N:S", and "lose:U" or
// "corrupt:opening" for a handshake unit U (enq, esc, opening, reply); false when malformed.
bool fault_parse(const std::string& text, Fault* fault);
void fault_add(const Fault& fault);
// Whether a fault of this kind is due at this block (or handshake unit) of the current transfer;
// when it is, it is marked spent for the rest of the transfer and, for Silence, *seconds is set.
bool fault_due(FaultKind kind, std::uint32_t block, std::uint32_t* seconds = nullptr);
bool fault_due_at(FaultKind kind, FaultUnit unit);
// Reports on stderr that the fault has been carried out ("kivo-host: fault corrupt at block 5
// carried out", "... fault lose at enq carried out"), so that a test can tell a recovery from a
// fault that never happened.
void fault_done(FaultKind kind, std::uint32_t block);
void fault_done_at(FaultKind kind, FaultUnit unit);
// Every fault is due again: called at the start of each transfer, before its handshake.
void faults_rearm();
// Installs the transmit filter on the line. Without it no line fault can be carried out.
void faults_install_filter();
// The next first sending of the packet with sequence number `seq` (the data packet of `block`,
// or the handshake's opening packet) gets one byte changed at or after `offset` bytes from its
// opening DLE (Corrupt), or is dropped whole (Lose). `crc` tells the filter how many check
// bytes end the packet.
void filter_arm_corrupt(FaultUnit unit, std::uint32_t block, std::int16_t seq,
                        std::uint32_t offset);
void filter_arm_drop(FaultUnit unit, std::uint32_t block, std::int16_t seq, bool crc);
// Sleeps in short steps, each ending in a platform call (see platform_poll).
void sleep_seconds(std::uint32_t seconds);
// A platform call for the host's own waits outside the core: it ends the program when SIGTERM,
// SIGHUP or SIGINT came meanwhile, and sends what the transmitter holds.
void platform_poll();

// ---- Files (files.cpp) -----------------------------------------------------------------------
//
// Names are taken relative to the served directory and refused when empty, longer than 255
// bytes, absolute, with a drive, with a component beginning with '.', or with anything a person
// may not see (platform/linux/printable.h: controls, C1 raw or in UTF-8, bytes that are not
// UTF-8), since every caller's listing shows what one caller uploaded; '/' and '\' both
// separate components. No component is followed through a symbolic link, and only regular
// files are read or replaced. The rules are the terminal's (name_is_safe, NAME_MAX_LEN) and the
// platform's (text_printable), and names resolve by the platform's resolver (names.h).

// Opens the served directory; "" or the reason it cannot be served.
std::string files_init(const std::string& dir);
bool name_ok(const std::string& name);
// Opens a served file for reading. On success *fd, *size and *served (the name as the directory
// spells it: a name typed in the wrong case finds a file when only one matches) are set and ""
// is returned; otherwise the reason, for the user.
std::string serve_open(const std::string& name, int* fd, std::uint64_t* size, std::string* served);
// Where an upload is received: a hidden file in the target's directory, renamed over the target
// only when the whole file has arrived. upload_begin returns "" or the reason for refusing.
struct Upload {
    int dir_fd = -1;         // the directory the file lands in
    int fd = -1;             // the temporary file being written
    std::string temp_name;   // its name in dir_fd
    std::string final_name;  // the last component of the target
    std::string name;        // the target as typed
    bool replaces = false;   // the target exists (this run made it, or --overwrite)
};
std::string upload_begin(const std::string& name, Upload* upload);
bool upload_write(Upload* upload, const std::uint8_t* data, std::size_t n);
// Renames the finished file into place; "" or the reason it failed.
std::string upload_commit(Upload* upload);
// Removes the temporary file of a transfer that did not finish.
void upload_discard(Upload* upload);
// The served files at the top of the directory, sorted by name, with their sizes.
struct DirEntry {
    std::string name;
    std::uint64_t size;
};
std::vector<DirEntry> list_directory();

// ---- The ground floor (fail.cpp) -------------------------------------------------------------

// The line is COM1 of the emulated PC, so that the terminal's serial driver runs unchanged.
constexpr int LINE_COM = 1;
// Reports why the host cannot go on, on standard error, and ends it with status 2.
[[noreturn]] void host_fail(const std::string& what);
// Whether the line of this process is gone; the session's waits poll it.
bool line_lost();

// ---- The operator's log (log.cpp) ----------------------------------------------------------
//
// Lines go to standard error, "kivo-host[PID]: " and the text, each in one write; or to syslog,
// which adds the same prefix.

// What a caller chose, fit for the operator's terminal: what a person may see
// (platform/linux/printable.h: printable ASCII, UTF-8 characters with no byte in 0x80..0x9F)
// as it is, '\' as "\\", every byte of every other unit (C0 and C1 controls, DEL, the UTF-8
// spelling of a C1 control, stray 8-bit bytes, a character cut short) as \xNN.
std::string log_safe(const std::string& bytes);
// From now on lines go to syslog (daemon facility), for a host whose stderr is the line.
void log_to_syslog();
void log_line(const std::string& text);
// "session from PEER begins"; PEER is passed through log_safe here.
void log_session_begin(const std::string& peer);
// Why the session ends, for the line log_session_end writes (default: the host was stopped).
void log_session_reason(const std::string& reason);
// "session from PEER ends after S s: REASON", once per log_session_begin.
void log_session_end();

// ---- Lines and session processes (serve.h) ---------------------------------------------------
//
// Each never returns. The first three start the platform in the process that serves the line.

[[noreturn]] void serve_line(const std::string& line);
[[noreturn]] void serve_pty(bool tell);
// telnet: each connection is in telnet form, this side the server. max_per_address (0: no
// limit) bounds the sessions of callers from one IPv4 address or one IPv6 /64.
[[noreturn]] void serve_listen(const std::string& where, int max_sessions, int max_per_address,
                               bool telnet);
[[noreturn]] void serve_stdio();

// ---- Session (session.cpp) -------------------------------------------------------------------

enum class SessionEnd {
    Bye,       // the user said BYE
    Idle,      // nothing came within --idle-timeout
    LineLost,  // the other end went away
};
// Runs one session on the attached line: greeting, then commands until BYE, the idle limit or
// line loss.
SessionEnd session_run();
// For a session process that ends inside a transfer (its line lost, a signal; line.cpp):
// reports the transfer as cut short and removes an unfinished upload's file. Does nothing
// between transfers.
void session_abandon();
