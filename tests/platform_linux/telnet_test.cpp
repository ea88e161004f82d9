// The telnet layer of the Linux platform, on byte tables: what goes out for what comes in, with
// every input split across two reads at every position.

#include "platform/linux/telnet.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using linux_pc::Telnet;
using linux_pc::TelnetRole;
using linux_pc::TelnetTerminal;
using Bytes = std::vector<std::uint8_t>;

// "FF FB 00 'AB'": hex bytes, and text in single quotes.
Bytes b(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
        } else if (s[i] == '\'') {
            const std::size_t end = s.find('\'', i + 1);
            out.insert(out.end(), s.begin() + static_cast<long>(i) + 1,
                       s.begin() + static_cast<long>(end));
            i = end + 1;
        } else {
            out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

Bytes take_output(Telnet& t) {
    Bytes out;
    t.write_out([&out](const std::uint8_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return static_cast<ssize_t>(n);
    });
    return out;
}

Bytes feed(Telnet& t, const Bytes& in, std::size_t split) {
    Bytes work = in;  // decoded in place, as the receiver does
    std::size_t n = t.receive(work.data(), split, work.data());
    Bytes out(work.begin(), work.begin() + static_cast<long>(n));
    Bytes rest(in.begin() + static_cast<long>(split), in.end());
    n = t.receive(rest.data(), rest.size(), rest.data());
    out.insert(out.end(), rest.begin(), rest.begin() + static_cast<long>(n));
    return out;
}

const Bytes CLIENT_ASKS = b("FF FB 00 FF FD 00 FF FB 03 FF FD 03");
const Bytes COM_PORT_ASKS = b("FF FB 00 FF FD 00 FF FB 03 FF FD 03 FF FB 2C");
const Bytes SERVER_ASKS = b("FF FB 00 FF FD 00 FF FB 03 FF FD 03 FF FB 01");
// A server that grants both of the client's requests and offers its own.
const Bytes SERVER_GRANTS = b("FF FD 00 FF FB 00 FF FD 03 FF FB 03");

// A client in binary mode both ways, its requests and answers taken.
struct BinaryClient {
    Telnet t{TelnetRole::Client, false};
    BinaryClient() {
        take_output(t);
        Bytes grants = SERVER_GRANTS;
        t.receive(grants.data(), grants.size(), grants.data());
        take_output(t);
    }
};

TEST(Telnet, EachSideAsksForBinaryAndSuppressGoAheadAndHoldsDataUntilAnswered) {
    Telnet client(TelnetRole::Client, false);
    EXPECT_EQ(take_output(client), CLIENT_ASKS);
    Telnet com(TelnetRole::Client, true);
    EXPECT_EQ(take_output(com), COM_PORT_ASKS);
    Telnet server(TelnetRole::Server, false);
    EXPECT_EQ(take_output(server), SERVER_ASKS);

    EXPECT_FALSE(client.can_send());
    Bytes grants = SERVER_GRANTS;
    EXPECT_EQ(client.receive(grants.data(), grants.size(), grants.data()), 0u);
    EXPECT_TRUE(client.can_send());
    EXPECT_EQ(take_output(client), Bytes{});  // the grants answer the requests: no reply
}

// What the server sends, split at every position, to a client in binary mode: the payload that
// reaches the UART and the client's answer.
struct Row {
    const char* what;
    const char* in;
    const char* payload;
    const char* answer;
};
const Row rows[] = {
    {"doubled IAC", "'A' FF FF 'B' FF FF FF FF", "'A' FF 'B' FF FF", ""},
    {"run of IAC", "FF FF FF FF FF FF FF FF FF FF", "FF FF FF FF FF", ""},
    {"commands dropped", "'A' FF F1 'B' FF F9 FF F6 'C'", "'ABC'", ""},
    {"unknown DO refused", "'A' FF FD 18 'B'", "'AB'", "FF FC 18"},
    {"unknown WILL refused", "FF FB 1F", "", "FF FE 1F"},
    {"ECHO offered is taken", "FF FB 01", "", "FF FD 01"},
    {"ECHO asked is refused", "FF FD 01", "", "FF FC 01"},
    {"refusal of what is off", "FF FE 18 FF FC 18", "", ""},
    {"repeated grant", "FF FD 00 FF FB 00 FF FD 00", "", ""},
    {"subnegotiation skipped", "'A' FF FA 18 01 FF F0 'B'", "'AB'", ""},
    {"IAC inside subnegotiation", "FF FA 18 00 FF FF 'x' FF F0 FF FF", "FF", ""},
    {"COM port reply unasked", "FF FA 2C 6B 30 FF F0 'Z'", "'Z'", ""},
    {"CR NUL kept in binary", "0D 00 0D 0A", "0D 00 0D 0A", ""},
};

TEST(Telnet, ReceivedStreamSplitAtEveryPosition) {
    for (const Row& row : rows) {
        const Bytes in = b(row.in);
        for (std::size_t split = 0; split <= in.size(); ++split) {
            SCOPED_TRACE(std::string(row.what) + ", split at " + std::to_string(split));
            BinaryClient c;
            EXPECT_EQ(feed(c.t, in, split), b(row.payload));
            EXPECT_EQ(take_output(c.t), b(row.answer));
            EXPECT_EQ(c.t.failed(), "");
        }
    }
}

// Both sides of this layer, talking: they settle without an answer loop, and every byte value
// crosses both ways, cut into reads at every position.
TEST(Telnet, ClientAndServerSettleAndCarryEveryByte) {
    Telnet client(TelnetRole::Client, true);
    Telnet server(TelnetRole::Server, false);
    int rounds = 0;
    for (; rounds < 10; ++rounds) {
        Bytes to_server = take_output(client);
        Bytes to_client = take_output(server);
        if (to_server.empty() && to_client.empty()) break;
        server.receive(to_server.data(), to_server.size(), to_server.data());
        client.receive(to_client.data(), to_client.size(), to_client.data());
    }
    EXPECT_LE(rounds, 3);
    ASSERT_TRUE(client.can_send());
    ASSERT_TRUE(server.can_send());

    Bytes data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i));
    for (const char* run : {"FF FF FF", "FF FA 2C FF F0", "FF FD 00", "0D 00 0D 0A 0D"}) {
        const Bytes r = b(run);
        data.insert(data.end(), r.begin(), r.end());
    }
    for (Telnet* from : {&client, &server}) {
        Telnet* to = from == &client ? &server : &client;
        from->send(data.data(), data.size());
        const Bytes wire = take_output(*from);
        EXPECT_EQ(wire.size(), data.size() + 1 + 3 + 2 + 1);  // one more byte per 0xFF
        for (std::size_t split = 0; split <= wire.size(); ++split) {
            Telnet fresh_to(to == &client ? TelnetRole::Client : TelnetRole::Server, false);
            Bytes settle = from == &client ? b("FF FD 00 FF FB 00") : SERVER_GRANTS;
            fresh_to.receive(settle.data(), settle.size(), settle.data());
            EXPECT_EQ(feed(fresh_to, wire, split), data) << "split at " << split;
        }
    }
}

// A server that takes BINARY back in both directions: each is a network virtual terminal.
TEST(Telnet, WithoutBinaryCrTravelsAsCrNul) {
    const auto refused_client = []() {
        auto t = std::make_unique<Telnet>(TelnetRole::Client, false);
        take_output(*t);
        Bytes r = b("FF FD 00 FF FE 00 FF FB 00 FF FC 00");
        t->receive(r.data(), r.size(), r.data());
        EXPECT_EQ(take_output(*t), b("FF FC 00 FF FE 00"));
        return t;
    };
    auto c = refused_client();
    ASSERT_TRUE(c->can_send());
    const Bytes out = b("'A' 0D 'B' 0D 0A 0D");
    c->send(out.data(), out.size());
    EXPECT_EQ(take_output(*c), b("'A' 0D 00 'B' 0D 00 0A 0D 00"));

    const Bytes in = b("'A' 0D 00 'B' 0D 0A 0D 00 00 0D 00");
    for (std::size_t split = 0; split <= in.size(); ++split) {
        auto fresh = refused_client();
        EXPECT_EQ(feed(*fresh, in, split), b("'A' 0D 'B' 0D 0A 0D 00 0D")) << split;
    }
}

// libtelnet tells nothing when a request of this side is refused outright, so a refusal of
// BINARY, like a peer that never answers, holds the data back for the send hold, no longer:
// the default one still holds right after the refusal, a short one has let go soon after.
TEST(Telnet, RefusedBinaryHoldsDataForABoundedTime) {
    const auto refused = [](std::chrono::milliseconds hold) {
        auto t = std::make_unique<Telnet>(TelnetRole::Client, false);
        t->set_send_hold(hold);
        take_output(*t);
        Bytes r = b("FF FE 00 FF FC 00");
        t->receive(r.data(), r.size(), r.data());
        return t;
    };
    EXPECT_FALSE(refused(Telnet::SEND_HOLD)->can_send());

    constexpr auto hold = std::chrono::milliseconds(100);
    auto t = refused(hold);
    std::this_thread::sleep_for(hold + std::chrono::milliseconds(50));
    ASSERT_TRUE(t->can_send());
    const Bytes cr = b("0D");
    t->send(cr.data(), cr.size());
    EXPECT_EQ(take_output(*t), b("0D 00"));
}

TEST(Telnet, CompressionTurnedOnUnaskedFailsTheLine) {
    BinaryClient c;
    Bytes in = b("FF FA 56 FF F0 78 9C 01 02 03");
    c.t.receive(in.data(), in.size(), in.data());
    EXPECT_NE(c.t.failed().find("compression"), std::string::npos) << c.t.failed();
}

// A client with the COM port, the option agreed by the server.
struct ComClient {
    Telnet t{TelnetRole::Client, true};

    Bytes agree() {
        take_output(t);
        Bytes in = b("FF FD 00 FF FB 00 FF FD 03 FF FB 03 FF FD 2C");
        t.receive(in.data(), in.size(), in.data());
        return take_output(t);
    }
    void server_says(const std::string& hex) {
        Bytes in = b(hex);
        t.receive(in.data(), in.size(), in.data());
    }
};

// ---- Bounds: what a peer that loops or never reads can make this side keep

// RFC 1143: a request for the state already in force gets no answer, so two peers settle.
TEST(Telnet, RequestsForTheStateInForceGetNoAnswer) {
    BinaryClient c;
    Bytes offer = b("FF FB 01");
    c.t.receive(offer.data(), offer.size(), offer.data());
    EXPECT_EQ(take_output(c.t), b("FF FD 01"));
    Bytes again;
    for (int i = 0; i < 1000; ++i) {
        const Bytes r = b("FF FB 01 FF FD 03 FF FB 03 FF FD 00 FF FB 00 FF FE 18 FF FC 18");
        again.insert(again.end(), r.begin(), r.end());
    }
    EXPECT_EQ(c.t.receive(again.data(), again.size(), again.data()), 0u);
    EXPECT_EQ(take_output(c.t), Bytes{});
}

// Negotiation that calls for an answer each time, in reads as the line makes them: a peer that
// reads the answers may go on for ever; one that does not has the line fail before the queue
// passes its bound.
TEST(Telnet, PeerThatNegotiatesWithoutReadingFailsTheLineWithinTheBound) {
    struct Flood {
        const char* what;
        bool com_port;
        bool terminal;
        const char* unit;
    };
    const Flood floods[] = {
        {"ECHO and SGA ping-pong", false, false, "FF FB 01 FF FC 01 FF FD 03 FF FE 03"},
        {"unknown option asked", false, false, "FF FD 18 FF FB 1F"},
        {"COM-PORT on and off", true, false, "FF FD 2C FF FE 2C"},
        {"NAWS on and off", false, true, "FF FD 1F FF FE 1F"},
        {"TERMINAL-TYPE asked again and again", false, true, "FF FA 18 01 FF F0"},
    };
    TelnetTerminal terminal;
    terminal.window = true;
    terminal.type = "xterm-256color";
    for (const Flood& f : floods) {
        for (const bool peer_reads : {true, false}) {
            SCOPED_TRACE(std::string(f.what) + (peer_reads ? ", read" : ", not read"));
            Telnet t(TelnetRole::Client, f.com_port, f.terminal ? &terminal : nullptr);
            if (f.com_port) {
                t.set_rate(9600);
                t.set_format(0x03);
                t.set_control(true, true);
            }
            t.set_window(132, 43);
            take_output(t);
            Bytes grants = SERVER_GRANTS;
            if (f.terminal) grants.insert(grants.end(), {0xFF, 0xFD, 0x18});
            t.receive(grants.data(), grants.size(), grants.data());
            const Bytes unit = b(f.unit);
            Bytes chunk;
            while (chunk.size() + unit.size() <= Telnet::RECEIVE_MAX)
                chunk.insert(chunk.end(), unit.begin(), unit.end());
            for (int i = 0; i < 512 && t.failed().empty(); ++i) {
                Bytes in = chunk;
                EXPECT_EQ(t.receive(in.data(), in.size(), in.data()), 0u);
                EXPECT_LE(t.pending(), Telnet::QUEUE_MAX);
                if (peer_reads) take_output(t);
            }
            if (peer_reads) {
                EXPECT_EQ(t.failed(), "");
            } else {
                EXPECT_NE(t.failed().find("without reading"), std::string::npos) << t.failed();
            }
        }
    }
}

// A subnegotiation of up to SB_MAX bytes (a doubled IAC counts once) is skipped whole; a longer
// one, ended or not, in one read or many, fails the line, and none of it reaches the payload.
TEST(Telnet, SubnegotiationLongerThanTheBoundFailsTheLine) {
    struct Case {
        std::size_t length;
        bool iac_inside;
        bool ended;
        std::size_t read;  // bytes per read
        bool fails;
    };
    const Case cases[] = {
        {4096, false, true, 65536, false},   {4096, true, true, 7, false},
        {4097, false, true, 65536, true},    {4097, true, true, 100, true},
        {100000, false, false, 16384, true}, {100000, false, false, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.length) + (k.iac_inside ? " with IAC IAC" : "") +
                     (k.ended ? "" : ", unended") + ", reads of " + std::to_string(k.read));
        BinaryClient c;
        Bytes in = b("'A' FF FA 18");
        for (std::size_t i = 0; i < k.length; ++i) {
            if (k.iac_inside && i == k.length / 2) {
                in.push_back(0xFF);
                in.push_back(0xFF);
            } else {
                in.push_back('s');
            }
        }
        if (k.ended) in.insert(in.end(), {0xFF, 0xF0, 'B'});
        Bytes payload;
        for (std::size_t at = 0; at < in.size(); at += k.read) {
            Bytes part(in.begin() + static_cast<long>(at),
                       in.begin() + static_cast<long>(std::min(in.size(), at + k.read)));
            const std::size_t n = c.t.receive(part.data(), part.size(), part.data());
            payload.insert(payload.end(), part.begin(), part.begin() + static_cast<long>(n));
        }
        EXPECT_EQ(std::count(payload.begin(), payload.end(), 's'), 0);
        if (k.fails) {
            EXPECT_NE(c.t.failed().find("subnegotiation"), std::string::npos) << c.t.failed();
        } else {
            EXPECT_EQ(c.t.failed(), "");
            EXPECT_EQ(payload, b("'AB'"));
        }
    }
}

// ---- The remote serial port

TEST(Telnet, ComPortSettingsGoOutWhenTheServerAgreesAndOnEveryChange) {
    ComClient c;
    c.t.set_rate(9600);
    c.t.set_format(0x03);
    c.t.set_control(true, true);
    EXPECT_EQ(take_output(c.t), COM_PORT_ASKS);             // nothing before the option is agreed
    EXPECT_EQ(c.agree(), b("FF FA 2C 0B F0 FF F0"           // modem state mask
                           "FF FA 2C 01 00 00 25 80 FF F0"  // 9600
                           "FF FA 2C 02 08 FF F0 FF FA 2C 03 01 FF F0 FF FA 2C 04 01 FF F0"
                           "FF FA 2C 05 08 FF F0 FF FA 2C 05 0B FF F0"));  // DTR, RTS on

    c.t.set_rate(9600);  // unchanged: nothing
    c.t.set_control(true, true);
    EXPECT_EQ(take_output(c.t), Bytes{});
    c.t.set_control(false, true);
    EXPECT_EQ(take_output(c.t), b("FF FA 2C 05 09 FF F0 FF FA 2C 05 0B FF F0"));
    c.t.set_rate(115200 / 0x3F);  // 1828: its low byte is no IAC, but 65535 would double
    c.t.set_rate(65535);
    EXPECT_EQ(take_output(c.t),
              b("FF FA 2C 01 00 00 07 24 FF F0 FF FA 2C 01 00 00 FF FF FF FF FF F0"));
}

// The server says DONT and DO again and again in one read: the settings go once, at its end.
TEST(Telnet, ComPortAgreedAgainAndAgainSendsTheSettingsOncePerRead) {
    ComClient c;
    c.t.set_rate(9600);
    c.agree();
    Bytes storm;
    for (int i = 0; i < 500; ++i) storm.insert(storm.end(), {0xFF, 0xFE, 0x2C, 0xFF, 0xFD, 0x2C});
    c.t.receive(storm.data(), storm.size(), storm.data());
    const Bytes out = take_output(c.t);
    const Bytes rate = b("FF FA 2C 01 00 00 25 80 FF F0");
    int rates = 0;
    for (auto at = out.begin();
         (at = std::search(at, out.end(), rate.begin(), rate.end())) != out.end(); ++at) {
        ++rates;
    }
    EXPECT_EQ(rates, 1);
    EXPECT_LE(out.size(), 500u * 6 + 64);  // the answers, and the settings once
}

// While the server reads nothing and the queue holds a chunk of data, changes wait; when it
// reads, only the latest of each goes, and the rates never sent are never matched to answers.
TEST(Telnet, ComPortSettingsWaitForRoomAndOnlyTheLatestGoes) {
    ComClient c;
    c.agree();
    const Bytes data(4096, 'd');
    c.t.send(data.data(), data.size());
    const std::size_t held = c.t.pending();
    for (const unsigned rate : {1200u, 2400u, 4800u}) c.t.set_rate(rate);
    c.t.set_control(true, false);
    c.t.set_control(false, false);
    EXPECT_EQ(c.t.pending(), held);
    Bytes want = data;
    const Bytes settings =
        b("FF FA 2C 01 00 00 12 C0 FF F0 FF FA 2C 05 09 FF F0 FF FA 2C 05 0C FF F0");
    want.insert(want.end(), settings.begin(), settings.end());
    EXPECT_EQ(take_output(c.t), want);
    c.server_says("FF FA 2C 65 00 00 12 C0 FF F0");  // 4800 granted
    EXPECT_EQ(c.t.take_notice(), "");
}

// A server that leaves many rates unanswered and then answers them all, in order: the layer
// keeps only the last few, and the answers to the forgotten ones tell nothing.
TEST(Telnet, UnansweredRatesAreForgottenWithoutFalseNotices) {
    ComClient c;
    c.agree();
    for (unsigned rate = 1; rate <= 100; ++rate) {
        c.t.set_rate(rate * 100);
        take_output(c.t);
    }
    for (unsigned rate = 1; rate <= 100; ++rate) {
        const unsigned v = rate * 100;
        Bytes r = {0xFF,
                   0xFA,
                   0x2C,
                   0x65,
                   0,
                   0,
                   static_cast<std::uint8_t>(v >> 8),
                   static_cast<std::uint8_t>(v),
                   0xFF,
                   0xF0};
        c.t.receive(r.data(), r.size(), r.data());
    }
    EXPECT_EQ(c.t.take_notice(), "");
    c.t.set_rate(1200);
    c.server_says("FF FA 2C 65 00 00 25 80 FF F0");
    EXPECT_EQ(c.t.take_notice(), "the remote port refused 1200 bit/s (it runs at 9600)");
}

TEST(Telnet, LineControlBecomesDataSizeParityAndStopSize) {
    struct Format {
        std::uint8_t lcr;
        const char* sent;  // size, parity, stop
    };
    const Format formats[] = {
        {0x03, "08 01 01"}, {0x1A, "07 03 01"}, {0x0F, "08 02 02"}, {0x2B, "08 04 01"},
        {0x3B, "08 05 01"}, {0x04, "05 01 03"}, {0x83, "08 01 01"},  // DLAB is no part of the
                                                                     // format
    };
    for (const Format& f : formats) {
        ComClient c;
        c.agree();
        c.t.set_format(f.lcr);
        const Bytes v = b(f.sent);
        Bytes want;
        for (int i = 0; i < 3; ++i) {
            const Bytes one = {0xFF, 0xFA, 0x2C, static_cast<std::uint8_t>(2 + i),
                               v[i], 0xFF, 0xF0};
            want.insert(want.end(), one.begin(), one.end());
        }
        EXPECT_EQ(take_output(c.t), want) << int(f.lcr);
    }
}

TEST(Telnet, RefusedRateIsNoticedOncePerRate) {
    ComClient c;
    c.agree();
    c.t.set_rate(9600);
    c.server_says("FF FA 2C 65 00 00 25 80 FF F0");  // granted
    EXPECT_EQ(c.t.take_notice(), "");
    c.t.set_rate(1200);
    c.server_says("FF FA 2C 65 00 00 25 80 FF F0");  // keeps 9600
    EXPECT_EQ(c.t.take_notice(), "the remote port refused 1200 bit/s (it runs at 9600)");
    EXPECT_EQ(c.t.take_notice(), "");
    c.t.set_rate(9600);
    c.server_says("FF FA 2C 65 00 00 25 80 FF F0");
    c.t.set_rate(1200);
    c.server_says("FF FA 2C 65 00 00 25 80 FF F0");
    EXPECT_EQ(c.t.take_notice(), "");                // told already
    c.server_says("FF FA 2C 65 00 00 4B 00 FF F0");  // an answer to nothing asked
    EXPECT_EQ(c.t.take_notice(), "");
}

TEST(Telnet, ModemStateComesFromTheServersNotifications) {
    ComClient c;
    EXPECT_EQ(c.t.modem_state(), -1);
    c.agree();
    c.server_says("FF FA 2C 6B B1 FF F0");  // DCD, DSR, CTS, delta CTS
    EXPECT_EQ(c.t.modem_state(), 0xB0);
    c.server_says("FF FA 2C 6B 00 FF F0");
    EXPECT_EQ(c.t.modem_state(), 0x00);
    c.server_says("FF FA 2C 6B FF FF 'x' FF F0");  // every line up, written doubled
    EXPECT_EQ(c.t.modem_state(), 0xF0);
}

// ---- The terminal: its window's size (NAWS) and its name (TERMINAL-TYPE)

// A client given a terminal, in binary mode both ways; window: the console has one.
struct TerminalClient {
    std::unique_ptr<Telnet> t;
    explicit TerminalClient(const char* type = "xterm-256color", bool window = true) {
        TelnetTerminal terminal;
        terminal.window = window;
        terminal.type = type;
        t = std::make_unique<Telnet>(TelnetRole::Client, false, &terminal);
        t->set_window(80, 24);
        take_output(*t);
        server_says("FF FD 00 FF FB 00 FF FD 03 FF FB 03");
        take_output(*t);
    }
    void server_says(const std::string& hex) {
        Bytes in = b(hex);
        t->receive(in.data(), in.size(), in.data());
    }
};

// Neither option is offered; each is agreed to only by a client that stands for a terminal,
// NAWS only when the console has a window, and its answer carries the size at once.
TEST(Telnet, WindowAndTerminalTypeAgreedOnlyByAClientWithATerminal) {
    struct Case {
        const char* what;
        TelnetRole role;
        bool terminal;
        bool window;
        const char* answer;  // to DO NAWS, DO TERMINAL-TYPE
    };
    const Case cases[] = {
        {"server", TelnetRole::Server, true, true, "FF FC 1F FF FC 18"},
        {"client, no terminal", TelnetRole::Client, false, false, "FF FC 1F FF FC 18"},
        {"client, no window", TelnetRole::Client, true, false, "FF FC 1F FF FB 18"},
        {"client, a window", TelnetRole::Client, true, true,
         "FF FB 1F FF FB 18 FF FA 1F 00 50 00 18 FF F0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TelnetTerminal terminal;
        terminal.window = c.window;
        Telnet t(c.role, false, c.terminal ? &terminal : nullptr);
        t.set_window(80, 24);
        EXPECT_EQ(take_output(t), c.role == TelnetRole::Client ? CLIENT_ASKS : SERVER_ASKS);
        Bytes ask = b("FF FD 1F FF FD 18");
        t.receive(ask.data(), ask.size(), ask.data());
        EXPECT_EQ(take_output(t), b(c.answer));
    }
}

// The size as RFC 1073 has it, width first, each in 16 bits, with an IAC in it doubled; sent
// at each change once agreed, the latest on agreeing, nothing after DONT.
TEST(Telnet, WindowSizeGoesAtEachChangeWithIacDoubled) {
    TerminalClient c;
    c.t->set_window(255, 300);  // before DO: kept
    EXPECT_EQ(take_output(*c.t), Bytes{});
    c.server_says("FF FD 1F");
    EXPECT_EQ(take_output(*c.t), b("FF FB 1F FF FA 1F 00 FF FF 01 2C FF F0"));
    c.t->set_window(255, 300);  // unchanged: nothing
    EXPECT_EQ(take_output(*c.t), Bytes{});
    c.t->set_window(70000, 65535);  // clamped: every byte an IAC
    EXPECT_EQ(take_output(*c.t), b("FF FA 1F FF FF FF FF FF FF FF FF FF F0"));
    c.t->set_window(0, 0);  // a terminal that does not know: the server's default
    EXPECT_EQ(take_output(*c.t), b("FF FA 1F 00 00 00 00 FF F0"));
    c.server_says("FF FE 1F");
    EXPECT_EQ(take_output(*c.t), b("FF FC 1F"));
    c.t->set_window(100, 40);
    EXPECT_EQ(take_output(*c.t), Bytes{});
    c.server_says("FF FD 1F");  // agreed again: the size as it is now
    EXPECT_EQ(take_output(*c.t), b("FF FB 1F FF FA 1F 00 64 00 28 FF F0"));
}

// A window dragged while the server reads nothing: the sizes wait behind the data, and only the
// last one goes.
TEST(Telnet, WindowSizesWaitForRoomAndOnlyTheLatestGoes) {
    TerminalClient c;
    c.server_says("FF FD 1F");
    take_output(*c.t);
    const Bytes data(4096, 'd');
    c.t->send(data.data(), data.size());
    const std::size_t held = c.t->pending();
    for (unsigned w = 81; w <= 200; ++w) c.t->set_window(w, 50);
    EXPECT_EQ(c.t->pending(), held);
    Bytes want = data;
    const Bytes size = b("FF FA 1F 00 C8 00 32 FF F0");
    want.insert(want.end(), size.begin(), size.end());
    EXPECT_EQ(take_output(*c.t), want);
}

// The name given for every SEND once agreed (twice in a row tells the server the list is at its
// end), nothing for a SEND before; a name that is not a plain terminal name of at most 40
// characters becomes DUMB, so that nothing of it can reach the stream as a command.
TEST(Telnet, TerminalTypeAnswersEverySendWithASafeName) {
    const std::string forty(40, 'v');
    struct Name {
        std::string given;
        std::string sent;
    };
    const Name names[] = {
        {"xterm-256color", "xterm-256color"},
        {"screen.xterm+256color", "screen.xterm+256color"},
        {"vt100/ansi_x", "vt100/ansi_x"},
        {forty, forty},
        {forty + "v", "DUMB"},
        {"", "DUMB"},
        {"vt100\xFF\xF0\xFF\xFB\x01", "DUMB"},
        {"xterm\x1B[2J", "DUMB"},
        {"xterm\r\n", "DUMB"},
        {"x term", "DUMB"},
        {"xterm\xC3\xA9", "DUMB"},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(testing::PrintToString(n.given));
        EXPECT_EQ(Telnet::terminal_name(n.given.c_str()), n.sent);
        TerminalClient c(n.given.c_str());
        c.server_says("FF FA 18 01 FF F0");  // not agreed yet
        EXPECT_EQ(take_output(*c.t), Bytes{});
        c.server_says("FF FD 18 FF FA 18 01 FF F0 FF FA 18 01 FF F0");
        Bytes want = b("FF FB 18");
        for (int i = 0; i < 2; ++i) {
            const Bytes is = b("FF FA 18 00 '" + n.sent + "' FF F0");
            want.insert(want.end(), is.begin(), is.end());
        }
        EXPECT_EQ(take_output(*c.t), want);
    }
    EXPECT_EQ(Telnet::terminal_name(nullptr), "DUMB");
}

}  // namespace
