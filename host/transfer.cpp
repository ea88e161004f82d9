// The bodies of a transfer: a download sends the file with send_packet and flush_acks, an upload
// receives it with read_packet and send_ack, each with the faults due at its blocks; the
// handshake before them is handshake.cpp's.
//
// A download's first data packet does not wait for the acknowledgement of the request: the
// window of two lets it follow at once, and the terminal reads it once the file is created. A
// refusal then meets it at the terminal under the same number (see download()).
//
// Failures from the terminal: its failure packet is acknowledged by the core (get_ack while the
// host sends, here while it receives) and ends the transfer; rx_buf then holds 'F' and the code.
// After the last acknowledgement of an upload the terminal may still ask for it with ENQ ENQ
// if it was lost: the command reader answers ENQ with the acknowledgement of the last packet.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/session.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace host_session {

namespace {

// What a download under a name the host would refuse sends (--any-name): the test is about
// the terminal's answer to the name, not about the bytes.
constexpr char STAND_IN[] = "kivo-host: stand-in data for a name it would not serve.\r\n";

// ---- Both

// After a transfer that had packets sent again, the operator's log says how much and what the
// next parameter packet offers: the block size that the damage seen makes most efficient (a
// failure on errors counts as much damage however few packets went through).
void fit_offer(const char* verb, const LineDamage& damage, const std::string& result) {
    const bool failed =
        result != "ok" && result.find("failure packet") == std::string::npos && !line_lost();
    session.offer_units = units_to_offer(damage, failed, options.block_units);
    if (damage.repeats == 0 && !failed) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s: %llu packets came again, about %.1e of the bytes damaged; the next offer "
                  "is %d bytes",
                  verb, static_cast<unsigned long long>(damage.repeats), damage_rate(damage),
                  session.offer_units * BLOCK_UNIT);
    log_line(text);
}

// ---- Download

// Where a download's bytes come from: a served file, or the stand-in for --any-name.
struct Source {
    int fd = -1;
    std::size_t stand_in_left = 0;
};

// Fills up to n bytes; the count, 0 at the end, -1 on a read error.
std::int32_t source_read(Source* src, std::uint8_t* to, std::int32_t n) {
    if (src->fd < 0) {
        const std::size_t k =
            std::min<std::size_t>(src->stand_in_left, static_cast<std::size_t>(n));
        std::memcpy(to, STAND_IN + (sizeof STAND_IN - 1 - src->stand_in_left), k);
        src->stand_in_left -= k;
        return static_cast<std::int32_t>(k);
    }
    std::int32_t got = 0;
    while (got < n) {
        const ssize_t r = read(src->fd, to + got, static_cast<std::size_t>(n - got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::int32_t>(r);
    }
    return got;
}

// The host's own give-up rule while it sends. The core's wait gives up after ERROR_LIMIT errors,
// a few damaged packets in a row, which on a noisy line happens within the first seconds. The
// host, whose packets grow shorter as the line gets worse, waits again while the terminal is
// there to answer: up to SEND_WAITS failed waits for one packet, each of which ended on the
// terminal's answers rather than on silence (a silent wait takes a read's time per error) or
// on its failure packet. A terminal that has given up answers the next resent packet from its
// loop with a failure packet, which ends the transfer at once.
constexpr int SEND_WAITS = 4;
constexpr double NOISY_WAIT_SECONDS = 60.0;

// Whether a wait that failed after `seconds` may be tried again: the terminal answered, did not
// refuse, and the line is there.
bool wait_again(double seconds, int* failed) {
    return proto.rx_buf[0] != TYPE_FAILURE && !line_lost() && ++*failed < SEND_WAITS &&
           seconds < NOISY_WAIT_SECONDS;
}

// Waits until the window has room for one more packet. 1 there is; 0 the host gives up.
std::int16_t wait_for_room() {
    int failed = 0;
    for (int waits = 0; proto.outstanding >= proto.window; ++waits) {
        // A host packet read by the wait retires nothing: a bounded number of them.
        if (waits > ERROR_LIMIT * SEND_WAITS) return 0;
        proto.rx_buf[0] = TYPE_NONE;
        const Clock::time_point start = Clock::now();
        if (get_ack() == 0 && !wait_again(seconds_since(start), &failed)) return 0;
    }
    return 1;
}

// The same at the end, until nothing is outstanding.
std::int16_t flush_patiently() {
    int failed = 0;
    for (int waits = 0; proto.outstanding > 0; ++waits) {
        if (waits > ERROR_LIMIT * SEND_WAITS) return 0;
        proto.rx_buf[0] = TYPE_NONE;
        const Clock::time_point start = Clock::now();
        if (get_ack() == 0 && !wait_again(seconds_since(start), &failed)) return 0;
    }
    return 1;
}

// Sends one data packet of `len` bytes already in the slot at next_slot, with the faults that
// are due at this block.
std::int16_t send_data(std::uint32_t block, std::int16_t len) {
    std::uint32_t seconds = 0;
    if (fault_due(FaultKind::Silence, block, &seconds)) {
        sleep_seconds(seconds);
        fault_done(FaultKind::Silence, block);
    }
    if (fault_due(FaultKind::Nak, block)) {
        send_nak();
        fault_done(FaultKind::Nak, block);
    }
    const std::int16_t seq = seq_after(proto.seq_num);
    if (fault_due(FaultKind::Corrupt, block)) {
        // Past the middle of the packet, so that the terminal reads most of it first.
        filter_arm_corrupt(FaultUnit::Block, block, seq, 4 + static_cast<std::uint32_t>(len) / 2);
    } else if (fault_due(FaultKind::Lose, block)) {
        filter_arm_drop(FaultUnit::Block, block, seq, crc_in_force());
    }
    const std::uint16_t slot = proto.next_slot;
    if (wait_for_room() == 0 || send_packet(len) == 0) return 0;
    if (fault_due(FaultKind::Repeat, block)) {
        emit_packet(slot);
        fault_done(FaultKind::Repeat, block);
    }
    return 1;
}

// The host gives up sending a file after its own limits: the failure packet tells the terminal
// so at once, where the terminal's limits would keep it reading for minutes (a receiver passes
// over what it cannot use without counting it, so it is the patient side). Its acknowledgement
// is awaited within the limits a failure packet has (send_failure).
//
// Not so when receiving: the terminal as sender counts two errors for each NAK and so always
// meets its own limits before the host does; a failure packet would then reach a terminal back
// in its loop, which takes it for a new exchange and answers with one of its own.
std::string give_up(const std::string& why) {
    send_failure(FAIL_ABORT);
    return why + "; failure packet sent";
}

// Sends the file and the transfer-complete packet; *units counts the packets sent. Each data
// packet is as long as the line allows (PacketLength), and *damage gathers what the line did.
std::string download_body(Source* src, std::uint64_t* bytes, std::uint32_t* units,
                          LineDamage* damage) {
    std::uint32_t block = 0;
    PacketLength length;
    length_begin(&length, proto.block_size,
                 session.round_trip <= QUICK_ROUND_TRIP ? QUICK_START : proto.block_size);
    std::uint16_t repeats = proto.repeats;
    for (;;) {
        std::uint8_t* d = proto.slots[proto.next_slot].data;
        d[0] = TYPE_DATA;
        const std::int32_t n = source_read(src, d + 1, length.size);
        if (n < 0) {
            send_failure(FAIL_FILE);
            return "read error on this side";
        }
        if (n == 0) break;
        const int sent_at = length.size;
        const std::int16_t ok = send_data(++block, static_cast<std::int16_t>(n));
        const auto again = static_cast<std::uint16_t>(proto.repeats - repeats);
        repeats = proto.repeats;
        damage->repeats += again;
        if (again > 0) damage->length = sent_at;
        if (ok == 0) return failure_reason("no acknowledgement");
        damage->bytes += static_cast<std::uint64_t>(n);
        length_fit(&length, *damage);
        length_after(&length, again > 0);
        ++*units;
        *bytes += static_cast<std::uint64_t>(n);
    }
    std::uint8_t* d = proto.slots[proto.next_slot].data;
    d[0] = TYPE_TRANSFER;
    d[1] = TRANSFER_COMPLETE;
    if (wait_for_room() == 0 || send_packet(1) == 0) return failure_reason("no acknowledgement");
    ++*units;
    if (flush_patiently() == 0) return failure_reason("no acknowledgement");
    return "ok";
}

}  // namespace

void download(const std::string& typed) {
    const Clock::time_point start = Clock::now();
    Source src;
    std::string name = typed;
    if (!name_ok(typed)) {
        if (!options.any_name) {
            refuse("download", typed, start, "\r\nThat name cannot be served.\r\n",
                   "not a plain name");
            return;
        }
        src.stand_in_left = sizeof STAND_IN - 1;
    } else {
        std::uint64_t size = 0;
        const std::string why = serve_open(typed, &src.fd, &size, &name);
        if (!why.empty()) {
            refuse("download", typed, start, "\r\n" + shown(typed) + ": " + why + "\r\n", why);
            return;
        }
    }
    std::string result;
    std::uint64_t bytes = 0;
    LineDamage damage;
    transfer_opens("download", name, start, &bytes, nullptr);
    faults_rearm();
    if (!prepare_terminal(&result)) {
        say("\r\nThe transfer could not begin: " + result + ".\r\n");
    } else {
        begin_exchange();
        build_request(TRANSFER_DOWNLOAD, name);
        // The first packet of the file follows the request at once when the window holds two.
        // The terminal reads it once it has created the file; but when it refuses the request,
        // its failure packet takes that packet's number, so it reads the packet as a repeat of
        // the one it just sent and waits inside that read. settle() ends the wait, and
        // drain_until_quiet answers the ENQ ENQ of a terminal that met the packet damaged.
        std::uint32_t units = 0;
        if (send_packet(static_cast<std::int16_t>(2 + name.size())) == 0) {
            result = "no acknowledgement of the request";
        } else {
            result = download_body(&src, &bytes, &units, &damage);
            const bool request_open =
                units <= 1 && proto.outstanding == static_cast<std::int16_t>(units + 1);
            if (result == "no acknowledgement" && request_open) {
                result = "no acknowledgement of the request";
            } else if (proto.rx_buf[0] == TYPE_FAILURE && request_open && units == 1) {
                settle();
            }
        }
    }
    if (src.fd >= 0) close(src.fd);
    if (result == "no acknowledgement" && !line_lost()) result = give_up(result);
    if (result != "ok" && line_lost()) result = "the terminal left the line";
    transfer_closes();
    report("download", name, bytes, start, result);
    fit_offer("download", damage, result);
    if (result != "ok") drain_until_quiet();
}

// ---- Upload

namespace {

// Acknowledges data packet `block` (already written), with the faults due at it.
void acknowledge_data(std::uint32_t block) {
    std::uint32_t seconds = 0;
    if (fault_due(FaultKind::Silence, block, &seconds)) {
        sleep_seconds(seconds);
        fault_done(FaultKind::Silence, block);
    }
    if (fault_due(FaultKind::Lose, block)) {
        fault_done(FaultKind::Lose, block);
    } else if (fault_due(FaultKind::Corrupt, block)) {
        // Not a digit any more: a changed digit could acknowledge the wrong packet.
        serial_put(DLE);
        serial_put(static_cast<std::uint8_t>(('0' + proto.seq_num) ^ 0x40));
        fault_done(FaultKind::Corrupt, block);
    } else {
        send_ack();
        if (fault_due(FaultKind::Repeat, block)) {
            send_ack();
            fault_done(FaultKind::Repeat, block);
        }
    }
}

// The next packet from the terminal. The reader gives up after ERROR_LIMIT errors, which a noisy
// line brings within a few packets (each damaged packet costs one, the packet sent behind it a
// second); the terminal as sender has limits of its own and meets them first when it is really
// stuck. So the host counts what the terminal's reader counts, a run without progress: up to
// SEND_WAITS reads in a row may fail, each on the terminal's bytes (a silent read takes a
// read's time for each error).
// *repeats counts the reads' errors (the core's counter wraps; this one does not).
std::int16_t read_patiently(std::uint64_t* repeats) {
    int failed = 0;
    for (;;) {
        const Clock::time_point start = Clock::now();
        const std::uint16_t before = proto.repeats;
        const std::int16_t got = read_packet(FROM_DLE, NAK_ERRORS);
        *repeats += static_cast<std::uint16_t>(proto.repeats - before);
        if (got != 0) return 1;
        if (!wait_again(seconds_since(start), &failed)) return 0;
    }
}

// Receives the file whose first packet await_answer has put in rx_buf; *repeats gathers the
// errors of its reads.
std::string upload_body(Upload* up, bool keep, std::uint64_t* bytes, std::uint64_t* repeats) {
    std::uint32_t block = 0;
    // The number before the packet in rx_buf: a refused packet puts seq_num back, so that the
    // terminal's resend is the packet expected and not a repeat.
    std::int16_t before = static_cast<std::int16_t>(proto.seq_num == 0 ? 9 : proto.seq_num - 1);
    for (;;) {
        switch (proto.rx_buf[0]) {
            case TYPE_DATA: {
                if (fault_due(FaultKind::Nak, block + 1)) {
                    proto.seq_num = before;
                    send_nak();
                    fault_done(FaultKind::Nak, block + 1);
                    break;
                }
                // A packet with nothing after its sequence digit can still show an 'N' left
                // by an attempt the reader refused: it carries no bytes.
                const auto n = static_cast<std::size_t>(proto.rx_len > 0 ? proto.rx_len - 1 : 0);
                if (keep && !upload_write(up, proto.rx_buf + 1, n)) {
                    send_failure(FAIL_FILE);
                    return std::string("write error on this side: ") + std::strerror(errno);
                }
                *bytes += n;
                acknowledge_data(++block);
                break;
            }
            case TYPE_TRANSFER:
                if (proto.rx_buf[1] != TRANSFER_COMPLETE) {
                    send_failure(FAIL_NOT_DONE);
                    return "a transfer packet other than 'T' 'C'";
                }
                // The file is put in place before the last acknowledgement, so that the
                // terminal reports success only for a file that is really there.
                if (keep) {
                    const std::string why = upload_commit(up);
                    if (!why.empty()) {
                        send_failure(FAIL_FILE);
                        return "cannot put the file in place: " + why;
                    }
                }
                send_ack();
                return "ok";
            case TYPE_FAILURE: send_ack(); return failure_reason("");
            default: break;  // not ours to act on; the terminal goes on
        }
        before = proto.seq_num;
        if (read_patiently(repeats) == 0) return "no packet from the terminal";
    }
}

}  // namespace

void upload(const std::string& typed) {
    const Clock::time_point start = Clock::now();
    Upload up;
    bool keep = true;
    if (!name_ok(typed)) {
        if (!options.any_name) {
            refuse("upload", typed, start, "\r\nThat name cannot be received.\r\n",
                   "not a plain name");
            return;
        }
        keep = false;  // counted and dropped: nothing lands outside the directory
    } else {
        const std::string why = upload_begin(typed, &up);
        if (!why.empty()) {
            refuse("upload", typed, start, "\r\n" + shown(typed) + ": " + why + "\r\n", why);
            return;
        }
    }
    std::string result;
    std::uint64_t bytes = 0;
    LineDamage damage;
    transfer_opens("upload", typed, start, &bytes, keep ? &up : nullptr);
    faults_rearm();
    if (!prepare_terminal(&result)) {
        say("\r\nThe transfer could not begin: " + result + ".\r\n");
    } else {
        begin_exchange();
        build_request(TRANSFER_UPLOAD, typed);
        if (send_packet(static_cast<std::int16_t>(2 + typed.size())) == 0 || await_answer() == 0) {
            result = "no answer to the request";
        } else {
            result = upload_body(&up, keep, &bytes, &damage.repeats);
            damage.length = proto.block_size;
        }
    }
    if (keep && result != "ok") upload_discard(&up);
    if (result != "ok" && line_lost()) result = "the terminal left the line";
    transfer_closes();
    report("upload", typed, bytes, start, result);
    damage.bytes = bytes;
    fit_offer("upload", damage, result);
    if (result != "ok") drain_until_quiet();
}

}  // namespace host_session
