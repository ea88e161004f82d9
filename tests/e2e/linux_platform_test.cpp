// The Linux platform in process: key decoding, the DOS file services, the tick counter, and the
// emulated 8250 and 8259 over a pty, driven through port_in/port_out with a handler of the
// test's own (so a test can play a full ring).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/linux/keys.h"
#include "platform/linux/line_tty.h"
#include "platform/linux/linux_pc.h"
#include "platform/pc.h"
#include "serial/serial.h"
#include "tests/e2e/pty_harness.h"

namespace {

using namespace std::chrono_literals;
using linux_pc::KeyScan;
using Clock = std::chrono::steady_clock;

// ---- keys

TEST(KeyDecode, TerminalSequencesBecomeBiosKeystrokes) {
    struct Case {
        std::string bytes;
        bool quiet;
        KeyScan scan;
        std::uint16_t key;
        std::size_t used;
    };
    using namespace linux_pc;
    const Case cases[] = {
        {"a", false, KeyScan::Key, 'a', 1},
        {"\r", false, KeyScan::Key, '\r', 1},
        {"\xe9", false, KeyScan::Key, 0xE9, 1},
        {std::string(1, '\0'), false, KeyScan::Key, BIOS_CTRL_AT, 1},
        {"ab", false, KeyScan::Key, 'a', 1},
        // ESC alone is decided only when nothing follows at once
        {"\x1b", false, KeyScan::NeedMore, 0, 0},
        {"\x1b", true, KeyScan::Key, BIOS_ESC, 1},
        {"\x1b\x1b", false, KeyScan::Key, BIOS_ESC, 1},
        // Alt: ESC and a letter or digit
        {"\x1b"
         "e",
         false, KeyScan::Key, 0x1200, 2},
        {"\x1b"
         "E",
         false, KeyScan::Key, 0x1200, 2},
        {"\x1bx", false, KeyScan::Key, 0x2D00, 2},
        {"\x1b"
         "1",
         false, KeyScan::Key, 0x7800, 2},
        {"\x1b"
         "0",
         false, KeyScan::Key, 0x8100, 2},
        {"\x1b,", false, KeyScan::Swallow, 0, 2},
        // CSI and SS3
        {"\x1b[A", false, KeyScan::Key, BIOS_UP, 3},
        {"\x1b[B", false, KeyScan::Key, BIOS_DOWN, 3},
        {"\x1b[C", false, KeyScan::Key, BIOS_RIGHT, 3},
        {"\x1b[D", false, KeyScan::Key, BIOS_LEFT, 3},
        {"\x1bOA", false, KeyScan::Key, BIOS_UP, 3},
        {"\x1bOP", false, KeyScan::Key, BIOS_F1, 3},
        {"\x1b[11~", false, KeyScan::Key, BIOS_F1, 5},
        {"\x1b[[A", false, KeyScan::Key, BIOS_F1, 4},
        {"\x1b[[E", false, KeyScan::Key, 0x3F00, 4},
        {"\x1b[21~", false, KeyScan::Key, BIOS_F10, 5},
        {"\x1b[23~", false, KeyScan::Key, BIOS_F11, 5},
        {"\x1b[24~", false, KeyScan::Key, BIOS_F12, 5},
        {"\x1b[1;5P", false, KeyScan::Key, BIOS_F1, 6},
        {"\x1b[H", false, KeyScan::Key, BIOS_HOME, 3},
        {"\x1b[1~", false, KeyScan::Key, BIOS_HOME, 4},
        {"\x1b[F", false, KeyScan::Key, BIOS_END, 3},
        {"\x1b[4~", false, KeyScan::Key, BIOS_END, 4},
        {"\x1b[5~", false, KeyScan::Key, BIOS_PGUP, 4},
        {"\x1b[6~", false, KeyScan::Key, BIOS_PGDN, 4},
        {"\x1b[2~", false, KeyScan::Key, BIOS_INS, 4},
        {"\x1b[3~", false, KeyScan::Key, BIOS_DEL, 4},
        {"\x1b[1;5A", false, KeyScan::Key, BIOS_UP, 6},
        {"\x1b[Z", false, KeyScan::Key, BIOS_SHIFT_TAB, 3},
        {"\x1b[Az", false, KeyScan::Key, BIOS_UP, 3},
        // unknown, cut short, broken: swallowed, never an ESC
        {"\x1b[200~", false, KeyScan::Swallow, 0, 6},
        {"\x1b[99~", false, KeyScan::Swallow, 0, 5},
        {"\x1bOM", false, KeyScan::Swallow, 0, 3},
        {"\x1b[?1;2c", false, KeyScan::Swallow, 0, 7},
        {"\x1b[1;5", false, KeyScan::NeedMore, 0, 0},
        {"\x1b[1;5", true, KeyScan::Swallow, 0, 5},
        {"\x1b[", true, KeyScan::Swallow, 0, 2},
        {"\x1bO", true, KeyScan::Key, 0x1800, 2},  // Alt-O after all
        {"\x1b[1\r", false, KeyScan::Swallow, 0, 3},
        {"\x1b[11111111111111111111~", false, KeyScan::Swallow, 0, linux_pc::KEY_SEQUENCE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + (c.quiet ? " quiet" : ""));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        const linux_pc::KeyDecode d = linux_pc::key_decode(bytes, c.bytes.size(), c.quiet);
        EXPECT_EQ(d.scan, c.scan);
        EXPECT_EQ(d.key, c.key);
        EXPECT_EQ(d.used, c.used);
    }
}

TEST(KeyDecode, WithAltOnlyForSomeLettersEscAndTheNextByteAreTwoKeys) {
    using namespace linux_pc;
    struct Case {
        std::string bytes;
        bool quiet;
        std::uint16_t key;
        std::size_t used;
    };
    const Case cases[] = {
        {"\x1b:", false, BIOS_ESC, 1},  // ESC and ':' typed fast in vim
        {"\x1b"
         "b",
         false, BIOS_ESC, 1},  // Alt-b as an xterm sends it
        {"\x1b"
         "1",
         false, BIOS_ESC, 1},
        {"\x1bO", true, BIOS_ESC, 1},
        {"\x1bx", false, 0x2D00, 2},  // the letters asked for stay Alt
        {"\x1b"
         "E",
         false, 0x1200, 2},
        {"\x1b[A", false, BIOS_UP, 3},  // sequences as before
        {"\x1bOP", false, BIOS_F1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        const KeyDecode d = key_decode(bytes, c.bytes.size(), c.quiet, "eExX");
        EXPECT_EQ(d.scan, KeyScan::Key);
        EXPECT_EQ(d.key, c.key);
        EXPECT_EQ(d.used, c.used);
    }
}

// ---- the platform, started once for this process with the keyboard left alone

class Platform : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        linux_set_program_name("linux_platform_test");
        linux_keyboard(false);
        linux_start();
    }
    void SetUp() override {
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        linux_take_working_dir();
    }
    void TearDown() override {
        std::filesystem::current_path(old_dir_);
        linux_take_working_dir();
    }

    e2e::TempDir dir_;
    std::filesystem::path old_dir_;
};

// ---- DOS files

using PlatformFiles = Platform;

std::string read_all(std::uint16_t handle) {
    std::string out;
    char buf[64];
    std::int32_t n;
    while ((n = dos_read(handle, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_F(PlatformFiles, CreateWriteSeekReadAndHandlesThatAreNeverZero) {
    const std::int32_t h = dos_create("new.bin", 0);
    ASSERT_GE(h, 5);
    const auto handle = static_cast<std::uint16_t>(h);
    EXPECT_EQ(dos_write(handle, "abcdef", 6), 6);
    std::uint64_t position = 99;
    EXPECT_EQ(dos_seek(handle, 0, 2, &position), 0);
    EXPECT_EQ(position, 6u);
    EXPECT_EQ(dos_seek(handle, -2, 1, &position), 0);
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(dos_seek(handle, 1, 0, &position), 0);
    EXPECT_EQ(position, 1u);
    dos_close(handle);

    // Created again: a new file, the first kept as its backup.
    const std::int32_t again = dos_create("new.bin", 0);
    ASSERT_GE(again, 5);
    EXPECT_EQ(dos_write(static_cast<std::uint16_t>(again), "xy", 2), 2);
    dos_close(static_cast<std::uint16_t>(again));
    const std::int32_t r = dos_open("new.bin", 0);
    ASSERT_GE(r, 5);
    EXPECT_EQ(read_all(static_cast<std::uint16_t>(r)), "xy");
    EXPECT_EQ(dos_write(static_cast<std::uint16_t>(r), "z", 1), -5);  // opened read-only
    dos_close(static_cast<std::uint16_t>(r));
    const std::int32_t b = dos_open("new.bin.~1~", 0);
    ASSERT_GE(b, 5);
    EXPECT_EQ(read_all(static_cast<std::uint16_t>(b)), "abcdef");
    dos_close(static_cast<std::uint16_t>(b));

    // Every handle is distinct and at least 5, until DOS's 20 are used up.
    std::vector<std::int32_t> handles;
    for (int i = 0; i < 20; ++i) {
        // Appended, not "f" + a temporary: GCC 12 at -O2 warns falsely (-Wrestrict) on that.
        std::string name = "f";
        name += std::to_string(i);
        handles.push_back(dos_create(name.c_str(), 0));
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        EXPECT_GE(handles[i], 5);
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]);
    }
    EXPECT_EQ(dos_create("one-too-many", 0), -4);
    for (const std::int32_t x : handles) dos_close(static_cast<std::uint16_t>(x));
    EXPECT_EQ(dos_read(77, nullptr, 0), -6);
}

TEST_F(PlatformFiles, SizesAndPositionsPast4GiBAreReportedWhole) {
    constexpr std::uint64_t FIVE_GIB = 5ull << 30;
    const int fd = open("big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(FIVE_GIB)), 0);  // sparse: no 5 GiB written
    close(fd);
    const std::int32_t h = dos_open("big.bin", 0);
    ASSERT_GE(h, 5);
    const auto handle = static_cast<std::uint16_t>(h);
    std::uint64_t position = 0;
    EXPECT_EQ(dos_seek(handle, 0, 2, &position), 0);
    EXPECT_EQ(position, FIVE_GIB);
    EXPECT_EQ(dos_seek(handle, -1024, 1, &position), 0);
    EXPECT_EQ(position, FIVE_GIB - 1024);
    char tail[2048];
    EXPECT_EQ(dos_read(handle, tail, sizeof tail), 1024);
    EXPECT_EQ(dos_seek(handle, 0, 1, &position), 0);
    EXPECT_EQ(position, FIVE_GIB);
    dos_close(handle);
}

TEST_F(PlatformFiles, OnlyRegularFilesAreOpenedOrCreatedAndNothingElseIsTouched) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_EQ(mkdir("dir", 0700), 0);
    {
        const std::int32_t h = dos_create("target", 0);
        ASSERT_GE(h, 5);
        ASSERT_EQ(dos_write(static_cast<std::uint16_t>(h), "keep", 4), 4);
        dos_close(static_cast<std::uint16_t>(h));
    }
    ASSERT_EQ(symlink("target", "link"), 0);
    struct Case {
        const char* name;
        bool create;
        std::int32_t result;  // 0: any refusal
    };
    const Case cases[] = {
        {"missing", false, -2},   {"nodir/x", false, -2}, {"nodir/x", true, -2},
        {"dir", false, -5},       {"dir", true, -5},      {"fifo", false, -5},
        {"fifo", true, 0},        {"link", true, -5},     {"/dev/null", true, -5},
        {"/dev/null", false, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.create ? " create" : " open"));
        // A FIFO must not block us: no reader, no writer is there.
        const std::int32_t r = c.create ? dos_create(c.name, 0) : dos_open(c.name, 0);
        if (c.result == 0) {
            EXPECT_LT(r, 0);
        } else {
            EXPECT_EQ(r, c.result);
        }
    }
    struct stat st {};
    ASSERT_EQ(lstat("fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const std::int32_t h = dos_open("target", 0);
    ASSERT_GE(h, 5);
    EXPECT_EQ(read_all(static_cast<std::uint16_t>(h)), "keep");  // not truncated through the link
    dos_close(static_cast<std::uint16_t>(h));
}

TEST_F(PlatformFiles, AWriteThatMeetsTheSizeLimitReportsTheBytesWritten) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const std::int32_t h = dos_create("limited", 0);
    ASSERT_GE(h, 5);
    const auto handle = static_cast<std::uint16_t>(h);
    rlimit small = old;
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::int32_t first = dos_write(handle, "0123456789abcdef", 16);
    const std::int32_t second = dos_write(handle, "more", 4);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(first, 10);  // fewer than asked, as DOS reports a full disk
    EXPECT_EQ(second, 0);
    dos_close(handle);
}

// ---- the tick counter

TEST_F(Platform, TicksCountTheLocalTimeOfDayAtTheBiosRate) {
    const timespec before = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return t;
    }();
    const std::uint32_t ticks = bios_ticks();
    tm local{};
    localtime_r(&before.tv_sec, &local);
    const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                           static_cast<double>(before.tv_nsec) / 1e9;
    const double expected = seconds * TICKS_PER_DAY / 86400.0;
    EXPECT_LT(ticks, TICKS_PER_DAY);
    EXPECT_NEAR(static_cast<double>(ticks), expected, 2.0);
}

// With nothing else going on, an idle wait sleeps until the next tick and then sees it: the
// timer keeps the count moving, each tick ends cpu_idle, and cpu_idle does not spin meanwhile.
TEST_F(Platform, AnIdleWaitSleepsUntilTheNextTickAndSeesIt) {
    constexpr int TICKS = 3;
    constexpr int IDLES_PER_TICK_MAX = 4;  // a tick or a wake-up raised before the wait began
    std::uint32_t last = bios_ticks();
    for (int k = 0; k < TICKS; ++k) {
        SCOPED_TRACE(k);
        int idles = 0;
        const Clock::time_point deadline = Clock::now() + 2s;
        while (bios_ticks() == last && Clock::now() < deadline) {
            cpu_idle();
            ++idles;
        }
        ASSERT_NE(bios_ticks(), last) << "no tick within 2 s";
        EXPECT_LE(idles, IDLES_PER_TICK_MAX);
        last = bios_ticks();
    }
    // Carried on from the local time of day at the BIOS rate, not merely counted.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                           static_cast<double>(now.tv_nsec) / 1e9;
    EXPECT_NEAR(static_cast<double>(bios_ticks()), seconds * TICKS_PER_DAY / 86400.0, 2.0);
}

// ---- the console

// A fault of the program's own code (not a signal sent to it) still gives the line its settings
// back before the fault ends the program where it happened.
TEST_F(Platform, AProcessorFaultGivesTheLineBackAndEndsByTheFault) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a threaded process";
#endif
    constexpr int NOT_RAW = 90;  // the child's own ways out, which the fault must not take
    constexpr int NO_FAULT = 91;
    e2e::Pty line(false);
    const termios before = line.slave_termios();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        linux_attach_line_fd(1, dup(line.slave()), true);
        if ((line.slave_termios().c_lflag & ICANON) != 0) _exit(NOT_RAW);
        // A store to a read-only page: the processor faults (a null pointer the sanitizers
        // would catch before it ever reached the processor).
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
        _exit(NO_FAULT);
    }
    int status = 0;
    pid_t reaped = 0;
    for (const Clock::time_point deadline = Clock::now() + 10s;
         reaped == 0 && Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        reaped = waitpid(child, &status, WNOHANG);
    }
    if (reaped == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end after its fault";
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's handler was there first: its report ends the child, with a status of its own.
    EXPECT_TRUE(WIFSIGNALED(status) ||
                (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != NOT_RAW &&
                 WEXITSTATUS(status) != NO_FAULT))
        << status;
#else
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#endif
    const termios after = line.slave_termios();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    // As at every end, the line loses HUPCL (a modem call outlives kivo); the input rate is set
    // apart from the output rate, which reads the same.
    const tcflag_t same = ~static_cast<tcflag_t>(HUPCL | CIBAUD);
    EXPECT_EQ(after.c_cflag & same, before.c_cflag & same);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
}

// The console's writes as the console sees them: a SOCK_SEQPACKET socket keeps each write
// apart, so every read returns exactly one write of the platform.
class ConsoleWrites {
  public:
    ConsoleWrites() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_), 0);
        linux_console_fd(fds_[1]);
    }
    ~ConsoleWrites() {
        linux_console_fd(1);
        close(fds_[0]);
        close(fds_[1]);
    }
    // The writes made so far, in order.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::string buf(1 << 16, '\0');
        ssize_t n;
        while ((n = read(fds_[0], buf.data(), buf.size())) > 0) {
            out.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fds_[2] = {-1, -1};
};

void core_writes(const std::string& text, std::size_t piece) {
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t n = std::min(piece, text.size() - at);
        EXPECT_EQ(dos_write(DOS_STDOUT, text.data() + at, static_cast<std::uint16_t>(n)),
                  static_cast<std::int32_t>(n));
    }
}

std::string joined(const std::vector<std::string>& writes) {
    std::string out;
    for (const std::string& w : writes) out += w;
    return out;
}

// A line the core writes field by field leaves in one write when it ends (CR or LF), and nothing
// of it leaves before; what has no line end yet is out, in order, once the core waits.
TEST_F(Platform, ConsoleLinesLeaveWholeAndEveryByteBeforeTheProgramWaits) {
    ConsoleWrites console;
    const std::string progress = "Block #   7,      7168 Bytes, at 9999cps\r";
    core_writes(progress.substr(0, 13), 4);
    EXPECT_TRUE(console.take().empty()) << "a part of the line left before its end";
    core_writes(progress.substr(13), 5);
    EXPECT_EQ(console.take(), std::vector<std::string>{progress});

    core_writes("\r\nWaiting for host...\r\n", 30);
    EXPECT_EQ(console.take(), std::vector<std::string>{"\r\nWaiting for host...\r\n"});

    // A prompt without a line end, and more than the console holds at once, both by the wait.
    for (const std::size_t bytes : {std::size_t{3}, std::size_t{10000}}) {
        SCOPED_TRACE(bytes);
        std::string text;
        for (std::size_t i = 0; i < bytes; ++i) text += static_cast<char>('a' + i % 23);
        core_writes(text, 7);
        cpu_idle();
        EXPECT_EQ(joined(console.take()), text);
    }
}

// ---- the emulated UART over a pty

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
