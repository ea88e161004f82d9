// The send window: sending while there is room, acknowledgements retiring one or two packets,
// what each disturbance costs while waiting, resynchronisation and resending, the host's own
// packets during a wait, failure packets and ESC.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "protocol/protocol.h"
#include "tests/protocol/fixture.h"
#include "tests/sim/sim.h"
#include "tests/support/host.h"

using wire::ack;
using wire::Check;
using wire::ENQ_ENQ;
using wire::NAK_BYTE;
using wire::packet;
using wire::repeat;

namespace {

const std::int16_t windows[] = {1, 2};

// Each ENQ ENQ answered at once with the same acknowledgement, twice.
void answer_resync_with(host::Host& h, char digit) {
    h.on_resync = [digit] { sim::send(ack(digit) + ack(digit)); };
}

class Window : public ProtocolTest {
  protected:
    // Sends the packets in turn, with the host silent, as far as the window lets them go.
    void send_all(std::initializer_list<std::string_view> bodies) {
        run([bodies] {
            for (std::string_view b : bodies) ASSERT_EQ(send(b), 1);
        });
    }
    std::int16_t wait_once() {
        std::int16_t got = -1;
        run([&got] { got = get_ack(); });
        return got;
    }
    // What went out since the packets that send_all sent.
    static std::string after(std::size_t n) { return sim::transmitted().substr(n); }
};

TEST_F(Window, SendsAtOnceWhileThereIsRoomThenWaits) {
    for (const std::int16_t window : windows) {
        SCOPED_TRACE(window);
        sim::reset();
        proto.window = window;
        std::string expected;
        std::int16_t last = -1;
        run([&] {
            for (int i = 0; i < window; ++i) {
                ASSERT_EQ(send("Nabc"), 1);
                ASSERT_EQ(sim::now(), 0u) << "sent without waiting";
                expected += packet(static_cast<char>('1' + i), "Nabc");
            }
            last = send("Nxyz");  // a silent host: this one waits, and the wait fails
        });
        EXPECT_EQ(last, 0);
        EXPECT_EQ(sim::transmitted(), expected + repeat(ENQ_ENQ, 9));
        EXPECT_EQ(proto.seq_num, window) << "a packet that was not sent took no number";
        EXPECT_EQ(proto.outstanding, window);
    }
}

TEST_F(Window, OneAcknowledgementRetiresOneOrTwo) {
    struct Case {
        char digit;
        std::int16_t outstanding;
        std::uint16_t oldest;
    };
    for (const Case& c : {Case{'1', 1, 1}, Case{'2', 0, 2}}) {
        SCOPED_TRACE(c.digit);
        sim::reset();
        proto.window = 2;
        send_all({"Na", "Nb"});
        const std::size_t sent = sim::transmitted().size();
        sim::send(ack(c.digit));
        EXPECT_EQ(wait_once(), 1);
        EXPECT_EQ(proto.outstanding, c.outstanding);
        EXPECT_EQ(proto.oldest_slot, c.oldest);
        EXPECT_EQ(proto.next_slot, 2);
        EXPECT_EQ(after(sent), "");
    }
}

// What a disturbance costs while one packet waits: more than 10 errors end the wait.
TEST_F(Window, WhatEachDisturbanceCosts) {
    struct Case {
        const char* name;
        std::int16_t seq_start;  // the packet waiting is numbered one after
        std::string line;
        std::int16_t result;
        std::string sent;  // after the packet
    };
    const Case cases[] = {
        {"other bytes are free", 0, std::string(300, 'Z') + "\x90\x83" + ack('1'), 1, ""},
        {"a late acknowledgement is free, also across 9 to 0", 9, repeat(ack('9'), 12) + ack('0'),
         1, ""},
        {"ETX costs one and is answered with NAK", 0, repeat("\x03", 10) + ack('1'), 1,
         repeat(NAK_BYTE, 10)},
        {"the eleventh ETX ends the wait without its NAK", 0, repeat("\x03", 11) + ack('1'), 0,
         repeat(NAK_BYTE, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        proto.seq_num = c.seq_start;
        send_all({"Nabc"});
        const std::size_t sent = sim::transmitted().size();
        sim::send(c.line);
        EXPECT_EQ(wait_once(), c.result);
        EXPECT_EQ(after(sent), c.sent);
        EXPECT_EQ(proto.outstanding, c.result == 1 ? 0 : 1);
    }
}

TEST_F(Window, TotalSilenceEndsAfterTenWaitsWithOrWithoutAborting) {
    for (const std::uint16_t aborting : {std::uint16_t{0}, std::uint16_t{1}}) {
        SCOPED_TRACE(aborting);
        sim::reset();
        send_all({"Nabc"});
        const std::size_t sent = sim::transmitted().size();
        proto.aborting = aborting;
        EXPECT_EQ(wait_once(), 0);
        // One read of 200 ticks, then nine resyncs of 200 each: the tenth would be the 11th error.
        EXPECT_EQ(sim::now(), 2000u);
        EXPECT_EQ(after(sent), repeat(ENQ_ENQ, 9));
        EXPECT_EQ(proto.outstanding, 1);
    }
}

TEST_F(Window, AbortingPassesOverAnswersThatMatchNothingAndGivesUpSooner) {
    struct Case {
        std::uint16_t aborting;
        int resyncs;
        std::uint32_t ticks;
    };
    // Each ENQ ENQ is answered at once with a digit that matches nothing outstanding.
    for (const Case& c : {Case{0, 5, 200}, Case{1, 2, 600}}) {
        SCOPED_TRACE(c.aborting);
        sim::reset();
        send_all({"Nabc"});
        proto.aborting = c.aborting;
        host::Host host;
        answer_resync_with(host, '7');
        EXPECT_EQ(wait_once(), 0);
        EXPECT_EQ(host.resyncs(), c.resyncs);
        EXPECT_EQ(sim::now(), c.ticks);
    }
}

TEST_F(Window, TheRepeatedAcknowledgementDecidesAfterNakOrSilence) {
    struct Case {
        const char* name;
        Check check;
        std::string line;  // what disturbs the wait
        char answer;       // the host's acknowledgement, repeated, after ENQ ENQ
        std::int16_t outstanding;
        bool resent;
    };
    const Case cases[] = {
        {"NAK, then the oldest packet's number retires it", Check::Simple, NAK_BYTE, '1', 1, false},
        {"NAK, then the number before resends all, oldest first", Check::Crc, NAK_BYTE, '0', 0,
         true},
        {"a late acknowledgement passed over, then the same after silence resends", Check::Simple,
         ack('0'), '0', 0, true},
        {"DLE and a stray byte, then the second packet's number retires both", Check::Simple,
         "\x10x", '2', 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        set_check(c.check);
        proto.window = 2;
        send_all({"Nfirst", "Nsecond"});
        const std::string both = sim::transmitted();
        host::Host host;
        host.check = c.check;
        answer_resync_with(host, c.answer);
        // The resent packets are acknowledged as the second goes out again.
        host.on_packet = [](const host::Unit& p) {
            if (p.seq == 2 && p.check_ok) sim::send(ack('2'));
        };
        sim::send(c.line);
        EXPECT_EQ(wait_once(), 1);
        EXPECT_EQ(proto.outstanding, c.outstanding);
        EXPECT_EQ(host.resyncs(), 1);
        EXPECT_EQ(sim::transmitted(), both + ENQ_ENQ + (c.resent ? both : ""));
    }
}

TEST_F(Window, ResyncWantsTheSameDigitTwiceInARow) {
    struct Case {
        std::string line;
        std::int16_t result;
    };
    const Case cases[] = {
        {"\x10"
         "3\x10"
         "3",
         '3'},
        {"\x10"
         "3\x10"
         "4\x10"
         "4",
         '4'},
        {"\x10x3\x10"
         "3",
         '3'},  // after the first DLE, bytes up to a digit are passed over
        {"\x10"
         "3\x10x3\x10"
         "3",
         '3'},  // after a later DLE, a non-digit goes back to looking for DLE
        {"junk\x10\x10"
         "5\x10"
         "5",
         '5'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        sim::reset();
        sim::send(c.line + "!");
        std::int16_t got = 0;
        run([&got] { got = resync(); });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(sim::transmitted(), ENQ_ENQ);
        EXPECT_EQ(unread(), 1u) << "returns at the last byte of the second acknowledgement";
    }
    sim::reset();
    std::int16_t got = 0;
    run([&got] { got = resync(); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(sim::now(), 200u);
}

TEST_F(Window, HostPacketsDuringTheWait) {
    struct Case {
        const char* name;
        std::string line;
        std::int16_t result;
        std::string sent;
        std::int16_t seq_num;
    };
    const Case cases[] = {
        {"a failure packet is acknowledged with its own number and ends the wait",
         packet('5', "FA"), 0, ack('5'), 5},
        {"a packet of another type ends the wait with 1 and retires nothing", packet('2', "Nhost"),
         1, "", 2},
        {"a packet the reader refuses costs a resync", wire::packet('2', "N").substr(0, 5) + "\x7F",
         0, repeat(ENQ_ENQ, 9), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        send_all({"Nabc"});
        const std::size_t sent = sim::transmitted().size();
        sim::send(c.line);
        EXPECT_EQ(wait_once(), c.result);
        EXPECT_EQ(after(sent), c.sent);
        EXPECT_EQ(proto.seq_num, c.seq_num);
        EXPECT_EQ(proto.outstanding, 1);
    }
}

// A host packet ends a wait with nothing retired. Sending then would put a packet in flight from
// the slot the sender builds in next: the sender waits on for a real acknowledgement instead.
TEST_F(Window, NoSlotIsReusedWhileItsPacketWaits) {
    for (const std::int16_t window : windows) {
        SCOPED_TRACE(window);
        sim::reset();
        proto.window = window;
        std::string first;
        for (int i = 0; i < window; ++i) first += packet(static_cast<char>('1' + i), "Nmine");
        if (window == 1) send_all({"Nmine"});
        if (window == 2) send_all({"Nmine", "Nmine"});
        host::Host host;
        host.ack_packets = false;
        const char host_seq = static_cast<char>('1' + window);
        sim::send(packet(host_seq, "Nhost"), 0);
        sim::send(ack('1'), 50);
        std::int16_t got = 0;
        run([&got] { got = send("Nnext"); });
        EXPECT_EQ(got, 1);
        EXPECT_GE(sim::now(), 50u) << "sent before the acknowledgement came";
        const std::vector<host::Unit> sent = host.packets();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].seq, host_seq - '0' + 1) << "numbered after the host's packet";
        EXPECT_LT(sent[0].outstanding, window);
        EXPECT_EQ(sim::transmitted(), first + packet(static_cast<char>(host_seq + 1), "Nnext"));
        EXPECT_EQ(proto.outstanding, window);
    }
}

// The same holds for the wait at the end of what a sender sends: a host that floods packets
// instead of acknowledging the last one (a failure packet's, say) cannot hold flush_acks.
TEST_F(Window, HostPacketsWithoutAnAcknowledgementAreErrorsOfTheSend) {
    struct Case {
        int host_packets;  // each accepted by the reader, none acknowledging ours
        std::int16_t result;
        bool flush;  // flush_acks, else the next send_packet
    };
    for (const Case& c :
         {Case{10, 1, false}, Case{11, 0, false}, Case{10, 1, true}, Case{11, 0, true}}) {
        SCOPED_TRACE(testing::Message() << c.host_packets << (c.flush ? " flush" : " send"));
        sim::reset();
        send_all({"Nmine"});
        const std::size_t sent = sim::transmitted().size();
        std::string line;
        char seq = '1';
        for (int i = 0; i < c.host_packets; ++i) {
            seq = seq == '9' ? '0' : static_cast<char>(seq + 1);
            line += packet(seq, "Nhost");
        }
        sim::send(line + ack('1'));
        std::int16_t got = -1;
        run([&got, &c] { got = c.flush ? flush_acks() : send("Nnext"); });
        EXPECT_EQ(got, c.result);
        const char next = seq == '9' ? '0' : static_cast<char>(seq + 1);
        EXPECT_EQ(after(sent), c.result == 1 && !c.flush ? packet(next, "Nnext") : "");
    }
}

TEST_F(Window, SendFailureForgetsWhatIsOutstanding) {
    proto.window = 2;
    send_all({"Na", "Nb"});
    const std::size_t sent = sim::transmitted().size();
    host::Host host;
    run([] { send_failure(FAIL_FILE); });
    EXPECT_EQ(after(sent), packet('3', "FE"));
    EXPECT_EQ(proto.slots[0].data[0], 'F');
    EXPECT_EQ(proto.outstanding, 0);
    EXPECT_EQ(proto.oldest_slot, 1);
    EXPECT_EQ(proto.next_slot, 1);
    EXPECT_EQ(proto.aborting, 1);
}

TEST_F(Window, EscSendsFailureAEvenWhileTheFirstWaits) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> escs;
        std::string sent;  // after the packet
    };
    const Case cases[] = {
        {"one ESC", {0}, packet('2', "FA")},
        {"a second ESC inside the failure packet's wait",
         {0, 10},
         packet('2', "FA") + packet('3', "FA")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        send_all({"Nabc"});
        const std::size_t sent = sim::transmitted().size();
        host::Host host;
        host.ack_delay = 50;  // the failure packets are acknowledged, but late
        for (std::uint32_t at : c.escs) sim::type_char('\x1B', at);
        // A stray byte brings the failure packet's wait back to its keyboard poll meanwhile.
        sim::send("Z", 20);
        EXPECT_EQ(wait_once(), 0);
        EXPECT_EQ(after(sent), c.sent);
        EXPECT_EQ(proto.outstanding, 0);
        EXPECT_EQ(proto.aborting, 1);
        EXPECT_EQ(host.resyncs(), 0);
    }
}

// ESC inside a host packet that the wait reads: the reader sends the failure packet, and the
// wait ends with it rather than going on to resynchronise an exchange that is over.
TEST_F(Window, EscInsideTheReaderEndsTheWait) {
    send_all({"Nabc"});
    host::Host host;
    // The host begins a packet and stops half-way; ESC typed meanwhile, inside the reader.
    const std::string started = packet('1', "Nrepeat");
    sim::send(started.substr(0, 6), 2);
    sim::type_char('\x1B', 5);
    sim::send(started.substr(6), 100);
    EXPECT_EQ(wait_once(), 0);
    ASSERT_EQ(host.packets().size(), 1u);
    EXPECT_EQ(host.packets()[0].data, "FA");
    EXPECT_EQ(host.packets()[0].seq, 2);
    EXPECT_LE(host.packets()[0].tick, 6u);
    EXPECT_EQ(host.resyncs(), 0);
    EXPECT_EQ(proto.outstanding, 0);
}

// Once bytes have come, a few byte times of quiet end resync: a damaged answer to ENQ ENQ (here
// its second DLE hit by noise) costs a tick or two, not a whole read's 200 ticks of silence. On
// a slow line the quiet lasts longer, and an answer whose bytes come a tick apart still counts.
TEST_F(Window, ResyncTakesAQuietLineForAMissingAnswer) {
    struct Case {
        const char* name;
        std::uint16_t divisor;
        std::vector<std::uint32_t> ticks;  // when each of DLE '1' DLE '1' arrives
        char second_dle;                   // DLE, or what noise made of it
        std::int16_t result;
        std::uint32_t ends_at;
    };
    const Case cases[] = {
        {"damaged at 9600 bit/s", 12, {0, 0, 0, 0}, '\x11', -1, 2},
        {"damaged at 300 bit/s", 384, {0, 0, 0, 0}, '\x11', -1, 3},
        {"damaged at 110 bit/s", 1047, {0, 0, 0, 0}, '\x11', -1, 7},
        {"whole, a tick between its bytes", 12, {0, 1, 2, 3}, '\x10', '1', 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::uart(1).dll = static_cast<std::uint8_t>(c.divisor & 0xFF);
        sim::uart(1).dlm = static_cast<std::uint8_t>(c.divisor >> 8);
        const std::string answer = std::string("\x10") + "1" + c.second_dle + "1";
        for (std::size_t i = 0; i < answer.size(); ++i) {
            sim::send_byte(static_cast<std::uint8_t>(answer[i]), c.ticks[i]);
        }
        std::int16_t got = 0;
        run([&got] { got = resync(); });
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(sim::now(), c.ends_at);
    }
}

// No host holds a wait of an exchange for ever, whatever it trickles: stray bytes, a packet that
// never ends, ENQs, the same packet again and again. Each wait takes a budget of bytes (and of
// their time on the line) before it counts an error, so the wait fails within a bound of its
// own; and a host's byte every tick keeps every single read from timing out.
TEST_F(Window, NoTrickleHoldsAWaitForEver) {
    struct Case {
        const char* name;
        bool ack_wait;        // get_ack with one packet out, else read_packet(0, 0)
        std::string opening;  // at tick 0
        std::string unit;     // then one of these each tick, without end
    };
    const Case cases[] = {
        {"stray bytes while an acknowledgement is awaited", true, "", "x"},
        {"acknowledgements of nothing while aborting", true, "",
         "\x10"
         "7"},
        {"a packet without an end", false,
         "\x10"
         "B1N",
         "y"},
        {"ENQ after ENQ", false, "", "\x05"},
        {"the last packet again and again", false, "", packet('0', "Nold")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::send(c.opening, 0);
        for (std::uint32_t t = 1; t < 15000; ++t) sim::send(c.unit, t);
        std::int16_t got = -1;
        run([&] {
            if (c.ack_wait) {
                ASSERT_EQ(send("Nabc"), 1);
                if (c.unit[0] == '\x10') proto.aborting = 1;
                got = get_ack();
            } else {
                got = read_packet(0, 0);
            }
        });
        EXPECT_EQ(got, 0);
        // Eleven errors of at most one budget each (4116 bytes or their time at 9600 bit/s,
        // plus a read's 200 ticks).
        EXPECT_LT(sim::now(), 11u * 280u);
    }
}

// ESC typed while resync waits for the host's answer ends the wait within a tick with failure
// 'A', however long the host stays silent.
TEST_F(Window, EscDuringResyncEndsTheWaitWithinATick) {
    send_all({"Nabc"});
    host::Host host;
    host.ack_packets = false;
    host.answer_resync = false;
    sim::type_char('\x1B', 250);  // the first wait timed out at 200; resync waits since
    EXPECT_EQ(wait_once(), 0);
    ASSERT_EQ(host.packets().size(), 1u);
    EXPECT_EQ(host.packets()[0].data, "FA");
    EXPECT_LE(host.packets()[0].tick, 251u);
    EXPECT_EQ(sim::keys_waiting() + keyboard.key_pending, 0u);
}

}  // namespace
