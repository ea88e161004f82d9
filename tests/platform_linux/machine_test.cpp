// The machine's ends: a processor fault of the program's own code.

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "gtest/gtest.h"
#include "tests/platform_linux/platform.h"

namespace {

using namespace platform_test;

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

}  // namespace
