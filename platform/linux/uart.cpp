// The emulated 8250 UARTs at COM1 and COM2, the 8259's mask and end of interrupt, the
// interrupt vector table and the processor's interrupt flag, over Linux lines.
//
// Threads. The main thread runs the core. Each open line has a receiver thread that plays the
// UART's receive interrupt: it reads the line in chunks and hands the bytes over one per
// interrupt, by latching one in RBR and calling the handler in the port's vector, as the PC
// would: only while interrupts are on (irq_disable waits for a running handler, then holds
// the handler off), IER bit 0 is set, OUT2 is up, the IRQ is unmasked at the 8259 and no
// interrupt is in service (the handler's EOI ends that). The handler runs on the receiver
// thread and counts as running with interrupts off: irq_disable and irq_enable do nothing
// there.
//
// Everything both sides touch (the registers, the mask, the vectors, the flags) is guarded by
// machine.mutex; `changed` is notified whenever something a receiver waits for changes. The
// transmitter's buffers and the line's descriptor belong to the main thread.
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

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/line_tty.h"
#include "platform/linux/linux_pc.h"
#include "platform/linux/machine.h"
#include "platform/linux/serial_ports.h"
#include "platform/pc.h"

namespace {

using namespace linux_pc;
using Clock = std::chrono::steady_clock;

constexpr int COM_PORTS = 2;
constexpr std::size_t RX_CHUNK = 16384;        // one read of the line
constexpr std::size_t TX_CHUNK = 2048;         // THR bytes gathered before a write
constexpr std::size_t TX_ROOM = 2 * TX_CHUNK;  // a chunk as a tx hook may lengthen it
// THRE is off while the device holds this much unsent; the same mark at which the kernel's tty
// layer reports POLLOUT again (WAKEUP_CHARS), so cpu_idle wakes exactly when THRE comes back.
constexpr int OUTQ_MARK = 256;
constexpr auto RETAKE_DELAY = std::chrono::milliseconds(1);  // a byte the handler left in RBR
// Interrupts in a run before the main thread is told of them: a run of a whole chunk would keep
// a sleeping core from its first byte for a long while, one told byte by byte would wake the
// core for each and make both threads fight over the ring at every byte.
constexpr std::size_t RUN_TOLD = 2048;
// Receivers are notified of every change they wait for; this only bounds the cost of a
// notification that a future change forgets.
constexpr auto RECEIVER_SAFETY_WAKE = std::chrono::seconds(1);
constexpr auto MODEM_REFRESH = std::chrono::milliseconds(1);  // MSR reads between TIOCMGETs
constexpr int DRAIN_MS = 3000;                      // the longest wait for output at closing
constexpr int CONNECT_MS = 10000;                   // the longest wait for a TCP connection
constexpr std::size_t INPUT_DISCARD_MAX = 1 << 20;  // bytes read away before closing a socket

constexpr std::uint8_t PIC_MASK_FOUND = 0xB8;       // as a BIOS leaves it: timer, keyboard, cascade
constexpr FarAddress BIOS_IRET = {0xFF53, 0xF000};  // the BIOS's do-nothing interrupt entry
constexpr std::uint16_t HANDLER_SEGMENT = 0x4B56;   // "our code segment"
constexpr std::uint16_t HANDLER_OFFSET0 = 0x0100;
constexpr std::uint16_t HANDLER_STRIDE = 0x10;
constexpr std::size_t HANDLERS_MAX = 8;

constexpr std::uint8_t MSR_DCTS = 0x01;  // in: CTS changed since MSR was last read
constexpr std::uint8_t MSR_DDSR = 0x02;  // in: DSR changed
constexpr std::uint8_t MSR_TERI = 0x04;  // in: RI went off
constexpr std::uint8_t MSR_DDCD = 0x08;  // in: DCD changed
constexpr std::uint8_t MSR_RI = 0x40;    // in: ring indicator
constexpr std::uint8_t MSR_NO_MODEM = MSR_CTS | MSR_DSR | MSR_DCD;  // a pty or TCP: always ready
constexpr std::uint8_t IIR_NONE = 0x01;                             // in: no interrupt pending
constexpr std::uint8_t IIR_RDI = 0x04;                              // in: received data available

constexpr std::array<std::uint16_t, COM_PORTS> com_base = {COM1_BASE, COM2_BASE};
constexpr std::array<std::uint8_t, COM_PORTS> com_vector = {COM1_VECTOR, COM2_VECTOR};
constexpr std::array<std::uint8_t, COM_PORTS> com_irq_bit = {COM1_IRQ_BIT, COM2_IRQ_BIT};
static_assert(com_base[0] == 0x3F8 && com_base[1] == 0x2F8);

enum class LineKind : std::uint8_t { None, Tty, Stream };
enum class Lost : std::uint8_t { No, Unreported, Handled };

struct Uart {
    // ---- main thread
    std::string line;         // what plays the port, for messages and for the lazy open
    bool open_tried = false;  // the named line is opened once, at the first touch
    LineKind kind = LineKind::None;
    int fd = -1;
    int wake = -1;                 // eventfd: ends the receiver's wait for input
    bool modem_lines = false;      // TIOCMGET works: CTS and the others come from the device
    bool output_queue = false;     // TIOCOUTQ tells the device's unsent bytes (not a pty)
    bool registers_found = false;  // the registers were read from a device once
    TtySaved found{};
    bool found_valid = false;
    bool divisor_written = false;  // applied when DLAB is cleared
    std::thread receiver;
    std::uint8_t tx[TX_CHUNK];
    std::size_t tx_len = 0;
    std::uint8_t out[TX_ROOM];  // the chunk being written, after the hook
    std::size_t out_pos = 0;
    std::size_t out_len = 0;
    int outq = 0;  // the device's unsent bytes at the last look
    std::uint8_t modem_status = MSR_NO_MODEM;
    Clock::time_point modem_read_at{};
    LinuxTxHook hook = nullptr;
    void* hook_context = nullptr;
    std::uint32_t due_tx = 0;  // the port's DUE_TX bit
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
    bool stop = false;  // the receiver is to end
    std::atomic<Lost> lost{Lost::No};
    int lost_error = 0;
    // ---- atomic, either thread
    std::atomic<std::uint8_t> msr_reported{MSR_NO_MODEM};  // the status the last MSR read gave
    std::atomic<bool> thre{true};  // LSR's THRE as the main thread last saw it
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
    std::array<Uart, COM_PORTS> com;
};
Machine machine;

// Set while this thread runs a handler, during which its receiver holds machine.mutex.
constinit thread_local bool holding = false;

// Under the mutex: after a change that a receiver may wait for.
void notify_receivers() {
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

int com_of_port(std::uint16_t port) {
    const unsigned base = port & ~7u;
    return base == com_base[0] ? 0 : base == com_base[1] ? 1 : -1;
}

int com_of_vector(std::uint8_t vector) {
    for (int i = 0; i < COM_PORTS; ++i) {
        if (vector == com_vector[i]) return i;
    }
    return -1;
}

// Under the mutex.
InterruptHandler handler_at(FarAddress a) {
    if (a.segment != HANDLER_SEGMENT || a.offset < HANDLER_OFFSET0) return nullptr;
    const unsigned index = (a.offset - HANDLER_OFFSET0) / HANDLER_STRIDE;
    if ((a.offset - HANDLER_OFFSET0) % HANDLER_STRIDE != 0 || index >= machine.handler_count) {
        return nullptr;
    }
    return machine.handlers[index];
}

// Under the mutex: whether the UART's receive interrupt reaches the processor.
bool interrupt_path_open(int i) {
    const Uart& u = machine.com[i];
    return (u.ier & IER_RDI) != 0 && (u.mcr & MCR_OUT2) != 0 &&
           (machine.pic_mask & com_irq_bit[i]) == 0 &&
           handler_at(machine.vectors[com_vector[i]]) != nullptr;
}

// Under the mutex: after a change of IER, MCR, the 8259's mask or a vector.
void paths_changed() {
    for (int i = 0; i < COM_PORTS; ++i) {
        machine.com[i].path =
            interrupt_path_open(i) ? handler_at(machine.vectors[com_vector[i]]) : nullptr;
    }
    notify_receivers();
}

// Under the mutex: whether the processor takes an interrupt now. (A handler runs with the
// mutex held, so no other one can begin meanwhile.)
bool processor_takes_interrupt() {
    return !machine.irq_off.load(std::memory_order_relaxed) && machine.in_service == 0;
}

// A receiver's wait for a change (or the time), counted so that changes notify only when
// someone waits.
template <class Duration>
void receiver_wait(std::unique_lock<std::mutex>& lock, Duration limit) {
    ++machine.receivers_waiting;
    machine.changed.wait_for(lock, limit);
    --machine.receivers_waiting;
}

// Under the mutex: runs the handler as the PC does on an interrupt. The handler keeps the
// mutex; its port calls know that from `holding`.
void raise_interrupt(int i, InterruptHandler handler) {
    machine.in_service = static_cast<std::uint8_t>(machine.in_service | com_irq_bit[i]);
    holding = true;
    handler();
    holding = false;
}

// Receiver side: waits for input or for the wake event, and reads. Returns the bytes read, 0
// when woken, -1 when the line is gone (*error: the errno, 0 for an orderly end). streaming:
// the last read filled the chunk, so a read is tried before the wait.
ssize_t read_line(int fd, int wake, std::uint8_t* chunk, bool streaming, int* error) {
    if (streaming) {
        const ssize_t n = read(fd, chunk, RX_CHUNK);
        if (n > 0) return n;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return -1;
        }
        if (p[1].revents != 0) {
            std::uint64_t n;
            (void)!read(wake, &n, sizeof n);
            return 0;
        }
        if (p[0].revents == 0) continue;
        const ssize_t n = read(fd, chunk, RX_CHUNK);
        if (n > 0) return n;
        if (n == 0) {
            *error = 0;
            return -1;
        }
        if (errno == EINTR) continue;
        // Readable but nothing there: spurious, unless the descriptor reports a hang-up or an
        // error, which would wake every poll again at once.
        if (errno == EAGAIN && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        *error = errno == EAGAIN ? 0 : errno;
        return -1;
    }
}

// Tells the main thread about the interrupts of a run, once.
void end_run(std::size_t* delivered) {
    if (*delivered != 0) raise_event();
    *delivered = 0;
}

void receive(int i, int fd, int wake) {
    mark_interrupt_thread();
    block_signals_in_thread();

    Uart& u = machine.com[i];
    std::uint8_t chunk[RX_CHUNK];
    std::size_t pos = 0;
    std::size_t len = 0;
    bool streaming = false;     // the last read filled the chunk: more is likely there
    std::size_t delivered = 0;  // handlers run since the main thread was last told
    std::unique_lock<std::mutex> lock(machine.mutex);
    for (;;) {
        if (u.stop) break;
        if (machine.main_wants.load(std::memory_order_relaxed) != 0) {
            // The main thread waits for the mutex: it goes first, and the run goes on after.
            end_run(&delivered);
            receiver_wait(lock, RECEIVER_SAFETY_WAKE);
            continue;
        }
        // Bytes are taken from the chunk only while the interrupt can reach the handler, so
        // nothing is latched for serial_open's discarding read of RBR to throw away.
        const InterruptHandler handler = u.path;
        const bool open = handler != nullptr;
        if (!u.dr.load(std::memory_order_relaxed) && pos < len && open) {
            u.rbr = chunk[pos++];
            u.dr.store(true, std::memory_order_relaxed);
        }
        if (u.dr.load(std::memory_order_relaxed) && open && processor_takes_interrupt()) {
            // A run: interrupt after interrupt while the mutex stays held. Only the handler
            // (through its port calls) and a main thread that wants the mutex can change what
            // the next one needs, so only that is looked at again.
            InterruptHandler next = handler;
            bool left = false;  // the handler left its byte: its ring is full
            for (;;) {
                raise_interrupt(i, next);
                if (++delivered == RUN_TOLD) end_run(&delivered);
                left = u.dr.load(std::memory_order_relaxed);
                next = u.path;
                if (left || pos == len || next == nullptr) break;
                u.rbr = chunk[pos++];
                u.dr.store(true, std::memory_order_relaxed);
                if (!processor_takes_interrupt() ||
                    machine.main_wants.load(std::memory_order_relaxed) != 0) {
                    break;
                }
            }
            if (left) {
                // Offered again shortly, once the core has made room.
                end_run(&delivered);
                receiver_wait(lock, RETAKE_DELAY);
            }
            continue;
        }
        end_run(&delivered);
        if (u.dr.load(std::memory_order_relaxed) || pos < len || !open) {
            receiver_wait(lock, RECEIVER_SAFETY_WAKE);
            continue;
        }
        lock.unlock();
        int error = 0;
        const ssize_t n = read_line(fd, wake, chunk, streaming, &error);
        lock.lock();
        if (n > 0) {
            pos = 0;
            len = static_cast<std::size_t>(n);
            streaming = len == RX_CHUNK;
        } else if (n < 0) {
            if (u.lost.load(std::memory_order_relaxed) == Lost::No) {
                u.lost_error = error;
                u.lost.store(Lost::Unreported, std::memory_order_release);
            }
            wake_main();
            break;
        }
    }
    end_run(&delivered);
}

// ---- the main thread's side of a line

void lose_line(Uart& u, int error) {
    const MachineLock lock;
    if (u.lost.load(std::memory_order_relaxed) == Lost::No) {
        u.lost_error = error;
        u.lost.store(Lost::Unreported, std::memory_order_release);
    }
}

bool line_alive(const Uart& u) {
    return u.kind != LineKind::None && u.lost.load(std::memory_order_acquire) == Lost::No;
}

void refresh_outq(Uart& u) {
#if KIVO_HAVE_TIOCOUTQ
    int q = 0;
    if (u.output_queue && ioctl(u.fd, TIOCOUTQ, &q) == 0) {
        u.outq = q;
        return;
    }
#endif
    u.outq = 0;
}

bool tx_blocked(const Uart& u) {
    return u.out_pos < u.out_len || u.outq >= OUTQ_MARK;
}

// THRE for the handler's view, and the port's DUE_TX bit, which makes the next
// platform call of the main thread send what is held.
void update_thre(Uart& u) {
    u.thre.store(u.tx_len < TX_CHUNK && !tx_blocked(u), std::memory_order_relaxed);
    set_due(u.due_tx, u.tx_len != 0 || u.out_pos < u.out_len);
}

void drop_output(Uart& u) {
    u.tx_len = 0;
    u.out_pos = 0;
    u.out_len = 0;
    u.outq = 0;
    update_thre(u);
}

// Writes what the transmitter holds, as far as the line takes it without waiting.
void flush(Uart& u) {
    if (u.tx_len == 0 && u.out_pos == u.out_len) return;
    if (!line_alive(u)) {
        drop_output(u);
        return;
    }
    bool wrote = false;
    for (;;) {
        if (u.out_pos == u.out_len) {
            u.out_pos = 0;
            u.out_len = 0;
            if (u.tx_len == 0) break;
            std::memcpy(u.out, u.tx, u.tx_len);
            std::size_t n = u.tx_len;
            u.tx_len = 0;
            if (u.hook != nullptr) {
                n = u.hook(u.hook_context, u.out, n, TX_ROOM);
                if (n > TX_ROOM) n = TX_ROOM;
            }
            u.out_len = n;
            continue;
        }
        const ssize_t w = write(u.fd, u.out + u.out_pos, u.out_len - u.out_pos);
        if (w > 0) {
            u.out_pos += static_cast<std::size_t>(w);
            wrote = true;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        lose_line(u, w < 0 ? errno : 0);
        drop_output(u);
        return;
    }
    if (wrote) refresh_outq(u);
    update_thre(u);
}

bool thre(Uart& u) {
    // Asked before every byte: with room in the chunk and nothing held up, nothing to do.
    if (u.tx_len < TX_CHUNK && !tx_blocked(u)) return true;
    if (!line_alive(u)) return true;  // no cable: the UART sends into the void
    if (u.out_pos < u.out_len) flush(u);
    if (u.out_pos == u.out_len && u.outq >= OUTQ_MARK) refresh_outq(u);
    update_thre(u);
    return u.thre.load(std::memory_order_relaxed);
}

void transmit(Uart& u, std::uint8_t b) {
    if (!line_alive(u)) return;
    if (u.tx_len == TX_CHUNK) flush(u);
    // A write while THR is not empty overwrites it on a real 8250; here the byte is dropped.
    if (u.tx_len < TX_CHUNK) u.tx[u.tx_len++] = b;
    if (u.tx_len == TX_CHUNK) flush(u);
    update_thre(u);
}

std::uint8_t modem_status(Uart& u) {
    if (!u.modem_lines) return MSR_NO_MODEM;
#if KIVO_HAVE_TIOCMGET
    const Clock::time_point now = Clock::now();
    // Every serial_put reads MSR: look at the device at most once a millisecond, but at once
    // while CTS is off, so that a waiting transmitter sees it come back.
    if ((u.modem_status & MSR_CTS) == 0 || now - u.modem_read_at >= MODEM_REFRESH) {
        int bits = 0;
        if (ioctl(u.fd, TIOCMGET, &bits) == 0) {
            u.modem_status = static_cast<std::uint8_t>(
                ((bits & TIOCM_CTS) != 0 ? MSR_CTS : 0) | ((bits & TIOCM_DSR) != 0 ? MSR_DSR : 0) |
                ((bits & TIOCM_RI) != 0 ? MSR_RI : 0) | ((bits & TIOCM_CD) != 0 ? MSR_DCD : 0));
        }
        u.modem_read_at = now;
    }
#endif
    return u.modem_status;
}

// The MSR value with its change bits, which reading clears. Only the main thread gives a new
// status; a handler passes the reported one, which changes nothing.
std::uint8_t msr_read(Uart& u, std::uint8_t status) {
    const std::uint8_t was = u.msr_reported.load(std::memory_order_relaxed);
    if (was == status) return status;
    u.msr_reported.store(status, std::memory_order_relaxed);
    std::uint8_t deltas = 0;
    if (((was ^ status) & MSR_CTS) != 0) deltas |= MSR_DCTS;
    if (((was ^ status) & MSR_DSR) != 0) deltas |= MSR_DDSR;
    if ((was & MSR_RI) != 0 && (status & MSR_RI) == 0) deltas |= MSR_TERI;
    if (((was ^ status) & MSR_DCD) != 0) deltas |= MSR_DDCD;
    return static_cast<std::uint8_t>(status | deltas);
}

void apply_modem_control(Uart& u, std::uint8_t mcr) {
#if KIVO_HAVE_TIOCMGET
    if (!u.modem_lines) return;
    const int on = ((mcr & MCR_DTR) != 0 ? TIOCM_DTR : 0) | ((mcr & MCR_RTS) != 0 ? TIOCM_RTS : 0);
    const int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
    if (on != 0) (void)ioctl(u.fd, TIOCMBIS, &on);
    if (off != 0) (void)ioctl(u.fd, TIOCMBIC, &off);
#else
    (void)u;
    (void)mcr;
#endif
}

void apply_divisor(Uart& u, std::uint16_t divisor) {
    if (u.kind != LineKind::Tty || divisor == 0) return;
    (void)tty_set_speed(u.fd, UART_CLOCK / divisor);
}

// A fault of the platform while opening a line: one line on stderr, status 2.
[[noreturn]] void line_fault(int i, const char* reason) {
    report_line_fault(i + 1, machine.com[i].line.c_str(), reason);
    shutdown(2);
}

int open_tty(int i) {
    const char* path = machine.com[i].line.c_str();
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // Most often a USB adapter and a user outside its group: say how to join it.
        const std::string advice = permission_advice(path);
        line_fault(
            i,
            (std::string(std::strerror(EACCES)) + (advice.empty() ? "" : "; ") + advice).c_str());
    }
    if (fd < 0) line_fault(i, std::strerror(errno));
    int error = 0;
    if (!isatty(fd)) error = ENOTTY;
#if KIVO_HAVE_TIOCEXCL
#ifdef TIOCGEXCL
    // TIOCEXCL keeps other users out but not root; a program that has it is told here.
    int exclusive = 0;
    if (error == 0 && ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) error = EBUSY;
#endif
#endif
    // Programs that lock the device the usual way (flock) are kept out as well.
    if (error == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) error = EBUSY;
#if KIVO_HAVE_TIOCEXCL
    if (error == 0) (void)ioctl(fd, TIOCEXCL);
#endif
    if (error != 0) {
        close(fd);
        line_fault(i, std::strerror(error));
    }
    return fd;
}

int connect_tcp(int i, const std::string& where) {
    const std::size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
        line_fault(i, "not of the form tcp:HOST:PORT");
    }
    std::string host = where.substr(0, colon);
    const std::string port = where.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) line_fault(i, gai_strerror(gai));
    int error = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int result = connect(fd, a->ai_addr, a->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            pollfd p = {fd, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&p, 1, CONNECT_MS);
            } while (ready < 0 && errno == EINTR);
            if (ready == 1) {
                socklen_t size = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                result = error == 0 ? 0 : -1;
            } else {
                error = ready == 0 ? ETIMEDOUT : errno;
            }
        } else if (result != 0) {
            error = errno;
        }
        if (result != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) line_fault(i, std::strerror(error));
    // Acknowledgements are single small packets: they must leave at once.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A pty has no output queue of its own: what is written is at once the other side's input, and
// TIOCOUTQ always says 0 (also with the other side's buffer full), so it is not asked after
// every write; a full pty shows as a write that does not go through.
bool pty_slave(int fd) {
    constexpr unsigned UNIX98_PTY_SLAVE_MAJOR = 136;
    constexpr unsigned UNIX98_PTY_MAJORS = 8;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJORS;
}

// Makes fd the line of port i and starts its receiver.
void attach(int i, int fd, LineKind kind) {
    ensure_started();  // the receiver wakes the main thread through what this sets up
    Uart& u = machine.com[i];
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    u.kind = kind;
    u.fd = fd;
    u.found_valid = false;
    u.modem_lines = false;
    u.output_queue = kind == LineKind::Tty && !pty_slave(fd);
    unsigned speed = 0;
    if (kind == LineKind::Tty) {
        u.found_valid = tty_save(fd, &u.found);
        if (!tty_make_raw(fd)) {
            const int error = errno;
            u.kind = LineKind::None;
            close(fd);
            line_fault(i, std::strerror(error));
        }
        speed = tty_speed(fd);
#if KIVO_HAVE_TIOCMGET
        int bits = 0;
        u.modem_lines = ioctl(fd, TIOCMGET, &bits) == 0;
#endif
    }
    u.modem_status = MSR_NO_MODEM;
    u.modem_read_at = Clock::time_point{};
    u.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    drop_output(u);
    std::uint8_t mcr = 0;
    bool push_registers = false;
    {
        const MachineLock lock;
        u.dr.store(false, std::memory_order_relaxed);
        u.stop = false;
        u.lost.store(Lost::No, std::memory_order_relaxed);
        u.lost_error = 0;
        if (!u.registers_found && kind == LineKind::Tty) {
            // The registers as the device was found: its rate, its DTR and RTS.
            u.registers_found = true;
            if (speed != 0) {
                const unsigned divisor = speed >= UART_CLOCK ? 1 : UART_CLOCK / speed;
                u.dll = static_cast<std::uint8_t>(divisor & 0xFF);
                u.dlm = static_cast<std::uint8_t>((divisor >> 8) & 0xFF);
            }
#if KIVO_HAVE_TIOCMGET
            int bits = 0;
            if (u.modem_lines && ioctl(fd, TIOCMGET, &bits) == 0) {
                u.mcr = static_cast<std::uint8_t>(((bits & TIOCM_DTR) != 0 ? MCR_DTR : 0) |
                                                  ((bits & TIOCM_RTS) != 0 ? MCR_RTS : 0));
            }
#endif
        } else if (kind == LineKind::Tty) {
            push_registers = true;  // a new device behind a UART already programmed
        }
        mcr = u.mcr;
        u.msr_reported.store(modem_status(u), std::memory_order_relaxed);
        paths_changed();
    }
    if (push_registers) {
        apply_divisor(u, static_cast<std::uint16_t>(u.dll | (u.dlm << 8)));
        (void)tty_set_format(fd, u.lcr.load(std::memory_order_relaxed));
        apply_modem_control(u, mcr);
    }
    u.receiver = std::thread(receive, i, fd, u.wake);
}

// Cold: kept out of line so that the port calls that pass through touch() stay small.
[[gnu::cold, gnu::noinline]] void open_named_line(int i) {
    Uart& u = machine.com[i];
    if (u.open_tried) return;
    u.open_tried = true;
    static constexpr char tcp_prefix[] = "tcp:";
    if (u.line.compare(0, sizeof tcp_prefix - 1, tcp_prefix) == 0) {
        attach(i, connect_tcp(i, u.line.substr(sizeof tcp_prefix - 1)), LineKind::Stream);
    } else {
        attach(i, open_tty(i), LineKind::Tty);
    }
}

// The main thread's first touch of a port opens its line.
void touch(int i) {
    if (!on_interrupt_thread() && !machine.com[i].open_tried) open_named_line(i);
}

void wait_writable(int fd, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p = {fd, POLLOUT, 0};
    (void)poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
}

// Sends everything still held, waiting a bounded time. Never discards: tcflush of output (and
// tcdrain, which returns at once on a pty) would lose a peer's last acknowledgement.
void drain(Uart& u) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DRAIN_MS);
    while ((u.tx_len != 0 || u.out_pos < u.out_len) && line_alive(u) && Clock::now() < deadline) {
        flush(u);
        if (u.out_pos < u.out_len) wait_writable(u.fd, deadline);
    }
    if (u.kind != LineKind::Tty) return;
    refresh_outq(u);
    while (u.outq > 0 && line_alive(u) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        refresh_outq(u);
    }
}

void detach(int i) {
    Uart& u = machine.com[i];
    if (u.kind == LineKind::None) return;
    drain(u);
    {
        const MachineLock lock;
        u.stop = true;
    }
    const std::uint64_t one = 1;
    (void)!write(u.wake, &one, sizeof one);
    if (u.receiver.joinable()) u.receiver.join();
    if (u.kind == LineKind::Tty) {
        if (u.found_valid) (void)tty_restore(u.fd, u.found);
        (void)tcflush(u.fd, TCIFLUSH);  // input only
#if KIVO_HAVE_TIOCEXCL
        (void)ioctl(u.fd, TIOCNXCL);
#endif
    } else {
        // Unread input at close makes TCP reset the connection, which can cost the peer the
        // last bytes we sent: end our side, then read the rest away.
        (void)shutdown(u.fd, SHUT_WR);
        std::uint8_t scrap[RX_CHUNK];
        std::size_t total = 0;
        ssize_t n;
        while (total < INPUT_DISCARD_MAX && (n = read(u.fd, scrap, sizeof scrap)) > 0) {
            total += static_cast<std::size_t>(n);
        }
    }
    close(u.fd);
    close(u.wake);
    u.wake = -1;
    drop_output(u);
    const MachineLock lock;
    u.fd = -1;
    u.kind = LineKind::None;
    u.dr.store(false, std::memory_order_relaxed);
}

bool valid_com(int com) {
    return com >= 1 && com <= COM_PORTS;
}

struct LineDefaults {
    LineDefaults() {
        machine.com[0].line = "/dev/ttyS0";
        machine.com[1].line = "/dev/ttyS1";
        for (int i = 0; i < COM_PORTS; ++i) machine.com[i].due_tx = DUE_TX << i;
    }
};
const LineDefaults line_defaults;

}  // namespace

// ---- pc.h: the processor

namespace {

[[gnu::noinline]] std::uint8_t pic_in(std::uint16_t port) {
    if (port != PIC_MASK && port != PIC_COMMAND) return 0xFF;  // nothing on the bus
    const MachineLock lock;
    return port == PIC_MASK ? machine.pic_mask : machine.in_service;
}

[[gnu::noinline]] void pic_out(std::uint16_t port, std::uint8_t value) {
    if (port != PIC_MASK && port != PIC_COMMAND) return;
    const MachineLock lock;
    if (port == PIC_MASK) {
        machine.pic_mask = value;
        paths_changed();
    } else if (value == PIC_EOI) {
        // Non-specific EOI: ends the highest-priority interrupt in service (lowest IRQ).
        machine.in_service =
            static_cast<std::uint8_t>(machine.in_service & (machine.in_service - 1));
        notify_receivers();
    }
}

// serial_put reads LSR and MSR for every byte: neither takes the mutex. What only the main
// thread may look at (the transmitter, the device's modem lines) is its own; a handler sees
// the main thread's last view.
[[gnu::noinline]] std::uint8_t lsr_in(Uart& u, bool main_thread) {
    const bool thre_now = main_thread ? thre(u) : u.thre.load(std::memory_order_relaxed);
    const bool temt_now = main_thread && thre_now && u.tx_len == 0 && u.outq == 0;
    std::uint8_t lsr = u.dr.load(std::memory_order_relaxed) ? LSR_DR : 0;
    if (thre_now) lsr |= LSR_THRE;
    if (temt_now) lsr |= LSR_TEMT;
    return lsr;
}

[[gnu::noinline]] std::uint8_t msr_in(Uart& u, bool main_thread) {
    return msr_read(u,
                    main_thread ? modem_status(u) : u.msr_reported.load(std::memory_order_relaxed));
}

[[gnu::noinline]] std::uint8_t register_in(Uart& u, std::uint16_t reg, bool main_thread) {
    const MachineLock lock;
    const bool dlab = (u.lcr.load(std::memory_order_relaxed) & LCR_DLAB) != 0;
    switch (reg) {
        case UART_RX:
            if (dlab) return u.dll;
            if (u.dr.load(std::memory_order_relaxed)) {
                u.dr.store(false, std::memory_order_relaxed);
                if (main_thread) notify_receivers();
            }
            return u.rbr;
        case UART_IER: return dlab ? u.dlm : u.ier;
        case UART_IIR:
            return (u.dr.load(std::memory_order_relaxed) && (u.ier & IER_RDI) != 0) ? IIR_RDI
                                                                                    : IIR_NONE;
        case UART_LCR: return u.lcr.load(std::memory_order_relaxed);
        case UART_MCR: return u.mcr;
        case UART_SCR: return u.scr;
        default: return 0xFF;
    }
}

void write_lcr(Uart& u, std::uint8_t value, bool main_thread) {
    std::uint8_t was = 0;
    bool divisor_now = false;
    std::uint16_t divisor = 0;
    {
        const MachineLock lock;
        was = u.lcr.load(std::memory_order_relaxed);
        u.lcr.store(value, std::memory_order_relaxed);
        divisor_now = (was & LCR_DLAB) != 0 && (value & LCR_DLAB) == 0 && u.divisor_written;
        if (divisor_now) u.divisor_written = false;
        divisor = static_cast<std::uint16_t>(u.dll | (u.dlm << 8));
    }
    if (!main_thread || u.kind != LineKind::Tty) return;
    // The divisor takes effect when the latch is closed again.
    if (divisor_now) apply_divisor(u, divisor);
    if (((was ^ value) & 0x3F) != 0) (void)tty_set_format(u.fd, value);
}

void write_mcr(Uart& u, std::uint8_t value, bool main_thread) {
    std::uint8_t was = 0;
    {
        const MachineLock lock;
        was = u.mcr;
        u.mcr = static_cast<std::uint8_t>(value & 0x1F);
        paths_changed();
    }
    if (main_thread && ((was ^ value) & (MCR_DTR | MCR_RTS)) != 0) apply_modem_control(u, value);
}

[[gnu::noinline]] void register_out(Uart& u, std::uint16_t reg, std::uint8_t value,
                                    bool main_thread) {
    switch (reg) {
        case UART_LCR: write_lcr(u, value, main_thread); return;
        case UART_MCR: write_mcr(u, value, main_thread); return;
        default: break;
    }
    const MachineLock lock;
    const bool dlab = (u.lcr.load(std::memory_order_relaxed) & LCR_DLAB) != 0;
    switch (reg) {
        case UART_TX:
            if (dlab) {
                u.dll = value;
                u.divisor_written = true;
            }
            return;
        case UART_IER:
            if (dlab) {
                u.dlm = value;
                u.divisor_written = true;
            } else {
                u.ier = static_cast<std::uint8_t>(value & 0x0F);
                paths_changed();
            }
            return;
        case UART_SCR: u.scr = value; return;
        default: return;  // the FIFO control, LSR and MSR take no writes on an 8250
    }
}

// Every register of either port, from either thread.
[[gnu::noinline]] std::uint8_t port_in_any(std::uint16_t port) {
    const bool main_thread = !on_interrupt_thread();
    if (main_thread) check_signals();
    const int i = com_of_port(port);
    if (i < 0) return pic_in(port);
    touch(i);
    Uart& u = machine.com[i];
    const std::uint16_t reg = port & 7u;
    if (reg == UART_LSR) return lsr_in(u, main_thread);
    if (reg == UART_MSR) return msr_in(u, main_thread);
    return register_in(u, reg, main_thread);
}

[[gnu::noinline]] void port_out_any(std::uint16_t port, std::uint8_t value) {
    const bool main_thread = !on_interrupt_thread();
    if (main_thread) check_signals();
    const int i = com_of_port(port);
    if (i < 0) {
        pic_out(port, value);
        return;
    }
    touch(i);
    Uart& u = machine.com[i];
    const std::uint16_t reg = port & 7u;
    // THR: the transmitter is the main thread's own (a handler's write goes nowhere). With DLAB
    // set the same port is the divisor's low byte.
    if (reg == UART_TX && (u.lcr.load(std::memory_order_relaxed) & LCR_DLAB) == 0) {
        if (main_thread) transmit(u, value);
        return;
    }
    register_out(u, reg, value, main_thread);
}

// The main thread's port of an open line, when no signal waits to be acted on: the condition of
// the fast paths below, which give what the general calls would and change nothing else.
Uart* main_port(std::uint16_t port) {
    if (on_interrupt_thread() || due(DUE_SIGNAL)) {
        return nullptr;
    }
    const int i = com_of_port(port);
    if (i < 0 || !machine.com[i].open_tried) return nullptr;
    return &machine.com[i];
}

}  // namespace

// serial_put asks LSR and MSR before every byte and then writes THR; the receive handler reads
// RBR and ends with an EOI. With room in the chunk, nothing held up and no modem lines, each
// of these is answered here in a few instructions, without the calls (and the register saves)
// of the general path.
std::uint8_t port_in(std::uint16_t port) {
    if (holding && com_of_port(port) >= 0 && (port & 7u) == UART_RX) {
        Uart& h = machine.com[com_of_port(port)];
        if ((h.lcr.load(std::memory_order_relaxed) & LCR_DLAB) == 0) {
            h.dr.store(false, std::memory_order_relaxed);
            return h.rbr;
        }
    }
    const Uart* const u = main_port(port);
    if (u != nullptr) {
        const std::uint16_t reg = port & 7u;
        if (reg == UART_LSR && u->tx_len < TX_CHUNK && !tx_blocked(*u)) {
            const bool temt = u->tx_len == 0 && u->outq == 0;
            return static_cast<std::uint8_t>((u->dr.load(std::memory_order_relaxed) ? LSR_DR : 0) |
                                             LSR_THRE | (temt ? LSR_TEMT : 0));
        }
        if (reg == UART_MSR && !u->modem_lines &&
            u->msr_reported.load(std::memory_order_relaxed) == MSR_NO_MODEM) {
            return MSR_NO_MODEM;
        }
    }
    return port_in_any(port);
}

void port_out(std::uint16_t port, std::uint8_t value) {
    if (holding && port == PIC_COMMAND && value == PIC_EOI) {
        machine.in_service =
            static_cast<std::uint8_t>(machine.in_service & (machine.in_service - 1));
        notify_receivers();
        return;
    }
    Uart* const u = main_port(port);
    if (u != nullptr && (port & 7u) == UART_TX &&
        (u->lcr.load(std::memory_order_relaxed) & LCR_DLAB) == 0 && line_alive(*u) &&
        u->tx_len != 0 && u->tx_len + 1 < TX_CHUNK) {
        u->tx[u->tx_len++] = value;  // into the chunk: THRE and the held bit stay as they are
        return;
    }
    port_out_any(port, value);
}

void irq_disable() {
    if (on_interrupt_thread()) return;
    // On the PC the main program cannot run while a handler does: a handler runs with the
    // mutex held, so having it means that none does.
    const MachineLock lock;
    machine.irq_off.store(true, std::memory_order_relaxed);
}

void irq_enable() {
    if (on_interrupt_thread()) return;
    // The keyboard poll enables interrupts on every pass: only a real change costs a lock.
    if (!machine.irq_off.load(std::memory_order_relaxed)) return;
    const MachineLock lock;
    machine.irq_off.store(false, std::memory_order_relaxed);
}

// ---- pc.h: interrupt vectors

FarAddress handler_address(InterruptHandler handler) {
    const MachineLock lock;
    std::size_t index = 0;
    while (index < machine.handler_count && machine.handlers[index] != handler) ++index;
    if (index == machine.handler_count) {
        if (index == HANDLERS_MAX) __builtin_trap();  // more handlers than a program of ours has
        machine.handlers[index] = handler;
        ++machine.handler_count;
        paths_changed();
    }
    return {static_cast<std::uint16_t>(HANDLER_OFFSET0 + index * HANDLER_STRIDE), HANDLER_SEGMENT};
}

FarAddress dos_get_vector(std::uint8_t vector) {
    on_call();
    const int i = com_of_vector(vector);
    if (i >= 0) touch(i);
    const MachineLock lock;
    return machine.vectors[vector];
}

void dos_set_vector(std::uint8_t vector, FarAddress handler) {
    on_call();
    const int i = com_of_vector(vector);
    if (i >= 0) touch(i);
    bool given_back = false;
    {
        const MachineLock lock;
        given_back = i >= 0 && handler_at(machine.vectors[vector]) != nullptr &&
                     handler_at(handler) == nullptr;
        machine.vectors[vector] = handler;
        paths_changed();
    }
    // The driver gives the port back (the last step of its close): what it sent goes out now,
    // as it would have left a real UART by the time the program goes on.
    if (given_back) drain(machine.com[i]);
}

// ---- the rest of the platform

namespace linux_pc {

void uart_flush_all() {
    for (Uart& u : machine.com) flush(u);
}

std::size_t uart_idle_fds(pollfd* fds) {
    std::size_t n = 0;
    for (Uart& u : machine.com) {
        if (u.kind != LineKind::None && tx_blocked(u) && line_alive(u)) {
            fds[n++] = {u.fd, POLLOUT, 0};
        }
    }
    return n;
}

void uart_check_lost() {
    for (int i = 0; i < COM_PORTS; ++i) {
        Uart& u = machine.com[i];
        // Every cpu_idle looks: without the lock, which is taken only once there is news.
        if (u.lost.load(std::memory_order_acquire) != Lost::Unreported) continue;
        int error = 0;
        {
            const MachineLock lock;
            if (u.lost.load(std::memory_order_relaxed) != Lost::Unreported) continue;
            u.lost.store(Lost::Handled, std::memory_order_relaxed);
            error = u.lost_error;
        }
        drop_output(u);
        if (machine.lost_hook != nullptr) {
            machine.lost_hook(machine.lost_context, i + 1, error);
            continue;
        }
        std::string reason = "line lost";
        if (error != 0) reason = reason + " (" + std::strerror(error) + ")";
        report_line_fault(i + 1, u.line.c_str(), reason.c_str());
        shutdown(2);
    }
}

void uart_shutdown() {
    for (int i = 0; i < COM_PORTS; ++i) detach(i);
}

void uart_restore_now() {
    for (const Uart& u : machine.com) {
        if (u.kind == LineKind::Tty && u.found_valid) (void)tty_restore(u.fd, u.found);
    }
}

}  // namespace linux_pc

// ---- linux_pc.h

void linux_set_line(int com, const char* line) {
    if (valid_com(com)) machine.com[com - 1].line = line;
}

void linux_attach_line_fd(int com, int fd, bool is_tty) {
    if (!valid_com(com)) return;
    ensure_started();
    detach(com - 1);
    machine.com[com - 1].open_tried = true;
    attach(com - 1, fd, is_tty ? LineKind::Tty : LineKind::Stream);
}

void linux_detach_line(int com) {
    if (!valid_com(com)) return;
    machine.com[com - 1].open_tried = true;  // no lazy open of the named line after this
    detach(com - 1);
}

void linux_set_tx_hook(int com, LinuxTxHook hook, void* context) {
    if (!valid_com(com)) return;
    machine.com[com - 1].hook = hook;
    machine.com[com - 1].hook_context = context;
}

void linux_set_line_lost_hook(LinuxLineLostHook hook, void* context) {
    machine.lost_hook = hook;
    machine.lost_context = context;
}

bool linux_line_lost(int com) {
    if (!valid_com(com)) return false;
    return machine.com[com - 1].lost.load(std::memory_order_acquire) != Lost::No;
}
