// The remote serial port of RFC 2217 (COM-PORT-OPTION) on a telnet client's connection
// (telnet.h): the settings the UART last gave, owed to the server until they go, and what the
// server answers. Everything here is under the connection's lock, but modem_state(), which is
// a lock-free look.
//
//   TelnetComPort(send, context)  send(context, command, value, n) writes one subnegotiation of
//                                 the option, the command and its value.
//   agree(on)                     the server said DO (every setting is owed then) or DONT.
//   set_rate(bps), set_format(lcr), set_control(dtr, rts)
//                                 the UART's new setting: true when it changed (it is owed).
//   owes()                        a setting waits to be sent.
//   send_owed()                   sends the latest of each owed setting (nothing, and owed no
//                                 longer, while the server has not agreed).
//   send_break(on)                SET-CONTROL break on or off.
//   reply(data, n, notice)        a subnegotiation of the server's: NOTIFY-MODEMSTATE is kept,
//                                 an answer to SET-BAUDRATE with another rate is refused; true
//                                 when a notice of that was added to *notice (once per rate).
//   modem_state()                 the MSR bits the server last told, or -1 before it has.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace linux_pc {

constexpr unsigned char COM_PORT_OPTION = 44;

class TelnetComPort {
  public:
    using Send = void (*)(void* context, std::uint8_t command, const std::uint8_t* value,
                          std::size_t n);

    TelnetComPort(Send send, void* context) : send_(send), context_(context) {}

    void agree(bool on);
    bool agreed() const { return agreed_; }
    bool set_rate(unsigned bps);
    bool set_format(std::uint8_t lcr);
    bool set_control(bool dtr, bool rts);
    bool owes() const { return owed_ != 0; }
    void send_owed();
    void send_break(bool on);
    bool reply(const std::uint8_t* data, std::size_t n, std::string* notice);
    int modem_state() const { return modem_state_.load(std::memory_order_acquire); }

  private:
    void send_rate();
    void send_format();
    void send_control();

    Send send_;
    void* context_;
    bool agreed_ = false;
    unsigned rate_ = 0;  // 0: not set by the UART yet
    std::uint8_t lcr_ = 0x03;
    bool format_set_ = false;
    bool dtr_ = false;
    bool rts_ = false;
    bool control_set_ = false;
    // Settings owed to the server (these bits).
    static constexpr unsigned OWE_MASK = 1, OWE_RATE = 2, OWE_FORMAT = 4, OWE_CONTROL = 8;
    static constexpr unsigned OWE_ALL = OWE_MASK | OWE_RATE | OWE_FORMAT | OWE_CONTROL;
    static constexpr std::size_t RATES_ASKED_MAX = 16;
    static constexpr std::size_t RATES_REFUSED_MAX = 16;
    static constexpr std::size_t NOTICE_MAX = 512;
    unsigned owed_ = 0;
    // SET-BAUDRATEs sent and not yet answered, in order, the last RATES_ASKED_MAX of them; the
    // answers to the older ones, forgotten, come first.
    std::vector<unsigned> rates_asked_;
    std::size_t rates_forgotten_ = 0;
    std::vector<unsigned> rates_refused_;  // the last few, each told once
    std::atomic<int> modem_state_{-1};
};

}  // namespace linux_pc
