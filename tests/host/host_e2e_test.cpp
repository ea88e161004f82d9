// Transfers end to end: the real kivo and the real kivo-host, each under the pty harness, kivo's
// line on the pty that kivo-host makes. The test types the user's commands at kivo's keyboard
// and reads kivo's screen, kivo-host's report on its standard error, and the files.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/pty_harness.h"
#include "tests/support/wire.h"

namespace {

using namespace std::chrono_literals;
using e2e::Millis;
using e2e::read_file;
using e2e::Session;
using e2e::wait_after;
using e2e::write_file;
namespace fs = std::filesystem;

constexpr std::size_t MEGABYTE = 1 << 20;
constexpr Millis START_WAIT = 10s;
// A transfer with a fault that costs one of the protocol's time-outs (about 11 s) stays well
// within this; a clean one takes a second or two.
constexpr Millis TRANSFER_WAIT = 120s;
const std::string PROMPT = "\r\n> ";
const std::string SUCCESS = "Transfer successfully completed!";

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// kivo-host on a pty of its own making, serving its working directory, and kivo attached to
// that pty. Both are killed and reaped at the end.
class Link {
  public:
    explicit Link(std::vector<std::string> host_args) {
        host_args.insert(host_args.begin(), {"--pty", "--dir", "."});
        e2e::SessionSettings settings;
        settings.program = KIVO_HOST_BINARY;
        settings.line_as_com1 = false;
        host_.emplace(host_args, settings);
    }

    // Starts kivo on the host's pty, with kivo_args before its line, and waits for the host's
    // first prompt.
    bool connect(std::vector<std::string> kivo_args = {}) {
        if (!wait_after(*host_, &Session::screen, 0, "\n", START_WAIT)) return false;
        const std::string& out = host_->screen();
        const std::string slave = out.substr(0, out.find_first_of("\r\n"));
        e2e::SessionSettings settings;
        settings.line_as_com1 = false;
        kivo_args.insert(kivo_args.end(), {"--com1", slave});
        kivo_.emplace(kivo_args, settings);
        return wait_after(*kivo_, &Session::screen, 0, PROMPT, START_WAIT);
    }

    Session& host() { return *host_; }
    Session& kivo() { return *kivo_; }
    fs::path host_dir() const { return host_->dir(); }
    fs::path kivo_dir() const { return kivo_->dir(); }

    // Types a command at kivo's keyboard and waits for the host's next prompt. Returns what
    // kivo's screen showed meanwhile; *report gets the host's report lines of that time.
    std::string command(const std::string& line, std::string* report = nullptr,
                        Millis timeout = TRANSFER_WAIT) {
        const std::size_t screen_from = kivo_->screen().size();
        const std::size_t errors_from = host_->errors().size();
        kivo_->type(line + "\r");
        const bool done = wait_after(*kivo_, &Session::screen, screen_from, PROMPT, timeout);
        EXPECT_TRUE(done) << "no prompt after " << line;
        host_->pump(0ms);
        if (report != nullptr) *report = host_->errors().substr(errors_from);
        return kivo_->screen().substr(screen_from);
    }

  private:
    std::optional<Session> host_;
    std::optional<Session> kivo_;
};

// ---- Whole files, both ways, in both check modes, clean and with one fault ------------------

enum class Direction { Download, Upload };

// The settings a transfer runs with, and how the terminal's screen shows them: the entry
// banner's lines and the block count of a 1 MB file that the terminal sends; one the host sends
// may begin with shorter packets (the host fits their length to the line), so its longest step
// between two progress lines is the block size.
struct Mode {
    const char* name;
    std::vector<std::string> host_args;
    bool quick_b;
    bool crc;
    bool send_ahead;
    const char* last_block;
    std::uint64_t block;
};
const Mode CRC_1024_WINDOW_2 = {.name = "Crc",
                                .host_args = {},
                                .quick_b = true,
                                .crc = true,
                                .send_ahead = true,
                                .last_block = "Block #1024,   1048576 Bytes",
                                .block = 1024};
// No parameter exchange: what an ENQ leaves, the simple checksum and blocks of 511.
const Mode SIMPLE_511 = {.name = "Simple",
                         .host_args = {"--no-quick-b"},
                         .quick_b = false,
                         .crc = false,
                         .send_ahead = false,
                         .last_block = "Block #2053,   1048576 Bytes",
                         .block = 511};
const Mode CHECKSUM_256 = {.name = "Checksum256",
                           .host_args = {"--no-crc", "--no-send-ahead", "--block", "2"},
                           .quick_b = true,
                           .crc = false,
                           .send_ahead = false,
                           .last_block = "Block #4096,   1048576 Bytes",
                           .block = 256};

struct FaultRow {
    const char* name;
    const char* arg;      // --fault argument
    const char* carried;  // what kivo-host reports when it carried the fault out
};
// Each happens once, in the middle of the file or at its first block (an upload's first data
// packet is the terminal's answer to the request).
const FaultRow FAULTS[] = {
    {"Corrupt", "corrupt:1", "fault corrupt at block 1 carried out"},
    {"Lose", "lose:300", "fault lose at block 300 carried out"},
    {"Repeat", "repeat:300", "fault repeat at block 300 carried out"},
    {"Nak", "nak:1", "fault nak at block 1 carried out"},
};
const FaultRow* const LOSE = &FAULTS[1];

struct Case {
    std::string label;
    Direction direction;
    const Mode* mode;
    const FaultRow* fault;  // nullptr: a clean line
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.label;
}

std::vector<Case> whole_file_cases() {
    std::vector<Case> cases;
    for (const Direction d : {Direction::Download, Direction::Upload}) {
        const std::string way = d == Direction::Download ? "Download" : "Upload";
        for (const Mode* m : {&CRC_1024_WINDOW_2, &SIMPLE_511, &CHECKSUM_256}) {
            cases.push_back({way + m->name + "Clean", d, m, nullptr});
            if (m == &CHECKSUM_256) continue;  // the faults are run in the two main modes
            for (const FaultRow& f : FAULTS) {
                // Without send-ahead a lost unit is noticed only when a wait runs out, 11 s
                // here. One such case runs in real time, against the real timer on both
                // sides; the others, and the host falling silent past a wait, are the
                // transfer suite's Recovery cases on the simulated PC, in virtual time.
                const bool times_out = &f == LOSE && !m->send_ahead;
                if (times_out && d != Direction::Download) continue;
                cases.push_back({way + m->name + f.name, d, m, &f});
            }
        }
    }
    return cases;
}

// The largest growth of the position between two of the terminal's progress lines.
std::uint64_t longest_step(const std::string& screen) {
    std::uint64_t longest = 0, before = 0;
    const std::string mark = " Bytes, at ";
    for (std::size_t at = screen.find(mark); at != std::string::npos;
         at = screen.find(mark, at + 1)) {
        std::size_t from = at;
        while (from > 0 && screen[from - 1] >= '0' && screen[from - 1] <= '9') --from;
        const std::uint64_t position = std::stoull(screen.substr(from, at - from));
        longest = std::max(longest, position - std::min(position, before));
        before = position;
    }
    return longest;
}

class WholeFile : public testing::TestWithParam<Case> {};

TEST_P(WholeFile, ArrivesByteForByte) {
    const Case& c = GetParam();
    std::vector<std::string> args = c.mode->host_args;
    args.push_back("--query");  // the query packet travels before each case's first transfer
    if (c.fault != nullptr) args.insert(args.end(), {"--fault", c.fault->arg});
    Link link(args);
    ASSERT_TRUE(link.connect());

    const std::string data = random_bytes(MEGABYTE, 7);
    const bool down = c.direction == Direction::Download;
    const fs::path from = (down ? link.host_dir() : link.kivo_dir()) / "RANDOM.BIN";
    const fs::path to = (down ? link.kivo_dir() : link.host_dir()) / "RANDOM.BIN";
    write_file(from, data);

    std::string report;
    const std::string screen =
        link.command(std::string(down ? "DOWNLOAD" : "UPLOAD") + " RANDOM.BIN", &report);

    EXPECT_NE(screen.find(SUCCESS), std::string::npos) << screen.substr(0, 600);
    EXPECT_NE(report.find("1048576 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find(": ok"), std::string::npos) << report;
    EXPECT_EQ(report.find("refused the query"), std::string::npos) << report;
    EXPECT_EQ(read_file(to), data);
    if (c.fault != nullptr) {
        EXPECT_NE(report.find(c.fault->carried), std::string::npos) << report;
    }
    // The settings asked for are the ones the terminal used: its banner and its block count.
    const auto shows = [&screen](const char* text) {
        return screen.find(text) != std::string::npos;
    };
    EXPECT_EQ(shows("*** Quick B is in effect ***\r\n"), c.mode->quick_b);
    EXPECT_EQ(shows("*** Using CRC ***\r\n"), c.mode->crc);
    EXPECT_EQ(shows("*** Send-Ahead enabled ***\r\n"), c.mode->send_ahead);
    if (down) {
        EXPECT_TRUE(shows("   1048576 Bytes"));
        EXPECT_EQ(longest_step(screen), c.mode->block);
    } else {
        EXPECT_TRUE(shows(c.mode->last_block));
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, WholeFile, testing::ValuesIn(whole_file_cases()),
                         [](const testing::TestParamInfo<Case>& row) { return row.param.label; });

// Empty files: a download that is only the request and the transfer-complete packet, and an
// upload whose answer to the request is the transfer-complete packet itself.
TEST(Transfers, EmptyFilesBothWays) {
    Link link({});
    ASSERT_TRUE(link.connect());
    write_file(link.host_dir() / "EMPTY.IN", "");
    write_file(link.kivo_dir() / "EMPTY.OUT", "");
    std::string report;
    EXPECT_NE(link.command("DOWNLOAD EMPTY.IN", &report).find(SUCCESS), std::string::npos);
    EXPECT_NE(report.find(": 0 bytes in"), std::string::npos) << report;
    EXPECT_NE(report.find(": ok"), std::string::npos) << report;
    EXPECT_EQ(read_file(link.kivo_dir() / "EMPTY.IN"), "");
    EXPECT_NE(link.command("UPLOAD EMPTY.OUT", &report).find(SUCCESS), std::string::npos);
    EXPECT_NE(report.find(": ok"), std::string::npos) << report;
    EXPECT_EQ(read_file(link.host_dir() / "EMPTY.OUT"), "");
}

// ---- The session log -----------------------------------------------------------------------

TEST(SessionLog, HoldsExactlyWhatTheScreenShowedThroughADownload) {
    Link link({});
    const e2e::TempDir logs;
    const fs::path log = fs::path(logs.path()) / "kivo.log";
    const std::string earlier = "an earlier session\r\n";
    write_file(log, earlier);
    ASSERT_TRUE(link.connect({"--log", log.string()}));
    const std::string data = random_bytes(200000, 11);
    write_file(link.host_dir() / "DATA.BIN", data);
    EXPECT_NE(link.command("DOWNLOAD DATA.BIN").find(SUCCESS), std::string::npos);
    EXPECT_EQ(read_file(link.kivo_dir() / "DATA.BIN"), data);

    // While kivo waits at the prompt the log already holds everything the screen shows, as
    // `tail -f` would see it.
    const std::string shown = link.kivo().screen();
    const std::string so_far = read_file(log).value_or("");
    EXPECT_EQ(so_far.substr(0, earlier.size() + shown.size()), earlier + shown);

    link.kivo().type("\x1b");
    ASSERT_TRUE(link.kivo().wait_exit().has_value());
    link.kivo().pump(std::chrono::milliseconds(0));
    const std::string screen = link.kivo().screen();
    EXPECT_NE(screen.find("Block #"), std::string::npos);  // the progress lines, CR and all
    EXPECT_EQ(read_file(log), earlier + screen);
}

// ---- ESC at the keyboard -----------------------------------------------------------------------

TEST(Abort, EscDuringADownloadSendsFailureA) {
    // Also under --ansi, where ESC outside a transfer goes to the host.
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"--ansi"}}) {
        SCOPED_TRACE(mode.empty() ? "plain" : mode[0]);
        // The host holds back block 3 long enough for the key to be typed while the terminal waits.
        Link link({"--fault", "silence:3:3"});
        ASSERT_TRUE(link.connect(mode));
        const std::string data = random_bytes(MEGABYTE, 11);
        write_file(link.host_dir() / "BIG.BIN", data);

        Session& kivo = link.kivo();
        const std::size_t from = kivo.screen().size();
        const std::size_t errors_from = link.host().errors().size();
        kivo.type("DOWNLOAD BIG.BIN\r");
        ASSERT_TRUE(wait_after(kivo, &Session::screen, from, "Block #   3", START_WAIT));
        kivo.type("\x1b");
        EXPECT_TRUE(wait_after(kivo, &Session::screen, from,
                               "\r\n** Failed to receive packet...aborting **\r\n", TRANSFER_WAIT));
        EXPECT_TRUE(wait_after(link.host(), &Session::errors, errors_from,
                               "failure packet 'A' from the terminal", TRANSFER_WAIT));
        EXPECT_TRUE(wait_after(kivo, &Session::screen, from, PROMPT, TRANSFER_WAIT));
        // The ESC went to the transfer, not to the terminal, which is still there; the bytes that
        // arrived before it are kept.
        EXPECT_FALSE(kivo.wait_exit(0ms).has_value());
        const std::optional<std::string> kept = read_file(link.kivo_dir() / "BIG.BIN");
        ASSERT_TRUE(kept.has_value());
        // Two data packets, of at least 128 bytes each however the host fits them to the line.
        EXPECT_GE(kept->size(), 256u);
        EXPECT_LT(kept->size(), data.size());
        EXPECT_EQ(*kept, data.substr(0, kept->size()));
    }
}

// ---- Names the terminal must refuse ------------------------------------------------------------

// Everything under a directory: relative name -> content.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            files.emplace_back(fs::relative(e.path(), root).string(), *read_file(e.path()));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A file next to the test's temporary directories, which "../NAME" from kivo's working
// directory reaches; removed at the end.
struct Outside {
    fs::path path;
    explicit Outside(const std::string& content) {
        path = fs::temp_directory_path() / ("kivo-outside-" + std::to_string(getpid()) + "-" +
                                            std::to_string(std::random_device{}()));
        write_file(path, content);
    }
    ~Outside() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

TEST(UnsafeNames, AreRefusedByTheTerminalBothWays) {
    // --any-name makes the host put each name into the request as typed: the terminal's own
    // check is what stands between the host and the user's files.
    Link link({"--any-name"});
    ASSERT_TRUE(link.connect());
    const Outside outside("outside, must stay as it is\n");
    const std::string far = outside.path.filename().string();
    const fs::path kivo_dir = link.kivo_dir();
    fs::create_directory(kivo_dir / "sub");
    // Every name points at an existing file, so that a terminal that took the name would
    // truncate it on a download and send it on an upload.
    write_file(kivo_dir / ".profile", "hidden\n");
    write_file(kivo_dir / "C:x", "drive\n");
    write_file(kivo_dir / "bad\x01name", "control\n");
    const std::string absolute = (link.host_dir() / "ABS.TXT").string();
    write_file(absolute, "absolute\n");

    const struct {
        std::string name;
        bool download;  // false: only the upload is tried (a download would truncate it)
    } names[] = {
        {"../" + far, true},        {absolute, true}, {"/etc/passwd", false}, {".profile", true},
        {"sub/../../" + far, true}, {"C:x", true},    {"bad\x01name", true},
    };
    const auto kivo_before = snapshot(kivo_dir);
    const auto host_before = snapshot(link.host_dir());
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        std::string report;
        if (n.download) {
            const std::string screen = link.command("DOWNLOAD " + n.name, &report);
            EXPECT_NE(screen.find("\r\n** Cannot open file...aborting **\r\n"), std::string::npos)
                << screen;
            EXPECT_NE(report.find("failure packet 'E'"), std::string::npos) << report;
        }
        const std::string screen = link.command("UPLOAD " + n.name, &report);
        EXPECT_NE(screen.find("\r\n** Cannot find that file **\r\n"), std::string::npos) << screen;
        EXPECT_NE(report.find(": 0 bytes"), std::string::npos) << report;
        EXPECT_NE(report.find("failure packet 'E'"), std::string::npos) << report;
    }
    EXPECT_EQ(snapshot(kivo_dir), kivo_before);
    EXPECT_EQ(snapshot(link.host_dir()), host_before);
    EXPECT_EQ(read_file(outside.path), "outside, must stay as it is\n");
}

// ---- The host's own rules ----------------------------------------------------------------------

TEST(HostRules, ServesAndReceivesOnlyInsideItsDirectory) {
    Link link({});
    ASSERT_TRUE(link.connect());
    const Outside outside("secret\n");
    const fs::path host_dir = link.host_dir();
    const fs::path kivo_dir = link.kivo_dir();
    fs::create_symlink(outside.path, host_dir / "LINK.TXT");
    fs::create_symlink(outside.path.parent_path(), host_dir / "UP");
    write_file(host_dir / "OLD.TXT", "old\n");
    write_file(host_dir / "README.TXT", "read me\n");
    write_file(kivo_dir / "OLD.TXT", "new\n");
    write_file(kivo_dir / "NEW.TXT", "first\n");

    const struct {
        std::string command;
        std::string report;  // the host's verdict
    } refused[] = {
        {"DOWNLOAD LINK.TXT", "refused: a symbolic link, not served"},
        {"DOWNLOAD UP/" + outside.path.filename().string(), "refused: a symbolic link"},
        {"DOWNLOAD ../x", "refused: not a plain name"},
        {"UPLOAD .hidden", "refused: not a plain name"},
        {"UPLOAD OLD.TXT", "refused: a file of that name exists"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.command);
        std::string report;
        const std::string screen = link.command(r.command, &report);
        EXPECT_NE(report.find(r.report), std::string::npos) << report;
        EXPECT_EQ(screen.find("Quick B"), std::string::npos) << "a transfer began";
    }
    EXPECT_EQ(read_file(host_dir / "OLD.TXT"), "old\n");
    EXPECT_FALSE(fs::exists(kivo_dir / "LINK.TXT"));

    // A name typed in the wrong case finds the one file it matches, under the file's own name.
    std::string report;
    EXPECT_NE(link.command("DOWNLOAD readme.txt", &report).find(SUCCESS), std::string::npos);
    EXPECT_EQ(read_file(kivo_dir / "README.TXT"), "read me\n");
    // So it does in a subdirectory, which is listed through the descriptor the resolver gave.
    fs::create_directory(host_dir / "SUB");
    fs::create_directory(kivo_dir / "SUB");
    write_file(host_dir / "SUB" / "INNER.TXT", "inner\n");
    EXPECT_NE(link.command("DOWNLOAD SUB/inner.txt", &report).find(SUCCESS), std::string::npos)
        << report;
    EXPECT_EQ(read_file(kivo_dir / "SUB" / "INNER.TXT"), "inner\n");

    // A file this run received may be received again; the first copy is replaced.
    EXPECT_NE(link.command("UPLOAD NEW.TXT").find(SUCCESS), std::string::npos);
    write_file(kivo_dir / "NEW.TXT", "second\n");
    EXPECT_NE(link.command("UPLOAD NEW.TXT").find(SUCCESS), std::string::npos);
    EXPECT_EQ(read_file(host_dir / "NEW.TXT"), "second\n");
    // With --overwrite an upload may replace a file that was there before.
    Link overwriting({"--overwrite"});
    ASSERT_TRUE(overwriting.connect());
    write_file(overwriting.host_dir() / "OLD.TXT", "old\n");
    write_file(overwriting.kivo_dir() / "OLD.TXT", "new\n");
    EXPECT_NE(overwriting.command("UPLOAD OLD.TXT").find(SUCCESS), std::string::npos);
    EXPECT_EQ(read_file(overwriting.host_dir() / "OLD.TXT"), "new\n");
    // No temporary file of the uploads is left behind.
    for (const auto& e : fs::directory_iterator(host_dir)) {
        EXPECT_NE(e.path().filename().string().rfind(".kivo-upload", 0), 0u) << e.path();
    }
}

}  // namespace

// ---- The lines it serves -----------------------------------------------------------------------

e2e::SessionSettings host_settings() {
    e2e::SessionSettings settings;
    settings.program = KIVO_HOST_BINARY;
    settings.line_as_com1 = false;
    return settings;
}

// The first line kivo-host writes on its standard output: the pty's path or the address.
std::string first_line(Session& s) {
    if (!wait_after(s, &Session::screen, 0, "\n", START_WAIT)) return "";
    return s.screen().substr(0, s.screen().find_first_of("\r\n"));
}

// One terminal after another on the same line; each gets its own session and a whole file.
void serve_two_terminals(Session& host, const std::string& line) {
    const std::string data = random_bytes(100000, 3);
    write_file(fs::path(host.dir()) / "F.BIN", data);
    for (int terminal = 0; terminal < 2; ++terminal) {
        SCOPED_TRACE(terminal);
        e2e::SessionSettings settings;
        settings.line_as_com1 = false;
        Session kivo({"--com1", line}, settings);
        ASSERT_TRUE(wait_after(kivo, &Session::screen, 0, "Welcome to kivo-host.", START_WAIT));
        ASSERT_TRUE(wait_after(kivo, &Session::screen, 0, PROMPT, START_WAIT));
        kivo.type("DOWNLOAD F.BIN\r");
        EXPECT_TRUE(wait_after(kivo, &Session::screen, 0, SUCCESS, TRANSFER_WAIT));
        EXPECT_EQ(read_file(fs::path(kivo.dir()) / "F.BIN"), data);
        kivo.type("\x1b");  // kivo quits; the host sees its line go
        const std::optional<e2e::ExitStatus> end = kivo.wait_exit(START_WAIT);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->status, 0);
    }
}

TEST(Lines, WithNoArgumentsItSaysWhatItServesAndWhere) {
    Session host({}, host_settings());
    const std::string pty = first_line(host);
    ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
    const std::string dir = fs::canonical(host.dir()).string();
    EXPECT_TRUE(host.wait_errors(
        "kivo-host: serving " + dir + " on " + pty + " (kivo --com1 " + pty + ")\n", START_WAIT))
        << host.errors();
    // Told once, and only when nothing was asked for.
    Session quiet({"--pty"}, host_settings());
    ASSERT_FALSE(first_line(quiet).empty());
    quiet.pump(std::chrono::milliseconds(200));
    EXPECT_EQ(quiet.errors().find("serving"), std::string::npos);
}

TEST(Lines, VersionNamesTheProgramAndItsVersion) {
    Session host({"--version"}, host_settings());
    const std::optional<e2e::ExitStatus> end = host.wait_exit(START_WAIT);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(host.screen().rfind("kivo-host 1.", 0), 0u) << host.screen();
    EXPECT_EQ(host.errors(), "");
}

TEST(Lines, APtyServesTheNextTerminalWhenOneLeaves) {
    Session host({"--pty", "--dir", "."}, host_settings());
    const std::string slave = first_line(host);
    ASSERT_FALSE(slave.empty());
    serve_two_terminals(host, slave);
}

TEST(Lines, TcpConnectionsAreServedOneAfterAnother) {
    Session host({"--listen", "127.0.0.1:0", "--dir", "."}, host_settings());
    const std::string address = first_line(host);
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    serve_two_terminals(host, "tcp:" + address);
}

// On a line given by path, byte by byte as a terminal sees it: the greeting, the echo, DIR,
// the answer to ENQ outside a transfer (the acknowledgement a terminal asks for again when the
// host's last one was lost), a terminal that knows no B protocol, BYE and a new session.
TEST(Lines, TheTextSessionOnATtyLine) {
    e2e::SessionSettings settings = host_settings();
    settings.line_as_com1 = true;
    settings.line_option = "--line";
    Session host({"--dir", "."}, settings);
    write_file(fs::path(host.dir()) / "A.TXT", "12345");
    EXPECT_TRUE(host.wait_line("Welcome to kivo-host.\r\n", START_WAIT));
    EXPECT_TRUE(host.wait_line(PROMPT, START_WAIT));

    std::size_t from = host.line().size();
    host.send("dIr\r");
    EXPECT_TRUE(wait_after(host, &Session::line, from, PROMPT, START_WAIT));
    EXPECT_EQ(host.line().substr(from, 5), "dIr\r\n");  // echoed as typed
    EXPECT_NE(host.line().find("A.TXT", from), std::string::npos);
    EXPECT_NE(host.line().find("1 file, 5 bytes\r\n", from), std::string::npos);

    from = host.line().size();
    host.send("\x05");
    const std::string ack_of_nothing_yet = {'\x10', '0'};  // DLE, the digit of sequence 0
    EXPECT_TRUE(wait_after(host, &Session::line, from, ack_of_nothing_yet, START_WAIT));

    // A terminal that does not answer ENQ is asked three times, then told.
    from = host.line().size();
    host.send("DOWNLOAD A.TXT\r");
    EXPECT_TRUE(wait_after(host, &Session::line, from,
                           "\r\nThe transfer could not begin: no answer to ENQ.\r\n", 20s));
    EXPECT_EQ(std::count(host.line().begin() + static_cast<long>(from), host.line().end(), '\x05'),
              3);
    EXPECT_TRUE(host.wait_errors("download \"A.TXT\": 0 bytes", START_WAIT));
    EXPECT_TRUE(wait_after(host, &Session::line, from, PROMPT, START_WAIT));

    from = host.line().size();
    host.send("BYE\r");
    EXPECT_TRUE(wait_after(host, &Session::line, from, "\r\nGoodbye.\r\n", START_WAIT));
    // The line stays; Enter begins the next session.
    from = host.line().size();
    host.send("\r");
    EXPECT_TRUE(wait_after(host, &Session::line, from, "Welcome to kivo-host.", START_WAIT));
}

// A caller with nc or a script ends commands with LF alone, a terminal's Enter may send CR LF:
// each is one command, and the directory may be given alone, last.
TEST(Lines, ACommandEndsWithCrLfOrBoth) {
    e2e::SessionSettings settings = host_settings();
    settings.line_as_com1 = true;
    settings.line_option = "--line";
    const e2e::TempDir served;
    write_file(fs::path(served.path()) / "B.TXT", "123");
    Session host({served.path()}, settings);
    EXPECT_TRUE(host.wait_line(PROMPT, START_WAIT));
    for (const char* ending : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(ending)));
        const std::size_t from = host.line().size();
        host.send(std::string("dir") + ending + "help" + ending);
        EXPECT_TRUE(wait_after(host, &Session::line, from, "this list", START_WAIT));
        EXPECT_TRUE(
            wait_after(host, &Session::line, from, "stops a transfer.\r\n" + PROMPT, START_WAIT));
        const std::string said = host.line().substr(from);
        EXPECT_NE(said.find("1 file, 3 bytes\r\n"), std::string::npos) << said;
        // Two commands, two prompts after them: no empty command between CR and LF.
        std::size_t prompts = 0;
        for (std::size_t at = said.find(PROMPT); at != std::string::npos;
             at = said.find(PROMPT, at + 1)) {
            ++prompts;
        }
        EXPECT_EQ(prompts, 2u) << said;
    }
}

// A byte that acts on a terminal: a C0 control other than the line ends, DEL, or 0x80..0x9F (a
// C1 control to an 8-bit terminal, and ENQ, DLE or ESC to a B terminal that keeps seven bits).
bool acts_on_a_terminal(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\r' && u != '\n') || (u >= 0x7F && u <= 0x9F);
}

// One caller's upload is every caller's DIR: names in the directory that would act on a terminal
// (an operator's files, or a planted one) are not listed or served, and none is made by upload.
TEST(HostRules, NamesThatWouldActOnATerminalAreNotListedServedOrMade) {
    e2e::SessionSettings settings = host_settings();
    settings.line_as_com1 = true;
    settings.line_option = "--line";
    Session host({"--dir", "."}, settings);
    const fs::path dir = host.dir();
    // CSI 6n (a cursor report) raw and in UTF-8; OSC 0 (a window title) in UTF-8; U+0150,
    // whose 0x90 a B terminal reads as DLE; a surrogate, which is not UTF-8.
    const std::string hostile[] = {
        std::string("\x9b") + "6n",
        std::string("\xc2\x9b") + "6n",
        std::string("\xc2\x9d") + "0;PWNED\xc2\x9c",
        std::string("\xc5\x90") + "B1+",
        std::string("\xed\xa0\x80") + ".TXT",
    };
    for (const std::string& name : hostile) write_file(dir / name, "x");
    write_file(dir / "OK.TXT", "12345");
    write_file(dir / "caf\xc3\xa9.txt", "678");
    EXPECT_TRUE(host.wait_line(PROMPT, START_WAIT));

    // Everything on the line from the command to the next prompt, echo included.
    const auto answer = [&host](const std::string& typed) {
        const std::size_t from = host.line().size();
        host.send(typed + "\r");
        EXPECT_TRUE(wait_after(host, &Session::line, from, PROMPT, 40s)) << typed;
        return host.line().substr(from);
    };
    const std::string listing = answer("DIR");
    EXPECT_NE(listing.find("  OK.TXT "), std::string::npos) << listing;
    EXPECT_NE(listing.find("  caf\xc3\xa9.txt "), std::string::npos) << listing;
    EXPECT_NE(listing.find("2 files, 8 bytes\r\n"), std::string::npos) << listing;
    for (const std::string& name : hostile) {
        const std::string download = answer("DOWNLOAD " + name);
        EXPECT_NE(download.find("That name cannot be served."), std::string::npos) << download;
    }
    const std::string upload = answer(
        "UPLOAD \xc2\x9d"
        "0;X\xc2\x9c");
    EXPECT_NE(upload.find("That name cannot be received."), std::string::npos) << upload;
    EXPECT_TRUE(host.wait_errors("upload \"\\xc2\\x9d0;X\\xc2\\x9c\": 0 bytes", START_WAIT))
        << host.errors();

    const std::string& line = host.line();
    const std::size_t bad = static_cast<std::size_t>(
        std::find_if(line.begin(), line.end(), acts_on_a_terminal) - line.begin());
    EXPECT_EQ(bad, line.size()) << "byte " << int{static_cast<unsigned char>(line[bad])};
    const std::string& log = host.errors();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), acts_on_a_terminal), 0) << log;
    EXPECT_NE(log.find("download \"\\xc5\\x90B1+\": 0 bytes"), std::string::npos) << log;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, std::size(hostile) + 2);
}

// ---- The handshake before a transfer, against a terminal played byte by byte ------------------

namespace {

using wire::DLE;
using wire::ETX;

const std::string ENQ_REPLY = {DLE, '+', DLE, '0'};
const std::string IDENTIFICATION = "#VCO,PB,DT,+74\r";
// The host's parameters and the terminal's answer, under the simple checksum of an ENQ.
const std::string OFFER = wire::packet('1', "+\x01\x01\x08\x01");
const std::string ANSWER = wire::packet('2', "+\x01\x01\x08\x01\x01");
const std::string REQUEST = std::string{DLE, '2', DLE, 'B', '3', 'T', 'D', 'B'} + "A.TXT";

// kivo-host on a tty line whose other end is the test, at its first prompt, serving A.TXT.
struct PlayedTerminal {
    Session host;
    PlayedTerminal() : host({"--dir", "."}, tty_settings()) {
        write_file(fs::path(host.dir()) / "A.TXT", "12345");
    }
    static e2e::SessionSettings tty_settings() {
        e2e::SessionSettings settings = host_settings();
        settings.line_as_com1 = true;
        settings.line_option = "--line";
        return settings;
    }
    // Types the command and returns where the host's answer to it begins on the line.
    std::size_t command(const std::string& text) {
        EXPECT_TRUE(host.wait_line(PROMPT, START_WAIT));
        const std::size_t from = host.line().size();
        host.send(text + "\r");
        return from;
    }
};

}  // namespace

// ENQ, ESC and the parameter packet go out before any reply; the request follows the
// acknowledgement of the answer, both sent at once, only when all three replies were right; and
// the file's first packet follows the request before the terminal has acknowledged it.
TEST(Handshake, EnqEscAndParametersGoOutTogetherAndTheRequestFollowsTheThreeReplies) {
    PlayedTerminal t;
    const std::size_t from = t.command("DOWNLOAD A.TXT");
    const std::string burst = "\x05\x1b" + OFFER;
    ASSERT_TRUE(wait_after(t.host, &Session::line, from, burst, START_WAIT));
    t.host.send(ENQ_REPLY + IDENTIFICATION + ANSWER);
    ASSERT_TRUE(wait_after(t.host, &Session::line, from, REQUEST, START_WAIT));
    const std::string first_data = std::string{DLE, 'B', '4', 'N'} + "12345" + ETX;
    EXPECT_TRUE(wait_after(t.host, &Session::line, t.host.line().find(REQUEST, from), first_data,
                           START_WAIT));
}

// Each reply is checked before anything that starts a transfer goes out: a terminal whose reply
// is missing or wrong never sees the request.
struct DoubtCase {
    const char* name;
    std::string replies;  // to the first ENQ, ESC and parameter packet
    std::string later;    // to every ESC after that
    const char* message;  // what the host tells the user at the end
};

std::ostream& operator<<(std::ostream& os, const DoubtCase& c) {
    return os << c.name;
}

class Handshake : public testing::TestWithParam<DoubtCase> {};

TEST_P(Handshake, NoRequestWithoutEveryReply) {
    const DoubtCase& c = GetParam();
    PlayedTerminal t;
    const std::size_t from = t.command("DOWNLOAD A.TXT");
    ASSERT_TRUE(wait_after(t.host, &Session::line, from, OFFER, START_WAIT));
    t.host.send(c.replies);
    std::size_t esc_seen = t.host.line().find(OFFER, from);  // past the first burst's ESC
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (t.host.line().find(PROMPT, from) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        t.host.pump(10ms);
        const std::size_t esc = t.host.line().find('\x1b', esc_seen);
        if (esc != std::string::npos) {
            t.host.send(c.later);
            esc_seen = esc + 1;
        }
    }
    const std::string said = t.host.line().substr(from);
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(said.find(std::string{DLE, 'B', '3'}), std::string::npos) << "a request went out";
    EXPECT_TRUE(t.host.wait_errors("download \"A.TXT\": 0 bytes", START_WAIT));
}

INSTANTIATE_TEST_SUITE_P(
    Doubts, Handshake,
    testing::Values(
        // The reset is sure, so the parameters are agreed; the identification is asked again on
        // its own, and a second wrong one ends it.
        DoubtCase{"WrongIdentification", ENQ_REPLY + "#VCO,PB,DT,+75\r" + ANSWER,
                  "#VCO,PB,DT,+75\r",
                  "The transfer could not begin: the terminal did not identify itself as a B "
                  "protocol terminal."},
        // The answer came, but no ENQ reply before it: its number means nothing. The host
        // settles the terminal and asks with ENQ alone, twice more.
        DoubtCase{"NoEnqReply", IDENTIFICATION + ANSWER, IDENTIFICATION,
                  "The transfer could not begin: no answer to ENQ."}),
    [](const testing::TestParamInfo<DoubtCase>& row) { return std::string(row.param.name); });

// What the host sends to bring a terminal in doubt back to its loop: CR, a failure packet that a
// reader under either check value accepts, and the acknowledgement of the failure packet that
// the terminal answers with from inside a read.
TEST(Handshake, TheSettlingPacketPassesBothChecks) {
    PlayedTerminal t;
    const std::size_t from = t.command("DOWNLOAD A.TXT");
    ASSERT_TRUE(wait_after(t.host, &Session::line, from, OFFER, START_WAIT));
    const std::size_t after_offer = t.host.line().find(OFFER, from) + OFFER.size();
    const std::string opening = {'\r', DLE, 'B'};
    ASSERT_TRUE(wait_after(t.host, &Session::line, after_offer, opening, START_WAIT));
    ASSERT_TRUE(wait_after(t.host, &Session::line, after_offer, "\x05", START_WAIT));
    const std::string& line = t.host.line();
    const std::size_t start = line.find(opening, after_offer) + opening.size();
    const std::size_t end = line.find('\x05', start);  // the ENQ after it
    // From the digit to the last check byte.
    const std::string unmasked = wire::unmask(std::string_view(line).substr(start, end - start));
    // digit, 'F', code ..., ETX, high, low, then DLE and the digit after it
    ASSERT_GE(unmasked.size(), 8u) << unmasked;
    const std::size_t etx = unmasked.size() - 5;
    ASSERT_EQ(unmasked[etx], ETX);
    EXPECT_EQ(unmasked[1], 'F');
    const std::string covered = unmasked.substr(0, etx + 1);
    const auto high = static_cast<unsigned char>(unmasked[etx + 1]);
    const auto low = static_cast<unsigned char>(unmasked[etx + 2]);
    EXPECT_EQ(wire::simple_sum(covered), high);
    EXPECT_EQ(wire::crc16(covered), high * 256u + low);
    EXPECT_EQ(low, '\r');
    EXPECT_EQ(unmasked[etx + 3], DLE);
    EXPECT_EQ(unmasked[etx + 4], unmasked[0] == '9' ? '0' : unmasked[0] + 1);
}

// A download the terminal refuses, while the file's first packet is already on its way: the
// terminal reads that packet under the number of its own failure packet, or meets it damaged, or
// never sees it. Each time the terminal is back at the prompt and the next download works.
class RefusalWithTheFirstPacketOut : public testing::TestWithParam<const char*> {};

TEST_P(RefusalWithTheFirstPacketOut, LeavesTheTerminalReadyForTheNext) {
    std::vector<std::string> args = {"--any-name"};
    if (*GetParam() != '\0') args.insert(args.end(), {"--fault", GetParam()});
    Link link(args);
    ASSERT_TRUE(link.connect());
    const std::string data = random_bytes(5000, 31);
    write_file(link.host_dir() / "NEXT.BIN", data);
    std::string report;
    const std::string refused = link.command("DOWNLOAD ../refused", &report);
    EXPECT_NE(refused.find("\r\n** Cannot open file...aborting **\r\n"), std::string::npos)
        << refused;
    EXPECT_NE(report.find("failure packet 'E'"), std::string::npos) << report;
    EXPECT_NE(link.command("DOWNLOAD NEXT.BIN", &report).find(SUCCESS), std::string::npos);
    EXPECT_EQ(read_file(link.kivo_dir() / "NEXT.BIN"), data);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusalWithTheFirstPacketOut, testing::Values("", "corrupt:1", "lose:1"),
    [](const testing::TestParamInfo<const char*>& row) {
        const std::string f = row.param;
        return std::string(f.empty() ? "Clean" : f.rfind("corrupt", 0) == 0 ? "Damaged" : "Lost");
    });

// The real kivo when a step of the handshake goes wrong, over three transfers on one connection:
// the first meets a terminal fresh from its start (simple checksum, number 0), the later ones a
// terminal in CRC mode with numbers running on, so a lost ENQ leaves it taking the parameter
// packet under other settings. Each transfer gets the fault and must still arrive whole.
struct StepFault {
    const char* name;
    std::vector<std::string> host_args;
    const char* carried;  // reported once in each transfer that met the fault
    int transfers_met;    // ESC goes out in the first transfer only
};

std::ostream& operator<<(std::ostream& os, const StepFault& f) {
    return os << f.name;
}

class HandshakeFault : public testing::TestWithParam<StepFault> {};

TEST_P(HandshakeFault, EveryTransferStillArrivesWhole) {
    const StepFault& f = GetParam();
    Link link(f.host_args);
    ASSERT_TRUE(link.connect());
    const std::string first = random_bytes(5000, 21), second = random_bytes(3000, 22),
                      third = random_bytes(70000, 23);
    write_file(link.host_dir() / "FIRST.BIN", first);
    write_file(link.kivo_dir() / "SECOND.BIN", second);
    write_file(link.host_dir() / "THIRD.BIN", third);
    std::string reports;
    for (const std::string command :
         {"DOWNLOAD FIRST.BIN", "UPLOAD SECOND.BIN", "DOWNLOAD THIRD.BIN"}) {
        SCOPED_TRACE(command);
        std::string report;
        const std::string screen = link.command(command, &report);
        EXPECT_NE(screen.find(SUCCESS), std::string::npos) << screen;
        EXPECT_NE(report.find(": ok"), std::string::npos) << report;
        reports += report;
    }
    EXPECT_EQ(read_file(link.kivo_dir() / "FIRST.BIN"), first);
    EXPECT_EQ(read_file(link.host_dir() / "SECOND.BIN"), second);
    EXPECT_EQ(read_file(link.kivo_dir() / "THIRD.BIN"), third);
    int met = 0;
    for (std::size_t at = reports.find(f.carried); at != std::string::npos;
         at = reports.find(f.carried, at + 1)) {
        ++met;
    }
    EXPECT_EQ(met, f.transfers_met) << reports;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HandshakeFault,
    testing::Values(
        StepFault{"LostEnq", {"--fault", "lose:enq"}, "fault lose at enq carried out", 3},
        StepFault{"LostEnqReply", {"--fault", "lose:reply"}, "fault lose at reply carried out", 3},
        StepFault{"LostEsc", {"--fault", "lose:esc"}, "fault lose at esc carried out", 1},
        StepFault{"DamagedParameters",
                  {"--fault", "corrupt:opening"},
                  "fault corrupt at opening carried out",
                  3},
        StepFault{"LostEnqBeforeTheQuery",
                  {"--query", "--fault", "lose:enq"},
                  "fault lose at enq carried out",
                  3},
        StepFault{"LostEnqWithoutQuickB",
                  {"--no-quick-b", "--fault", "lose:enq"},
                  "fault lose at enq carried out",
                  3}),
    [](const testing::TestParamInfo<StepFault>& row) { return std::string(row.param.name); });
