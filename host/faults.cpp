// Faults on demand, for the tests: the plan given on the command line, and the transmit filter
// that damages or drops one packet on its way to the line.
//
// The filter reads the host's outgoing bytes as the line carries them. A raw DLE 'B' only ever
// opens a packet (masking turns DLE into DLE 'P', and no masked byte is 'B'), so the filter
// holds a DLE until it has seen the byte after it, and a DLE 'B' until it has seen the sequence
// digit; then it knows whether this is the packet it was armed for. Every DLE the host sends is
// followed at once by another byte, so nothing is held while the host waits for an answer.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/host.h"
#include "platform/linux/linux_pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

// The names that --fault and the reports use.
struct KindName {
    const char* name;
    FaultKind kind;
};
constexpr KindName kind_names[] = {
    {"corrupt", FaultKind::Corrupt}, {"lose", FaultKind::Lose},       {"repeat", FaultKind::Repeat},
    {"nak", FaultKind::Nak},         {"silence", FaultKind::Silence},
};
static_assert(sizeof kind_names / sizeof kind_names[0] == 5, "one name per kind of fault");

struct UnitName {
    const char* name;
    FaultUnit unit;
};
constexpr UnitName unit_names[] = {
    {"enq", FaultUnit::Enq},
    {"esc", FaultUnit::Esc},
    {"opening", FaultUnit::Opening},
    {"reply", FaultUnit::Reply},
};
static_assert(sizeof unit_names / sizeof unit_names[0] == 4, "one name per handshake unit");

struct PlannedFault {
    Fault fault;
    bool spent;  // in the current transfer
};

enum class Armed {
    None,
    Corrupt,  // change one byte of the target packet
    Drop,     // drop the target packet whole
};

enum class FilterState {
    Pass,       // outside a packet we were armed for
    HeldDLE,    // a DLE is held back
    HeldB,      // DLE 'B' is held back; the digit decides
    Corrupt,    // inside the target packet, looking for the byte to change
    DropData,   // inside the target packet, dropping up to its raw ETX
    DropCheck,  // dropping its check bytes
};

struct Faults {
    std::vector<PlannedFault> plan;
    // The platform runs the filter where it flushes the line, on the main thread today; the
    // lock keeps arming and filtering apart should a flush ever move to another thread.
    std::mutex lock;
    Armed armed = Armed::None;
    FaultUnit target_unit = FaultUnit::Block;
    std::uint32_t target_block = 0;
    std::uint8_t target_digit = 0;
    std::uint32_t corrupt_at = 0;  // offset from the opening DLE
    int check_units = 1;           // 1 check byte in simple mode, 2 in CRC mode, each maskable
    FilterState state = FilterState::Pass;
    std::uint32_t position = 0;  // bytes of the target packet seen so far
    bool after_dle = false;      // the previous byte of the target packet was a masking DLE
    // Held bytes given back when the chunk had no room for them: they go first in the next one.
    std::string carry;
};
Faults faults;

void report_done(FaultKind kind, FaultUnit unit, std::uint32_t block) {
    const char* name = "";
    for (const KindName& k : kind_names) {
        if (k.kind == kind) name = k.name;
    }
    for (const UnitName& u : unit_names) {
        if (u.unit == unit) {
            std::fprintf(stderr, "kivo-host: fault %s at %s carried out\n", name, u.name);
            return;
        }
    }
    std::fprintf(stderr, "kivo-host: fault %s at block %u carried out\n", name,
                 static_cast<unsigned>(block));
}

// A printable byte changed in its lowest bit stays printable: the packet's framing is left
// whole and only its check value can tell, which is the fault the terminal must catch.
bool changeable(std::uint8_t b) {
    return b >= 0x20 && b <= 0x7E;
}

void filter_byte(std::uint8_t b, std::string* out) {
    Faults& f = faults;
    switch (f.state) {
        case FilterState::Pass:
            if (b == DLE && f.armed != Armed::None) {
                f.state = FilterState::HeldDLE;
            } else {
                *out += static_cast<char>(b);
            }
            break;
        case FilterState::HeldDLE:
            if (b == PACKET_LEAD) {
                f.state = FilterState::HeldB;
            } else {
                *out += static_cast<char>(DLE);
                *out += static_cast<char>(b);
                f.state = FilterState::Pass;
            }
            break;
        case FilterState::HeldB:
            if (b != f.target_digit) {
                *out += static_cast<char>(DLE);
                *out += static_cast<char>(PACKET_LEAD);
                *out += static_cast<char>(b);
                f.state = FilterState::Pass;
            } else if (f.armed == Armed::Corrupt) {
                *out += static_cast<char>(DLE);
                *out += static_cast<char>(PACKET_LEAD);
                *out += static_cast<char>(b);
                f.position = 3;
                f.state = FilterState::Corrupt;
            } else {
                f.after_dle = false;
                f.state = FilterState::DropData;
            }
            break;
        case FilterState::Corrupt:
            if (f.position >= f.corrupt_at && changeable(b)) {
                *out += static_cast<char>(b ^ 0x01);
                f.armed = Armed::None;
                f.state = FilterState::Pass;
                report_done(FaultKind::Corrupt, f.target_unit, f.target_block);
            } else {
                *out += static_cast<char>(b);
                ++f.position;
            }
            break;
        case FilterState::DropData:
            if (b == ETX && !f.after_dle) {
                f.state = FilterState::DropCheck;
                f.position = 0;  // from here: check units dropped
            }
            f.after_dle = !f.after_dle && b == DLE;
            break;
        case FilterState::DropCheck:
            if (b == DLE && !f.after_dle) {
                f.after_dle = true;  // the unit goes on with the masked byte
                break;
            }
            f.after_dle = false;
            if (++f.position == static_cast<std::uint32_t>(f.check_units)) {
                f.armed = Armed::None;
                f.state = FilterState::Pass;
                report_done(FaultKind::Lose, f.target_unit, f.target_block);
            }
            break;
        default: std::abort();
    }
}

// The transmit hook: the chunk is rewritten in place. It grows only by the two or three bytes
// held back from the chunk before, and only when the capacity allows; otherwise the rest waits
// for the next chunk, which follows at once (a held DLE is always followed by another byte).
std::size_t filter_chunk(void*, std::uint8_t* chunk, std::size_t length, std::size_t capacity) {
    const std::lock_guard<std::mutex> hold(faults.lock);
    std::string out;
    out.swap(faults.carry);
    for (std::size_t i = 0; i < length; ++i) filter_byte(chunk[i], &out);
    const std::size_t n = std::min(out.size(), capacity);
    std::memcpy(chunk, out.data(), n);
    faults.carry = out.substr(n);
    return n;
}

}  // namespace

bool fault_parse(const std::string& text, Fault* fault) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = text.substr(0, colon);
    bool known = false;
    for (const KindName& k : kind_names) {
        if (name == k.name) {
            fault->kind = k.kind;
            known = true;
        }
    }
    if (!known) return false;
    fault->unit = FaultUnit::Block;
    fault->block = 0;
    fault->seconds = 0;
    const std::string where = text.substr(colon + 1);
    for (const UnitName& u : unit_names) {
        if (where == u.name) {
            fault->unit = u.unit;
            return fault->kind == FaultKind::Lose ||
                   (fault->kind == FaultKind::Corrupt && u.unit == FaultUnit::Opening);
        }
    }
    char* end = nullptr;
    const unsigned long block = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || block == 0 || block > 0xFFFFFFFFul) return false;
    fault->block = static_cast<std::uint32_t>(block);
    if (fault->kind != FaultKind::Silence) return *end == '\0';
    if (*end != ':') return false;
    const char* s = end + 1;
    const unsigned long seconds = std::strtoul(s, &end, 10);
    if (end == s || *end != '\0' || seconds > 3600) return false;
    fault->seconds = static_cast<std::uint32_t>(seconds);
    return true;
}

void fault_add(const Fault& fault) {
    faults.plan.push_back({fault, false});
}

bool fault_due(FaultKind kind, std::uint32_t block, std::uint32_t* seconds) {
    for (PlannedFault& p : faults.plan) {
        if (p.spent || p.fault.kind != kind || p.fault.unit != FaultUnit::Block ||
            p.fault.block != block) {
            continue;
        }
        p.spent = true;
        if (seconds != nullptr) *seconds = p.fault.seconds;
        return true;
    }
    return false;
}

bool fault_due_at(FaultKind kind, FaultUnit unit) {
    for (PlannedFault& p : faults.plan) {
        if (p.spent || p.fault.kind != kind || p.fault.unit != unit) continue;
        p.spent = true;
        return true;
    }
    return false;
}

void fault_done(FaultKind kind, std::uint32_t block) {
    report_done(kind, FaultUnit::Block, block);
}

void fault_done_at(FaultKind kind, FaultUnit unit) {
    report_done(kind, unit, 0);
}

void faults_rearm() {
    for (PlannedFault& p : faults.plan) p.spent = false;
    const std::lock_guard<std::mutex> hold(faults.lock);
    faults.armed = Armed::None;
}

void filter_arm_corrupt(FaultUnit unit, std::uint32_t block, std::int16_t seq,
                        std::uint32_t offset) {
    const std::lock_guard<std::mutex> hold(faults.lock);
    faults.armed = Armed::Corrupt;
    faults.target_unit = unit;
    faults.target_block = block;
    faults.target_digit = static_cast<std::uint8_t>('0' + seq);
    faults.corrupt_at = offset;
}

void filter_arm_drop(FaultUnit unit, std::uint32_t block, std::int16_t seq, bool crc) {
    const std::lock_guard<std::mutex> hold(faults.lock);
    faults.armed = Armed::Drop;
    faults.target_unit = unit;
    faults.target_block = block;
    faults.target_digit = static_cast<std::uint8_t>('0' + seq);
    faults.check_units = crc ? 2 : 1;
}

void faults_install_filter() {
    if (!faults.plan.empty()) linux_set_tx_hook(1, filter_chunk, nullptr);
}

void platform_poll() {
    (void)tick_count();
}

void sleep_seconds(std::uint32_t seconds) {
    // The first call sends what the transmitter holds: the silence starts after the host's
    // last unit has gone out, not with it held back.
    platform_poll();
    constexpr long STEP_NS = 100000000;
    for (std::uint64_t steps = seconds * 10ull; steps > 0; --steps) {
        timespec t{0, STEP_NS};
        while (nanosleep(&t, &t) != 0) {
        }
        platform_poll();
    }
}
