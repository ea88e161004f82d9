// The served directory: name rules, opening files to send, receiving uploads, the listing.
//
// Every path is resolved beneath a descriptor of the served directory by the platform's one
// resolver (platform/linux/names.h), kivo's own, through no symbolic link, and the last
// component is opened with O_NOFOLLOW, so neither ".." (refused by the name rules anyway) nor a
// link planted inside the directory leads out of it.

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "host/host.h"
#include "platform/linux/names.h"
#include "platform/linux/printable.h"
#include "transfer/transfer.h"

namespace {

struct Files {
    int root_fd = -1;
    // Canonical names ('/'-separated) of the files uploads made in this run: only these may be
    // replaced by a later upload unless --overwrite was given.
    std::set<std::string> created;
    unsigned temp_counter = 0;
};
Files files;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> parts(1);
    for (char c : name) {
        if (is_separator(c)) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

std::string canonical(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() ? "" : "/") + p;
    return s;
}

std::string reason(int err) {
    switch (err) {
        case ENOENT: return "no such file";
        case ELOOP: return "a symbolic link, not served";  // refused by O_NOFOLLOW
        case ENOTDIR: return "no such directory";
        default: return std::strerror(err);
    }
}

// Opens the directory that holds the last component. -1 with errno set on failure.
int open_parent(const std::vector<std::string>& parts) {
    const char* last = nullptr;
    return linux_pc::open_parent_beneath(files.root_fd, canonical(parts).c_str(), &last);
}

// The one entry of dir_fd whose name equals `want` ignoring case, or "" when none or several do.
std::string match_case(int dir_fd, const std::string& want) {
    // The resolver's descriptor may be O_PATH, which cannot be listed: the directory is opened
    // again through it for reading.
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return "";
    }
    std::string found;
    int matches = 0;
    while (const dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, want.c_str()) == 0) {
            found = e->d_name;
            ++matches;
        }
    }
    closedir(d);
    return matches == 1 ? found : "";
}

}  // namespace

std::string files_init(const std::string& dir) {
    files.root_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (files.root_fd < 0) return std::strerror(errno);
    return "";
}

// Three questions, each with its one rule: whether the name stays inside the directory (the
// terminal's own, name_is_safe), whether it fits the terminal's name buffer (NAME_MAX_LEN), and
// whether a person may see it (text_printable): every caller's DIR shows what one caller
// uploaded, so a name that would act on a terminal is never made, nor served when it is found
// in the directory. The host adds that no component is empty (a doubled or trailing
// separator): no file has such a name, and the files an upload made are known by one spelling.
bool name_ok(const std::string& name) {
    if (name.size() > NAME_MAX_LEN || !linux_pc::text_printable(name)) return false;
    if (!name_is_safe(name.c_str())) return false;  // text_printable let no NUL through
    for (const std::string& part : components(name)) {
        if (part.empty()) return false;
    }
    return true;
}

std::string serve_open(const std::string& name, int* fd, std::uint64_t* size, std::string* served) {
    std::vector<std::string> parts = components(name);
    const int dir_fd = open_parent(parts);
    if (dir_fd < 0) return reason(errno);
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int f = openat(dir_fd, parts.back().c_str(), flags);
    if (f < 0 && errno == ENOENT) {
        // DOS users type names in capitals; a listing may show them in small letters.
        const std::string other = match_case(dir_fd, parts.back());
        if (!other.empty() && other[0] != '.') {
            parts.back() = other;
            f = openat(dir_fd, other.c_str(), flags);
        } else {
            errno = ENOENT;
        }
    }
    const int err = errno;
    close(dir_fd);
    if (f < 0) return reason(err);
    struct stat st {};
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused here and cleared for files.
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        return "not a regular file";
    }
    fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
    *fd = f;
    *size = static_cast<std::uint64_t>(st.st_size);
    *served = canonical(parts);
    return "";
}

std::string upload_begin(const std::string& name, Upload* up) {
    const std::vector<std::string> parts = components(name);
    up->name = canonical(parts);
    up->final_name = parts.back();
    up->dir_fd = open_parent(parts);
    if (up->dir_fd < 0) return reason(errno);
    struct stat st {};
    up->replaces = fstatat(up->dir_fd, up->final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string refusal;
    if (up->replaces && !S_ISREG(st.st_mode)) {
        refusal = "not a regular file";
    } else if (up->replaces && !options.overwrite && files.created.count(up->name) == 0) {
        refusal = "a file of that name exists";
    }
    for (int attempt = 0; refusal.empty() && up->fd < 0; ++attempt) {
        char temp[64];
        std::snprintf(temp, sizeof temp, ".kivo-upload-%d-%u", static_cast<int>(getpid()),
                      files.temp_counter++);
        up->fd =
            openat(up->dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (up->fd >= 0) {
            up->temp_name = temp;
        } else if (errno != EEXIST || attempt == 100) {
            refusal = std::strerror(errno);
        }
    }
    if (!refusal.empty()) {
        close(up->dir_fd);
        up->dir_fd = -1;
    }
    return refusal;
}

bool upload_write(Upload* up, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(up->fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string upload_commit(Upload* up) {
    std::string result;
    if (close(up->fd) != 0) result = std::strerror(errno);
    up->fd = -1;
    if (result.empty()) {
        // A target that appeared meanwhile is not replaced unless replacing was allowed.
        const unsigned flags = up->replaces ? 0 : RENAME_NOREPLACE;
        if (renameat2(up->dir_fd, up->temp_name.c_str(), up->dir_fd, up->final_name.c_str(),
                      flags) != 0) {
            result = errno == EEXIST ? "a file of that name exists" : std::strerror(errno);
        }
    }
    if (result.empty()) {
        files.created.insert(up->name);
    } else {
        unlinkat(up->dir_fd, up->temp_name.c_str(), 0);
    }
    close(up->dir_fd);
    up->dir_fd = -1;
    return result;
}

void upload_discard(Upload* up) {
    if (up->fd >= 0) close(up->fd);
    if (up->dir_fd >= 0) {
        unlinkat(up->dir_fd, up->temp_name.c_str(), 0);
        close(up->dir_fd);
    }
    up->fd = -1;
    up->dir_fd = -1;
}

std::vector<DirEntry> list_directory() {
    std::vector<DirEntry> entries;
    const int fd = dup(files.root_fd);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        return entries;
    }
    rewinddir(d);
    while (const dirent* e = readdir(d)) {
        struct stat st {};
        if (e->d_name[0] == '.' || !name_ok(e->d_name)) continue;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        entries.push_back({e->d_name, static_cast<std::uint64_t>(st.st_size)});
    }
    closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}
