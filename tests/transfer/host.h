// A scripted host for the exchange tests: it frames the host's packets, listens to every byte
// the terminal transmits, parses it into packets and acknowledgements, answers packets with
// acknowledgements, and sends the next line bytes of its script each time the terminal has
// finished a turn.
//
// The framing here is written from the wire format alone, in the plainest form (a bitwise CRC, a
// rotate-and-add checksum), and shares nothing with the core, so that a fault in the core's
// framing cannot hide behind the same fault in the test.
//
// A turn of the terminal ends when it sends an acknowledgement (DLE digit; the ENQ reply's DLE
// '0' included) or when the host has acknowledged one of its packets. Each turn sends the next
// queued item, if any, after the item's delay.

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The check values over the bytes they cover: the sequence digit, the unmasked type byte and
// payload, and the ETX.
std::uint8_t simple_checksum(std::string_view covered);
std::uint16_t crc16(std::string_view covered);

// One packet as it lies on the line: DLE 'B', digit, masked packet bytes, ETX, masked check.
std::string frame(int seq, std::string_view packet, bool crc);
// The same with its check value spoiled, as line noise would leave it.
std::string corrupt_frame(int seq, std::string_view packet, bool crc);
// DLE, '0' + seq.
std::string ack(int seq);

// A string of n bytes of a repeating, easily told-apart pattern, masked values included.
std::string pattern(std::size_t n, unsigned seed = 0);

// One unit of what the terminal transmitted.
struct Unit {
    enum class Kind { Packet, Ack, Nak, Enq, Other };
    Kind kind;
    int seq;                 // Packet: its sequence digit - '0'; Ack: the digit - '0'
    std::string data;        // Packet: type byte and payload, unmasked
    bool check_ok;           // Packet: its check value was right for the host's mode
    std::uint8_t byte;       // Other: the byte
    std::size_t console_at;  // bytes on the console when the unit was complete
    std::uint32_t tick;      // when it was complete
};

struct Item {
    std::string bytes;
    std::uint32_t delay;
};

class Host {
  public:
    Host();  // installs itself as the simulated line's far end
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool crc = false;             // the check mode the host frames and parses in
    bool offer_crc = false;       // switch to CRC once the terminal's parameter reply is acked
    bool ack_packets = true;      // acknowledge every good packet of the terminal
    bool answer_resync = true;    // answer ENQ ENQ with the last acknowledgement, twice
    std::uint32_t ack_delay = 0;  // ticks between a packet and its acknowledgement

    void queue(std::string bytes, std::uint32_t delay = 0);
    std::size_t queued() const { return script_.size(); }

    std::vector<Unit> units;  // everything the terminal sent, in order
    std::vector<Unit> packets() const;
    std::vector<int> acks() const;  // the digits of the terminal's acknowledgements
    std::size_t count(Unit::Kind kind) const;

  private:
    enum class Parse { Idle, AfterDLE, Seq, Data, DataDLE, Check, CheckDLE };
    void take(std::uint8_t b);
    void finish(Unit u);
    void end_packet();
    void next_turn();

    Parse state_ = Parse::Idle;
    Unit building_{};
    std::string check_bytes_;
    int last_ack_ = -1;
    std::deque<Item> script_;
};

}  // namespace host
