// kivo's configuration file, read whole and checked line by line (see profile.h).

#include "platform/linux/profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace linux_pc {

namespace {

// A line longer than this is no configuration anyone wrote by hand; it is refused rather than
// read without end.
constexpr std::size_t PROFILE_LINE_MAX = 4096;

// Carriage return counts as a blank because getline removes only the newline, so a file with CRLF
// line ends parses the same. Blanks inside the text stay: " a b \r" gives "a b".
std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r";
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Upper case and underscores are refused as well as blanks, so "Com1" makes its line malformed.
bool key_ok(const std::string& key) {
    if (key.empty()) return false;
    for (const char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

std::string profile_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kivo/config";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/kivo/config";
    return "";
}

// The result must be checked before out->entries is used: a failure partway can leave the
// [default] entries read so far. Repeated keys are all kept, in order, and a section whose header
// appears twice simply continues.
int read_profile(const std::string& path, const std::string& name, Profile* out) {
    out->entries.clear();
    out->error.clear();
    std::ifstream in(path);
    if (!in) {
        // Other failures, such as a file without read permission, are reported even when no name
        // was asked for.
        if (name.empty() && (errno == ENOENT || errno == ENOTDIR)) return 1;
        out->error = path + ": " + std::strerror(errno);
        return 0;
    }
    std::vector<ProfileEntry> named;
    std::string section;
    bool found = name.empty();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number);
        if (line.size() > PROFILE_LINE_MAX) {
            out->error = where + ": a line of over 4096 bytes";
            return 0;
        }
        const std::string text = trimmed(line);
        // Comment marks count only at the start of a line: "a = b # c" has the value "b # c".
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        if (text[0] == '[') {
            if (text.back() != ']' || text.size() < 3) {
                out->error = where + ": a section is [NAME]";
                return 0;
            }
            section = trimmed(text.substr(1, text.size() - 2));
            if (section == name) found = true;
            continue;
        }
        // The first '=' splits the line, so a value may hold more of them: "k = a=b" gives "a=b".
        const std::size_t eq = text.find('=');
        const std::string key = trimmed(text.substr(0, eq));
        if (eq == std::string::npos || !key_ok(key)) {
            out->error = where + ": not KEY = VALUE (KEY a long option without its --)";
            return 0;
        }
        if (section.empty()) {
            out->error = where + ": " + key + " before any [section]";
            return 0;
        }
        // The named section's entries come after [default]'s wherever it stands, so they win.
        if (section == "default") {
            out->entries.push_back({key, trimmed(text.substr(eq + 1)), where});
        } else if (section == name) {
            // Other sections' entries are dropped, though their lines must still be well formed.
            // The name "default" is taken by the branch above, so its entries are not added twice.
            named.push_back({key, trimmed(text.substr(eq + 1)), where});
        }
    }
    out->entries.insert(out->entries.end(), named.begin(), named.end());
    // The loop ends alike at end of file and on a read error; testing this before found keeps a
    // failed read from being reported as a missing section.
    if (in.bad()) {
        out->error = path + ": " + std::strerror(errno);
        return 0;
    }
    if (!found) {
        out->error = path + ": no [" + name + "] section";
        return 0;
    }
    return 1;
}

}  // namespace linux_pc
