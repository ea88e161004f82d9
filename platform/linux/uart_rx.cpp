// The receiver of a line: a thread per open line that reads it in chunks and plays the UART's
// receive interrupt, one byte per interrupt (RBR latched, the handler in the port's vector, its
// EOI), in runs under one hold of the machine's mutex. See uart.h for how the runs share the
// mutex with the main thread.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/linux/uart.h"
#include "pc/pc.h"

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

// Receiver side of a telnet line: waits for input or for the wake event, and reads. Returns the
// bytes read, 0 when woken, -1 when the line is gone (*error: the errno, 0 for an orderly end).
// streaming: the last read filled the chunk, so a read is tried before the wait.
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

// Under the mutex: one read of a plain line into the empty chunk. Returns Read, Nothing (none
// there now), or Lost (*error: the errno, 0 for an orderly end). hangup: the last wait saw the
// descriptor hung up or in error, so "nothing there" means the end.
enum class Fill : std::uint8_t { Read, Nothing, Lost };
Fill fill_chunk(Uart& u, int fd, bool hangup, int* error) {
    const ssize_t n = read(fd, u.rx, RX_CHUNK);
    if (n > 0) {
        u.rx_pos = 0;
        u.rx_len = static_cast<std::size_t>(n);
        u.rx_bytes += u.rx_len;
        return Fill::Read;
    }
    if (n < 0 && errno == EINTR) return Fill::Nothing;
    if (n < 0 && errno == EAGAIN && !hangup) return Fill::Nothing;
    *error = n == 0 || errno == EAGAIN ? 0 : errno;
    return Fill::Lost;
}

// Receiver side of a plain line: sleeps until the line has input, is hung up, or the wake
// event comes. The line's entry is exclusive: while the main thread sleeps in cpu_idle on the
// same line, input wakes only it (see take_input_idle). False on an error of the wait.
bool wait_line(int ep, int wake, bool* hangup) {
    epoll_event ev[2];
    int n;
    do {
        n = epoll_wait(ep, ev, 2, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    *hangup = false;
    for (int k = 0; k < n; ++k) {
        if (ev[k].data.fd == wake) {
            std::uint64_t count;
            (void)!read(wake, &count, sizeof count);
        } else if ((ev[k].events & (EPOLLHUP | EPOLLERR)) != 0) {
            *hangup = true;
        }
    }
    return true;
}

// Under the mutex: b is handed to the core. A host's ZMODEM sender opens with a ZRQINIT header,
// "**" ZDLE "B00"; once the core has been given one, the main thread is told, which starts the
// receiving program (zmodem_autostart).
constexpr std::uint8_t ZRQINIT_HEADER[] = {'*', '*', 0x18, 'B', '0', '0'};
void watch_zmodem(Uart& u, int i, std::uint8_t b) {
    if (b == ZRQINIT_HEADER[u.zmodem_match]) {
        if (++u.zmodem_match < sizeof ZRQINIT_HEADER) return;
        u.zmodem_match = 0;
        machine.zmodem_seen.store(i + 1, std::memory_order_relaxed);
        wake_main();
        return;
    }
    // "***": the last two are still the header's start.
    u.zmodem_match = b != '*' ? 0 : u.zmodem_match == 2 ? 2 : 1;
}

// Under the mutex: what the line gave goes to the program that has it now. False while the
// program's socket takes no more (the rest waits in the chunk); one that is gone loses it.
bool divert_chunk(Uart& u) {
    while (u.rx_pos < u.rx_len) {
        const ssize_t w =
            send(u.divert_fd, u.rx + u.rx_pos, u.rx_len - u.rx_pos, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            u.rx_pos += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            return false;
        } else if (!(w < 0 && errno == EINTR)) {
            u.rx_pos = u.rx_len;
        }
    }
    return true;
}

// Tells the main thread about the interrupts of a run, once.
void end_run(std::size_t* delivered) {
    if (*delivered != 0) raise_event();
    *delivered = 0;
}

// Receiver side of a telnet line: the payload of what was read, decoded in place, with the
// answers it calls for written at once, after every RECEIVE_MAX bytes of it (so that only
// answers the peer does not take count against the queue's bound). 0 when it held no payload,
// -1 when the line is to be taken as lost (*error set).
ssize_t telnet_in(Uart& u, int fd, std::uint8_t* chunk, ssize_t n, int* error) {
    Telnet& t = *u.telnet;
    const auto to_fd = [fd](const std::uint8_t* p, std::size_t k) { return write(fd, p, k); };
    std::size_t payload = 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += Telnet::RECEIVE_MAX) {
        const std::size_t part = std::min(Telnet::RECEIVE_MAX, static_cast<std::size_t>(n) - at);
        // In place: the payload so far ends at or before this part's start.
        payload += t.receive(chunk + at, part, chunk + payload);
        if (!t.failed().empty()) {
            *error = EPROTO;
            return -1;
        }
        if (t.pending() != 0 && t.write_out(to_fd) < 0) {
            *error = errno;
            return -1;
        }
    }
    // An answer that changed what the main thread waits for (BINARY granted, a notice, answers
    // left for it to write): it looks again.
    if (payload == 0) wake_main();
    return static_cast<ssize_t>(payload);
}

// Under the mutex: one run of interrupts from the chunk, as far as the PC takes them now:
// interrupt after interrupt while the mutex stays held. Only the handler (through its port
// calls) and a main thread that wants the mutex can change what the next one needs, so only
// that is looked at again. told: the receiver's count of handlers run since the main thread was
// last told; nullptr on the main thread itself, which needs no telling.
enum class Run : std::uint8_t { None, Ran, Left };  // Left: the handler left its byte in RBR
Run run_interrupts(Uart& u, int i, std::size_t* told) {
    // Bytes are taken from the chunk only while the interrupt can reach the handler, so nothing
    // is latched for serial_open's discarding read of RBR to throw away.
    InterruptHandler next = u.path;
    if (next == nullptr) return Run::None;
    if (!u.dr.load(std::memory_order_relaxed) && u.rx_pos < u.rx_len) {
        u.rbr = u.rx[u.rx_pos++];
        u.dr.store(true, std::memory_order_relaxed);
    }
    if (!u.dr.load(std::memory_order_relaxed) || !processor_takes_interrupt()) return Run::None;
    for (;;) {
        if (machine.zmodem_autostart) watch_zmodem(u, i, u.rbr);
        raise_interrupt(i, next);
        if (told != nullptr && ++*told == RUN_TOLD) end_run(told);
        if (u.dr.load(std::memory_order_relaxed)) return Run::Left;  // its ring is full
        next = u.path;
        if (u.rx_pos == u.rx_len || next == nullptr) return Run::Ran;
        u.rbr = u.rx[u.rx_pos++];
        u.dr.store(true, std::memory_order_relaxed);
        if (!processor_takes_interrupt() ||
            machine.main_wants.load(std::memory_order_relaxed) != 0) {
            return Run::Ran;
        }
    }
}

}  // namespace

int receiver_epoll(int fd, int wake) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -1;
    epoll_event line{};
    line.events = EPOLLIN | EPOLLEXCLUSIVE;
    line.data.fd = fd;
    epoll_event woken{};
    woken.events = EPOLLIN;
    woken.data.fd = wake;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &line) != 0 ||
        epoll_ctl(ep, EPOLL_CTL_ADD, wake, &woken) != 0) {
        close(ep);
        return -1;
    }
    return ep;
}

void receive(int i, int fd, int wake, int ep) {
    mark_interrupt_thread();
    block_signals_in_thread();

    Uart& u = machine.com[i];
    // A telnet line is read outside the mutex (its answers are written under the Telnet's own
    // lock, never taken inside the mutex) and by the receiver alone; a plain one under the
    // mutex, by whichever thread finds it readable.
    const bool plain = ep >= 0;
    bool streaming = false;     // the last read filled the chunk: more is likely there
    bool hangup = false;        // the last wait saw the line hung up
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
        if (u.divert_fd >= 0) {
            // A transfer program has the line: the core is given nothing meanwhile.
            if (!divert_chunk(u)) {
                receiver_wait(lock, RETAKE_DELAY);
                continue;
            }
        } else {
            const Run run = run_interrupts(u, i, &delivered);
            if (run == Run::Left) {
                // Offered again shortly, once the core has made room.
                end_run(&delivered);
                receiver_wait(lock, RETAKE_DELAY);
                continue;
            }
            if (run == Run::Ran) continue;
            end_run(&delivered);
            if (u.dr.load(std::memory_order_relaxed) || u.rx_pos < u.rx_len || u.path == nullptr) {
                receiver_wait(lock, RECEIVER_SAFETY_WAKE);
                continue;
            }
        }
        int error = 0;
        if (plain) {
            // Read before every sleep: input that woke only a main thread halted in cpu_idle,
            // and that it left, is found here (it wakes this thread when it leaves any). Not
            // while that thread waits to take the line itself: it reads next.
            if (!u.idle_takes.load(std::memory_order_relaxed)) {
                const Fill got = fill_chunk(u, fd, hangup, &error);
                if (got == Fill::Read) continue;
                if (got == Fill::Lost) {
                    mark_lost(u, error);
                    wake_main();
                    break;
                }
            }
            u.rx_waits_line = true;
            lock.unlock();
            const bool waited = wait_line(ep, wake, &hangup);
            error = errno;
            lock.lock();
            u.rx_waits_line = false;
            if (!waited) {
                mark_lost(u, error);
                wake_main();
                break;
            }
            continue;
        }
        lock.unlock();
        ssize_t n = read_line(fd, wake, u.rx, streaming, &error);
        streaming = n == static_cast<ssize_t>(RX_CHUNK);
        if (n > 0 && u.telnet != nullptr) n = telnet_in(u, fd, u.rx, n, &error);
        lock.lock();
        if (n > 0) {
            u.rx_pos = 0;
            u.rx_len = static_cast<std::size_t>(n);
            u.rx_bytes += u.rx_len;
        } else if (n < 0) {
            mark_lost(u, error);
            wake_main();
            break;
        }
    }
    end_run(&delivered);
}

bool take_input_idle(int i, bool hangup) {
    Uart& u = machine.com[i];
    if (u.kind == LineKind::None || u.receiver_ep < 0) return false;
    bool ran = false;
    bool leave = false;  // something is left that the receiver must see to
    {
        // Not announced as main_wants, which breaks a run off at the next byte: a receiver in
        // a run finishes it, which is what this thread would do with those bytes too, and then
        // leaves the line to this thread rather than read it again (idle_takes).
        u.idle_takes.store(true, std::memory_order_relaxed);
        const std::lock_guard<std::mutex> lock(machine.mutex);
        u.idle_takes.store(false, std::memory_order_relaxed);
        if (u.lost.load(std::memory_order_relaxed) != Lost::No) return false;
        if (u.divert_fd >= 0) {
            // A transfer program's input: the receiver passes it on.
            const std::uint64_t one = 1;
            if (u.rx_waits_line) (void)!write(u.wake, &one, sizeof one);
            return false;
        }
        // The handler runs here as it would on the receiver, and counts as running with
        // interrupts off: its port calls and irq_disable know it by this.
        mark_interrupt_thread(true);
        // What a receiver holds first (it stood back, or waits to offer a byte again), then
        // one read of the line: what comes after that tells this thread again.
        bool read_once = false;
        for (;;) {
            if (u.rx_pos == u.rx_len && !u.dr.load(std::memory_order_relaxed) &&
                u.path != nullptr && processor_takes_interrupt()) {
                if (read_once) break;
                read_once = true;
                int error = 0;
                const Fill got = fill_chunk(u, u.fd, hangup, &error);
                if (got == Fill::Nothing) break;
                if (got == Fill::Lost) {
                    mark_lost(u, error);
                    ran = true;  // cpu_idle returns, and the next one reports the loss
                    leave = true;
                    break;
                }
            }
            const Run run = run_interrupts(u, i, nullptr);
            ran = ran || run != Run::None;
            // Not all handed over (the PC does not take it now, the handler left its byte),
            // or a full chunk, behind which the line may hold more.
            if (run != Run::Ran || u.rx_pos < u.rx_len || (read_once && u.rx_len == RX_CHUNK)) {
                leave = true;
                break;
            }
        }
        mark_interrupt_thread(false);
        // A receiver that does not sleep on the line reads it before it sleeps; one that
        // does is woken.
        leave = leave && u.rx_waits_line;
    }
    if (leave) {
        const std::uint64_t one = 1;
        (void)!write(u.wake, &one, sizeof one);
    }
    return ran;
}

}  // namespace linux_uart
