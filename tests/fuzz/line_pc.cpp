/*
 * Plays a small PC for the code under test, with a serial port, keyboard, clock and DOS files, all
 * in memory and driven by one script. A run begins with start, which wipes the machine, and from
 * then on the port, DOS and BIOS calls read and change the same state. Time and the line move in
 * cpu_idle alone, which either hands one byte to the serial handler or lets the clock advance, so
 * equal input gives an equal run. Breaking a rule of the machine, such as using a handle that is
 * not open, traps, and the fuzzer sees a crash.
 */
#include "tests/fuzz/line_pc.h"

#include "pc/pc.h"

namespace line_pc {
namespace {

struct File {
    bool open;
    bool created;
    std::size_t size;
    std::size_t pos;
    std::uint8_t data[FILE_MAX];
};

constexpr std::uint16_t FIRST_HANDLE = 5;  // 0 to 4 are DOS's own
constexpr std::int32_t DOS_FILE_NOT_FOUND = -2;
constexpr std::int32_t DOS_ACCESS_DENIED = -5;

struct Machine {
    Script script;
    std::size_t delivered;
    bool gap_done;
    // 0 until the silence begins.
    std::uint32_t gap_end;
    std::size_t escs_taken;
    std::uint32_t key_waiting_since;  // clock + 1 when the next key became ready; 0: none
    std::uint32_t clock;
    std::uint8_t lcr;
    std::size_t sent;
    bool rbr_full;
    std::uint8_t rbr;
    std::uint8_t ier;
    InterruptHandler handler;
    File files[FILES_MAX];
    File* last_created;
};

Machine m;
// Kept outside Machine, so start leaves it set. While it is null, console output is dropped but
// still reported as written.
ConsoleSink console_sink = nullptr;

bool line_due() {
    // Tested before the gap, so a gap_at equal to the size never takes effect; script_from uses
    // that for no gap.
    if (m.delivered >= m.script.size) return false;
    if (m.delivered == m.script.gap_at && !m.gap_done) {
        // The silence runs from the first poll that finds the position reached, not from a time
        // fixed in advance.
        if (m.gap_end == 0) m.gap_end = m.clock + GAP_TICKS;
        if (m.clock < m.gap_end) return false;
        m.gap_done = true;
    }
    return true;
}

bool esc_ready() {
    return m.escs_taken < m.script.esc_count && m.delivered >= m.script.esc_at[m.escs_taken];
}

// A key the core leaves waiting past a second (and the DLE's short wait) is a wait that does
// not look at the keyboard.
void watch_key() {
    if (!esc_ready()) {
        m.key_waiting_since = 0;
        return;
    }
    if (m.key_waiting_since == 0) m.key_waiting_since = m.clock + 1;
    // A key ready at clock 40 is stored as 41, so at clock 58 the difference is 18, the ticks it
    // has waited.
    if (m.clock + 1 - m.key_waiting_since > KEY_WAIT_MAX) __builtin_trap();
}

// Written from the rule, not from the core's own check, so that a fault there shows here.
bool name_stays_inside(const char* name) {
    if (name[0] == '\0' || name[0] == '/' || name[0] == '\\') return false;
    if (name[1] == ':') return false;
    std::size_t length = 0;
    for (const char* p = name; *p != '\0'; ++p, ++length) {
        const auto c = static_cast<std::uint8_t>(*p);
        if (c < 0x20 || c == 0x7F) return false;
        // The p == name test comes first, so p[-1] is never read before the start of the name.
        const bool starts_component = p == name || p[-1] == '/' || p[-1] == '\\';
        // Bars "..", and with it names like ".x" and "a/.x"; "a.x" passes.
        if (starts_component && c == '.') return false;
    }
    return length <= 255;
}

// Does not claim the slot: the caller must set open before the next call, or it gets the same slot
// again.
File* free_file() {
    for (File& f : m.files) {
        if (!f.open) return &f;
    }
    __builtin_trap();  // more files open at once than one exchange ever needs
}

File& open_file(std::uint16_t handle) {
    const std::size_t i = static_cast<std::size_t>(handle - FIRST_HANDLE);
    if (handle < FIRST_HANDLE || i >= FILES_MAX || !m.files[i].open) __builtin_trap();
    return m.files[i];
}

std::int32_t handle_of(const File* f) {
    return FIRST_HANDLE + static_cast<std::int32_t>(f - m.files);
}

}  // namespace

std::size_t open_files() {
    std::size_t n = 0;
    for (const File& f : m.files) n += f.open ? 1 : 0;
    return n;
}

// The pointer leads into the machine's own slot and stays readable after dos_close. The result is
// null, with size untouched, when nothing was created or dos_open has since reused the slot.
const std::uint8_t* created(std::size_t* size) {
    if (m.last_created == nullptr) return nullptr;
    *size = m.last_created->size;
    return m.last_created->data;
}

// The i >> 8 term makes blocks of 256 differ: byte 0 is 7 and byte 256 is 8, where both would
// otherwise be 7, so a block sent from the wrong offset shows.
std::uint8_t upload_byte(std::size_t i) {
    return static_cast<std::uint8_t>(i * 31 + (i >> 8) + 7);
}

void set_console_sink(ConsoleSink sink) {
    console_sink = sink;
}

// The script is copied but its line bytes are only pointed to, so they must outlive the run.
void start(const Script& script) {
    m = Machine{};
    m.script = script;
}

std::uint32_t ticks() {
    return m.clock;
}

std::size_t delivered() {
    return m.delivered;
}

std::size_t transmitted() {
    return m.sent;
}

}  // namespace line_pc

using line_pc::m;

std::uint8_t port_in(std::uint16_t port) {
    const bool dlab = (m.lcr & LCR_DLAB) != 0;
    // A port below the base wraps to a large offset and reads as 0 through the default.
    switch (static_cast<std::uint16_t>(port - COM1_BASE)) {
        case UART_RX:
            if (dlab) return 12;  // the divisor as found: 9600 bit/s
            m.rbr_full = false;
            return m.rbr;
        case UART_IER: return dlab ? 0 : m.ier;
        case UART_LSR:
            // The transmitter always reads as empty, so sending never has to wait.
            return static_cast<std::uint8_t>(LSR_THRE | LSR_TEMT | (m.rbr_full ? LSR_DR : 0));
        case UART_MSR: return MSR_CTS | MSR_DSR | MSR_DCD;
        default: return 0;
    }
}

void port_out(std::uint16_t port, std::uint8_t value) {
    if (port == COM1_BASE + UART_LCR) m.lcr = value;
    // With DLAB set these offsets hold the divisor, so such writes must neither count as sent
    // bytes nor change the interrupt enables.
    if ((m.lcr & LCR_DLAB) != 0) return;
    if (port == COM1_BASE + UART_TX) ++m.sent;
    if (port == COM1_BASE + UART_IER) m.ier = value;
}

// Nothing to mask: the handler runs only from inside cpu_idle, never between two other steps.
void irq_disable() {}
void irq_enable() {}

void cpu_idle() {
    line_pc::watch_key();
    if (line_pc::line_due() && m.handler != nullptr && (m.ier & IER_RDI) != 0) {
        // The byte and its ready flag are set before the call, because the handler finds them
        // through port_in.
        m.rbr = m.script.line[m.delivered++];
        m.rbr_full = true;
        m.handler();
        // Without trickle a delivered byte costs no time, so the clock moves only on idle calls
        // that deliver nothing.
        if (m.script.trickle) ++m.clock;
        return;
    }
    if (++m.clock > line_pc::TICK_CAP) __builtin_trap();  // a wait without a bound
}

FarAddress handler_address(InterruptHandler handler) {
    // The handler is caught here, since dos_set_vector ignores its arguments; cpu_idle calls it
    // directly and not through the far address.
    m.handler = handler;
    return {0x0100, 0x1000};
}

FarAddress dos_get_vector(std::uint8_t) {
    return {0, 0xF000};
}

void dos_set_vector(std::uint8_t, FarAddress) {}

std::int32_t dos_write(std::uint16_t handle, const void* buffer, std::uint16_t count) {
    if (handle == DOS_STDOUT) {
        if (line_pc::console_sink != nullptr) {
            line_pc::console_sink(static_cast<const std::uint8_t*>(buffer), count);
        }
        return count;
    }
    line_pc::File& f = line_pc::open_file(handle);
    std::size_t room = line_pc::FILE_MAX - f.pos;
    if (m.script.write_limit < line_pc::FILE_MAX) {
        // With a limit of 128, a write of 50 at position 100 stores 28 and returns 28, the short
        // count of a full disk. Past the limit, room is 0 instead of a wrapped subtraction.
        room = f.pos < m.script.write_limit ? m.script.write_limit - f.pos : 0;
    }
    const std::size_t n = count < room ? count : room;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < n; ++i) f.data[f.pos + i] = bytes[i];
    f.pos += n;
    if (f.pos > f.size) f.size = f.pos;
    return static_cast<std::int32_t>(n);
}

std::int32_t dos_open(const char* name, std::uint8_t access) {
    // The name is judged before the scripted failure, so a bad name traps even when the open would
    // fail. Only read access, 0, is accepted.
    if (!line_pc::name_stays_inside(name) || access != 0) __builtin_trap();
    if (m.script.open_fails) return line_pc::DOS_FILE_NOT_FOUND;
    line_pc::File* f = line_pc::free_file();
    if (f == m.last_created) m.last_created = nullptr;  // its place now holds another file
    f->open = true;
    f->created = false;
    f->pos = 0;
    f->size = m.script.upload_size < line_pc::FILE_MAX ? m.script.upload_size : line_pc::FILE_MAX;
    for (std::size_t i = 0; i < f->size; ++i) f->data[i] = line_pc::upload_byte(i);
    return line_pc::handle_of(f);
}

std::int32_t dos_create(const char* name, std::uint16_t) {
    if (!line_pc::name_stays_inside(name)) __builtin_trap();
    if (m.script.create_fails) return line_pc::DOS_ACCESS_DENIED;
    line_pc::File* f = line_pc::free_file();
    f->open = true;
    f->created = true;
    f->size = 0;
    f->pos = 0;
    m.last_created = f;
    return line_pc::handle_of(f);
}

std::int32_t dos_read(std::uint16_t handle, void* buffer, std::uint16_t count) {
    line_pc::File& f = line_pc::open_file(handle);
    // Only the starting position counts: with the error at 128, a read of 50 from 100 still
    // succeeds and the next one fails.
    if (f.pos >= m.script.read_error_at) return line_pc::DOS_ACCESS_DENIED;
    const std::size_t left = f.size > f.pos ? f.size - f.pos : 0;
    const std::size_t n = count < left ? count : left;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = f.data[f.pos + i];
    f.pos += n;
    return static_cast<std::int32_t>(n);
}

std::int32_t dos_seek(std::uint16_t handle, std::int32_t offset, std::uint8_t origin,
                      std::uint64_t* position) {
    line_pc::File& f = line_pc::open_file(handle);
    if (origin > 2) __builtin_trap();
    const std::int64_t base = origin == 0   ? 0
                              : origin == 1 ? static_cast<std::int64_t>(f.pos)
                                            : static_cast<std::int64_t>(f.size);
    // Summed in 64 bits, so a large offset cannot overflow before the range check. A position past
    // the end of the file is allowed up to FILE_MAX and leaves the size alone.
    const std::int64_t to = base + offset;
    if (to < 0 || to > static_cast<std::int64_t>(line_pc::FILE_MAX)) {
        return line_pc::DOS_ACCESS_DENIED;
    }
    f.pos = static_cast<std::size_t>(to);
    *position = f.pos;
    return 0;
}

void dos_close(std::uint16_t handle) {
    // Only the flag falls; data and size stay for created. Closing a handle twice traps in
    // open_file.
    line_pc::open_file(handle).open = false;
}

bool bios_key_ready() {
    return line_pc::esc_ready();
}

std::uint16_t bios_key_read() {
    if (!line_pc::esc_ready()) __builtin_trap();  // the core only reads a key it was told of
    ++m.escs_taken;
    // Restarts the wait, so a second key that is already ready is not charged with the first one's
    // time.
    m.key_waiting_since = 0;
    return m.script.alt_x ? 0x2D00 : 0x011B;  // scan code 0x2D, Alt-X; scan code 1, ESC
}

std::uint32_t bios_ticks() {
    return m.clock;
}

namespace line_pc {

namespace {

constexpr std::size_t STEP = 8;  // line positions in the header are in units of this

std::size_t position(std::uint8_t b, std::size_t none) {
    // 1 gives position 0 and 3 gives 16; 0 means the event is absent.
    return b == 0 ? none : static_cast<std::size_t>(b - 1) * STEP;
}

}  // namespace

// Needs size to be at least header, or the subtraction wraps, and a header that covers data[6].
Script script_from(const std::uint8_t* data, std::size_t size, std::size_t header) {
    Script script{};
    script.line = data + header;
    script.size = size - header;
    script.gap_at = position(data[6], script.size);
    script.esc_count = 0;
    for (std::size_t k = 0; k < ESC_MAX; ++k) {
        if (data[4 + k] != 0) script.esc_at[script.esc_count++] = position(data[4 + k], 0);
    }
    // Two ESCs are taken in order, so the second may not come before the first.
    if (script.esc_count == 2 && script.esc_at[1] < script.esc_at[0]) {
        // Header bytes 5 and 2 give positions 32 and 8; the second is raised to 32, and both keys
        // are then due there.
        script.esc_at[1] = script.esc_at[0];
    }
    const std::uint8_t keys = header > 7 ? data[7] : 0;  // a shorter head leaves them off
    script.alt_x = (keys & 1) != 0;
    script.trickle = (keys & 2) != 0;
    script.write_limit = FILE_MAX;
    script.read_error_at = FILE_MAX;
    return script;
}

}  // namespace line_pc
