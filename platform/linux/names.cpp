// Names beneath a directory, through no symbolic link, whatever the name holds: where the DOS
// file services find a name (beneath the working directory as it was at the start), and where
// kivo-host finds one in its served directory (names.h). The other side chooses these names,
// so a link planted in the directory (or one the user made to somewhere else) must not carry
// a transfer out of it.
//
// The directory part of a name is resolved by the kernel with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) from a descriptor of the directory; where the kernel has no openat2
// (ENOSYS, before Linux 5.6), by a walk of one component at a time, each opened with
// O_NOFOLLOW | O_DIRECTORY, refusing "..". The last component is then opened, created or moved
// by the caller relative to that directory, with O_NOFOLLOW, so it is never followed either.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if KIVO_HAVE_OPENAT2
#include <linux/openat2.h>
#endif

#include "platform/linux/linux_pc.h"
#include "platform/linux/machine.h"
#include "platform/linux/names.h"

namespace {

constexpr unsigned BACKUP_TRIES = 100;  // numbers tried past the highest when others appear

struct Names {
    int root = -1;  // O_PATH descriptor of the working directory
    bool have_openat2 = KIVO_HAVE_OPENAT2 != 0;
};
Names names;

bool is_dot_or_dot_dot(const std::string& part) {
    return part == "." || part == "..";
}

// One directory at a time from the root. Empty parts (a doubled '/') and "." stay where they
// are; ".." is refused, as RESOLVE_BENEATH refuses a ".." that leads out.
int walk(int root, const std::string& path) {
    int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    std::size_t from = 0;
    while (fd >= 0 && from <= path.size()) {
        std::size_t to = path.find('/', from);
        if (to == std::string::npos) to = path.size();
        const std::string part = path.substr(from, to - from);
        from = to + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            close(fd);
            errno = EXDEV;
            return -1;
        }
        // O_DIRECTORY meets a link as "not a directory"; the walk reports it as a link.
        const int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        struct stat st {};
        if (next < 0 && fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            error = ELOOP;
        }
        close(fd);
        fd = next;
        errno = error;
    }
    return fd;
}

int resolve_directory(int root, const std::string& path) {
#if KIVO_HAVE_OPENAT2
    if (names.have_openat2) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        names.have_openat2 = false;  // an older kernel: the walk from now on
    }
#endif
    return walk(root, path);
}

// The highest N of the backups NAME.~N~ in dir, 0 when there is none (or the directory cannot
// be listed: then the first free number is taken).
unsigned highest_backup(int dir, const char* last) {
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return 0;
    }
    const std::size_t n = std::strlen(last);
    unsigned highest = 0;
    while (const dirent* e = readdir(d)) {
        const char* s = e->d_name;
        if (std::strncmp(s, last, n) != 0 || s[n] != '.' || s[n + 1] != '~') continue;
        if (s[n + 2] < '0' || s[n + 2] > '9') continue;
        char* end = nullptr;
        const unsigned long number = std::strtoul(s + n + 2, &end, 10);
        if (end == s + n + 2 || end[0] != '~' || end[1] != '\0' || number > 1000000000UL) continue;
        if (number > highest) highest = static_cast<unsigned>(number);
    }
    closedir(d);
    return highest;
}

// A rename that never replaces: on a file system that has no RENAME_NOREPLACE, a look first.
int rename_aside(int dir, const char* from, const char* to) {
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st {};
    if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(dir, from, dir, to);
}

}  // namespace

namespace linux_pc {

void names_start() {
    const int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // then every name is refused (EBADF), never resolved elsewhere
    if (names.root >= 0) close(names.root);
    names.root = fd;
}

int open_parent(const char* name, const char** last) {
    return open_parent_beneath(names.root, name, last);
}

int open_parent_beneath(int root, const char* name, const char** last) {
    const char* slash = std::strrchr(name, '/');
    *last = slash == nullptr ? name : slash + 1;
    if (**last == '\0' || is_dot_or_dot_dot(*last)) {
        errno = **last == '\0' ? ENOENT : EISDIR;
        return -1;
    }
    if (name[0] == '/') {  // RESOLVE_BENEATH refuses it too; the walk would not see it
        errno = EXDEV;
        return -1;
    }
    if (root < 0) {
        errno = EBADF;
        return -1;
    }
    if (slash == nullptr) return fcntl(root, F_DUPFD_CLOEXEC, 0);
    return resolve_directory(root, std::string(name, static_cast<std::size_t>(slash - name)));
}

int back_up(int dir, const char* last) {
    const unsigned first = highest_backup(dir, last) + 1;
    for (unsigned number = first; number < first + BACKUP_TRIES; ++number) {
        char backup[NAME_MAX + 2];
        const int n = std::snprintf(backup, sizeof backup, "%s.~%u~", last, number);
        if (n < 0 || n > NAME_MAX) return ENAMETOOLONG;
        if (rename_aside(dir, last, backup) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

}  // namespace linux_pc

void linux_take_working_dir() {
    linux_pc::names_start();
}
