// The line form of the B protocol as the tests see it, written out plainly from the rules and
// independently of protocol/, so the core is checked against a second reading, not itself:
//   - an encoder for whole packets (masking, simple checksum, CRC computed bit by bit);
//   - a scripted host that follows the bytes the core transmits, unit by unit, and answers
//     through the simulated line.
// Plus the small fixture every protocol test starts from.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

enum class Check { Simple, Crc };

std::uint8_t simple_sum(std::string_view covered);
std::uint16_t crc16(std::string_view covered, std::uint16_t start = 0xFFFF);

// The six control bytes that travel as DLE, byte + 0x40.
bool is_masked(std::uint8_t b);
std::string mask(std::string_view values);

// DLE 'B', seq, line_body as given, ETX, then the check value over seq, values and ETX, masked.
std::string packet_with(char seq, std::string_view line_body, std::string_view values, Check c);
// The usual case: the body masked by the rules.
std::string packet(char seq, std::string_view body, Check c = Check::Simple);
std::string ack(char digit);
std::string repeat(std::string_view s, int times);

inline const std::string NAK_BYTE = "\x15";
inline const std::string ENQ_ENQ = "\x05\x05";

// Follows what the core transmits. Callbacks run inside the transmit hook; they answer with
// sim::send, which the core sees at its next platform call.
class Host {
  public:
    struct Packet {
        char seq;
        std::string body;  // unmasked: type byte and payload
        bool good;         // the check value matched
        int outstanding;   // proto.outstanding as the packet's last byte went out
    };

    explicit Host(Check c = Check::Simple);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host();  // takes the hook off the simulated line

    std::function<void(const Packet&)> on_packet;
    std::function<void()> on_resync;  // the core's ENQ ENQ

    std::vector<Packet> packets;
    std::string acks;  // digits of the acknowledgements the core sent
    int naks = 0;
    int enq_pairs = 0;

  private:
    void feed(std::uint8_t b);
    void check_byte(std::uint8_t b);

    enum class At { Idle, AfterDle, Seq, Body, BodyDle, Check, CheckDle };
    Check check_;
    At at_ = At::Idle;
    Packet building_{};
    std::string check_bytes_;
    bool enq_seen_ = false;
};

// Host callbacks for the common answers.
void ack_every_packet(Host& h);
void answer_resync_with(Host& h, char digit);

}  // namespace wire

// Every protocol test: a fresh simulated PC, a tick limit that stops a hung core, and the port
// opened inside each run.
class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Runs body on the simulated PC with COM1 open; fails the test if the run was stopped.
    void run(const std::function<void()>& body);
    static void set_check(wire::Check c);
    // Builds type byte and payload at next_slot, as a sender does, and sends it.
    static std::int16_t send(std::string_view body);
    // Bytes received but not yet read by the core, in the ring or still on the line.
    static std::size_t unread();
};
