// The bottom of the platform: the word that sends a platform call down its slow path, the wake
// of a sleeping cpu_idle, the events the receiver and timer threads raise, the signal masks of
// the platform's threads, and the way to the start and the end of the machine, whose work
// machine.cpp hands in when it is linked (every room calls these; none calls machine.cpp).

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/linux/machine.h"
#include "pc/pc.h"

namespace {

struct Events {
    const char* program = "kivo";
    linux_pc::MachineCalls machine{};  // set_machine_calls
};
Events events;

// cpu_idle's wait set: the wake event, the keyboard while it is watched, and the input of each
// plain line. A line's entry is exclusive and edge-triggered: the kernel wakes only the first
// of the line's sleepers in the order they were made (this one, then the line's receiver), and
// tells this one of each new arrival once, so input that cpu_idle leaves (the PC would not take
// it now) does not wake it again and again; the receiver is woken for it instead.
struct IdleSet {
    int ep = -1;
    bool failed = false;            // the set could not be made: cpu_idle polls
    int failure = 0;                // the errno of that, until cpu_idle has said it (once)
    int keyboard = -1;              // the descriptor in the set for the keyboard, or -1
    bool keyboard_pollable = true;  // false: the keyboard's descriptor cannot be in a set
};
IdleSet idle_set;

// What the platform's threads block: everything but the faults.
sigset_t thread_blocked_signals() {
    sigset_t set;
    sigfillset(&set);
    for (const int sig : linux_pc::FAULT_SIGNALS) sigdelset(&set, sig);
    return set;
}

}  // namespace

namespace linux_pc {

std::atomic<std::uint32_t> call_due{DUE_START};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "used from a signal handler");

// The first ending signal to arrive; acted on by the main thread at its next
// platform call, where the console and the lines can be put back in order.
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

constinit thread_local bool interrupt_thread = false;
std::atomic<bool> main_sleeps{false};
std::atomic<std::uint64_t> events_raised{0};
int wake_fd = -1;

int idle_epoll() {
    if (idle_set.ep < 0 && !idle_set.failed) {
        idle_set.ep = epoll_create1(EPOLL_CLOEXEC);
        if (idle_set.ep < 0) {
            idle_set.failed = true;
            idle_set.failure = errno;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = IDLE_TAG_WAKE;
        if (idle_set.ep >= 0) (void)epoll_ctl(idle_set.ep, EPOLL_CTL_ADD, wake_fd, &ev);
    }
    return idle_set.ep;
}

int idle_epoll_failure() {
    const int error = idle_set.failure;
    idle_set.failure = 0;
    return error;
}

// A child of fork shares the parent's set (the instance, not a copy): it makes its own.
void idle_forget_in_child() {
    if (idle_set.ep >= 0) close(idle_set.ep);
    idle_set = IdleSet{};
}

bool idle_keyboard(int ep, int fd) {
    if (fd == idle_set.keyboard) return true;
    if (idle_set.keyboard >= 0) {
        (void)epoll_ctl(ep, EPOLL_CTL_DEL, idle_set.keyboard, nullptr);
        idle_set.keyboard = -1;
    }
    if (fd < 0) return true;
    if (!idle_set.keyboard_pollable) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = IDLE_TAG_KEYBOARD;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        idle_set.keyboard_pollable = false;
        return false;
    }
    idle_set.keyboard = fd;
    return true;
}

void idle_watch_line(int i, int fd) {
    const int ep = idle_epoll();
    if (ep < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE | EPOLLET;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    (void)epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void idle_unwatch_line(int fd) {
    if (idle_set.ep >= 0) (void)epoll_ctl(idle_set.ep, EPOLL_CTL_DEL, fd, nullptr);
}

void set_machine_calls(const MachineCalls& calls) {
    events.machine = calls;
}

void ensure_started() {
    if (!due(DUE_START)) return;
    set_due(DUE_START, false);
    if (events.machine.start != nullptr) events.machine.start();
}

void check_signals_slow() {
    const int sig = pending_signal.load(std::memory_order_relaxed);
    if (sig == 0 || on_interrupt_thread()) return;  // the main thread's to act on
    if (events.machine.end_by_signal != nullptr) events.machine.end_by_signal(sig);
}

void on_call_slow() {
    ensure_started();
    check_signals();
    if (due(DUE_TX_ANY) && events.machine.send_held != nullptr) events.machine.send_held();
}

void shutdown(int status) {
    if (events.machine.end != nullptr) events.machine.end(status);
    _exit(status);  // not reached: the machine's end ends the program
}

void halt() {
    if (events.machine.idle != nullptr) events.machine.idle();
}

void block_signals_in_thread() {
    const sigset_t set = thread_blocked_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A signal that comes meanwhile waits, and is the main thread's once the mask is back.
ThreadStartSignals::ThreadStartSignals() {
    const sigset_t set = thread_blocked_signals();
    pthread_sigmask(SIG_BLOCK, &set, &before_);
}

ThreadStartSignals::~ThreadStartSignals() {
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void wake_main() {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
}

void raise_event() {
    events_raised.fetch_add(1, std::memory_order_seq_cst);
    if (main_sleeps.load(std::memory_order_seq_cst) &&
        main_sleeps.exchange(false, std::memory_order_seq_cst)) {
        wake_main();
    }
}

const char* program_name() {
    return events.program;
}

}  // namespace linux_pc

void linux_set_program_name(const char* name) {
    events.program = name;
}
