// kivo's network lines end to end: tcp:, telnet: and rfc2217: against ser2net (a real serial
// port server, started here on loopback with a configuration written here) exporting one end of
// a socat pty pair, with kivo-host on the other end; the same against kivo-host's own telnet
// server; and a scripted RFC 2217 server for what a pty cannot show (DTR, RTS, CTS, a refused
// rate, a server that closes).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/pty_harness.h"
#include "tests/host/tty_speed.h"

namespace {

using namespace std::chrono_literals;
using e2e::Millis;
using e2e::read_file;
using e2e::Session;
using e2e::wait_after;
using e2e::write_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Millis START_WAIT = 10s;
constexpr Millis TRANSFER_WAIT = 120s;
const std::string PROMPT = "\r\n> ";
const std::string SUCCESS = "Transfer successfully completed!";

// 256 KiB holding every byte value, runs of IAC, the telnet sequences a naive line would act on
// (negotiation, subnegotiation, a COM-PORT command), CR NUL and CR LF, and random bytes.
std::string telnet_hostile_file() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    const std::string sequences[] = {
        std::string(1, '\xFF'),
        std::string(2, '\xFF'),
        std::string(7, '\xFF'),
        std::string(300, '\xFF'),
        "\xFF\xFD\x00",
        "\xFF\xFB\x01",
        "\xFF\xFA\x2C\x01\xFF\xF0",
        "\xFF\xFA\x2C\x65\x00\x00\x25\x80\xFF\xF0",
        "\xFF\xF9\xFF\xF1",
        std::string("\r\0\r\n\r", 5),
        std::string("\xFF\xFA\xFF", 3),
    };
    std::mt19937 gen(2217);
    while (s.size() < 256 * 1024) {
        s += sequences[gen() % std::size(sequences)];
        for (unsigned n = gen() % 64; n > 0; --n) s += static_cast<char>(gen() & 0xFF);
    }
    s.resize(256 * 1024);
    return s;
}

// A helper program of the test (socat, ser2net), output to a file; killed and reaped at the end.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const fs::path& log) {
        pid_ = fork();
        if (pid_ == 0) {
            std::FILE* f = std::fopen(log.c_str(), "w");
            if (f != nullptr) {
                dup2(fileno(f), 1);
                dup2(fileno(f), 2);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Whether something listens on the loopback port, seen in the kernel's table rather than by
// connecting: ser2net serves one connection at a time, and a probe would keep kivo out.
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// ser2net serving pty A of a socat pair; kivo-host serving B.
class Ser2net {
  public:
    // accepter: ser2net's accepter up to its address ("tcp", "telnet,tcp"); device: the
    // port's settings as found.
    Ser2net(const std::string& accepter, const std::string& device = "115200n81") {
        dir_ = fs::temp_directory_path() /
               ("kivo-ser2net-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        a_ = (dir_ / "A").string();
        b_ = (dir_ / "B").string();
        socat_.emplace(std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + a_,
                                                "pty,raw,echo=0,link=" + b_},
                       dir_ / "socat.log");
        const auto deadline = Clock::now() + START_WAIT;
        while (!(fs::exists(a_) && fs::exists(b_)) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // A port chosen by the system can be taken by someone else before ser2net binds it:
        // then ser2net ends, and another is tried.
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const int port = free_port();
            const fs::path conf = dir_ / "ser2net.yaml";
            std::ofstream(conf) << "%YAML 1.1\n---\nconnection: &line\n  accepter: " << accepter
                                << ",127.0.0.1," << port << "\n  connector: serialdev," << a_ << ","
                                << device << ",local\n  options:\n    kickolduser: true\n";
            ser2net_.emplace(std::vector<std::string>{"ser2net", "-n", "-d", "-c", conf.string(),
                                                      "-P", (dir_ / "ser2net.pid").string()},
                             dir_ / "ser2net.log");
            const auto until = Clock::now() + START_WAIT;
            while (ser2net_->running() && Clock::now() < until && !listening(port)) {
                std::this_thread::sleep_for(20ms);
            }
            if (ser2net_->running() && listening(port)) port_ = port;
        }
        e2e::SessionSettings settings;
        settings.program = KIVO_HOST_BINARY;
        settings.line_as_com1 = false;
        host_.emplace(std::vector<std::string>{"--line", b_, "--dir", "."}, settings);
    }
    ~Ser2net() {
        host_.reset();
        ser2net_.reset();
        socat_.reset();
        fs::remove_all(dir_);
    }
    int port() const { return port_; }
    const std::string& device() const { return a_; }
    Session& host() { return *host_; }

  private:
    static inline int counter_ = 0;
    fs::path dir_;
    std::string a_, b_;
    std::optional<Child> socat_;
    std::optional<Child> ser2net_;
    int port_ = 0;
    std::optional<Session> host_;
};

// The host's prompt on kivo's screen. A host on a serial line greets once, when it starts,
// which may be before kivo has connected; then Enter, as a user would type it, brings a prompt.
bool wait_for_prompt(Session& kivo) {
    for (int enter = 0; enter < 5; ++enter) {
        if (wait_after(kivo, &Session::screen, 0, PROMPT, 2s)) return true;
        kivo.type("\r");
    }
    return false;
}

std::optional<Session> start_kivo(const std::string& line, std::vector<std::string> rate = {}) {
    std::vector<std::string> args = {"--com1", line};
    args.insert(args.end(), rate.begin(), rate.end());
    e2e::SessionSettings settings;
    settings.line_as_com1 = false;
    return std::optional<Session>(std::in_place, args, settings);
}

// The host's greeting reaches kivo's screen unmarked by negotiation; a download and an upload
// of the file arrive byte for byte.
void transfer_both_ways(Session& kivo, Session& host) {
    ASSERT_TRUE(wait_for_prompt(kivo)) << kivo.errors();
    EXPECT_EQ(kivo.screen().find('\xFF'), std::string::npos);
    const std::string data = telnet_hostile_file();
    write_file(fs::path(host.dir()) / "ALL.BIN", data);
    write_file(fs::path(kivo.dir()) / "UP.BIN", data);

    for (const char* command : {"DOWNLOAD ALL.BIN\r", "UPLOAD UP.BIN\r"}) {
        SCOPED_TRACE(command);
        const std::size_t from = kivo.screen().size();
        kivo.type(command);
        EXPECT_TRUE(wait_after(kivo, &Session::screen, from, SUCCESS, TRANSFER_WAIT))
            << kivo.screen().substr(from, 400) << kivo.errors();
        EXPECT_TRUE(wait_after(kivo, &Session::screen, from, PROMPT, START_WAIT));
    }
    EXPECT_EQ(read_file(fs::path(kivo.dir()) / "ALL.BIN"), data);
    EXPECT_EQ(read_file(fs::path(host.dir()) / "UP.BIN"), data);
    host.pump(0ms);
    EXPECT_EQ(kivo.errors(), "");
}

struct Ser2netCase {
    const char* name;
    const char* accepter;
    const char* prefix;
};
const Ser2netCase ser2net_cases[] = {
    {"Raw", "tcp", "tcp:"},
    {"Telnet", "telnet(rfc2217=false),tcp", "telnet:"},
    {"Rfc2217", "telnet(rfc2217),tcp", "rfc2217:"},
};

class ThroughSer2net : public testing::TestWithParam<Ser2netCase> {};

TEST_P(ThroughSer2net, EveryByteValueArrivesBothWays) {
    Ser2net server(GetParam().accepter);
    ASSERT_NE(server.port(), 0) << "ser2net did not start";
    std::optional<Session> kivo =
        start_kivo(GetParam().prefix + std::string("127.0.0.1:") + std::to_string(server.port()));
    transfer_both_ways(*kivo, server.host());
}

INSTANTIATE_TEST_SUITE_P(NetworkLines, ThroughSer2net, testing::ValuesIn(ser2net_cases),
                         [](const testing::TestParamInfo<Ser2netCase>& c) {
                             return std::string(c.param.name);
                         });

// The rate kivo opens its line at, and its 8N1, become the remote device's termios settings; the
// device starts out otherwise (19200 7E2), so each is a change made over the network.
TEST(NetworkLines, Rfc2217SetsTheRemotePortsRateAndFormat) {
    for (const unsigned rate : {9600u, 38400u, 115200u}) {
        SCOPED_TRACE(rate);
        Ser2net server("telnet(rfc2217),tcp", "19200e72");
        ASSERT_NE(server.port(), 0);
        std::optional<Session> kivo =
            start_kivo("rfc2217:127.0.0.1:" + std::to_string(server.port()),
                       {"FULL", "1", std::to_string(rate)});
        ASSERT_TRUE(wait_for_prompt(*kivo)) << kivo->errors();
        TtySettings t;
        const auto deadline = Clock::now() + START_WAIT;
        while (Clock::now() < deadline &&
               !(tty_settings(server.device(), &t) && t.speed == rate && t.data_bits == 8)) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(t.speed, rate);
        EXPECT_EQ(t.data_bits, 8);
        EXPECT_EQ(t.parity, 'n');
        EXPECT_EQ(t.stop_bits, 1);
        EXPECT_EQ(kivo->errors(), "");  // ser2net took the rate: nothing refused
    }
}

// kivo-host's own telnet server, without ser2net: both of kivo's telnet forms.
TEST(NetworkLines, KivoHostTelnetServerCarriesEveryByteValue) {
    for (const char* prefix : {"telnet:", "rfc2217:"}) {
        SCOPED_TRACE(prefix);
        e2e::SessionSettings settings;
        settings.program = KIVO_HOST_BINARY;
        settings.line_as_com1 = false;
        Session host({"--listen", "127.0.0.1:0", "--telnet", "--dir", "."}, settings);
        ASSERT_TRUE(wait_after(host, &Session::screen, 0, "\n", START_WAIT));
        const std::string address = host.screen().substr(0, host.screen().find_first_of("\r\n"));
        std::optional<Session> kivo = start_kivo(prefix + address);
        transfer_both_ways(*kivo, host);
    }
}

// ---- A scripted RFC 2217 server -----------------------------------------------------------

constexpr unsigned char IAC = 0xFF, SB = 0xFA, SE = 0xF0, WILL = 0xFB, DO = 0xFD;
constexpr unsigned char COM_PORT = 44;

// Reads a telnet stream as the server: payload apart, each subnegotiation of COM-PORT-OPTION as
// its bytes (IAC IAC undone), every subnegotiation (its option first), and the options the
// client offered.
struct TelnetReader {
    std::string payload;
    std::vector<std::string> com_commands;
    std::vector<std::string> subnegotiations;
    std::vector<std::pair<unsigned char, unsigned char>> negotiation;
    enum { Data, Iac, Option, Sub, SubIac } state = Data;
    unsigned char verb = 0;
    std::string sub;

    void feed(const std::string& bytes) {
        for (const char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
            switch (state) {
                case Data:
                    if (c == IAC)
                        state = Iac;
                    else
                        payload += ch;
                    break;
                case Iac:
                    if (c == IAC) {
                        payload += ch;
                        state = Data;
                    } else if (c == SB) {
                        sub.clear();
                        state = Sub;
                    } else if (c >= WILL) {
                        verb = c;
                        state = Option;
                    } else {
                        state = Data;
                    }
                    break;
                case Option:
                    negotiation.emplace_back(verb, c);
                    state = Data;
                    break;
                case Sub:
                    if (c == IAC)
                        state = SubIac;
                    else
                        sub += ch;
                    break;
                case SubIac:
                    if (c == SE) {
                        subnegotiations.push_back(sub);
                        if (!sub.empty() && static_cast<unsigned char>(sub[0]) == COM_PORT) {
                            com_commands.push_back(sub.substr(1));
                        }
                        state = Data;
                    } else {
                        sub += ch;  // IAC IAC inside
                        state = Sub;
                    }
                    break;
            }
        }
    }
};

class ScriptedServer {
  public:
    ScriptedServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedServer() {
        if (conn_ >= 0) close(conn_);
        close(listener_);
    }
    int port() const { return port_; }
    bool accept_one() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(START_WAIT.count())) != 1) return false;
        conn_ = accept(listener_, nullptr, nullptr);
        return conn_ >= 0;
    }
    void send(const std::string& bytes) { (void)!write(conn_, bytes.data(), bytes.size()); }
    // Reads for a while, pumping kivo too, until pred holds or the time is up.
    template <class Pred>
    bool read_until(Session& kivo, Pred pred, Millis timeout = START_WAIT) {
        const auto deadline = Clock::now() + timeout;
        while (!pred()) {
            if (Clock::now() >= deadline) return false;
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char buf[4096];
                const ssize_t n = read(conn_, buf, sizeof buf);
                if (n > 0) reader.feed(std::string(buf, static_cast<std::size_t>(n)));
            }
            kivo.pump(0ms);
        }
        return true;
    }
    void close_connection() {
        close(conn_);
        conn_ = -1;
    }
    TelnetReader reader;

  private:
    int listener_ = -1;
    int conn_ = -1;
    int port_ = 0;
};

std::string sb(const std::string& body) {
    return std::string("\xFF\xFA\x2C", 3) + body + "\xFF\xF0";
}

// The client's COM-PORT commands so far, as the scripted server saw them.
bool sent(const TelnetReader& r, const std::string& command) {
    return std::find(r.com_commands.begin(), r.com_commands.end(), command) != r.com_commands.end();
}

const std::string GRANT_ALL("\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD\x03\xFF\xFB\x03\xFF\xFD\x2C", 15);
const std::string RATE_2400("\x01\x00\x00\x09\x60", 5);
const std::string DTR_ON("\x05\x08", 2);
const std::string RTS_ON("\x05\x0B", 2);

// What a pty cannot show: MCR's DTR and RTS as SET-CONTROL, CTS from the server's modem state
// holding the transmitter, a rate the server refuses told once, and the server closing.
TEST(NetworkLines, Rfc2217ControlLinesModemStateRefusalAndClose) {
    ScriptedServer server;
    std::optional<Session> kivo =
        start_kivo("rfc2217:127.0.0.1:" + std::to_string(server.port()), {"FULL", "1", "2400"});
    ASSERT_TRUE(server.accept_one());
    server.send(GRANT_ALL);
    TelnetReader& r = server.reader;
    const auto has = [&r](const std::string& command) { return sent(r, command); };
    ASSERT_TRUE(server.read_until(*kivo, [&] {
        return has(RATE_2400) && has(DTR_ON) && has(RTS_ON);
    })) << r.com_commands.size();
    EXPECT_TRUE(has(std::string("\x02\x08", 2)));  // 8 data bits
    EXPECT_TRUE(has(std::string("\x03\x01", 2)));  // no parity
    EXPECT_TRUE(has(std::string("\x04\x01", 2)));  // 1 stop bit
    EXPECT_TRUE(has(std::string("\x0B\xF0", 2)));  // notify the modem lines
    bool offered = false;
    for (const auto& [verb, option] : r.negotiation) offered |= verb == WILL && option == COM_PORT;
    EXPECT_TRUE(offered);

    // The rate is refused (the port stays at 9600): told once, the program goes on.
    server.send(sb(std::string("\x65\x00\x00\x25\x80", 5)));
    EXPECT_TRUE(
        kivo->wait_errors("the remote port refused 2400 bit/s (it runs at 9600)", START_WAIT));

    // CTS off (DSR and DCD on): a typed key waits; CTS on: it goes out.
    // The modem state is in before the key: kivo takes the stream in order, so once the byte
    // behind it is on the screen.
    server.send(sb("\x6B\xA0") + "|");
    ASSERT_TRUE(kivo->wait_screen("|", START_WAIT)) << testing::PrintToString(kivo->screen());
    kivo->type("x");
    EXPECT_FALSE(server.read_until(
        *kivo, [&] { return r.payload.find('x') != std::string::npos; }, 1000ms));
    server.send(sb("\x6B\xB0"));
    EXPECT_TRUE(server.read_until(*kivo, [&] { return r.payload.find('x') != std::string::npos; }));

    // The server hangs up: one line on stderr, and no fault.
    server.close_connection();
    const std::optional<e2e::ExitStatus> end = kivo->wait_exit(START_WAIT);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0);
    const std::string& errors = kivo->errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;  // the notice, the end
    EXPECT_NE(errors.find("the host closed the line"), std::string::npos) << errors;
}

// With --reconnect, a remote port whose server went away gets the settings again from the
// server that comes back: the new connection knows nothing of the old one.
TEST(NetworkLines, Rfc2217ReconnectGivesTheNewServerTheSettings) {
    ScriptedServer server;
    e2e::SessionSettings settings;
    settings.line_as_com1 = false;
    Session kivo({"--reconnect", "--com1", "rfc2217:127.0.0.1:" + std::to_string(server.port()),
                  "FULL", "1", "2400"},
                 settings);
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        ASSERT_TRUE(server.accept_one());
        server.reader = TelnetReader{};
        server.send(GRANT_ALL);
        const TelnetReader& r = server.reader;
        EXPECT_TRUE(server.read_until(kivo, [&] {
            return sent(r, RATE_2400) && sent(r, DTR_ON) && sent(r, RTS_ON);
        })) << r.com_commands.size();
        server.close_connection();
    }
    EXPECT_TRUE(kivo.wait_errors("back", START_WAIT)) << kivo.errors();
}

// ---- The terminal, told to a telnet server ------------------------------------------------

constexpr unsigned char NAWS = 31, TTYPE = 24;
const std::string GRANT_BINARY("\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD\x03\xFF\xFB\x03", 12);

std::string naws(unsigned columns, unsigned rows) {
    return {static_cast<char>(NAWS), static_cast<char>(columns >> 8), static_cast<char>(columns),
            static_cast<char>(rows >> 8), static_cast<char>(rows)};
}

bool subnegotiated(const TelnetReader& r, const std::string& sub) {
    return std::find(r.subnegotiations.begin(), r.subnegotiations.end(), sub) !=
           r.subnegotiations.end();
}

// A server that asks for the window's size gets the console's, and a new one each time the
// user's terminal is resized (the kernel signals kivo, its console's foreground process); a
// width of 255 crosses doubled, or the server would read another size.
TEST(NetworkLines, TelnetTellsTheConsoleSizeWhenAskedAndAfterEachResize) {
    for (const char* prefix : {"telnet:", "rfc2217:"}) {
        SCOPED_TRACE(prefix);
        ScriptedServer server;
        e2e::SessionSettings settings;
        settings.line_as_com1 = false;
        settings.columns = 100;
        settings.rows = 30;
        Session kivo({"--com1", prefix + std::string("127.0.0.1:") + std::to_string(server.port())},
                     settings);
        ASSERT_TRUE(server.accept_one());
        server.send(GRANT_BINARY + std::string("\xFF\xFD\x1F", 3));
        const TelnetReader& r = server.reader;
        ASSERT_TRUE(server.read_until(kivo, [&] { return !r.subnegotiations.empty(); }));
        bool will = false;
        for (const auto& [verb, option] : r.negotiation) will |= verb == WILL && option == NAWS;
        EXPECT_TRUE(will);
        EXPECT_EQ(r.subnegotiations.front(), naws(100, 30));
        ASSERT_TRUE(e2e::console_raw(kivo));

        for (const auto& [columns, rows] : {std::pair{255u, 50u}, std::pair{80u, 24u}}) {
            winsize size{};
            size.ws_col = static_cast<unsigned short>(columns);
            size.ws_row = static_cast<unsigned short>(rows);
            ASSERT_EQ(ioctl(kivo.console().master(), TIOCSWINSZ, &size), 0);
            EXPECT_TRUE(server.read_until(kivo, [&] {
                return subnegotiated(r, naws(columns, rows));
            })) << testing::PrintToString(r.subnegotiations);
        }
        EXPECT_EQ(r.payload, "");  // nothing of it reached the host as typed
    }
}

// TERMINAL-TYPE: $TERM under --ansi, DUMB without; a $TERM that is no plain name of at most 40
// characters (an IAC that would end the subnegotiation and start a command, controls, too
// long, unset) is DUMB too, and nothing of it reaches the host.
TEST(NetworkLines, TelnetNamesTheTerminalSafely) {
    struct Case {
        bool ansi;
        std::string term;  // "TERM=..." or "TERM" (unset)
        std::string name;
    };
    const std::string hostile("TERM=vt100\xFF\xF0\xFF\xFB\x01 evil\xFF\xFA\x18\x00x", 25);
    const Case cases[] = {
        {true, "TERM=xterm-256color", "xterm-256color"},
        {false, "TERM=xterm-256color", "DUMB"},
        {true, hostile, "DUMB"},
        {true, "TERM=xterm\x1B[2J\r\n", "DUMB"},
        {true, "TERM=" + std::string(41, 'x'), "DUMB"},
        {true, "TERM", "DUMB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.term) + (c.ansi ? " --ansi" : ""));
        ScriptedServer server;
        e2e::SessionSettings settings;
        settings.line_as_com1 = false;
        settings.environment = {c.term};
        std::vector<std::string> args = {"--com1",
                                         "telnet:127.0.0.1:" + std::to_string(server.port())};
        if (c.ansi) args.insert(args.begin(), "--ansi");
        Session kivo(args, settings);
        ASSERT_TRUE(server.accept_one());
        server.send(GRANT_BINARY + std::string("\xFF\xFD\x18\xFF\xFA\x18\x01\xFF\xF0", 9));
        const TelnetReader& r = server.reader;
        ASSERT_TRUE(server.read_until(kivo, [&] { return !r.subnegotiations.empty(); }));
        EXPECT_EQ(r.subnegotiations.front(), std::string(1, TTYPE) + '\0' + c.name);
        EXPECT_EQ(r.payload, "");
        EXPECT_EQ(r.subnegotiations.size(), 1u);
    }
}

// kivo-host on a telnet line, as a client, has no user's terminal to tell of: it refuses both,
// on a console that is a terminal of some size.
TEST(NetworkLines, KivoHostOnATelnetLineTellsOfNoTerminal) {
    ScriptedServer server;
    e2e::SessionSettings settings;
    settings.program = KIVO_HOST_BINARY;
    settings.line_as_com1 = false;
    settings.columns = 100;
    settings.rows = 30;
    Session host({"--line", "telnet:127.0.0.1:" + std::to_string(server.port()), "--dir", "."},
                 settings);
    ASSERT_TRUE(server.accept_one());
    server.send(GRANT_BINARY + std::string("\xFF\xFD\x1F\xFF\xFD\x18\xFF\xFA\x18\x01\xFF\xF0", 12));
    const TelnetReader& r = server.reader;
    const auto refused = [&r](unsigned char option) {
        return std::find(r.negotiation.begin(), r.negotiation.end(),
                         std::pair<unsigned char, unsigned char>(0xFC, option)) !=
               r.negotiation.end();
    };
    EXPECT_TRUE(server.read_until(host, [&] {
        return refused(NAWS) && refused(TTYPE) && r.payload.find("Welcome") != std::string::npos;
    })) << testing::PrintToString(r.negotiation);
    EXPECT_EQ(r.subnegotiations.size(), 0u);
}

}  // namespace
