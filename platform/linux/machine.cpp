// The emulated PC's start and end, its HLT (cpu_idle), and the signals that end it.

#include "platform/linux/machine.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux/linux_pc.h"
#include "pc/pc.h"

namespace {

constexpr std::int64_t NS_PER_MS = 1000000;

struct Run {
    bool ending = false;
    void (*at_signal_end)() = nullptr;  // linux_set_signal_end_hook
    pthread_t main_thread{};            // the core's thread, set once at the start
};
Run run;

// The HLT of cpu_idle against the interrupts raised by the other threads. Each raise counts an
// event and then looks whether the main thread sleeps; the main thread says that it will sleep
// and then looks at the count. Both sides are sequentially consistent, so at least one of them
// sees the other: either cpu_idle finds the new event and does not sleep, or the raiser finds
// it asleep and wakes it. Nothing is lost, and a raise costs no system call while the main
// thread is busy.
struct Idle {
    std::uint64_t events_seen = 0;  // main thread: events_raised as the core last had its chance
};
Idle idle;

// The signals whose default action ends the program and that come from outside it (a user,
// the shell, a resource limit): they are taken on the main thread at its next platform call,
// where the lines can send what they hold and be given back in order.
constexpr int ENDING_SIGNALS[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
using linux_pc::FAULT_SIGNALS;
constexpr std::size_t FAULT_COUNT = sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0];

// What each fault signal did before, put back by the handler so that a fault of the processor
// ends the program as it would have without us.
struct FaultActions {
    struct sigaction before[FAULT_COUNT];
};
FaultActions fault_actions;

// wake_main's write may set errno; the code it interrupted may be about to read its own.
void on_signal(int sig) {
    const int saved_errno = errno;
    int none = 0;
    linux_pc::pending_signal.compare_exchange_strong(none, sig);
    linux_pc::call_due.fetch_or(linux_pc::DUE_SIGNAL, std::memory_order_relaxed);
    linux_pc::wake_main();
    errno = saved_errno;
}

// The core's thread: the only one that changes a line's settings.
constinit thread_local bool core_thread = false;

// A fault the processor raised comes again when the handler returns, now with the action that
// was there before (the default, or a sanitizer's report); any other (sent by someone, or raised
// by abort) is raised again with the default action, delivered as the handler returns, since it
// is blocked until then.
//
// A fault signal sent from outside may be delivered to any thread that does not block it, and the
// platform's own threads cannot block them (their own faults must reach this handler). Given back
// on such a thread, a line that the core's thread is opening or setting at that moment would take
// its new settings after ours and keep them: so such a signal is passed on to the core's thread,
// where giving back cannot race with anything. A thread's own fault or abort stays where it is:
// the thread would not survive a return.
void on_fault(int sig, siginfo_t* info, void*) {
    const bool from_processor =
        info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
    const bool from_outside = info->si_code <= 0 && info->si_pid != getpid();
    if (from_outside && !core_thread) {
        pthread_kill(run.main_thread, sig);
        return;
    }
    linux_pc::console_flush_now();
    linux_pc::console_restore();
    linux_pc::uart_restore_now();
    if (!from_processor) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    for (std::size_t i = 0; i < FAULT_COUNT; ++i) {
        if (FAULT_SIGNALS[i] == sig) sigaction(sig, &fault_actions.before[i], nullptr);
    }
}

// A stop from outside (SIGTSTP; the keyboard cannot send one in raw mode) gives the terminal
// back while stopped, and takes it again on continuing, as the shell expects of a full-screen
// program. SIGCONT alone (after SIGSTOP) takes it again too, whatever the shell did meanwhile.
void on_stop(int sig) {
    const int saved_errno = errno;
    linux_pc::console_restore();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);  // stopped here until SIGCONT
    struct sigaction again {};
    again.sa_handler = on_stop;
    again.sa_flags = SA_RESTART;
    sigemptyset(&again.sa_mask);
    sigaction(sig, &again, nullptr);
    linux_pc::console_resume();
    errno = saved_errno;
}

// The console's window changed: cpu_idle tells the telnet lines (a handler can only leave word).
std::atomic<bool> window_changed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

void on_window(int) {
    const int saved_errno = errno;
    window_changed.store(true, std::memory_order_relaxed);
    linux_pc::wake_main();
    errno = saved_errno;
}

void on_continue(int) {
    const int saved_errno = errno;
    linux_pc::console_resume();
    errno = saved_errno;
}

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a console write blocked on a stuck terminal must end
    for (const int sig : ENDING_SIGNALS) sigaction(sig, &sa, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &sa, nullptr);
    struct sigaction fault {};
    fault.sa_sigaction = on_fault;
    sigemptyset(&fault.sa_mask);
    fault.sa_flags = SA_SIGINFO;
    for (std::size_t i = 0; i < FAULT_COUNT; ++i) {
        sigaction(FAULT_SIGNALS[i], &fault, &fault_actions.before[i]);
    }
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_stop;
    sigaction(SIGTSTP, &sa, nullptr);
    sa.sa_handler = on_continue;
    sigaction(SIGCONT, &sa, nullptr);
    sa.sa_handler = on_window;
    sigaction(SIGWINCH, &sa, nullptr);
    // A peer gone shows as EPIPE on the write, which the line's code reports; a file past the
    // size limit (ulimit -f) as EFBIG, which a download reports as a failed write.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

namespace {

// The start, on the first platform call of the main thread.
void start() {
    using namespace linux_pc;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        // Nothing could wake the main thread from cpu_idle: not the timer, not a line's
        // receiver. Better to say so and end than to sleep until a key is pressed.
        report_system_fault("eventfd", errno, "cannot start");
        std::exit(2);
    }
    pthread_atfork(nullptr, nullptr, idle_forget_in_child);
    run.main_thread = pthread_self();
    core_thread = true;
    install_signals();
    names_start();
    console_start();
    timer_start();
    // A program that ends with exit() rather than through dos_exit still shows what it wrote.
    std::atexit([] { console_flush(true); });
}

// An ending signal, on the main thread: the lines and the console put back in order, then the
// end by that signal.
void end_by_signal(int sig) {
    using namespace linux_pc;
    if (run.ending) return;
    run.ending = true;
    console_end();
    uart_shutdown();
    console_restore();
    if (run.at_signal_end != nullptr) run.at_signal_end();
    linux_end_by_signal(sig);
}

[[noreturn]] void end(int status) {
    using namespace linux_pc;
    if (on_interrupt_thread()) {
        // Not a path of ours; if a handler ever ends the program, end it without the joins.
        console_restore();
        _exit(status);
    }
    if (run.ending) _exit(status);
    run.ending = true;
    console_end();
    uart_shutdown();
    console_restore();
    std::exit(status);
}

// Handed to the event layer before main runs: every platform call reaches the start and the
// end through it.
[[maybe_unused]] const bool machine_calls_set = [] {
    linux_pc::set_machine_calls({start, linux_pc::uart_flush_all, end, end_by_signal, cpu_idle});
    return true;
}();

// One sleep of cpu_idle, in the set. True when it is to return: the wake event, a key, the
// time, or a line whose bytes were handed over; false when all it met was input that another
// thread had taken already, so it sleeps again.
bool idle_wait_in_set(int ep, std::int64_t limit_ns) {
    using namespace linux_pc;
    // epoll_wait counts in milliseconds: a pending ESC is decided no earlier than it is due.
    const int limit_ms =
        limit_ns < 0 ? -1 : static_cast<int>((limit_ns + NS_PER_MS - 1) / NS_PER_MS);
    epoll_event ev[4];
    const int n = epoll_wait(ep, ev, 4, limit_ms);
    // Awake: a receiver that delivers from here on need not wake this thread.
    main_sleeps.store(false, std::memory_order_relaxed);
    if (n <= 0) return true;  // the time, or a signal
    bool done = false;
    for (int k = 0; k < n; ++k) {
        const std::uint32_t tag = ev[k].data.u32;
        if (tag == IDLE_TAG_WAKE) {
            std::uint64_t count;
            (void)!read(linux_pc::wake_fd, &count, sizeof count);
            done = true;
        } else if (tag == IDLE_TAG_KEYBOARD) {
            keyboard_input_ready();
            done = true;
        } else {
            const bool hangup = (ev[k].events & (EPOLLHUP | EPOLLERR)) != 0;
            if (uart_idle_input(static_cast<int>(tag), hangup)) done = true;
        }
    }
    return done;
}

// One sleep of cpu_idle with ppoll, where the set cannot do: a blocked transmitter waits for
// room, or the keyboard's descriptor cannot be in a set. The lines' input is then the
// receivers' to deliver, and their event wakes it.
void idle_wait_polled(int keyboard, std::int64_t limit_ns, const pollfd* out, std::size_t outs) {
    using namespace linux_pc;
    pollfd fds[4];
    std::size_t n = 0;
    fds[n++] = {linux_pc::wake_fd, POLLIN, 0};
    const std::size_t keyboard_at = n;
    if (keyboard >= 0) fds[n++] = {keyboard, POLLIN, 0};
    for (std::size_t k = 0; k < outs; ++k) fds[n++] = out[k];
    const timespec ts = {static_cast<time_t>(limit_ns / NS_PER_S),
                         static_cast<long>(limit_ns % NS_PER_S)};
    (void)ppoll(fds, n, limit_ns >= 0 ? &ts : nullptr, nullptr);
    if (fds[0].revents != 0) {
        std::uint64_t count;
        (void)!read(linux_pc::wake_fd, &count, sizeof count);
    }
    if (keyboard >= 0 && fds[keyboard_at].revents != 0) keyboard_input_ready();
}

}  // namespace

// HLT: returns at once when an interrupt came since the core last had its chance to look (it
// may not have seen that byte or tick yet); otherwise sleeps until a run of received bytes has
// been handed to the handler, a timer tick, a key, or a blocked transmitter can go on. As on a
// PC, the interrupt of a line's input is taken here, on the halted thread itself, where the PC
// would take it: the receiver threads deliver only what comes while the core is busy.
void cpu_idle() {
    using namespace linux_pc;
    on_call();
    if (window_changed.load(std::memory_order_relaxed)) {
        window_changed.store(false, std::memory_order_relaxed);
        uart_window_changed();  // after the flag is down: a change meanwhile comes again
    }
    console_flush(false);
    // Interrupts the core has not seen go first, a lost line after them: a line lost right
    // behind its last bytes (a host's goodbye, then its hang-up) shows those bytes, and the
    // loss ends the program at the next call. A receiver counts the run it delivered before it
    // reads the line again, so a loss seen with every event seen has left nothing behind it.
    std::uint64_t seen = events_raised.load(std::memory_order_seq_cst);
    if (seen != idle.events_seen) {
        idle.events_seen = seen;
        return;
    }
    uart_check_lost();
    for (bool done = false; !done;) {
        main_sleeps.store(true, std::memory_order_seq_cst);
        seen = events_raised.load(std::memory_order_seq_cst);
        if (seen != idle.events_seen) {
            main_sleeps.store(false, std::memory_order_relaxed);
            idle.events_seen = seen;
            return;
        }
        const int keyboard = keyboard_idle_fd();
        // The timer thread's tick wakes the sleep; only a pending ESC needs a time of its own.
        const std::int64_t limit = keyboard_idle_limit_ns();
        pollfd out[2];
        const std::size_t outs = uart_idle_fds(out);
        const int ep = idle_epoll();
        if (const int error = idle_epoll_failure(); error != 0) {
            // Polling serves as well, at a system call more per sleep; the user hears why once.
            report_system_fault("epoll_create1", error, "waiting by polling");
        }
        if (ep >= 0 && outs == 0 && idle_keyboard(ep, keyboard)) {
            done = idle_wait_in_set(ep, limit);
        } else {
            idle_wait_polled(keyboard, limit, out, outs);
            done = true;
        }
        main_sleeps.store(false, std::memory_order_relaxed);
    }
    idle.events_seen = events_raised.load(std::memory_order_seq_cst);
}

void linux_set_signal_end_hook(void (*hook)()) {
    run.at_signal_end = hook;
}

// Ends the program as the signal would have, once the console and the lines are in order: the
// shell sees the signal (status 128 + its number), and a core is dumped where its default does.
[[noreturn]] void linux_end_by_signal(int sig) {
    signal(sig, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: every signal handled here ends the program by default
}

void linux_start() {
    linux_pc::ensure_started();
}
