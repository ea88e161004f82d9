// The emulated 8250 UARTs at COM1 and COM2, the 8259's mask and end of interrupt, the
// interrupt vector table and the processor's interrupt flag, over Linux lines: what the five
// files of the emulation share (not for the rest of the platform, which uses machine.h).
//
//   uart_port.cpp   the registers and their fast paths, the transmitter and the modem lines
//   uart_irq.cpp    the interrupt's path: the 8259, the vectors, the processor's flag
//   uart_rx.cpp     the receiver thread, which plays the receive interrupt
//   uart_line.cpp   opening and closing the line behind a port
//   uart_core.cpp   what programs and the rest of the platform ask of the lines
//
// Threads. The main thread runs the core. Each open line has a receiver thread that plays the
// UART's receive interrupt: it reads the line in chunks and hands the bytes over one per
// interrupt, by latching one in RBR and calling the handler in the port's vector, as the PC
// would: only while interrupts are on (irq_disable waits for a running handler, then holds
// the handler off), IER bit 0 is set, OUT2 is up, the IRQ is unmasked at the 8259 and no
// interrupt is in service (the handler's EOI ends that). The handler counts as running with
// interrupts off: irq_disable and irq_enable do nothing there.
//
// A main thread halted in cpu_idle takes the interrupt itself, as a PC's HLT does: it sleeps
// on a plain line's input too, ahead of the receiver (the kernel wakes the first sleeper
// only), and when woken reads the chunk and runs the same run of interrupts under the mutex,
// marked as the interrupt's side while the handler runs (take_input_idle). A packet then costs
// one wake-up, not two. What it cannot hand over now (the path is closed, the handler left its
// byte, the chunk was full) it leaves to the receiver, waking it if it sleeps on the line;
// the receiver reads the line before every sleep, so no input waits unseen. The chunk is
// shared and read only under the mutex, so the bytes keep their order whichever thread reads.
// A telnet line is the receiver's alone.
//
// Everything both sides touch (the registers, the mask, the vectors, the flags) is guarded by
// machine.mutex; `changed` is notified whenever something a receiver waits for changes. The
// transmitter's buffers and the line's descriptor belong to the main thread. A telnet line
// (telnet.h) is the one exception: its receiver writes the answers to negotiation itself, so
// the stream in telnet form is written by either thread, under the Telnet's own lock, which is
// never taken while machine.mutex is held.
//
// The per-byte paths. A receiver hands the bytes of a chunk over back to back while it holds
// the mutex: each is still one interrupt (RBR latched, handler, EOI), with what the handler
// may have changed (its path, its interrupt in service) looked at again before the next, and
// the handler's own port calls find the mutex held by their thread (`holding`). The main
// thread is told of a run once (an event for cpu_idle), not of every byte. It says when it
// waits for the mutex (`main_wants`), and the receiver lets it in before its next byte, so
// irq_disable waits no longer than one handler. The main thread's per-byte calls take no lock
// at all: LSR, MSR and THR read the transmitter it owns and registers kept atomic (DR, LCR,
// the reported MSR, the line's loss); only the rarer registers go through the mutex.

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/line_tty.h"
#include "platform/linux/linux_pc.h"
#include "platform/linux/machine.h"
#include "platform/linux/telnet.h"
#include "pc/pc.h"

namespace linux_uart {

using namespace linux_pc;
using Clock = std::chrono::steady_clock;

constexpr int COM_PORTS = 2;
constexpr std::size_t RX_CHUNK = 16384;        // one read of the line
constexpr std::size_t TX_CHUNK = 2048;         // THR bytes gathered before a write
constexpr std::size_t TX_ROOM = 2 * TX_CHUNK;  // a chunk as a tx hook may lengthen it
// THRE is off while the device holds this much unsent; the same mark at which the kernel's tty
// layer reports POLLOUT again (WAKEUP_CHARS), so cpu_idle wakes exactly when THRE comes back.
constexpr int OUTQ_MARK = 256;

constexpr std::uint8_t PIC_MASK_FOUND = 0xB8;       // as a BIOS leaves it: timer, keyboard, cascade
constexpr FarAddress BIOS_IRET = {0xFF53, 0xF000};  // the BIOS's do-nothing interrupt entry
constexpr std::size_t HANDLERS_MAX = 8;

constexpr std::uint8_t MSR_NO_MODEM = MSR_CTS | MSR_DSR | MSR_DCD;  // a pty or TCP: always ready

constexpr std::array<std::uint16_t, COM_PORTS> com_base = {COM1_BASE, COM2_BASE};
constexpr std::array<std::uint8_t, COM_PORTS> com_vector = {COM1_VECTOR, COM2_VECTOR};
constexpr std::array<std::uint8_t, COM_PORTS> com_irq_bit = {COM1_IRQ_BIT, COM2_IRQ_BIT};
static_assert(com_base[0] == 0x3F8 && com_base[1] == 0x2F8);

// A line waited for (--reconnect): an attempt to open it this often.
constexpr auto REOPEN_INTERVAL = std::chrono::milliseconds(250);

enum class LineKind : std::uint8_t { None, Tty, Stream };
enum class Lost : std::uint8_t { No, Unreported, Handled };

struct Uart {
    // ---- main thread
    std::string line;              // what plays the port, for messages and for the lazy open
    bool open_tried = false;       // the named line is opened once, at the first touch
    bool by_name = false;          // the line was opened from `line` (not attached by descriptor)
    bool awaited = false;          // lost, and waited for to come back (linux_set_reconnect)
    Clock::time_point next_try{};  // when the next attempt to open it again is due
    LineKind kind = LineKind::None;
    int fd = -1;
    int wake = -1;                       // eventfd: ends the receiver's wait for input
    int receiver_ep = -1;                // the receiver's wait set (a plain line), see receive
    bool modem_lines = false;            // TIOCMGET works: CTS and the others come from the device
    int (*modem_hook)(void*) = nullptr;  // in place of TIOCMGET (linux_set_modem_hook)
    void* modem_context = nullptr;
    bool output_queue = false;     // TIOCOUTQ tells the device's unsent bytes (not a pty)
    bool registers_found = false;  // the registers were read from a device once
    TtySaved found{};
    bool found_valid = false;
    bool divisor_written = false;  // applied when DLAB is cleared
    bool drain_stalled = false;    // the last drain gave up with drain_left bytes still to go
    std::size_t drain_left = 0;
    bool divisor_chosen = false;   // the core has written the latch (else it keeps the rate found)
    bool absent_at_start = false;  // the named line was not there when the core first touched it
    std::thread receiver;
    std::uint8_t tx[TX_CHUNK];
    std::size_t tx_len = 0;
    std::uint8_t out[TX_ROOM];  // the chunk being written, after the hook
    std::size_t out_pos = 0;
    std::size_t out_len = 0;
    int outq = 0;  // the device's unsent bytes at the last look
    std::uint8_t modem_status = MSR_NO_MODEM;
    Clock::time_point modem_read_at{};
    Clock::time_point cts_off_since{};  // the first MSR read of a run that found CTS off
    bool cts_noted = false;             // the note naming --flow none has been given
    LinuxTxHook hook = nullptr;
    void* hook_context = nullptr;
    // A telnet line: the stream in telnet form (set before the receiver starts, reset after it
    // has ended, so the receiver may use it without the mutex). remote_port: RFC 2217, the
    // UART's settings go to the server and MSR comes from it.
    std::unique_ptr<Telnet> telnet;
    bool remote_port = false;
    // What the core set on a remote port (0 or -1: nothing yet), given again to the server of a
    // line opened anew (--reconnect), as a tty's new device gets the registers.
    unsigned remote_rate = 0;
    int remote_lcr = -1;
    int remote_mcr = -1;
    std::uint32_t due_tx = 0;  // the port's DUE_TX bit
    // What the main thread's LSR and MSR fast paths answer (uart_port.cpp), or 0 and false
    // while the general path must look: refresh_fast computes both from the fields above at
    // every change of them, and forget_fast drops them where a line comes or goes.
    std::uint8_t fast_lsr = 0;  // LSR_THRE and LSR_TEMT as they stand
    bool fast_msr = false;      // MSR reads as a line without modem lines (a pty, TCP)
    // ---- guarded by machine.mutex (the atomics are written under it and read without)
    std::uint8_t rbr = 0;
    std::atomic<bool> dr{false};  // a byte is latched in RBR
    std::uint8_t ier = 0;
    std::atomic<std::uint8_t> lcr{LCR_WLEN8};
    std::uint8_t mcr = 0;
    std::uint8_t dll = 12;  // 9600 bit/s until a device says otherwise
    std::uint8_t dlm = 0;
    std::uint8_t scr = 0;
    // The handler that the receive interrupt reaches, or nullptr while IER, OUT2, the 8259's
    // mask or the vector keeps it from the processor; kept up to date by paths_changed().
    InterruptHandler path = nullptr;
    // The chunk read from the line and not yet handed over (rx_pos < rx_len): read and emptied
    // by whichever thread delivers, the receiver or a main thread halted in cpu_idle, always
    // under the mutex, so the bytes keep their order.
    std::uint8_t rx[RX_CHUNK];
    std::size_t rx_pos = 0;
    std::size_t rx_len = 0;
    bool rx_waits_line = false;  // the receiver sleeps on the line until it is written or woken
    std::atomic<bool> idle_takes{false};  // cpu_idle waits for the mutex to take the input
    bool stop = false;                    // the receiver is to end
    // A program of the user's has the line (a file transfer's): what is read goes to this socket
    // instead of the UART, -1 while the core has it. rx_bytes: bytes read from the line.
    int divert_fd = -1;
    std::uint64_t rx_bytes = 0;
    std::uint8_t zmodem_match = 0;  // how much of a ZMODEM ZRQINIT header the last bytes were
    std::atomic<Lost> lost{Lost::No};
    int lost_error = 0;
    // ---- atomic, either thread
    std::atomic<std::uint8_t> msr_reported{MSR_NO_MODEM};  // the status the last MSR read gave
    std::atomic<bool> thre{true};  // LSR's THRE as the main thread last saw it
    std::uint64_t tx_bytes = 0;    // main thread: bytes written to the line
};

constexpr std::array<FarAddress, 256> initial_vectors() {
    std::array<FarAddress, 256> v{};
    for (FarAddress& a : v) a = BIOS_IRET;
    return v;
}

struct Machine {
    std::mutex mutex;
    std::condition_variable changed;
    int receivers_waiting = 0;         // receivers in a wait on `changed`
    std::atomic<int> main_wants{0};    // threads other than the receivers waiting for the mutex
    std::atomic<bool> irq_off{false};  // the processor's interrupt flag is clear (main thread)
    std::uint8_t pic_mask = PIC_MASK_FOUND;
    std::uint8_t in_service = 0;  // IRQ bits delivered and not yet ended by an EOI
    std::array<FarAddress, 256> vectors = initial_vectors();
    std::array<InterruptHandler, HANDLERS_MAX> handlers{};
    std::size_t handler_count = 0;
    LinuxLineLostHook lost_hook = nullptr;
    void* lost_context = nullptr;
    bool flow_cts = true;              // CTS is the device's; false: always on (--flow none)
    unsigned rate = 0;                 // set: every line runs at this rate, whatever the divisor
    int format = -1;                   // set: LCR bits 0-5 for every line, whatever the core's
    bool restore_rate = false;         // a tty's rate goes back to the one found at its close
    bool (*close_is_end)() = nullptr;  // set and true: a host's end of stream ends the program well
    bool (*may_reopen)() = nullptr;    // set: a lost line is waited for (linux_set_reconnect)
    void (*on_lost)() = nullptr;       // told of each loss then
    std::string terminal_type;         // what a telnet client names its terminal ("": DUMB)
    bool zmodem_autostart = false;     // set before any line opens: the receivers watch for ZRQINIT
    std::atomic<int> zmodem_seen{0};   // 1 + the port whose host sent a ZRQINIT, or 0
    std::array<Uart, COM_PORTS> com;
    Machine() {
        com[0].line = "/dev/ttyS0";
        com[1].line = "/dev/ttyS1";
        for (int i = 0; i < COM_PORTS; ++i) com[i].due_tx = DUE_TX << i;
    }
};
extern Machine machine;

// The COM number of a port's record (1 for machine.com[0]), as the user names its line.
inline int com_number(const Uart& u) {
    return static_cast<int>(&u - machine.com.data()) + 1;
}

// Set while this thread runs a handler, during which its receiver holds machine.mutex. Read and
// written for every byte received: the platform is linked only into programs, never into a
// shared object, so the variable's place is fixed at link time (local-exec) and each access is
// one instruction, as it was when one file held it.
[[gnu::tls_model("local-exec")]] extern constinit thread_local bool holding;

// Under the mutex: after a change that a receiver may wait for.
inline void notify_receivers() {
    if (machine.receivers_waiting != 0) machine.changed.notify_all();
}

// machine.mutex for a platform call: taken unless the calling handler's receiver already holds
// it. A thread that is not a receiver announces its wait, so that a run of interrupts breaks
// off for it; when it lets go, the receiver that stood back goes on.
class MachineLock {
  public:
    MachineLock() : take_(!holding) {
        if (!take_) return;
        machine.main_wants.fetch_add(1, std::memory_order_relaxed);
        machine.mutex.lock();
        machine.main_wants.fetch_sub(1, std::memory_order_relaxed);
    }
    ~MachineLock() {
        if (!take_) return;
        const bool waiting = machine.receivers_waiting != 0;
        machine.mutex.unlock();
        if (waiting) machine.changed.notify_all();
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

  private:
    bool take_;
};

inline int com_of_port(std::uint16_t port) {
    const unsigned base = port & ~7u;
    return base == com_base[0] ? 0 : base == com_base[1] ? 1 : -1;
}

// ---- uart_irq.cpp: the interrupt's path

// Under the mutex: after a change of IER, MCR, the 8259's mask or a vector.
void paths_changed();
// The port (index) whose IRQ the vector is, or -1.
int com_of_vector(std::uint8_t vector);
// Under the mutex: the handler at an address handler_address gave, or nullptr.
InterruptHandler handler_at(FarAddress a);
std::uint8_t pic_in(std::uint16_t port);
void pic_out(std::uint16_t port, std::uint8_t value);

// Under the mutex: whether the processor takes an interrupt now. (A handler runs with the
// mutex held, so no other one can begin meanwhile.)
inline bool processor_takes_interrupt() {
    return !machine.irq_off.load(std::memory_order_relaxed) && machine.in_service == 0;
}

// Under the mutex: a non-specific EOI, which ends the highest-priority interrupt in service
// (lowest IRQ). The handler's own EOI (port_out) and any other (pic_out) both come here.
inline void end_of_interrupt() {
    machine.in_service = static_cast<std::uint8_t>(machine.in_service & (machine.in_service - 1));
    notify_receivers();
}

// ---- uart_rx.cpp: the receiver

// The wait set of a plain line's receiver (the line, exclusive, and `wake`), or -1 when it
// cannot be made. Made after cpu_idle's own entry for the line (idle_watch_line), which the
// kernel then serves first: input wakes a main thread halted in cpu_idle alone.
int receiver_epoll(int fd, int wake);
// The receiver thread of port i, reading fd until the line ends or `stop` is set and `wake`
// signalled. ep: its wait set from receiver_epoll, or -1 for a telnet line, which it alone
// reads.
void receive(int i, int fd, int wake, int ep);
// Main thread, from cpu_idle: the line of port i is readable (hangup: or hung up). Reads it and
// runs the handler for its bytes there, as the receiver would, when the PC would take the
// interrupt now; what it leaves goes to the receiver. True when a handler ran or the line was
// found lost (cpu_idle returns then).
bool take_input_idle(int i, bool hangup);

// ---- uart_tx.cpp: the transmitter, the modem lines, the line's rate and format

// Under the mutex: the line is gone (error: the errno, 0 for an orderly end); only the first
// loss counts, and cpu_idle reports it.
inline void mark_lost(Uart& u, int error) {
    if (u.lost.load(std::memory_order_relaxed) != Lost::No) return;
    u.lost_error = error;
    u.lost.store(Lost::Unreported, std::memory_order_release);
}

inline bool line_alive(const Uart& u) {
    return u.kind != LineKind::None && u.lost.load(std::memory_order_acquire) == Lost::No;
}

// A telnet line's own reasons for holding THRE off: its queue has not gone out yet, or its
// BINARY is still being asked for. (Both are lock-free looks: this is asked for every byte.)
inline bool telnet_holds(const Uart& u) {
    return u.telnet != nullptr && (u.telnet->pending() != 0 || !u.telnet->can_send());
}

// The transmitter's own reasons: a chunk not all written yet, or the device's queue at its mark.
inline bool tx_held(const Uart& u) {
    return u.out_pos < u.out_len || u.outq >= OUTQ_MARK;
}

inline bool tx_blocked(const Uart& u) {
    return tx_held(u) || telnet_holds(u);
}

// LSR from the transmitter's state: THRE as thre_now says, TEMT with it only where the caller
// may look at the transmitter (the main thread).
inline std::uint8_t lsr_value(const Uart& u, bool thre_now, bool sees_transmitter) {
    const bool temt_now = sees_transmitter && thre_now && u.tx_len == 0 && u.outq == 0;
    std::uint8_t lsr = u.dr.load(std::memory_order_relaxed) ? LSR_DR : 0;
    if (thre_now) lsr |= LSR_THRE;
    if (temt_now) lsr |= LSR_TEMT;
    return lsr;
}

// Under the mutex: a read of RBR, which takes the latched byte. A receiver waits for that only
// when the main thread took it; a handler's read is looked at by its own receiver after it.
inline std::uint8_t take_rbr(Uart& u, bool main_thread) {
    // Cleared whether set or not: the handler's read, for every byte, is then a store and a load.
    const bool taken = main_thread && u.dr.load(std::memory_order_relaxed);
    u.dr.store(false, std::memory_order_relaxed);
    if (taken) notify_receivers();
    return u.rbr;
}

// Main thread: the fast paths' answers from the transmitter and the line as they are now. A
// byte that transmit_quietly adds leaves them as they are (the chunk held one already, and keeps
// room), so only the general paths and the line's setup call these.
void refresh_fast(Uart& u);
inline void forget_fast(Uart& u) {
    u.fast_lsr = 0;
    u.fast_msr = false;
}

// THR while the chunk has room beyond this byte and already holds some: neither THRE nor the
// port's due bit can change, so the byte only goes in. False when the full path must run.
inline bool transmit_quietly(Uart& u, std::uint8_t b) {
    if (!line_alive(u) || u.tx_len == 0 || u.tx_len + 1 >= TX_CHUNK) return false;
    u.tx[u.tx_len++] = b;
    return true;
}

// The MSR value for a new status, with the change bits, which reading clears. Only the main
// thread gives a new status; a handler passes the reported one, which changes nothing.
std::uint8_t msr_changed(Uart& u, std::uint8_t was, std::uint8_t status);
inline std::uint8_t msr_read(Uart& u, std::uint8_t status) {
    const std::uint8_t was = u.msr_reported.load(std::memory_order_relaxed);
    if (was == status) return status;
    return msr_changed(u, was, status);
}

void lose_line(Uart& u, int error);
void refresh_outq(Uart& u);
void update_thre(Uart& u);
void drop_output(Uart& u);
// Writes what the transmitter holds, as far as the line takes it without waiting.
void flush(Uart& u);
std::uint8_t modem_status(Uart& u);
void apply_modem_control(Uart& u, std::uint8_t mcr);
// Main thread: bytes for the line through the transmitter (a transfer program's output), as
// far as it takes them now; the count taken.
std::size_t line_write(Uart& u, const std::uint8_t* data, std::size_t n);
// The divisor's rate and LCR's character format on a tty line; one the device refuses is
// reported on stderr, and the line goes on as the device has it.
void apply_divisor(Uart& u, std::uint16_t divisor);
void apply_format(Uart& u, std::uint8_t lcr);
// LCR's character format as the line is to have it: the core's, or the user's (--format).
std::uint8_t line_format(std::uint8_t lcr);

// ---- uart_line.cpp: the line behind a port

[[gnu::cold, gnu::noinline]] void open_named_line(int i);
// The main thread's first touch of a port opens its line.
inline void touch(int i) {
    if (!on_interrupt_thread() && !machine.com[i].open_tried) open_named_line(i);
}
// Makes fd the line of port i and starts its receiver. When it cannot (a tty that refuses raw
// mode, no eventfd), fd is closed and, with `fault`, false is returned with the reason there;
// without it the program ends (line_fault).
bool attach(int i, int fd, LineKind kind, std::unique_ptr<Telnet> telnet = nullptr,
            bool remote_port = false, std::string* fault = nullptr);
// Opens the line the port is named for; false with the reason in *fault when it cannot.
bool open_line(int i, int connect_ms, std::string* fault);
// A telnet client's connection, told of the console: its window's size when it is a terminal
// (NAWS refused otherwise) and the terminal's name.
std::unique_ptr<Telnet> client_telnet(bool com_port);
// The console's size (columns, rows) into *columns and *rows; false when it is not a terminal.
bool console_window(unsigned* columns, unsigned* rows);

// ---- uart_close.cpp: the end of the line behind a port

// Sends everything still held, waiting a bounded time.
void drain(Uart& u);
// Drains, stops the receiver, puts a tty's settings back and closes the line; nothing when the
// port has none.
void detach(int i);

// ---- uart_port.cpp: the registers as the core reads and writes them, the vectors it sets

// Main thread: MCR as if the core wrote it (the command key's DTR and RTS), so that the core's
// view of the register and the line stay one.
void set_modem_control(Uart& u, std::uint8_t mcr);

}  // namespace linux_uart
