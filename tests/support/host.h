// The scripted host: the far end of the simulated PC's line for every test that runs the core
// there. It hears each byte the terminal transmits at the moment it is written, parses the bytes
// into units (packets, acknowledgements, NAK, ENQ, anything else) with tests/support/wire.h's
// reading of the protocol, answers, and plays a script of line bytes turn by turn.
//
// Answers, unless a callback takes their place:
//  - every packet with a good check value is acknowledged (ack_packets), after ack_delay ticks;
//    a parameter reply ('+') switches the host to CRC when offer_crc is set, from the next
//    packet on, as the reply itself travels in the old mode;
//  - ENQ ENQ is answered with the last acknowledgement the host sent, twice (answer_resync).
// on_packet, when set, is called for every packet instead (good or bad, with nothing sent and
// no turn taken); on_resync, when set, is called for every ENQ ENQ instead.
//
// The script: a turn of the terminal ends when it sends an acknowledgement (the ENQ reply's
// DLE '0' included) or when the host has acknowledged one of its packets. Each turn sends the
// next queued item, if any, after the item's delay.
//
// Faults of the line, as a real line would leave them for the terminal to recover from:
//  - an item queued lost takes its turn but never arrives; the host learns of it from the
//    terminal's next NAK and sends it again then, as a sender resends what was refused;
//  - the acknowledgement of the terminal's n-th good packet (counted from 1 over every packet
//    the host acknowledges) is lost on the line (lost_ack: the host believes it sent it, so a
//    resynchronisation is answered with it), or arrives late_by ticks late (late_ack).
//
// Callbacks and the script answer with sim::send; the core sees those bytes at its next
// platform call, never inside the write that produced them.

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/wire.h"

namespace host {

// One unit of what the terminal transmitted.
struct Unit {
    enum class Kind { Packet, Ack, Nak, Enq, Other };
    Kind kind;
    int seq;                   // Packet: its sequence byte - '0'; Ack: the digit - '0'
    std::string data;          // Packet: type byte and payload, unmasked
    bool check_ok;             // Packet: its check value was right for the host's mode
    std::uint8_t byte;         // Other: the byte; Enq: 2 for the second of a pair, else 1
    std::size_t console_at;    // bytes on the console when the unit was complete
    std::uint32_t tick;        // when it was complete
    std::int16_t outstanding;  // the core's packets in flight when the unit was complete
};

class Host {
  public:
    Host();  // installs itself as the simulated line's far end
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    wire::Check check = wire::Check::Simple;  // the mode the host frames and parses in
    bool offer_crc = false;
    bool ack_packets = true;
    bool answer_resync = true;
    std::uint32_t ack_delay = 0;  // ticks between a packet and its acknowledgement
    std::size_t lost_ack = 0;     // 0: none
    std::size_t late_ack = 0;     // 0: none
    std::uint32_t late_by = 0;
    std::function<void(const Unit&)> on_packet;
    std::function<void()> on_resync;

    void queue(std::string bytes, std::uint32_t delay = 0);
    void queue_lost(std::string bytes);
    std::size_t queued() const { return script_.size(); }

    std::vector<Unit> units;  // everything the terminal sent, in order
    std::vector<Unit> packets() const;
    std::vector<int> acks() const;  // the digits of the terminal's acknowledgements
    std::size_t count(Unit::Kind kind) const;
    std::size_t resyncs() const;  // ENQ ENQ pairs

  private:
    struct Item {
        std::string bytes;
        std::uint32_t delay;
        bool lost;
    };
    enum class Parse { Idle, AfterDLE, Seq, Data, DataDLE, Check, CheckDLE };
    void take(std::uint8_t b);
    void take_check(std::uint8_t b);
    void finish(Unit u);
    void end_packet();
    void on_enq();
    void on_nak();
    void acknowledge(int seq);
    void next_turn();

    Parse state_ = Parse::Idle;
    Unit building_{};
    std::string check_bytes_;
    int last_ack_ = -1;
    std::size_t acknowledged_ = 0;  // packets of the terminal the host has acknowledged
    std::string lost_;              // a lost item the terminal has not yet asked for again
    std::deque<Item> script_;
};

}  // namespace host
