// The waits of an exchange: the timed reads under the reader and the acknowledgement wait, the
// byte budgets that bound each wait, and the user's abort, which every read watches for and
// whose quit ends every wait once its time is up. Nothing here sends: acting on an abort (the
// failure packet) is the send window's.

#include "console/console.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

constexpr std::uint8_t UNMASK = 0x1F;  // any byte after DLE stands for its low five bits

}  // namespace

namespace {

// The keyboard is looked at once a tick by the reads of an exchange, whether bytes stream or
// the line is silent: a key typed during any wait is seen within a tick, and a stream of bytes
// costs no BIOS call per byte.
bool key_look_due(std::uint32_t now) {
    if (proto.keys_looked != 0 && proto.keys_looked_at == now) return false;
    proto.keys_looked = 1;
    proto.keys_looked_at = now;
    return true;
}

}  // namespace

std::int16_t read_byte() {
    return read_byte_within(READ_TICKS);
}

namespace {

// The wait of read_byte_within, from the tick it began, with every test in every pass.
[[gnu::noinline]] std::int16_t read_byte_waiting(std::uint32_t ticks, std::uint32_t start) {
    proto.last_byte = -1;
    std::uint32_t now = start;
    for (;;) {
        if (proto.abort_typed != 0 || out_of_time() != 0) return 0;
        if (key_look_due(now) && abort_requested() != 0) {
            proto.abort_typed = 1;
            return 0;
        }
        // The time test first, as in serial_get_timed: a wait of 0 ticks takes no byte.
        if (now - start >= ticks) return 0;
        const std::int16_t b = serial_get();
        if (b >= 0) {
            proto.last_byte = b;
            proto.read_at = now;
            if (proto.quit_renews != 0) proto.quit_at = tick_count();
            return 1;
        }
        cpu_idle();
        now = tick_count();
    }
}

}  // namespace

// Flattened: on a PC the fast path is the cost of every byte received, so the tick count and
// the ring are read here, with no call between.
[[gnu::flatten]] std::int16_t read_byte_within(std::uint32_t ticks) {
    const std::uint32_t start = tick_count();
    // The fast path, for a byte that waits on a tick at which a read has already made every
    // test and passed them: the keyboard was looked at on this tick, no quit is under way (so no
    // quit's time can be up), and a wait of at least one tick cannot be over on the tick it
    // began. Each test would give what it gave, so a stream of bytes costs one look at the
    // tick count a byte.
    if (proto.keys_looked != 0 && proto.keys_looked_at == start && proto.quitting == 0 &&
        proto.abort_typed == 0 && ticks != 0) {
        const std::int16_t b = serial_get();
        if (b >= 0) {
            proto.last_byte = b;
            proto.read_at = start;
            return 1;
        }
    }
    return read_byte_waiting(ticks, start);
}

std::uint16_t abort_wanted() {
    if (proto.abort_typed == 0 && abort_requested() != 0) proto.abort_typed = 1;
    return proto.abort_typed;
}

void start_quit() {
    proto.abort_typed = 0;
    // A host that has fallen silent must not hold the user for the protocol's full limits
    // (about 100 s) once the user asked to end; a host still sending moves the limit on with
    // every byte. Alt-X wants out even then. Another ESC sends another failure packet and
    // starts its wait afresh; only Alt-X's wait, once it runs, is moved by nothing.
    const bool afresh = proto.quitting == 0 || proto.quit_renews != 0;
    if (afresh) proto.quit_at = tick_count();
    proto.quit_renews = afresh && keyboard.quit_typed == 0 ? 1 : 0;
    proto.quitting = 1;
}

void abandon_exchange() {
    proto.abort_typed = 1;
    proto.quit_renews = 0;
    if (proto.quitting == 0) {
        proto.quitting = 1;
        proto.quit_at = tick_count();
    }
}

std::uint16_t out_of_time() {
    // A wait that runs at midnight sees a huge difference and ends, as every timed read does.
    const std::uint32_t limit = proto.quit_renews != 0 ? ABORT_QUIET_TICKS : QUIT_TICKS;
    return proto.quitting != 0 && tick_count() - proto.quit_at >= limit ? 1 : 0;
}

void budget_start(WaitBudget* b) {
    b->start = tick_count();
    // Worked out once: budget_spent is asked for every byte, and the line's rate holds still
    // for an attempt.
    b->ticks = serial_line_ticks(LINE_BUDGET) + READ_TICKS;
    b->bytes = 0;
}

std::uint16_t budget_spent(WaitBudget* b) {
    if (++b->bytes > LINE_BUDGET) return 1;
    // The tick of the read that took the byte: asked after every byte, the budget's time runs
    // at the tick's granularity like every other time test.
    return proto.read_at - b->start >= b->ticks ? 1 : 0;
}

[[gnu::flatten]] std::int16_t read_unmasked() {
    proto.last_masked = 0;
    if (read_byte() == 0) return 0;
    // Only DLE itself masks: 0x90 is an ordinary byte here.
    if (proto.last_byte != DLE) return 1;
    if (read_byte() == 0) return 0;
    proto.last_byte = static_cast<std::int16_t>(proto.last_byte & UNMASK);
    proto.last_masked = 1;
    return 1;
}
