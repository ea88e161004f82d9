// The end-to-end harness: programs of ours under pseudo-terminals.

#include "tests/e2e/pty_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
// Also the size of a stack buffer in read_available, where a longer backlog simply takes more
// turns: 150000 waiting bytes need at least three reads.
constexpr std::size_t READ_CHUNK = 65536;

// Call this directly after the call that failed, since the message is built from errno and a later
// call may overwrite it.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void set_flags(int fd, int add) {
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | add);
}

// A descriptor that leaked through exec would keep its end open in the child, so closing it here
// would no longer be seen as a hangup on the other side.
void cloexec(int fd) {
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Everything readable now, appended to out; false at the end of the descriptor.
bool read_available(int fd, std::string* out) {
    // The descriptor must be non-blocking: the loop ends on EAGAIN, and a blocking read would hang
    // once the waiting bytes were taken.
    char buf[READ_CHUNK];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means drained but still open. A read of 0, or another error such as the EIO that
        // Linux gives on a master whose slave side is closed everywhere, counts as the end.
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

const char* kivo_path() {
    return KIVO_BINARY;
}

// ---- Pty

Pty::Pty(bool raw) {
    // O_NOCTTY here and on the slave keeps the harness itself from acquiring the new terminal as
    // its controlling one.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) fail("posix_openpt");
    cloexec(master_);
    set_flags(master_, O_NONBLOCK);
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    path_ = name;
    // The harness keeps its own slave descriptor for the life of the object, so the master sees no
    // hangup before a program opens the terminal or after it exits, and slave_termios can still
    // ask for the settings.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open pty slave");
    // Raw mode keeps the line discipline from echoing bytes or translating newlines and control
    // characters. Session wants that for its line but leaves its console in the ordinary mode.
    if (raw) {
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
}

Pty::~Pty() {
    close_master();
    if (slave_ >= 0) close(slave_);
}

// Both sides of the terminal share one set of attributes, so this shows what the program under
// test has set through its own descriptor.
termios Pty::slave_termios() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

// The -1 makes a second call harmless, including the one from the destructor, and tells
// Session::pump to leave this terminal out.
void Pty::close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

// ---- TempDir

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// ---- Session

Session::Session(std::vector<std::string> args, SessionSettings settings)
    : settings_(std::move(settings)), console_(false), line_(true) {
    std::vector<std::string> words = {settings_.program};
    // An option ending in '=' is joined with the path into one word: "--port=" gives
    // "--port=/dev/pts/5", while "--port" gives two words, "--port" and "/dev/pts/5".
    if (settings_.line_as_com1 && settings_.line_option.ends_with('=')) {
        words.push_back(settings_.line_option + line_.path());
    } else if (settings_.line_as_com1) {
        words.push_back(settings_.line_option);
        words.push_back(line_.path());
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of words, which must not grow or change from here until
    // execve.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // The environment as it is, but for where the program looks for its configuration: by
    // default a place that is not there for any user (a program run as another user may not
    // look into the test's directories), so that no configuration of the user's applies.
    const std::string config_home =
        "XDG_CONFIG_HOME=" +
        (settings_.config_home.empty() ? "/nonexistent/kivo-e2e" : settings_.config_home);
    std::vector<std::string> env_words = {config_home};
    // True for an inherited variable that must not be passed on. An entry "FOO=1" or a bare "FOO"
    // both match "FOO=2", but not "FOOBAR=2", because the character after the name has to be '='.
    const auto replaced = [this](const char* word) {
        if (std::strncmp(word, "XDG_CONFIG_HOME=", 16) == 0) return true;
        for (const std::string& mine : settings_.environment) {
            const std::string name = mine.substr(0, mine.find('='));
            if (std::strncmp(word, name.c_str(), name.size()) == 0 && word[name.size()] == '=') {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced(*e)) env_words.push_back(*e);
    }
    for (const std::string& mine : settings_.environment) {
        // An entry without '=' is not added, so naming a variable alone removes it from the
        // child's environment.
        if (mine.find('=') != std::string::npos) env_words.push_back(mine);
    }
    std::vector<char*> envp;
    for (std::string& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    int err[2];
    // The child keeps just the copies made by dup2, which do not inherit close-on-exec; the
    // original pipe ends vanish at exec.
    if (pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
    int in[2] = {-1, -1};
    if (!settings_.console_is_pty && pipe2(in, O_CLOEXEC) != 0) fail("pipe2");
    const std::string cwd = dir_.path();
    const int console = console_.slave();
    // Taken before the fork, so it holds the settings from before the program could change them.
    console_at_start_ = console_.slave_termios();
    // Set before the fork, so the program finds this size from its first query. With both values 0
    // the terminal keeps the size it was created with.
    if (settings_.columns != 0 || settings_.rows != 0) {
        winsize size{};
        size.ws_col = settings_.columns;
        size.ws_row = settings_.rows;
        if (ioctl(console_.master(), TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");
    }

    pid_ = fork();
    if (pid_ < 0) fail("fork");
    // setsid comes first because only a session leader without a controlling terminal can take the
    // console with TIOCSCTTY.
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        setsid();
        (void)ioctl(console, TIOCSCTTY, 0);
        dup2(settings_.console_is_pty ? console : in[0], 0);
        dup2(console, 1);
        dup2(settings_.errors_on_console ? console : err[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        // An ignored signal stays ignored across exec, so a harness that ignores SIGPIPE would
        // otherwise pass that on to the program.
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. A failed chdir
        // or exec thus shows up in wait_exit as status 127.
        _exit(127);
    }
    // While the parent held this write end, the pipe could never reach its end after the program
    // exits.
    close(err[1]);
    stderr_pipe_ = err[0];
    set_flags(stderr_pipe_, O_NONBLOCK);
    if (!settings_.console_is_pty) {
        close(in[0]);
        stdin_pipe_ = in[1];
    }
}

Session::~Session() {
    kill_and_reap();
    if (stderr_pipe_ >= 0) close(stderr_pipe_);
    close_keyboard();
}

void Session::kill_and_reap() {
    // exit_ is set once the child has been reaped; after that its pid may belong to another
    // process and must not be signalled.
    if (pid_ > 0 && !exit_) {
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
        int status = 0;
        waitpid(pid_, &status, 0);
        // A default status marks the child as reaped, so a later wait_exit returns this at once
        // and does not wait for a pid that is gone.
        exit_ = ExitStatus{};
    }
}

// Writes may be partial, so done tracks how far it got. When a write takes nothing, pump drains
// the program's output, since a program stuck on a full terminal would not read its keys. It gives
// up after DEFAULT_WAIT.
void Session::type(std::string_view keys) {
    const int fd = settings_.console_is_pty ? console_.master() : stdin_pipe_;
    std::size_t done = 0;
    const Clock::time_point deadline = Clock::now() + DEFAULT_WAIT;
    while (done < keys.size() && Clock::now() < deadline) {
        const ssize_t n = write(fd, keys.data() + done, keys.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pump(Millis(10));
        }
    }
}

// Closing the pipe gives the program end of file on its standard input. With the console as
// keyboard there is no pipe, and this does nothing.
void Session::close_keyboard() {
    if (stdin_pipe_ >= 0) close(stdin_pipe_);
    stdin_pipe_ = -1;
}

// Bytes the line cannot take now stay queued, and later pumps send them in order.
void Session::send(std::string_view bytes) {
    outgoing_.append(bytes);
    pump(Millis(0));
}

// One round of moving bytes: wait up to timeout for activity, then serve each open descriptor. The
// poll result is not needed, because the reads and writes are non-blocking and simply find nothing
// to do. A paused console or line is not read, so its output stays in the terminal and the program
// feels the back pressure.
void Session::pump(Millis timeout) {
    const int line = line_.master();
    pollfd fds[3];
    nfds_t n = 0;
    const bool read_console = !console_paused_ && console_.master() >= 0;
    if (read_console) fds[n++] = {console_.master(), POLLIN, 0};
    // POLLOUT is asked for only with bytes queued; an idle line is nearly always writable and
    // would end each poll at once.
    const short line_events =
        static_cast<short>((line_paused_ ? 0 : POLLIN) | (unsent() > 0 ? POLLOUT : 0));
    if (line >= 0 && line_events != 0) fds[n++] = {line, line_events, 0};
    if (stderr_pipe_ >= 0) fds[n++] = {stderr_pipe_, POLLIN, 0};
    (void)poll(fds, n, static_cast<int>(timeout.count()));
    if (read_console) read_available(console_.master(), &screen_);
    if (line >= 0) {
        if (!line_paused_) read_available(line, &line_out_);
        // If 10000 bytes are queued and the line takes 4096, outgoing_pos_ becomes 4096 and the
        // next write starts there, without shifting the string.
        while (unsent() > 0) {
            const ssize_t w = write(line, outgoing_.data() + outgoing_pos_, unsent());
            if (w <= 0) break;
            outgoing_pos_ += static_cast<std::size_t>(w);
        }
        if (unsent() == 0) {
            outgoing_.clear();
            outgoing_pos_ = 0;
        }
    }
    if (stderr_pipe_ >= 0) read_available(stderr_pipe_, &errors_);
}

// The reference is to the buffer that pump appends to, so its contents can change with the next
// call that pumps.
const std::string& Session::screen() {
    pump(Millis(0));
    return screen_;
}

const std::string& Session::line() {
    pump(Millis(0));
    return line_out_;
}

const std::string& Session::errors() {
    pump(Millis(0));
    return errors_;
}

// Searches from the start of the output, so text that came long ago matches too. To wait for a
// fresh occurrence, use wait_after with an offset.
bool Session::wait_for(const std::string& (Session::*output)(), std::string_view text,
                       Millis timeout) {
    return wait_after(*this, output, 0, text, timeout);
}

bool Session::wait_screen(std::string_view text, Millis timeout) {
    return wait_for(&Session::screen, text, timeout);
}

bool Session::wait_line(std::string_view text, Millis timeout) {
    return wait_for(&Session::line, text, timeout);
}

bool Session::wait_errors(std::string_view text, Millis timeout) {
    return wait_for(&Session::errors, text, timeout);
}

// The child can be reaped just once, so the result is kept and returned by later calls. An empty
// result means it was still running at the deadline. Pumping between checks keeps a program
// blocked on output from never reaching its exit.
std::optional<ExitStatus> Session::wait_exit(Millis timeout) {
    if (exit_) return exit_;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            ExitStatus e;
            e.exited = WIFEXITED(status);
            // Exit code 3 gives exited true, status 3, signal 0; death by SIGKILL gives exited
            // false, status -1, signal 9.
            e.status = e.exited ? WEXITSTATUS(status) : -1;
            e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            e.usage = usage;
            exit_ = e;
            pump(Millis(0));  // what it wrote last
            return exit_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        pump(Millis(10));
    }
}

// Take the output's size before an action and pass it as from to match only what follows. The
// search runs before the deadline check, so a zero timeout still looks once, and searching the
// gathered output finds text that arrived in pieces.
bool wait_after(Session& s, const std::string& (Session::*output)(), std::size_t from,
                std::string_view text, Millis timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if ((s.*output)().find(text, from) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        s.pump(Millis(10));
    }
}

// A listener on a port of its own choosing, or on the given one (taken again after a close).
int listen_loopback(int port, int* chosen) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets the same port be bound again while connections from an earlier listener linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    // With port 0 the kernel picks a free port at bind, and getsockname is how the caller learns
    // which. On failure chosen is left untouched.
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    *chosen = ntohs(a.sin_port);
    return fd;
}

// Up to 500 rounds of at most about 10 ms, so roughly five seconds. The session is pumped
// meanwhile, as the program may need its output drained before it connects. The caller owns the
// returned descriptor.
int accept_pumping(Session& s, int listener) {
    for (int i = 0; i < 500; ++i) {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        s.pump(Millis(10));
    }
    return -1;
}

// Waits for the program to switch off line-by-line input on its console. Keys typed before that
// would be held by the terminal until a newline.
bool console_raw(Session& s) {
    for (int i = 0; i < 500; ++i) {
        if ((s.console().slave_termios().c_lflag & ICANON) == 0) return true;
        s.pump(Millis(10));
    }
    return false;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// got carries over between calls: if text is already in it, nothing is read, and text split over
// two reads is still found.
bool read_until(Session& s, int fd, std::string* got, std::string_view text) {
    for (int i = 0; i < 500 && got->find(text) == std::string::npos; ++i) {
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) got->append(buffer, static_cast<std::size_t>(n));
        s.pump(Millis(10));
    }
    return got->find(text) != std::string::npos;
}

ShellOnPty::ShellOnPty(const std::string& link, const std::string& home, const std::string& shell,
                       const std::vector<std::string>& env) {
    // Everything the child needs is made before fork: after it, only exec.
    std::vector<std::string> words = {"socat", "PTY,link=" + link + ",raw,echo=0",
                                      "EXEC:" + shell + ",pty,stderr,setsid,ctty,sane"};
    std::vector<std::string> vars = {"HOME=" + home, "TERM=xterm"};
    vars.insert(vars.end(), env.begin(), env.end());
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v = *e;
        // Names are compared up to and including '=': an inherited "LANG=C" is dropped when env
        // has "LANG=de", since both reduce to "LANG=". This keeps a variable from appearing twice
        // with different values.
        const bool ours = v.starts_with("HOME=") || v.starts_with("TERM=") ||
                          std::any_of(env.begin(), env.end(), [&v](const std::string& mine) {
                              return v.substr(0, v.find('=') + 1) ==
                                     std::string_view(mine).substr(0, mine.find('=') + 1);
                          });
        if (!ours) vars.emplace_back(v);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Unlike the execve in Session, this looks the program up along PATH.
        execvpe("socat", argv.data(), envp.data());
        _exit(127);
    }
}

ShellOnPty::~ShellOnPty() {
    // Covers a failed fork as well: kill with pid -1 would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child, so no zombie is left and it has ended before the destructor
    // returns.
    waitpid(pid_, &status, 0);
}

}  // namespace e2e
