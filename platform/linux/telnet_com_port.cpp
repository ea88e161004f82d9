// The remote serial port of RFC 2217 on a telnet client's connection; see telnet_com_port.h.

#include "platform/linux/telnet_com_port.h"

#include <algorithm>

#include "pc/pc.h"

namespace linux_pc {

namespace {

// The client's commands (the server answers with 100 more), and their values.
constexpr std::uint8_t SET_BAUDRATE = 1;
constexpr std::uint8_t SET_DATASIZE = 2;
constexpr std::uint8_t SET_PARITY = 3;
constexpr std::uint8_t SET_STOPSIZE = 4;
constexpr std::uint8_t SET_CONTROL = 5;
constexpr std::uint8_t NOTIFY_MODEMSTATE = 7;
constexpr std::uint8_t SET_MODEMSTATE_MASK = 11;
constexpr std::uint8_t SERVER_REPLY = 100;
constexpr std::uint8_t PARITY_NONE = 1;
constexpr std::uint8_t PARITY_ODD = 2;
constexpr std::uint8_t PARITY_EVEN = 3;
constexpr std::uint8_t PARITY_MARK = 4;
constexpr std::uint8_t PARITY_SPACE = 5;
constexpr std::uint8_t STOP_1 = 1;
constexpr std::uint8_t STOP_2 = 2;
constexpr std::uint8_t STOP_1_5 = 3;
constexpr std::uint8_t BREAK_ON = 5;
constexpr std::uint8_t BREAK_OFF = 6;
constexpr std::uint8_t DTR_ON = 8;
constexpr std::uint8_t DTR_OFF = 9;
constexpr std::uint8_t RTS_ON = 11;
constexpr std::uint8_t RTS_OFF = 12;
// The modem lines only (CTS, DSR, RI, DCD: the same bits as the 8250's MSR); their change bits
// would only make the server write more, since MSR's own come from comparing states.
constexpr std::uint8_t MODEM_MASK = 0xF0;

// The 8250's LCR.

}  // namespace

void TelnetComPort::agree(bool on) {
    agreed_ = on;
    if (agreed_) owed_ = OWE_ALL;
}

bool TelnetComPort::set_rate(unsigned bps) {
    if (bps == rate_) return false;
    rate_ = bps;
    owed_ |= OWE_RATE;
    return true;
}

bool TelnetComPort::set_format(std::uint8_t lcr) {
    lcr = static_cast<std::uint8_t>(lcr & LCR_FORMAT);
    if (format_set_ && lcr == lcr_) return false;
    lcr_ = lcr;
    format_set_ = true;
    owed_ |= OWE_FORMAT;
    return true;
}

bool TelnetComPort::set_control(bool dtr, bool rts) {
    if (control_set_ && dtr == dtr_ && rts == rts_) return false;
    dtr_ = dtr;
    rts_ = rts;
    control_set_ = true;
    owed_ |= OWE_CONTROL;
    return true;
}

void TelnetComPort::send_owed() {
    if (!agreed_) {
        owed_ = 0;  // all of them go when it agrees
        return;
    }
    const unsigned owed = owed_;
    owed_ = 0;
    if ((owed & OWE_MASK) != 0) send_(context_, SET_MODEMSTATE_MASK, &MODEM_MASK, 1);
    if ((owed & OWE_RATE) != 0) send_rate();
    if ((owed & OWE_FORMAT) != 0) send_format();
    if ((owed & OWE_CONTROL) != 0) send_control();
}

void TelnetComPort::send_break(bool on) {
    const std::uint8_t value = on ? BREAK_ON : BREAK_OFF;
    send_(context_, SET_CONTROL, &value, 1);
}

void TelnetComPort::send_rate() {
    if (rate_ == 0) return;
    const std::uint8_t v[4] = {
        static_cast<std::uint8_t>(rate_ >> 24), static_cast<std::uint8_t>(rate_ >> 16),
        static_cast<std::uint8_t>(rate_ >> 8), static_cast<std::uint8_t>(rate_)};
    if (rates_asked_.size() == RATES_ASKED_MAX) {
        rates_asked_.erase(rates_asked_.begin());  // a server that does not answer them
        ++rates_forgotten_;
    }
    rates_asked_.push_back(rate_);
    send_(context_, SET_BAUDRATE, v, sizeof v);
}

void TelnetComPort::send_format() {
    if (!format_set_) return;
    const std::uint8_t size = static_cast<std::uint8_t>(5 + (lcr_ & LCR_WORD_LENGTH));
    std::uint8_t parity = PARITY_NONE;
    if ((lcr_ & LCR_PARITY) != 0) {
        const bool even = (lcr_ & LCR_EVEN) != 0;
        if ((lcr_ & LCR_STICK) != 0) {
            parity = even ? PARITY_SPACE : PARITY_MARK;  // stick: the bit is !EPS
        } else {
            parity = even ? PARITY_EVEN : PARITY_ODD;
        }
    }
    const std::uint8_t stop = (lcr_ & LCR_STOP) == 0 ? STOP_1 : size == 5 ? STOP_1_5 : STOP_2;
    send_(context_, SET_DATASIZE, &size, 1);
    send_(context_, SET_PARITY, &parity, 1);
    send_(context_, SET_STOPSIZE, &stop, 1);
}

void TelnetComPort::send_control() {
    if (!control_set_) return;
    const std::uint8_t dtr = dtr_ ? DTR_ON : DTR_OFF;
    const std::uint8_t rts = rts_ ? RTS_ON : RTS_OFF;
    send_(context_, SET_CONTROL, &dtr, 1);
    send_(context_, SET_CONTROL, &rts, 1);
}

bool TelnetComPort::reply(const std::uint8_t* data, std::size_t n, std::string* notice) {
    if (n == 0) return false;
    const std::uint8_t command = data[0];
    if (command == SERVER_REPLY + NOTIFY_MODEMSTATE && n >= 2) {
        modem_state_.store(data[1] & MODEM_MASK, std::memory_order_release);
    } else if (command == SERVER_REPLY + SET_BAUDRATE && n >= 5) {
        const unsigned got = static_cast<unsigned>(data[1]) << 24 |
                             static_cast<unsigned>(data[2]) << 16 |
                             static_cast<unsigned>(data[3]) << 8 | data[4];
        if (rates_forgotten_ != 0) {
            --rates_forgotten_;  // the answer to a request no longer kept
            return false;
        }
        if (rates_asked_.empty()) return false;  // an answer to nothing asked
        const unsigned asked = rates_asked_.front();
        rates_asked_.erase(rates_asked_.begin());
        if (got == asked || std::find(rates_refused_.begin(), rates_refused_.end(), asked) !=
                                rates_refused_.end()) {
            return false;
        }
        if (rates_refused_.size() == RATES_REFUSED_MAX) {
            rates_refused_.erase(rates_refused_.begin());  // told again, should it come back
        }
        rates_refused_.push_back(asked);
        if (notice->size() > NOTICE_MAX) return false;  // not taken yet: enough to tell already
        if (!notice->empty()) *notice += "; ";
        *notice += "the remote port refused " + std::to_string(asked) + " bit/s (it runs at " +
                   std::to_string(got) + ")";
        return true;
    }
    return false;
}

}  // namespace linux_pc
