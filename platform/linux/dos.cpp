// The DOS services on Linux: the handles and files, and the program's end.
//
// Handles: 0 to 4 are DOS's own (standard input, output, error, aux, printer); handle 1 writes
// to the console (console.cpp), 2 to standard error, where each write is one note for the user
// (note()). Files opened by the core get handles from 5 up, each mapped to a descriptor, so that
// 0 is never a file's handle (the core takes 0 for failure). Errors come back as the negated
// DOS error code nearest to the system's reason.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/machine.h"
#include "platform/linux/session_log.h"
#include "pc/pc.h"

namespace {

constexpr std::uint16_t FIRST_FILE_HANDLE = 5;
constexpr std::size_t FILES_MAX = 20;  // DOS's FILES=20
constexpr std::int32_t DOS_INVALID_FUNCTION = 1;
constexpr std::int32_t DOS_FILE_NOT_FOUND = 2;
constexpr std::int32_t DOS_PATH_NOT_FOUND = 3;
constexpr std::int32_t DOS_TOO_MANY_FILES = 4;
constexpr std::int32_t DOS_ACCESS_DENIED = 5;
constexpr std::int32_t DOS_INVALID_HANDLE = 6;
constexpr std::int32_t DOS_OUT_OF_MEMORY = 8;
constexpr std::int32_t DOS_INVALID_ACCESS = 12;
constexpr std::int32_t DOS_SEEK_ERROR = 25;
constexpr std::int32_t DOS_GENERAL_FAILURE = 31;
constexpr std::int32_t DOS_FILE_EXISTS = 80;

struct ErrnoToDos {
    int error;
    std::int32_t dos;
};
constexpr std::array<ErrnoToDos, 15> dos_errors = {{
    {ENOENT, DOS_FILE_NOT_FOUND},
    {ENOTDIR, DOS_PATH_NOT_FOUND},
    {ENAMETOOLONG, DOS_PATH_NOT_FOUND},
    {EMFILE, DOS_TOO_MANY_FILES},
    {ENFILE, DOS_TOO_MANY_FILES},
    {EACCES, DOS_ACCESS_DENIED},
    {EPERM, DOS_ACCESS_DENIED},
    {EROFS, DOS_ACCESS_DENIED},
    {EISDIR, DOS_ACCESS_DENIED},
    {ELOOP, DOS_ACCESS_DENIED},  // the name leads through a symbolic link
    {EXDEV, DOS_ACCESS_DENIED},  // the name leads out of the working directory
    {EBADF, DOS_ACCESS_DENIED},  // the handle is checked first: open, but not for this access
    {ENOMEM, DOS_OUT_OF_MEMORY},
    {ESPIPE, DOS_SEEK_ERROR},
    {EEXIST, DOS_FILE_EXISTS},
}};
static_assert(dos_errors.front().dos == DOS_FILE_NOT_FOUND &&
              dos_errors.back().dos == DOS_FILE_EXISTS);

std::int32_t dos_error(int error) {
    for (const ErrnoToDos& e : dos_errors) {
        if (e.error == error) return -e.dos;
    }
    return -DOS_GENERAL_FAILURE;
}

struct Dos {
    std::array<int, FILES_MAX> files;  // descriptor per file handle, -1 when free
    std::uint8_t break_check = 1;      // recorded only: there is no Ctrl-Break on this PC
    Dos() { files.fill(-1); }
};
Dos dos;

// The descriptor behind a handle, or -1.
int fd_of(std::uint16_t handle) {
    switch (handle) {
        case 0: return 0;
        case 1: return linux_pc::console_fd();
        case 2: return 2;
        default: break;
    }
    if (handle < FIRST_FILE_HANDLE || handle >= FIRST_FILE_HANDLE + FILES_MAX) return -1;
    return dos.files[handle - FIRST_FILE_HANDLE];
}

std::int32_t new_handle(int fd) {
    for (std::size_t i = 0; i < FILES_MAX; ++i) {
        if (dos.files[i] < 0) {
            dos.files[i] = fd;
            return static_cast<std::int32_t>(FIRST_FILE_HANDLE + i);
        }
    }
    close(fd);
    return -DOS_TOO_MANY_FILES;
}

// Opened with O_NONBLOCK so that a FIFO or a device is neither waited on nor touched; only a
// regular file goes on, in blocking mode again.
std::int32_t regular_file(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -DOS_ACCESS_DENIED;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return 0;
}

}  // namespace

namespace linux_pc {}  // namespace linux_pc

void dos_set_break_check(std::uint8_t on) {
    linux_pc::on_call();
    dos.break_check = on;
}

void dos_exit(std::uint8_t status) {
    linux_pc::shutdown(status);
}

std::int32_t dos_open(const char* name, std::uint8_t access) {
    linux_pc::on_call();
    int mode;
    switch (access & 0x03) {
        case 0: mode = O_RDONLY; break;
        case 1: mode = O_WRONLY; break;
        case 2: mode = O_RDWR; break;
        default: return -DOS_INVALID_ACCESS;
    }
    const char* last = nullptr;
    const int dir = linux_pc::open_parent(name, &last);
    if (dir < 0) return dos_error(errno);
    const int fd = openat(dir, last, mode | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    close(dir);
    if (fd < 0) return dos_error(error);
    const std::int32_t checked = regular_file(fd);
    return checked < 0 ? checked : new_handle(fd);
}

// DOS's create truncates a file of that name in place. Here the file is moved aside to a
// numbered backup first (NAME.~1~, NAME.~2~, ...), so that a download the host names after one
// of the user's files neither destroys it nor, when it fails, leaves only a part where it was;
// and a hard link to a file elsewhere keeps that file's content. Anything else of that name (a
// directory, a FIFO, a device, a symbolic link) is refused untouched.
std::int32_t dos_create(const char* name, std::uint16_t attribute) {
    (void)attribute;  // read-only, hidden, system: no meaning for a file created here
    linux_pc::on_call();
    const char* last = nullptr;
    const int dir = linux_pc::open_parent(name, &last);
    if (dir < 0) return dos_error(errno);
    int error = 0;
    struct stat st {};
    if (fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        error = S_ISREG(st.st_mode) ? linux_pc::back_up(dir, last) : EACCES;
    } else if (errno != ENOENT) {
        error = errno;
    }
    int fd = -1;
    if (error == 0) {
        // O_EXCL: whatever appeared under the name meanwhile is neither followed nor truncated.
        fd = openat(dir, last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0666);
        if (fd < 0) error = errno;
    }
    close(dir);
    return fd < 0 ? dos_error(error) : new_handle(fd);
}

std::int32_t dos_read(std::uint16_t handle, void* buffer, std::uint16_t count) {
    linux_pc::on_call();
    const int fd = fd_of(handle);
    if (fd < 0) return -DOS_INVALID_HANDLE;
    for (;;) {
        const ssize_t n = read(fd, buffer, count);
        if (n >= 0) return static_cast<std::int32_t>(n);
        if (errno != EINTR) return dos_error(errno);
        linux_pc::check_signals();
    }
}

std::int32_t dos_write(std::uint16_t handle, const void* buffer, std::uint16_t count) {
    linux_pc::on_call();
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    if (handle == DOS_STDOUT) {
        linux_pc::console_write(p, count);
        return count;
    }
    if (handle == DOS_STDERR) {
        // One note: its own line end is the platform's to choose.
        std::string_view text(reinterpret_cast<const char*>(p), count);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        while (!text.empty() && (text.front() == '\n' || text.front() == '\r'))
            text.remove_prefix(1);
        linux_pc::note(text);
        return count;
    }
    const int fd = fd_of(handle);
    if (fd < 0) return -DOS_INVALID_HANDLE;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = linux_pc::write_step(fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            linux_pc::check_signals();
            continue;
        }
        // A full disk or the file size limit: DOS reports the bytes written, fewer than asked.
        const int error = static_cast<int>(-n);
        if (done > 0 || error == ENOSPC || error == EFBIG || error == EDQUOT) break;
        return dos_error(error);
    }
    return static_cast<std::int32_t>(done);
}

std::int32_t dos_seek(std::uint16_t handle, std::int32_t offset, std::uint8_t origin,
                      std::uint64_t* position) {
    linux_pc::on_call();
    const int fd = fd_of(handle);
    if (fd < 0) return -DOS_INVALID_HANDLE;
    int whence;
    switch (origin) {
        case 0: whence = SEEK_SET; break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: return -DOS_INVALID_FUNCTION;
    }
    const off_t at = lseek(fd, offset, whence);
    if (at < 0) return dos_error(errno);
    *position = static_cast<std::uint64_t>(at);  // past DOS's 4 GiB too
    return 0;
}

void dos_close(std::uint16_t handle) {
    linux_pc::on_call();
    if (handle < FIRST_FILE_HANDLE || handle >= FIRST_FILE_HANDLE + FILES_MAX) return;
    int& fd = dos.files[handle - FIRST_FILE_HANDLE];
    if (fd >= 0) close(fd);
    fd = -1;
}
