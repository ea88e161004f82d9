// A harness that runs a real program of ours under pseudo-terminals, for end-to-end tests.
//
//   Pty        a pseudo-terminal pair. The harness keeps both ends open, so the terminal lives
//              on when the program closes its side; the slave is raw unless asked otherwise.
//   TempDir    a fresh directory, removed with everything in it at the end.
//   Session    one program run: its console (standard input and output) on a pty of its own
//              and the controlling terminal of a new session, standard error on a pipe, the
//              working directory a fresh TempDir, and a second pty whose slave plays COM1 (the
//              words "--com1 PATH" go before the given arguments; or COM2). The test plays the user
//              on the console and the host on the line:
//                type(keys)          bytes typed on the console, in one write (so an escape
//                                    sequence arrives whole, as a terminal sends it);
//                send(bytes)         bytes from the host, queued and written as fast as the
//                                    program takes them;
//                screen(), line(), errors()
//                                    everything the program wrote to its console, to the line,
//                                    to standard error so far;
//                wait_screen/wait_line/wait_errors(text, timeout)
//                                    waits until that output holds text; false at the timeout;
//                pump(timeout)       one round of moving bytes, waiting at most timeout;
//                wait_exit(timeout)  waits for the end and reaps; nullopt if it did not end;
//                stop_reading_console(bool)
//                                    a console that takes nothing, for a program made to wait;
//                stop_reading_line(bool)
//                                    a host that reads nothing for a while (what the program
//                                    sent stays in the pty, where a careless close would lose it).
//              The destructor kills and reaps a program that is still running.
//
// For the suites that use it:
//   wait_after(s, output, from, text, timeout)
//                      waits until that output of s holds text at or after position from;
//   console_raw(s)     waits until the program has put its console in raw mode (then it runs
//                      its terminal loop);
//   write_file(path, data), read_file(path)
//                      a whole file in one call; read_file gives nullopt when it cannot open it.
//
// Every wait is bounded. Nothing here asserts: the tests do, on what the calls return.

#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using Millis = std::chrono::milliseconds;
constexpr Millis DEFAULT_WAIT{5000};

// The kivo binary under test, as the build gives it.
const char* kivo_path();

class Pty {
  public:
    explicit Pty(bool raw = true);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& path() const { return path_; }
    termios slave_termios() const;
    void close_master();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct ExitStatus {
    bool exited = false;  // ended by exit (status), else by a signal (signal)
    int status = -1;
    int signal = 0;
    rusage usage{};  // the program's own CPU time and more, from wait4
};

struct SessionSettings {
    std::string program = kivo_path();
    bool line_as_com1 = true;  // put "<line_option> <line pty>" before the arguments (one word
                               // "<line_option><line pty>" when the option ends in '=')
    std::string line_option = "--com1";
    bool console_is_pty = true;      // else standard input is a pipe fed by type()
    bool errors_on_console = false;  // standard error is the console's terminal too, as for a
                                     // user at a terminal (errors() then stays empty)
    std::string config_home = "";    // XDG_CONFIG_HOME for the program; empty: a directory that
                                     // is not there, so that no configuration of the user's applies
    std::vector<std::string> environment{};  // "NAME=value" set, "NAME" removed, for the program
    unsigned short columns = 0;              // the console's size from the start (0 0: the pty's)
    unsigned short rows = 0;
};

class Session {
  public:
    explicit Session(std::vector<std::string> args, SessionSettings settings = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    pid_t pid() const { return pid_; }
    Pty& console() { return console_; }
    // The console's settings as they were before the program started: read once it runs, they
    // may already be the program's own.
    const termios& console_at_start() const { return console_at_start_; }
    Pty& line_pty() { return line_; }
    const std::string& dir() const { return dir_.path(); }

    void type(std::string_view keys);
    void close_keyboard();  // the end of standard input, when it is a pipe
    void send(std::string_view bytes);
    std::size_t unsent() const { return outgoing_.size() - outgoing_pos_; }

    const std::string& screen();
    const std::string& line();
    const std::string& errors();
    bool wait_screen(std::string_view text, Millis timeout = DEFAULT_WAIT);
    bool wait_line(std::string_view text, Millis timeout = DEFAULT_WAIT);
    bool wait_errors(std::string_view text, Millis timeout = DEFAULT_WAIT);
    void stop_reading_console(bool stop) { console_paused_ = stop; }
    void stop_reading_line(bool stop) { line_paused_ = stop; }

    void pump(Millis timeout);
    std::optional<ExitStatus> wait_exit(Millis timeout = DEFAULT_WAIT);
    void kill_and_reap();

  private:
    bool wait_for(const std::string& (Session::*output)(), std::string_view text, Millis timeout);

    SessionSettings settings_;
    TempDir dir_;
    Pty console_;
    Pty line_;
    termios console_at_start_{};
    int stdin_pipe_ = -1;  // the write end, when standard input is a pipe
    int stderr_pipe_ = -1;
    pid_t pid_ = -1;
    std::optional<ExitStatus> exit_;
    std::string screen_;
    std::string line_out_;
    std::string errors_;
    std::string outgoing_;
    std::size_t outgoing_pos_ = 0;
    bool console_paused_ = false;
    bool line_paused_ = false;
};

bool wait_after(Session& s, const std::string& (Session::*output)(), std::size_t from,
                std::string_view text, Millis timeout);
// What the far end of a line reads (fd: a pty master, a socket), pumping the session meanwhile,
// into *got until it holds text; false after about 5 s.
bool read_until(Session& s, int fd, std::string* got, std::string_view text);

// A shell plays the host: socat makes a pty under `link` and runs `shell` (a bash command line)
// on its other side, with HOME=home, TERM=xterm and the variables of `env` ("NAME=value").
// Killed and reaped at the end.
class ShellOnPty {
  public:
    ShellOnPty(const std::string& link, const std::string& home, const std::string& shell,
               const std::vector<std::string>& env = {});
    ~ShellOnPty();
    ShellOnPty(const ShellOnPty&) = delete;
    ShellOnPty& operator=(const ShellOnPty&) = delete;

  private:
    pid_t pid_ = -1;
};
bool console_raw(Session& s);
// A loopback listener on a port of its own choosing (port 0), or on the given one (taken again
// after a close); -1 when it cannot be had. *chosen: its port.
int listen_loopback(int port, int* chosen);
// The next connection to listener, accepted while the session is pumped; -1 after about 5 s.
int accept_pumping(Session& s, int listener);
void write_file(const std::filesystem::path& path, std::string_view data);
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace e2e
