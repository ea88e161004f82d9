// The receiver of a line: a thread per open line that reads it in chunks and plays the UART's
// receive interrupt, one byte per interrupt (RBR latched, the handler in the port's vector, its
// EOI), in runs under one hold of the machine's mutex. See uart.h for how the runs share the
// mutex with the main thread.

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/linux/uart.h"
#include "platform/pc.h"

namespace linux_uart {

namespace {

constexpr auto RETAKE_DELAY = std::chrono::milliseconds(1);  // a byte the handler left in RBR
// Interrupts in a run before the main thread is told of them: a run of a whole chunk would keep
// a sleeping core from its first byte for a long while, one told byte by byte would wake the
// core for each and make both threads fight over the ring at every byte.
constexpr std::size_t RUN_TOLD = 2048;
// Receivers are notified of every change they wait for; this only bounds the cost of a
// notification that a future change forgets.
constexpr auto RECEIVER_SAFETY_WAKE = std::chrono::seconds(1);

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

// Receiver side of a telnet line: the payload of what was read, decoded in place, with the
// answers it calls for written at once. 0 when it held no payload, -1 when the line is to be
// taken as lost (*error set).
ssize_t telnet_in(Uart& u, int fd, std::uint8_t* chunk, ssize_t n, int* error) {
    Telnet& t = *u.telnet;
    const std::size_t payload = t.receive(chunk, static_cast<std::size_t>(n), chunk);
    if (!t.failed().empty()) {
        *error = EPROTO;
        return -1;
    }
    if (t.pending() != 0) {
        const auto to_fd = [fd](const std::uint8_t* p, std::size_t k) { return write(fd, p, k); };
        if (t.write_out(to_fd) < 0) {
            *error = errno;
            return -1;
        }
    }
    // An answer that changed what the main thread waits for (BINARY granted, a notice, answers
    // left for it to write): it looks again.
    if (payload == 0) wake_main();
    return static_cast<ssize_t>(payload);
}

}  // namespace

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
        ssize_t n = read_line(fd, wake, chunk, streaming, &error);
        streaming = n == static_cast<ssize_t>(RX_CHUNK);
        if (n > 0 && u.telnet != nullptr) n = telnet_in(u, fd, chunk, n, &error);
        lock.lock();
        if (n > 0) {
            pos = 0;
            len = static_cast<std::size_t>(n);
        } else if (n < 0) {
            mark_lost(u, error);
            wake_main();
            break;
        }
    }
    end_run(&delivered);
}

}  // namespace linux_uart
