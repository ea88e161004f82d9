// The session's line as text (say, expect, the drains) and the reports of a transfer: what
// session.cpp, handshake.cpp and transfer.cpp share, below all three (session.h).

#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/session.h"
#include "platform/linux/printable.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace host_session {

namespace {

constexpr double QUIET_SECONDS = 1.0;  // silence that ends the draining after a failed transfer

}  // namespace

Session session;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The line as text --------------------------------------------------------------------------

void say(const std::string& text) {
    // The cast keeps a byte above 0x7F, such as part of a UTF-8 character, from being passed on as
    // a negative value.
    for (char c : text) serial_put(static_cast<std::uint8_t>(c));
}

// Matches over a sliding window of the last n bytes, so the pattern is found wherever it starts:
// waiting for "AB", the input "AAB" leaves "AA", then "AB", and matches. Bytes read on the way are
// consumed, and false means the time ran out or the line went.
bool expect(const char* pattern, std::size_t n, double seconds, bool* heard) {
    const Clock::time_point start = Clock::now();
    std::string tail;
    while (seconds_since(start) < seconds && !line_lost()) {
        const std::int16_t b = serial_get_timed(1);
        if (b < 0) continue;
        // Set by any byte, matching or not, and never cleared here, so the caller must start it at
        // false.
        if (heard != nullptr) *heard = true;
        tail += static_cast<char>(b);
        if (tail.size() > n) tail.erase(0, tail.size() - n);
        if (tail.size() == n && std::memcmp(tail.data(), pattern, n) == 0) return true;
    }
    return false;
}

// Takes only what has already arrived and does not wait for more.
void drain_input() {
    while (serial_get() >= 0) {
    }
}

void drain_until_quiet() {
    Clock::time_point last = Clock::now();
    while (seconds_since(last) < QUIET_SECONDS && !line_lost()) {
        const std::int16_t b = serial_get_timed(1);
        if (b < 0) continue;
        // A terminal that asks with ENQ still gets its acknowledgement while everything else it
        // sends is thrown away.
        if (b == ENQ) send_ack();
        last = Clock::now();
    }
}

// ---- Reports -----------------------------------------------------------------------------------

std::string shown(const std::string& name) {
    return linux_pc::text_shown(name);
}

void report(const char* verb, const std::string& name, std::uint64_t bytes, Clock::time_point start,
            const std::string& result) {
    const double secs = seconds_since(start);
    // A transfer refused at once may show no elapsed time; the rate is then 0 rather than a
    // division by zero.
    const double rate = secs > 0 ? static_cast<double>(bytes) / secs : 0.0;
    char figures[96];
    std::snprintf(figures, sizeof figures, "%llu bytes in %.2f s, %.0f bytes/s",
                  static_cast<unsigned long long>(bytes), secs, rate);
    log_line(std::string(verb) + " \"" + log_safe(name) + "\": " + figures + ": " + result);
}

Active active;

// Keeps the pointers, not the values behind them, so that session_abandon reads the byte count as
// it stands when the session ends. Both objects must therefore live until transfer_closes.
void transfer_opens(const char* verb, const std::string& name, Clock::time_point start,
                    const std::uint64_t* bytes, Upload* upload) {
    active = Active{true, verb, name, start, bytes, upload};
}

void transfer_closes() {
    // The pointers stay set, so they may be followed only while open is true.
    active.open = false;
}

void refuse(const char* verb, const std::string& typed, Clock::time_point start,
            const std::string& screen, const std::string& why) {
    say(screen);
    report(verb, typed, 0, start, "refused: " + why);
}

std::string failure_reason(const char* otherwise) {
    if (proto.rx_buf[0] != TYPE_FAILURE) return otherwise;
    const char code = static_cast<char>(proto.rx_buf[1]);
    const char* what = code == FAIL_ABORT      ? " (aborted by the user)"
                       : code == FAIL_FILE     ? " (a file error)"
                       : code == FAIL_NOT_DONE ? " (refused)"
                                               : "";
    return std::string("failure packet '") + code + "' from the terminal" + what;
}

}  // namespace host_session

using namespace host_session;

void session_abandon() {
    if (!active.open) return;
    // Cleared first, so a second call returns at once and the transfer is reported once.
    active.open = false;
    if (active.upload != nullptr) upload_discard(active.upload);
    report(active.verb, active.name, *active.bytes, active.start,
           line_lost() ? "the terminal left the line" : "the host was stopped");
}
