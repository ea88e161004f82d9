// The DOS file services: handles, sizes past 4 GiB, what may be opened, the size limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "tests/platform_linux/platform.h"

namespace {

using namespace platform_test;

using PlatformFiles = Platform;

// Reads from the handle's current position to the end in pieces of up to 64 bytes, so callers open
// the file afresh or seek first. A negative result ends the loop just as 0 does, so a failed read
// shows up only as missing text in the caller's comparison.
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
    // 99 matches none of the positions expected below, so the first check passes only if dos_seek
    // really stores its result.
    std::uint64_t position = 99;
    // The third argument picks the base: 2 is the end, 1 the current position, 0 the start. With
    // six bytes written, the three seeks give 6+0=6, 6-2=4 and 0+1=1.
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
    // All handles from the steps above are closed by now, so f0 to f19 can take the full 20. They
    // stay open together, which is what makes the next create fail.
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
    // No file opened by this test is still open here, so the handle is refused even for a read of
    // zero bytes.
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
    // Cut to 32 bits, 5 GiB would come back as 1 GiB, so these comparisons catch a lost high half.
    // The negative offset must also keep its sign when added to a position past 4 GiB.
    EXPECT_EQ(dos_seek(handle, -1024, 1, &position), 0);
    EXPECT_EQ(position, FIVE_GIB - 1024);
    char tail[2048];
    // The buffer has room for 2048 bytes but only 1024 remain before the end, so a short count is
    // the right answer. The zero seek that follows shows that the read moved the position by that
    // same amount.
    EXPECT_EQ(dos_read(handle, tail, sizeof tail), 1024);
    EXPECT_EQ(dos_seek(handle, 0, 1, &position), 0);
    EXPECT_EQ(position, FIVE_GIB);
    dos_close(handle);
}

TEST_F(PlatformFiles, OnlyRegularFilesAreOpenedOrCreatedAndNothingElseIsTouched) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_EQ(mkdir("dir", 0700), 0);
    {
        // The link's target gets known contents first, so that the end of the test can tell
        // whether creating through the link changed it.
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
        // Creating over the FIFO may fail with whichever negative code; the lstat after the loop
        // checks that a FIFO still stands under that name.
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
    // By default this signal ends the process when a write starts at the limit. Ignored, it lets
    // the write fail with an error that dos_write can turn into a count.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const std::int32_t h = dos_create("limited", 0);
    ASSERT_GE(h, 5);
    const auto handle = static_cast<std::uint16_t>(h);
    // Only the soft limit drops; the hard one stays as it was, so the old value can be set again
    // without privileges.
    rlimit small = old;
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Ten of the 16 bytes fit. The second write then starts right at the limit and is expected to
    // report 0 bytes, not a negative error.
    const std::int32_t first = dos_write(handle, "0123456789abcdef", 16);
    const std::int32_t second = dos_write(handle, "more", 4);
    // Both results are kept and the limit is lifted before they are checked, so that a failure
    // report written to a file is not itself cut off at 10 bytes.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(first, 10);  // fewer than asked, as DOS reports a full disk
    EXPECT_EQ(second, 0);
    dos_close(handle);
}

}  // namespace
