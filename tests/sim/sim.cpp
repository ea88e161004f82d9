// The simulated PC: pc/pc.h for the unit tests, on the test's own thread.
//
// Principles of operation
//  - Interrupts are delivered only at the entry of a platform call made by the core (and right
//    after irq_enable, as STI serves a request raised meanwhile). Never from inside the host hook
//    and never from inside a handler: the hook may schedule bytes with sim::send, and they reach
//    the core at its next platform call. That keeps the order of events the one a PC would see:
//    an interrupt falls between two steps of the main thread, never inside one of ours.
//  - A handler runs with interrupts off (the processor clears IF on entry, IRET restores it) and
//    its IRQ in service at the 8259 until it writes the end of interrupt. A handler that forgets
//    the EOI therefore gets no further interrupts, as on the PC.
//  - A line byte is latched in RBR only while the UART has its received-data interrupt enabled
//    (IER bit 0). So bytes a test schedules before the core opens the port wait on the line
//    instead of being eaten by the discarding RBR read of the set-up; a byte latched while IER
//    was already on when the core took over is lost to that read, as on the PC. No byte is ever
//    overrun: a byte not taken stays latched and the rest wait behind it.
//  - The clock: cpu_idle is the PC's HLT, which the timer wakes every tick. So an idle moves the
//    clock to the next scheduled event but never by more than one tick; a wait for 200 ticks
//    ends at tick 200 even when the next event lies further off, exactly as on the machine.
//  - Runaway cores are stopped, never left to hang a test: past the tick limit, when cpu_idle
//    is called with interrupts off (a PC would halt for good), or after a very long stretch of
//    platform calls with no idle at all. run() then returns -2; outside run() the test aborts.

#include "tests/sim/sim.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "console/console.h"
#include "protocol/protocol.h"
#include "serial/serial.h"
#include "terminal/ansi.h"
#include "terminal/terminal.h"

namespace sim {
namespace {

constexpr std::uint32_t DEFAULT_TICK_LIMIT = 1000000;  // about 15 hours of virtual time
// Platform calls without a single idle before the core counts as spinning. A 1 MB upload with
// instant acknowledgements takes a few million; a loop that never idles takes a second or two.
constexpr std::uint64_t SPIN_LIMIT = 100000000;
constexpr std::size_t HANDLER_MAX = 8;
constexpr int HANDLE_FIRST = 5;  // 0..4 are DOS's standard handles
constexpr int HANDLE_MAX = 20;   // the default FILES= of a DOS process

// DOS error codes, returned negated.
constexpr std::int32_t DOS_E_INVALID_FUNCTION = 1;
constexpr std::int32_t DOS_E_FILE_NOT_FOUND = 2;
constexpr std::int32_t DOS_E_TOO_MANY_FILES = 4;
constexpr std::int32_t DOS_E_ACCESS_DENIED = 5;
constexpr std::int32_t DOS_E_INVALID_HANDLE = 6;
constexpr std::int32_t DOS_E_SEEK = 25;
constexpr std::int32_t DOS_E_WRITE_FAULT = 29;
constexpr std::int32_t DOS_E_READ_FAULT = 30;

// The program's own segment, for the addresses handler_address hands out. Far from 0xF000 and
// up, where the BIOS vectors of reset() point.
constexpr std::uint16_t PROGRAM_SEGMENT = 0x1000;
constexpr std::uint16_t BIOS_OFFSET = 0x1234;

struct LineByte {
    std::uint64_t at;  // absolute tick
    std::uint8_t value;
};

struct Key {
    std::uint64_t at;
    std::uint16_t code;
};

struct CtsChange {
    std::uint64_t at;
    int com;
    bool on;
};

struct OpenFile {
    bool open;
    bool writable;
    std::string name;
    std::uint32_t pos;
};

constexpr std::size_t FIFO_DEPTH = 16;

// The bytes a chip holds, RBR first, in fixed storage: a test may run the machine from a signal
// handler (an interrupt placed inside one of the core's steps), where nothing may allocate.
struct ChipBytes {
    std::array<std::uint8_t, FIFO_DEPTH> bytes;
    std::size_t first;
    std::size_t count;
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    std::uint8_t front() const { return bytes[first]; }
    void push_back(std::uint8_t b) { bytes[(first + count++) % FIFO_DEPTH] = b; }
    void pop_front() {
        first = (first + 1) % FIFO_DEPTH;
        --count;
    }
    void clear() { count = 0; }
};

// The wire: what stream() appended, taken in order from `next`; nothing is freed on the way.
struct Wire {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> bytes;  // (arrival in ns, byte)
    std::size_t next;
    bool empty() const { return next == bytes.size(); }
    const std::pair<std::uint64_t, std::uint8_t>& front() const { return bytes[next]; }
    const std::pair<std::uint64_t, std::uint8_t>& back() const { return bytes.back(); }
    void pop_front() { ++next; }
};

// The receiver of a UART at its line's rate (set_line_rate): bytes on the wire, the bytes the
// chip holds (RBR, or RBR and the FIFO behind it), and what the chip's FIFO control set.
struct TimedReceiver {
    bool on;
    bool fifo_chip;            // a 16550A: FCR works, and IIR bits 6-7 say so
    std::uint64_t byte_ns;     // one byte's time on the wire, 10 bits at the rate
    std::uint64_t latency_ns;  // from the UART's request to the handler's first instruction
    Wire wire;
    ChipBytes held;
    bool fifo_on;
    std::size_t trigger;
    std::uint64_t last_activity_ns;  // a byte arrived or was read: the time-out counts from here
    std::uint64_t raised_ns;         // when the interrupt line last rose
    std::uint64_t overruns;
};

struct Com {
    std::uint16_t base;
    std::uint8_t vector;
    std::uint8_t irq_bit;
    Uart uart;
    bool data_ready;  // a line byte is latched in RBR
    bool irq_line;    // the UART's interrupt output as it reaches the 8259 (through OUT2)
    bool request;     // edge-triggered mode: the 8259 saw the line rise and has not served it
    TimedReceiver timed;
};

constexpr std::size_t FIFO_TRIGGERS[4] = {1, 4, 8, 14};  // FCR bits 6-7
constexpr std::uint64_t NS_PER_TICK = 54925494;          // 65536 / 1193182 s

struct Machine {
    // Absolute ticks since the sim's own start of time: the BIOS count is this modulo a day.
    std::uint64_t clock;
    std::uint64_t ns;  // the finer clock of UARTs at their line rate; a tick idled moves it too
    std::uint32_t tick_limit;
    std::uint64_t idled;  // ticks idled in this run (or since reset outside one)
    std::uint64_t spin;   // platform calls since the last idle

    std::array<Com, 2> com;
    int line_com;  // the port the line is plugged into: the last one the core programmed
    std::uint8_t pic_mask;
    std::uint8_t in_service;  // 8259 ISR bits
    bool edge_triggered;
    std::uint32_t eoi_count;
    bool interrupts;
    bool in_handler;
    bool in_hook;
    std::uint64_t served;  // interrupts that took their byte

    std::array<FarAddress, 256> vectors;
    std::array<InterruptHandler, HANDLER_MAX> handlers;
    std::size_t handler_count;

    std::deque<LineByte> line;
    std::string transmitted;
    HostHook host;
    std::vector<CtsChange> cts_changes;

    std::deque<Key> keys;
    std::string console;
    std::size_t console_writes;
    std::string errors;

    std::map<std::string, std::string> files;
    std::map<std::string, FileFaults> faults;
    std::array<OpenFile, HANDLE_MAX> handles;

    std::uint8_t break_check;

    bool running;
    std::jmp_buf stop;
    int result;
};

Machine m;

std::uint64_t day_start() {
    return m.clock - m.clock % TICKS_PER_DAY;
}

[[noreturn]] void stop_run(int result, const char* why) {
    if (!m.running) {
        std::fprintf(stderr, "sim: %s outside sim::run()\n", why);
        std::abort();
    }
    if (result == -2) std::fprintf(stderr, "sim: run stopped: %s\n", why);
    m.result = result;
    m.in_handler = false;
    m.in_hook = false;
    std::longjmp(m.stop, 1);
}

Com* com_at(std::uint16_t port) {
    for (Com& c : m.com) {
        if (port >= c.base && port < c.base + 8) return &c;
    }
    return nullptr;
}

InterruptHandler handler_at(FarAddress a) {
    if (a.segment != PROGRAM_SEGMENT) return nullptr;
    for (std::size_t i = 0; i < m.handler_count; ++i) {
        if (a.offset == 0x0100 + 0x10 * i) return m.handlers[i];
    }
    return nullptr;
}

// Whether the receiver asks for an interrupt. An 8250, or a FIFO that is off: while a byte is
// in RBR. A FIFO: once it holds its trigger level, or when bytes have waited four byte times
// with none arriving or read (the character time-out).
bool receiver_interrupts(const Com& c) {
    const TimedReceiver& t = c.timed;
    if (!t.on || !t.fifo_on) return c.data_ready;
    if (t.held.size() >= t.trigger) return true;
    return !t.held.empty() && m.ns >= t.last_activity_ns + 4 * t.byte_ns;
}

// The UART's interrupt line, followed at every change of what drives it: a rise is a request
// for an edge-triggered 8259.
void follow_irq_line(Com& c) {
    const bool high =
        receiver_interrupts(c) && (c.uart.ier & IER_RDI) != 0 && (c.uart.mcr & MCR_OUT2) != 0;
    if (high && !c.irq_line) {
        c.request = true;
        c.timed.raised_ns = m.ns;
    }
    c.irq_line = high;
}

// A UART at its line rate: the bytes whose time has come leave the wire for the receiver, and
// one that finds it full is lost.
void arrive(Com& c) {
    TimedReceiver& t = c.timed;
    const std::size_t room = t.fifo_on ? FIFO_DEPTH : 1;
    while (!t.wire.empty() && t.wire.front().first <= m.ns) {
        if (t.held.size() < room) {
            t.held.push_back(t.wire.front().second);
        } else {
            ++t.overruns;
        }
        t.last_activity_ns = t.wire.front().first;
        t.wire.pop_front();
    }
    c.data_ready = !t.held.empty();
    if (c.data_ready) c.uart.rbr = t.held.front();
}

// Latches the next due line byte into RBR when the UART can take it.
void latch(Com& c) {
    if (c.timed.on) {
        arrive(c);
    } else if (!c.data_ready && !m.line.empty() && (c.uart.ier & IER_RDI) != 0 &&
               m.line.front().at <= m.clock) {
        c.uart.rbr = m.line.front().value;
        c.data_ready = true;
    }
    follow_irq_line(c);
}

// A handler as the processor runs it: interrupts off, its IRQ in service until its EOI.
void run_handler(const Com& c, InterruptHandler h) {
    m.in_service = static_cast<std::uint8_t>(m.in_service | c.irq_bit);
    m.interrupts = false;
    m.in_handler = true;
    h();
    m.in_handler = false;
    m.interrupts = true;
}

// Runs the handlers for every due byte that the PC would interrupt for now.
void deliver() {
    if (m.in_handler || m.in_hook) return;
    Com& c = m.com[static_cast<std::size_t>(m.line_com - 1)];
    for (;;) {
        latch(c);
        if (!(m.edge_triggered ? c.request : c.irq_line) || !m.interrupts) return;
        if ((m.pic_mask & c.irq_bit) != 0 || (m.in_service & c.irq_bit) != 0) return;
        if (c.timed.on && m.ns < c.timed.raised_ns + c.timed.latency_ns) return;
        InterruptHandler h = handler_at(m.vectors[c.vector]);
        // A BIOS vector: the machine's own default handler would acknowledge and drop it; we
        // keep the byte so that a test sees it as not taken.
        if (h == nullptr) return;
        c.request = false;  // taken by the interrupt acknowledge
        const std::uint32_t reads = c.uart.rbr_reads;
        run_handler(c, h);
        // Not read: the byte stays latched; at level it is offered again at a later call, at an
        // edge only once something lets the line fall. Such a call does not count as served, so
        // that an idle core still sees the clock move.
        if (c.uart.rbr_reads == reads) return;
        ++m.served;
    }
}

void apply_cts_changes() {
    auto due = [](const CtsChange& c) { return c.at <= m.clock; };
    for (const CtsChange& c : m.cts_changes) {
        if (due(c)) m.com[static_cast<std::size_t>(c.com - 1)].uart.cts = c.on;
    }
    std::erase_if(m.cts_changes, due);
}

// Every platform call of the core starts here.
void enter() {
    if (++m.spin > SPIN_LIMIT) stop_run(-2, "the core polls without ever idling");
    if (!m.cts_changes.empty()) apply_cts_changes();
    deliver();
}

void advance_one_tick() {
    if (m.idled >= m.tick_limit) stop_run(-2, "tick limit reached");
    ++m.idled;
    ++m.clock;
    m.ns += NS_PER_TICK;
    m.spin = 0;
}

std::uint64_t absolute(std::uint32_t at) {
    return day_start() + at;
}

std::uint8_t uart_read(Com& c, std::uint16_t offset) {
    Uart& u = c.uart;
    const bool dlab = (u.lcr & LCR_DLAB) != 0;
    switch (offset) {
        case UART_RX:
            if (dlab) return u.dll;
            ++u.rbr_reads;
            if (c.timed.on) {
                if (!c.timed.held.empty()) {
                    c.timed.held.pop_front();
                    c.timed.last_activity_ns = m.ns;
                }
                const std::uint8_t b = u.rbr;
                latch(c);
                return b;
            }
            if (c.data_ready) {
                const std::uint8_t b = u.rbr;
                c.data_ready = false;
                m.line.pop_front();
                // A FIFO already holds every byte that is due: RBR stays full, the line high.
                if (u.fifo) latch(c);
                follow_irq_line(c);
                return b;
            }
            return u.rbr;
        case UART_IER: return dlab ? u.dlm : u.ier;
        case UART_IIR: {
            // A 16550A with its FIFO on says so in bits 6-7.
            const std::uint8_t fifo = c.timed.fifo_on ? 0xC0 : 0x00;
            const bool pending = receiver_interrupts(c) && (u.ier & IER_RDI) != 0;
            return static_cast<std::uint8_t>(fifo | (pending ? 0x04 : 0x01));
        }
        case UART_LCR: return u.lcr;
        case UART_MCR: return u.mcr;
        case UART_LSR:
            // Transmission is instant: the holding register is always free.
            return static_cast<std::uint8_t>(LSR_THRE | LSR_TEMT | (c.data_ready ? LSR_DR : 0));
        case UART_MSR: return static_cast<std::uint8_t>(MSR_DSR | MSR_DCD | (u.cts ? MSR_CTS : 0));
        case UART_SCR: return u.scr;
        default: return 0xFF;
    }
}

void transmit(std::uint8_t b) {
    m.transmitted.push_back(b);
    if (m.host) {
        m.in_hook = true;
        m.host(b);
        m.in_hook = false;
    }
}

void uart_write(Com& c, std::uint16_t offset, std::uint8_t value) {
    Uart& u = c.uart;
    const bool dlab = (u.lcr & LCR_DLAB) != 0;
    u.writes.emplace_back(offset, value);
    switch (offset) {
        case UART_TX:
            if (dlab) {
                u.dll = value;
            } else {
                transmit(value);
            }
            break;
        case UART_IER:
            if (dlab) {
                u.dlm = value;
            } else {
                u.ier = value;
                follow_irq_line(c);
            }
            break;
        case UART_FCR:
            if (c.timed.on) {
                // An 8250 or 16450 has no register here.
                if (!c.timed.fifo_chip) break;
                c.timed.fifo_on = (value & FCR_ENABLE) != 0;
                c.timed.trigger = FIFO_TRIGGERS[value >> 6];
                if ((value & FCR_CLEAR_RX) != 0 || !c.timed.fifo_on) c.timed.held.clear();
                latch(c);
                break;
            }
            u.fifo = (value & FCR_ENABLE) != 0;
            break;
        case UART_LCR: u.lcr = value; break;
        case UART_MCR:
            u.mcr = value;
            follow_irq_line(c);
            break;
        case UART_SCR: u.scr = value; break;
        default: break;  // the read-only LSR and MSR
    }
}

OpenFile* open_file(std::uint16_t handle) {
    if (handle < HANDLE_FIRST || handle >= HANDLE_MAX) return nullptr;
    OpenFile& f = m.handles[handle];
    return f.open ? &f : nullptr;
}

std::int32_t new_handle(const std::string& name, bool writable) {
    for (int h = HANDLE_FIRST; h < HANDLE_MAX; ++h) {
        OpenFile& f = m.handles[static_cast<std::size_t>(h)];
        if (!f.open) {
            f = OpenFile{true, writable, name, 0};
            return h;
        }
    }
    return -DOS_E_TOO_MANY_FILES;
}

void schedule_key(std::uint16_t code, std::uint32_t at) {
    std::uint64_t t = absolute(at);
    if (!m.keys.empty()) t = std::max(t, m.keys.back().at);
    m.keys.push_back({t, code});
}

bool key_due() {
    return !m.keys.empty() && m.keys.front().at <= m.clock;
}

}  // namespace

// ---- the machine, for the tests -------------------------------------------------------------

void reset() {
    m.clock = 0;
    m.ns = 0;
    m.tick_limit = DEFAULT_TICK_LIMIT;
    m.idled = 0;
    m.spin = 0;
    // What a BIOS leaves on a PC's ports: 8N1 at 9600 bits per second, no interrupts, modem
    // lines down.
    const Uart found = {0, 0x00, LCR_WLEN8, 0x00, 0x0C, 0x00, 0x00, true, 0, {}, false};
    m.com[0] = {COM1_BASE, COM1_VECTOR, COM1_IRQ_BIT, found, false, false, false, {}};
    m.com[1] = {COM2_BASE, COM2_VECTOR, COM2_IRQ_BIT, found, false, false, false, {}};
    m.line_com = 1;
    m.pic_mask = 0xB8;  // timer, keyboard and cascade on; IRQ 3, 4, 5 and 7 masked
    m.in_service = 0;
    m.edge_triggered = false;
    m.eoi_count = 0;
    m.interrupts = true;
    m.in_handler = false;
    m.in_hook = false;
    m.served = 0;
    for (std::size_t v = 0; v < m.vectors.size(); ++v) {
        m.vectors[v] = bios_vector(static_cast<std::uint8_t>(v));
    }
    m.handlers = {};
    m.handler_count = 0;
    m.line.clear();
    m.transmitted.clear();
    m.host = nullptr;
    m.cts_changes.clear();
    m.keys.clear();
    m.console.clear();
    m.console_writes = 0;
    m.errors.clear();
    m.files.clear();
    m.faults.clear();
    m.handles = {};
    m.break_check = 1;
    m.running = false;
    m.result = 0;

    // The core's records, back to the values the program starts with.
    std::fill(std::begin(ring.rx_ring), std::end(ring.rx_ring), std::uint8_t{0});
    ring.ring_head = 0;
    ring.ring_tail = 0;
    ring.ring_count.store(0);
    ring.held.store(0);
    serial = SerialPort{};
    serial.port_base = COM1_BASE;
    serial.irq_vector = COM1_VECTOR;
    serial.irq_mask_bit = COM1_IRQ_BIT;
    serial_put_check = nullptr;
    keyboard = KeyboardState{};
    terminal = TerminalSettings{0, 1, 0, 0, 0, 0, 0, 0};
    terminal_filter = &ansi_filter;  // the Linux front end's, for the tests that set ansi
    proto = ProtocolState{};
    proto.block_size = DEFAULT_BLOCK_SIZE;
    proto.window = 1;
}

std::uint32_t now() {
    return static_cast<std::uint32_t>(m.clock % TICKS_PER_DAY);
}

void set_ticks(std::uint32_t t) {
    m.clock = day_start() + t % TICKS_PER_DAY;
}

void set_tick_limit(std::uint32_t max) {
    m.tick_limit = max;
}

int run(const std::function<void()>& body) {
    if (m.running) {
        std::fprintf(stderr, "sim: sim::run() does not nest\n");
        std::abort();
    }
    m.running = true;
    m.idled = 0;
    m.spin = 0;
    m.result = -1;
    // Everything between here and a longjmp is the core's frames, which hold nothing that needs
    // destroying, and the std::function call itself.
    if (setjmp(m.stop) == 0) body();
    m.running = false;
    return m.result;
}

void send(std::string_view bytes, std::uint32_t at) {
    std::uint64_t t = absolute(at);
    for (char ch : bytes) {
        if (!m.line.empty()) t = std::max(t, m.line.back().at);
        m.line.push_back({t, static_cast<std::uint8_t>(ch)});
    }
}

void send(std::string_view bytes) {
    send(bytes, now());
}

void send_byte(std::uint8_t b, std::uint32_t at) {
    const char ch = static_cast<char>(b);
    send(std::string_view(&ch, 1), at);
}

std::size_t pending_line_bytes() {
    return m.line.size();
}

std::string& transmitted() {
    return m.transmitted;
}

void set_line_rate(int com, UartChip chip, std::uint32_t rate, std::uint32_t latency_us) {
    (void)uart(com);  // checks the number
    TimedReceiver& t = m.com[static_cast<std::size_t>(com - 1)].timed;
    t = TimedReceiver{};
    t.on = true;
    t.fifo_chip = chip == UartChip::Fifo16550A;
    t.byte_ns = 10ull * 1000000000ull / rate;
    t.latency_ns = 1000ull * latency_us;
    t.trigger = 1;
}

void stream(int com, std::string_view bytes) {
    TimedReceiver& t = m.com[static_cast<std::size_t>(com - 1)].timed;
    if (!t.on) {
        std::fprintf(stderr, "sim: stream() needs set_line_rate() first\n");
        std::abort();
    }
    std::uint64_t at = t.wire.empty() ? m.ns : t.wire.back().first;
    for (char ch : bytes) {
        at += t.byte_ns;
        t.wire.bytes.emplace_back(at, static_cast<std::uint8_t>(ch));
    }
}

void advance_us(std::uint64_t us) {
    const std::uint64_t end = m.ns + 1000 * us;
    const Com& c = m.com[static_cast<std::size_t>(m.line_com - 1)];
    const TimedReceiver& t = c.timed;
    // Event by event: a byte arriving, a request whose latency is over, a character time-out.
    // At each the CPU takes the interrupt if it would, in the middle of whatever it computes.
    for (;;) {
        deliver();
        if (m.ns >= end) return;
        std::uint64_t next = end;
        if (!t.wire.empty()) next = std::min(next, t.wire.front().first);
        if (c.irq_line && t.raised_ns + t.latency_ns > m.ns) {
            next = std::min(next, t.raised_ns + t.latency_ns);
        }
        const std::uint64_t timeout = t.last_activity_ns + 4 * t.byte_ns;
        if (t.fifo_on && !t.held.empty() && timeout > m.ns) next = std::min(next, timeout);
        m.ns = std::max(next, m.ns + 1);
    }
}

void interrupt_now() {
    deliver();
}

void spurious_interrupt() {
    const Com& c = m.com[static_cast<std::size_t>(m.line_com - 1)];
    if (InterruptHandler h = handler_at(m.vectors[c.vector])) run_handler(c, h);
}

std::uint64_t overruns(int com) {
    (void)uart(com);
    return m.com[static_cast<std::size_t>(com - 1)].timed.overruns;
}

void set_host(HostHook hook) {
    m.host = std::move(hook);
}

void set_cts(int com, bool on) {
    uart(com).cts = on;
}

void set_cts(int com, bool on, std::uint32_t at) {
    (void)uart(com);  // checks the number
    // Kept in time order, so that changes due together apply in the order they follow.
    const CtsChange change{absolute(at), com, on};
    auto later =
        std::upper_bound(m.cts_changes.begin(), m.cts_changes.end(), change,
                         [](const CtsChange& a, const CtsChange& b) { return a.at < b.at; });
    m.cts_changes.insert(later, change);
}

void type(std::uint16_t bios_key, std::uint32_t at) {
    schedule_key(bios_key, at);
}

void type_char(char c, std::uint32_t at) {
    schedule_key(static_cast<std::uint8_t>(c), at);
}

void type_char(char c) {
    type_char(c, now());
}

void type_extended(std::uint8_t scan, std::uint32_t at) {
    schedule_key(static_cast<std::uint16_t>(scan << 8), at);
}

std::size_t keys_waiting() {
    return m.keys.size();
}

std::string& console() {
    return m.console;
}

std::string& errors() {
    return m.errors;
}

std::size_t console_writes() {
    return m.console_writes;
}

Uart& uart(int com) {
    if (com != 1 && com != 2) {
        std::fprintf(stderr, "sim: there is no COM%d\n", com);
        std::abort();
    }
    return m.com[static_cast<std::size_t>(com - 1)].uart;
}

std::uint8_t& pic_mask() {
    return m.pic_mask;
}

std::uint32_t eoi_count() {
    return m.eoi_count;
}

FarAddress& vector(std::uint8_t number) {
    return m.vectors[number];
}

FarAddress bios_vector(std::uint8_t number) {
    return {BIOS_OFFSET, static_cast<std::uint16_t>(0xF000 + number)};
}

bool interrupts_enabled() {
    return m.interrupts;
}

void set_edge_triggered(bool on) {
    m.edge_triggered = on;
}

std::map<std::string, std::string>& files() {
    return m.files;
}

FileFaults& file_faults(const std::string& name) {
    return m.faults[name];
}

std::size_t open_handles() {
    return static_cast<std::size_t>(std::count_if(m.handles.begin(), m.handles.end(),
                                                  [](const OpenFile& f) { return f.open; }));
}

std::uint8_t break_check() {
    return m.break_check;
}

}  // namespace sim

// ---- pc/pc.h, as the core calls it ----------------------------------------------------

using sim::m;

std::uint8_t port_in(std::uint16_t port) {
    sim::enter();
    if (sim::Com* c = sim::com_at(port)) {
        return sim::uart_read(*c, static_cast<std::uint16_t>(port - c->base));
    }
    if (port == PIC_MASK) return m.pic_mask;
    return 0xFF;  // nothing on the bus
}

void port_out(std::uint16_t port, std::uint8_t value) {
    sim::enter();
    if (sim::Com* c = sim::com_at(port)) {
        m.line_com = c->base == COM1_BASE ? 1 : 2;
        sim::uart_write(*c, static_cast<std::uint16_t>(port - c->base), value);
        return;
    }
    if (port == PIC_MASK) {
        m.pic_mask = value;
    } else if (port == PIC_COMMAND && value == PIC_EOI) {
        ++m.eoi_count;
        // The non-specific EOI ends the highest-priority request in service: IRQ 3 before 4.
        if ((m.in_service & COM2_IRQ_BIT) != 0) {
            m.in_service = static_cast<std::uint8_t>(m.in_service & ~COM2_IRQ_BIT);
        } else {
            m.in_service = static_cast<std::uint8_t>(m.in_service & ~COM1_IRQ_BIT);
        }
    }
}

void irq_disable() {
    sim::enter();
    m.interrupts = false;
}

void irq_enable() {
    sim::enter();
    m.interrupts = true;
    sim::deliver();
}

void cpu_idle() {
    // An interrupt served on the way in ends the halt at once; otherwise the next timer tick
    // does.
    const std::uint64_t served = m.served;
    sim::enter();
    if (!m.interrupts) {
        sim::stop_run(-2, "cpu_idle with interrupts off: the PC would halt for good");
    }
    if (m.served != served) return;
    sim::advance_one_tick();
    sim::deliver();
}

FarAddress handler_address(InterruptHandler handler) {
    sim::enter();
    for (std::size_t i = 0; i < m.handler_count; ++i) {
        if (m.handlers[i] == handler) {
            return {static_cast<std::uint16_t>(0x0100 + 0x10 * i), sim::PROGRAM_SEGMENT};
        }
    }
    if (m.handler_count == sim::HANDLER_MAX) {
        std::fprintf(stderr, "sim: too many interrupt handlers\n");
        std::abort();
    }
    const std::size_t i = m.handler_count++;
    m.handlers[i] = handler;
    return {static_cast<std::uint16_t>(0x0100 + 0x10 * i), sim::PROGRAM_SEGMENT};
}

FarAddress dos_get_vector(std::uint8_t vector) {
    sim::enter();
    return m.vectors[vector];
}

void dos_set_vector(std::uint8_t vector, FarAddress handler) {
    sim::enter();
    m.vectors[vector] = handler;
}

void dos_set_break_check(std::uint8_t on) {
    sim::enter();
    m.break_check = on;
}

void dos_exit(std::uint8_t status) {
    sim::stop_run(status, "dos_exit");
}

std::int32_t dos_open(const char* name, std::uint8_t access) {
    sim::enter();
    if (access > 2) return -sim::DOS_E_INVALID_FUNCTION;
    if (m.files.find(name) == m.files.end()) return -sim::DOS_E_FILE_NOT_FOUND;
    return sim::new_handle(name, access != 0);
}

std::int32_t dos_create(const char* name, std::uint16_t) {
    sim::enter();
    if (m.faults[name].create_error) return -sim::DOS_E_ACCESS_DENIED;
    const std::int32_t h = sim::new_handle(name, true);
    if (h > 0) m.files[name].clear();
    return h;
}

std::int32_t dos_read(std::uint16_t handle, void* buffer, std::uint16_t count) {
    sim::enter();
    sim::OpenFile* f = sim::open_file(handle);
    if (f == nullptr) return -sim::DOS_E_INVALID_HANDLE;
    const sim::FileFaults& faults = m.faults[f->name];
    if (faults.read_error_at >= 0 && f->pos >= static_cast<std::uint32_t>(faults.read_error_at)) {
        return -sim::DOS_E_READ_FAULT;
    }
    const std::string& content = m.files[f->name];
    if (f->pos >= content.size()) return 0;
    const std::size_t n = std::min<std::size_t>(count, content.size() - f->pos);
    std::copy_n(content.data() + f->pos, n, static_cast<char*>(buffer));
    f->pos += static_cast<std::uint32_t>(n);
    return static_cast<std::int32_t>(n);
}

std::int32_t dos_write(std::uint16_t handle, const void* buffer, std::uint16_t count) {
    sim::enter();
    const char* bytes = static_cast<const char*>(buffer);
    if (handle == DOS_STDOUT) {
        ++m.console_writes;
        m.console.append(bytes, count);
        return count;
    }
    if (handle == DOS_STDERR) {
        m.errors.append(bytes, count);
        return count;
    }
    sim::OpenFile* f = sim::open_file(handle);
    if (f == nullptr) return -sim::DOS_E_INVALID_HANDLE;
    if (!f->writable) return -sim::DOS_E_ACCESS_DENIED;
    const sim::FileFaults& faults = m.faults[f->name];
    if (faults.write_error) return -sim::DOS_E_WRITE_FAULT;
    std::size_t n = count;
    if (faults.write_limit >= 0) {
        const auto limit = static_cast<std::size_t>(faults.write_limit);
        n = f->pos >= limit ? 0 : std::min<std::size_t>(n, limit - f->pos);
    }
    std::string& content = m.files[f->name];
    if (n != 0) {
        // Writing past the end, after a seek there, fills the gap with zeros as DOS does.
        if (content.size() < f->pos + n) content.resize(f->pos + n, '\0');
        std::copy_n(bytes, n, content.begin() + f->pos);
        f->pos += static_cast<std::uint32_t>(n);
    }
    return static_cast<std::int32_t>(n);
}

std::int32_t dos_seek(std::uint16_t handle, std::int32_t offset, std::uint8_t origin,
                      std::uint64_t* position) {
    sim::enter();
    sim::OpenFile* f = sim::open_file(handle);
    if (f == nullptr) return -sim::DOS_E_INVALID_HANDLE;
    if (m.faults[f->name].seek_error) return -sim::DOS_E_SEEK;
    std::int64_t base = 0;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = f->pos; break;
        case 2: base = static_cast<std::int64_t>(m.files[f->name].size()); break;
        default: return -sim::DOS_E_INVALID_FUNCTION;
    }
    const std::int64_t target = base + offset;
    if (target < 0 || target > 0xFFFFFFFF) return -sim::DOS_E_SEEK;
    f->pos = static_cast<std::uint32_t>(target);
    if (position != nullptr) *position = f->pos;
    return 0;
}

void dos_close(std::uint16_t handle) {
    sim::enter();
    if (sim::OpenFile* f = sim::open_file(handle)) f->open = false;
}

bool bios_key_ready() {
    sim::enter();
    const bool ready = sim::key_due();
    // Some BIOSes return from this service with interrupts off; the caller must turn them back
    // on, and a core that does not is caught by cpu_idle.
    m.interrupts = false;
    return ready;
}

std::uint16_t bios_key_read() {
    sim::enter();
    // The BIOS waits with interrupts on, halting until the keyboard interrupt comes.
    m.interrupts = true;
    while (!sim::key_due()) {
        sim::advance_one_tick();
        sim::deliver();
    }
    const std::uint16_t code = m.keys.front().code;
    m.keys.pop_front();
    return code;
}

std::uint32_t bios_ticks() {
    sim::enter();
    return sim::now();
}
