// The emulated 8250 and 8259 over a pty, driven through port_in/port_out with a receive
// handler of the test's own (so a test can play a full ring): when the interrupt comes, bursts,
// handlers that close their path, the divisor, the transmitter, CTS, a lost line.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/linux/line_tty.h"
#include "serial/serial.h"
#include "tests/platform_linux/platform.h"

namespace {

using namespace platform_test;

// A receive handler of the test's own. While `refuse` is set it plays a full ring: it leaves
// the byte in RBR, as the core's handler does when it has no room.
struct Received {
    std::mutex mutex;
    std::string bytes;
    std::atomic<bool> refuse{false};
    std::atomic<int> offers{0};
};
Received received;

void test_isr() {
    received.offers.fetch_add(1);
    if (!received.refuse.load()) {
        const auto b = static_cast<char>(port_in(COM1_BASE + UART_RX));
        std::lock_guard<std::mutex> lock(received.mutex);
        received.bytes += b;
    }
    port_out(PIC_COMMAND, PIC_EOI);
}

std::string received_bytes() {
    std::lock_guard<std::mutex> lock(received.mutex);
    return received.bytes;
}

std::size_t received_size() {
    std::lock_guard<std::mutex> lock(received.mutex);
    return received.bytes.size();
}

class PlatformUart : public Platform {
  protected:
    void SetUp() override {
        Platform::SetUp();
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            received.bytes.clear();
        }
        received.refuse = false;
        received.offers = 0;
        const int fd = open(host_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        linux_set_line(1, host_.path().c_str());
        linux_attach_line_fd(1, fd, true);
        saved_vector_ = dos_get_vector(COM1_VECTOR);
        saved_mask_ = port_in(PIC_MASK);
    }
    void TearDown() override {
        port_out(COM1_BASE + UART_IER, 0);
        port_out(PIC_MASK, saved_mask_);
        dos_set_vector(COM1_VECTOR, saved_vector_);
        linux_set_tx_hook(1, nullptr, nullptr);
        linux_set_line_lost_hook(nullptr, nullptr);
        linux_detach_line(1);
        Platform::TearDown();
    }
    // Everything a PC needs to raise the receive interrupt of COM1.
    void open_interrupt_path() {
        dos_set_vector(COM1_VECTOR, handler_address(test_isr));
        port_out(PIC_MASK, static_cast<std::uint8_t>(port_in(PIC_MASK) & ~COM1_IRQ_BIT));
        port_out(COM1_BASE + UART_MCR, MCR_DTR | MCR_RTS | MCR_OUT2);
        port_out(PIC_COMMAND, PIC_EOI);
        port_out(COM1_BASE + UART_IER, IER_RDI);
    }
    // The host's side; may run on a thread of the test's own (it never calls the platform).
    void host_writes(const std::string& bytes) {
        std::size_t done = 0;
        const Clock::time_point deadline = Clock::now() + 20s;
        while (done < bytes.size() && Clock::now() < deadline) {
            const ssize_t n = write(host_.master(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    // Idles as the core would, until `bytes` have been received or the time is up.
    bool wait_received(const std::string& bytes, std::chrono::milliseconds limit = 5s) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (received_bytes().size() < bytes.size() && Clock::now() < deadline) cpu_idle();
        return received_bytes() == bytes;
    }
    std::string host_reads(std::size_t count) {
        std::string out;
        const Clock::time_point deadline = Clock::now() + 20s;
        while (out.size() < count && Clock::now() < deadline) {
            char buf[4096];
            const ssize_t n = read(host_.master(), buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        return out;
    }

    e2e::Pty host_;
    FarAddress saved_vector_{};
    std::uint8_t saved_mask_ = 0;
};

TEST_F(PlatformUart, TheReceiveInterruptComesOnlyWhenAPcWouldRaiseIt) {
    // Each case takes away one of the conditions; the byte waits until it is given back.
    struct Case {
        const char* missing;
        void (*take_away)();
        void (*give_back)();
    };
    const Case cases[] = {
        {"IER bit 0", [] { port_out(COM1_BASE + UART_IER, 0); },
         [] { port_out(COM1_BASE + UART_IER, IER_RDI); }},
        {"OUT2", [] { port_out(COM1_BASE + UART_MCR, MCR_DTR | MCR_RTS); },
         [] { port_out(COM1_BASE + UART_MCR, MCR_DTR | MCR_RTS | MCR_OUT2); }},
        {"the 8259 mask", [] { port_out(PIC_MASK, port_in(PIC_MASK) | COM1_IRQ_BIT); },
         [] { port_out(PIC_MASK, static_cast<std::uint8_t>(port_in(PIC_MASK) & ~COM1_IRQ_BIT)); }},
        {"interrupts on", [] { irq_disable(); }, [] { irq_enable(); }},
        {"the handler in the vector",
         [] {
             dos_set_vector(COM1_VECTOR, {0xFF53, 0xF000});
         },
         [] { dos_set_vector(COM1_VECTOR, handler_address(test_isr)); }},
    };
    open_interrupt_path();
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        c.take_away();
        host_writes("x");
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(received_bytes(), expected);
        c.give_back();
        expected += "x";
        EXPECT_TRUE(wait_received(expected));
    }
}

TEST_F(PlatformUart, AByteTheHandlerLeavesInRbrIsOfferedAgainAndNoneIsLost) {
    std::string data;
    for (int i = 0; i < 40000; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xFF);
    open_interrupt_path();
    received.refuse = true;  // a full ring from the start
    std::thread host([&] { host_writes(data); });
    // Offered again and again, not once and dropped.
    const Clock::time_point offered_by = Clock::now() + 10s;
    while (received.offers.load() < 2 && Clock::now() < offered_by) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(received.offers.load(), 1);
    for (int round = 0; round < 5 && received_bytes().size() < data.size(); ++round) {
        received.refuse = false;
        std::this_thread::sleep_for(20ms);
        received.refuse = true;
        std::this_thread::sleep_for(10ms);
    }
    received.refuse = false;
    EXPECT_TRUE(wait_received(data, 20s));
    host.join();
}

// A receiver hands a burst over byte after byte; none of it while the main thread has interrupts
// off, however often it turns them off and on in the middle of the burst.
TEST_F(PlatformUart, ABurstArrivesWholeAndNoHandlerRunsWhileInterruptsAreOff) {
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>((i * 13 + i / 251) & 0xFF);
    open_interrupt_path();
    std::thread host([&] { host_writes(data); });
    int turns = 0;
    int ran_while_off = 0;
    const Clock::time_point deadline = Clock::now() + 20s;
    while (received_size() < data.size() && Clock::now() < deadline) {
        irq_disable();
        const int offers = received.offers.load();
        const Clock::time_point off_until = Clock::now() + 50us;
        while (Clock::now() < off_until) {
        }
        if (received.offers.load() != offers) ++ran_while_off;
        irq_enable();
        ++turns;
        // Then idle as the core would until more has come, so that the burst goes on.
        const std::size_t had = received_size();
        const Clock::time_point idle_until = Clock::now() + 2ms;
        while (received_size() == had && had < data.size() && Clock::now() < idle_until) {
            cpu_idle();
        }
    }
    host.join();
    EXPECT_EQ(ran_while_off, 0) << "in " << turns << " turns";
    EXPECT_GT(turns, 10);  // the burst was met with interrupts off many times over
    EXPECT_TRUE(received_bytes() == data) << received_bytes().size() << " of " << data.size();
}

// A run of interrupts looks again at what the handler itself changes: a handler that closes its
// own path (IER, the 8259's mask) or leaves its interrupt in service (no EOI) gets no further
// byte until the main thread opens the path again; then the rest follows, none lost.
struct Closing {
    std::atomic<int> after{0};   // bytes taken before the handler closes its path
    std::atomic<int> action{0};  // 0 IER, 1 the 8259's mask, 2 no EOI
};
Closing closing;

void closing_isr() {
    const auto b = static_cast<char>(port_in(COM1_BASE + UART_RX));
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        received.bytes += b;
        count = received.bytes.size();
    }
    const bool close_now = count == static_cast<std::size_t>(closing.after.load());
    if (close_now && closing.action == 0) port_out(COM1_BASE + UART_IER, 0);
    if (close_now && closing.action == 1) port_out(PIC_MASK, port_in(PIC_MASK) | COM1_IRQ_BIT);
    if (!(close_now && closing.action == 2)) port_out(PIC_COMMAND, PIC_EOI);
}

TEST_F(PlatformUart, AHandlerThatClosesItsPathGetsNoMoreBytesUntilItIsOpenAgain) {
    struct Case {
        const char* closes;
        int action;
        void (*open_again)();
    };
    const Case cases[] = {
        {"IER bit 0", 0, [] { port_out(COM1_BASE + UART_IER, IER_RDI); }},
        {"the 8259 mask", 1,
         [] { port_out(PIC_MASK, static_cast<std::uint8_t>(port_in(PIC_MASK) & ~COM1_IRQ_BIT)); }},
        {"no EOI", 2, [] { port_out(PIC_COMMAND, PIC_EOI); }},
    };
    open_interrupt_path();
    dos_set_vector(COM1_VECTOR, handler_address(closing_isr));
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closes);
        std::string burst;
        for (int i = 0; i < 3000; ++i) burst += static_cast<char>('A' + (i + c.action) % 26);
        closing.action = c.action;
        closing.after = static_cast<int>(expected.size()) + 100;
        host_writes(burst);
        EXPECT_TRUE(wait_received(expected + burst.substr(0, 100)));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(received_bytes().size(), expected.size() + 100);
        c.open_again();
        expected += burst;
        EXPECT_TRUE(wait_received(expected));
    }
}

// A handler runs as an interrupt whichever thread takes it: the halted core's own thread in
// cpu_idle or the receiver while the core is busy. A routine that clears the interrupt flag at
// its entry (IRET gives the flag back on the PC) must not leave the core's interrupts off, and
// the bytes keep their order however the two take turns.
struct Cli {
    std::atomic<int> on_main{0};
    std::atomic<int> elsewhere{0};
    std::thread::id main_id;
};
Cli cli;

void cli_isr() {
    irq_disable();
    const auto b = static_cast<char>(port_in(COM1_BASE + UART_RX));
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        received.bytes += b;
    }
    ++(std::this_thread::get_id() == cli.main_id ? cli.on_main : cli.elsewhere);
    port_out(PIC_COMMAND, PIC_EOI);
}

TEST_F(PlatformUart, AHandlerRunsAsAnInterruptWhicheverThreadTakesIt) {
    cli.main_id = std::this_thread::get_id();
    open_interrupt_path();
    dos_set_vector(COM1_VECTOR, handler_address(cli_isr));
    std::string data;
    for (int i = 0; i < 400; ++i) data += "piece " + std::to_string(i) + ";";
    std::thread host([&] {
        for (std::size_t at = 0; at < data.size(); at += 30) {
            host_writes(data.substr(at, 30));
            std::this_thread::sleep_for(500us);
        }
    });
    // Idles until something has come, then is busy for a while, as a core handling a packet.
    const Clock::time_point deadline = Clock::now() + 20s;
    while (received_size() < data.size() && Clock::now() < deadline) {
        const std::size_t had = received_size();
        while (received_size() == had && Clock::now() < deadline) cpu_idle();
        const Clock::time_point busy_until = Clock::now() + 700us;
        while (Clock::now() < busy_until) {
        }
    }
    host.join();
    EXPECT_TRUE(received_bytes() == data)
        << received_bytes().size() << " of " << data.size() << "; handlers on the core's thread "
        << cli.on_main << ", elsewhere " << cli.elsewhere;
    host_writes("!");
    EXPECT_TRUE(wait_received(data + "!"));  // interrupts are still on
}

TEST_F(PlatformUart, TheDivisorSetsTheDeviceRateWhenTheLatchCloses) {
    struct Case {
        std::uint16_t divisor;
        unsigned rate;
    };
    const Case cases[] = {{12, 9600}, {384, 300}, {1, 115200}, {3, 38400}, {7, 16457}, {1047, 110}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divisor);
        port_out(COM1_BASE + UART_LCR, LCR_DLAB);
        port_out(COM1_BASE + UART_DLL, static_cast<std::uint8_t>(c.divisor & 0xFF));
        port_out(COM1_BASE + UART_DLM, static_cast<std::uint8_t>(c.divisor >> 8));
        EXPECT_EQ(port_in(COM1_BASE + UART_DLL), c.divisor & 0xFF);
        EXPECT_EQ(port_in(COM1_BASE + UART_DLM), c.divisor >> 8);
        port_out(COM1_BASE + UART_LCR, LCR_WLEN8);
        EXPECT_EQ(linux_pc::tty_speed(host_.slave()), c.rate);
        EXPECT_EQ(port_in(COM1_BASE + UART_LCR), LCR_WLEN8);
    }
    const termios t = host_.slave_termios();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

// Counts the chunks on their way to the line and turns them to upper case.
struct TxSeen {
    int chunks = 0;
    std::size_t bytes = 0;
};
std::size_t upper_case_hook(void* context, std::uint8_t* chunk, std::size_t length, std::size_t) {
    auto* seen = static_cast<TxSeen*>(context);
    ++seen->chunks;
    seen->bytes += length;
    for (std::size_t i = 0; i < length; ++i) {
        if (chunk[i] >= 'a' && chunk[i] <= 'z') chunk[i] = static_cast<std::uint8_t>(chunk[i] - 32);
    }
    return length;
}

TEST_F(PlatformUart, TransmittedBytesLeaveInFewWritesAndNoneWaitsWhileTheCoreIdles) {
    TxSeen seen;
    linux_set_tx_hook(1, upper_case_hook, &seen);
    port_out(COM1_BASE + UART_LCR, LCR_WLEN8);
    std::string packet(1100, 'p');
    packet += "end";
    for (const char c : packet) {
        while ((port_in(COM1_BASE + UART_LSR) & LSR_THRE) == 0) cpu_idle();
        EXPECT_NE(port_in(COM1_BASE + UART_MSR) & MSR_CTS, 0);  // a pty has no modem lines
        port_out(COM1_BASE + UART_TX, static_cast<std::uint8_t>(c));
    }
    cpu_idle();  // the core waits for an answer: everything must be out
    const std::string upper = std::string(1100, 'P') + "END";
    EXPECT_EQ(host_reads(upper.size()), upper);
    EXPECT_EQ(seen.bytes, packet.size());
    EXPECT_LE(seen.chunks, 2);
}

TEST_F(PlatformUart, ATransmitterTheLineCannotTakeShowsNotReadyAndLosesNothing) {
    std::string data;
    for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);
    const auto thre = [] { return (port_in(COM1_BASE + UART_LSR) & LSR_THRE) != 0; };
    // The host reads nothing: the pty fills, and THRE must go off rather than bytes vanish.
    // The kernel moves a pty's bytes on to the other side's buffer in a work queue of its own,
    // so room may come back once after THRE went off; fill again until an idle finds it full.
    std::size_t sent = 0;
    for (int round = 0; round < 8 && sent < data.size(); ++round) {
        while (sent < data.size() && thre()) {
            port_out(COM1_BASE + UART_TX, static_cast<std::uint8_t>(data[sent++]));
        }
        cpu_idle();  // a tick at most
        if (!thre()) break;
    }
    ASSERT_LT(sent, data.size());
    EXPECT_FALSE(thre());

    // Now the host reads, and the rest goes out as the line takes it.
    std::string got;
    std::thread host([&] { got = host_reads(data.size()); });
    const Clock::time_point deadline = Clock::now() + 20s;
    while (sent < data.size() && Clock::now() < deadline) {
        while (!thre() && Clock::now() < deadline) cpu_idle();
        port_out(COM1_BASE + UART_TX, static_cast<std::uint8_t>(data[sent++]));
    }
    cpu_idle();
    host.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or out of order";
}

// Standard error into a pipe for as long as it lives, and what came through it.
class CapturedStderr {
  public:
    CapturedStderr() {
        if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        saved_ = dup(2);
        dup2(pipe_[1], 2);
    }
    ~CapturedStderr() {
        if (saved_ >= 0) dup2(saved_, 2);
        for (const int fd : {saved_, pipe_[0], pipe_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    const std::string& text() {
        char buf[512];
        ssize_t n;
        while (pipe_[0] >= 0 && (n = read(pipe_[0], buf, sizeof buf)) > 0) {
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_;
    }

  private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    std::string text_;
};

std::atomic<int> modem_bits{0};
int test_modem_lines(void*) {
    return modem_bits.load();
}

// What the core's wait for a held transmitter asks once a pass: whether to give the byte up.
// The test gives it up as soon as the note is out, rather than waiting the core's 10 s.
CapturedStderr* cts_errors = nullptr;
std::uint16_t give_up_once_noted(std::uint32_t) {
    return cts_errors->text().find("CTS has held") != std::string::npos ? 1 : 0;
}

TEST_F(PlatformUart, CtsHeldOffHoldsTheTransmitterAndIsNamedOnceUnlessFlowIsNone) {
    constexpr auto hold = 300ms;  // the note's wait here, in place of 9.8 s
    // A device with modem lines whose CTS is off: a cable that has no CTS wire.
    modem_bits = TIOCM_DSR | TIOCM_CD;
    linux_set_modem_hook(1, test_modem_lines, nullptr);
    linux_set_cts_held_note(static_cast<int>(hold.count()));
    port_out(COM1_BASE + UART_LCR, LCR_WLEN8);
    CapturedStderr errors;
    cts_errors = &errors;
    serial_put_check = give_up_once_noted;

    linux_set_flow_control(false);  // --flow none: the byte goes at once
    serial_put('a');
    cpu_idle();
    EXPECT_EQ(host_reads(1), "a");

    linux_set_flow_control(true);  // the default: held, and named once CTS has held it so long
    Clock::time_point start = Clock::now();
    serial_put('b');
    EXPECT_GE(Clock::now() - start, hold);
    const std::string note = "COM1 (" + host_.path() +
                             "): CTS has held the transmitter for 10 s; a line without CTS "
                             "wants --flow none\n";
    EXPECT_NE(errors.text().find(note), std::string::npos) << errors.text();
    // CTS stays off for as long again: no second note.
    start = Clock::now();
    while (Clock::now() - start < 2 * hold) {
        port_in(COM1_BASE + UART_MSR);
        cpu_idle();
    }
    serial_put('c');

    modem_bits = TIOCM_DSR | TIOCM_CD | TIOCM_CTS;  // CTS is back
    serial_put('d');
    cpu_idle();
    EXPECT_EQ(host_reads(1), "d");  // neither held byte went
    EXPECT_EQ(std::count(errors.text().begin(), errors.text().end(), '\n'), 1) << errors.text();
    serial_put_check = nullptr;
    cts_errors = nullptr;
    linux_set_cts_held_note(0);
    linux_set_modem_hook(1, nullptr, nullptr);
}

struct LostSeen {
    int calls = 0;
    int com = 0;
};

TEST_F(PlatformUart, ALostLineGoesToTheHookAndThePortGoesDead) {
    LostSeen seen;
    linux_set_line_lost_hook(
        [](void* context, int com, int) {
            auto* s = static_cast<LostSeen*>(context);
            ++s->calls;
            s->com = com;
        },
        &seen);
    open_interrupt_path();
    host_.close_master();
    const Clock::time_point deadline = Clock::now() + 5s;
    while (seen.calls == 0 && Clock::now() < deadline) cpu_idle();
    for (int i = 0; i < 3; ++i) cpu_idle();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.com, 1);
    EXPECT_TRUE(linux_line_lost(1));
    // A dead port takes what is sent and never holds the transmitter up.
    for (int i = 0; i < 5000; ++i) port_out(COM1_BASE + UART_TX, 'x');
    EXPECT_NE(port_in(COM1_BASE + UART_LSR) & LSR_THRE, 0);
}

}  // namespace
