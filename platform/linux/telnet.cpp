// A telnet connection as a serial line, on libtelnet; see telnet.h.

#include "platform/linux/telnet.h"

#include <libtelnet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace linux_pc {

namespace {

// What each side does; {option, this side's answer to DO, its answer to WILL}.
const telnet_telopt_t client_options[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};
// Same as client_options plus one entry: this side may perform COM_PORT_OPTION when the peer says
// DO, but refuses a peer that offers to perform it. The {-1, 0, 0} entry ends the table.
const telnet_telopt_t client_com_port_options[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {COM_PORT_OPTION, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};
const telnet_telopt_t server_options[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

}  // namespace

Telnet::Telnet(TelnetRole role, bool com_port, const TelnetTerminal* terminal)
    : role_(role),
      com_port_(com_port && role == TelnetRole::Client),
      options_(new telnet_telopt_t[OPTIONS_MAX]) {
    const telnet_telopt_t* base = role_ == TelnetRole::Server ? server_options
                                  : com_port_                 ? client_com_port_options
                                                              : client_options;
    std::size_t n = 0;
    for (; base[n].telopt != -1; ++n) options_[n] = base[n];
    if (role_ == TelnetRole::Client && terminal != nullptr) {
        // Agreed to when the server asks (DO), never offered: a server that wants them asks,
        // and one that does not is spared the exchange.
        naws_offered_ = terminal->window;
        ttype_offered_ = true;
        terminal_type_ = terminal_name(terminal->type.c_str());
        if (naws_offered_) options_[n++] = {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT};
        options_[n++] = {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT};
    }
    options_[n] = {-1, 0, 0};
    const std::lock_guard<std::mutex> lock(mutex_);
    telnet_ = telnet_init(options_.get(), on_event, 0, this);
    if (telnet_ == nullptr) {
        failure_ = "out of memory";
        asking_binary_ = false;
        holding_.store(false, std::memory_order_release);
        return;
    }
    asked_at_ = std::chrono::steady_clock::now();
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    if (role_ == TelnetRole::Server) telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    if (com_port_) telnet_negotiate(telnet_, TELNET_WILL, COM_PORT_OPTION);
}

Telnet::~Telnet() {
    if (telnet_ != nullptr) telnet_free(telnet_);
}

// libtelnet is a C library, so its callback is a static function and the object travels in the
// user pointer given to telnet_init().
void Telnet::on_event(telnet_t*, telnet_event_t* ev, void* self) {
    static_cast<Telnet*>(self)->event(ev);
}

void Telnet::queue(const char* data, std::size_t n) {
    if (receiving_ && out_queue_.size() - out_pos_ + n > QUEUE_MAX) {
        // Answers that the peer does not take while it asks for more: a peer that keeps
        // changing an option (RFC 1143 answers every change, and only changes) faster than it
        // reads. The line is given up, as for compression: waiting for the peer to read would
        // mean not reading it meanwhile, and a peer blocked on its own writes to this side
        // (a transfer's data) would then never read again. An honest peer's answers are a few
        // bytes per option, far below the bound.
        if (failure_.empty()) failure_ = "telnet: the peer negotiates without reading the answers";
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    out_queue_.insert(out_queue_.end(), bytes, bytes + n);
    pending_.store(out_queue_.size() - out_pos_, std::memory_order_release);
}

// Under the lock, from inside a libtelnet call.
void Telnet::event(telnet_event_t* ev) {
    switch (ev->type) {
        case TELNET_EV_DATA:
            data_in(reinterpret_cast<const std::uint8_t*>(ev->data.buffer), ev->data.size);
            return;
        case TELNET_EV_SEND: queue(ev->data.buffer, ev->data.size); return;
        case TELNET_EV_DO:
        case TELNET_EV_DONT:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) {
                send_binary_ = ev->type == TELNET_EV_DO;
                asking_binary_ = false;
                holding_.store(false, std::memory_order_release);
            } else if (ev->neg.telopt == COM_PORT_OPTION && com_port_) {
                // Sent at the end of this read: a peer that says DONT DO DONT DO ... in one
                // read gets the settings once, not once for every DO.
                com_.agree(ev->type == TELNET_EV_DO);
            } else if (ev->neg.telopt == TELNET_TELOPT_NAWS && naws_offered_) {
                naws_agreed_ = ev->type == TELNET_EV_DO;
                naws_owed_ = naws_agreed_;  // the size at once (at the end of this read, too)
            } else if (ev->neg.telopt == TELNET_TELOPT_TTYPE && ttype_offered_) {
                ttype_agreed_ = ev->type == TELNET_EV_DO;
            }
            return;
        case TELNET_EV_WILL:
        case TELNET_EV_WONT:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) {
                recv_binary_ = ev->type == TELNET_EV_WILL;
                cr_in_ = false;
            }
            return;
        case TELNET_EV_SUBNEGOTIATION:
            if (ev->sub.telopt == COM_PORT_OPTION && com_.agreed() &&
                com_.reply(reinterpret_cast<const std::uint8_t*>(ev->sub.buffer), ev->sub.size,
                           &notice_)) {
                has_notice_.store(true, std::memory_order_release);
            }
            return;
        case TELNET_EV_COMPRESS:
            // libtelnet turns compression of the incoming stream on whenever the peer says so,
            // agreed or not; what follows is no longer a stream this side can read.
            if (ev->compress.state != 0 && failure_.empty()) {
                failure_ = "the server turned on compression, which was never agreed";
            }
            return;
        case TELNET_EV_ERROR:
            if (failure_.empty()) failure_ = std::string("telnet: ") + ev->error.msg;
            return;
        case TELNET_EV_TTYPE:
            // Each SEND gets the one name: sent twice in a row, it tells the server that the
            // list is at its end (RFC 1091). libtelnet parses the subnegotiation whether or not
            // the option was agreed; a SEND of a server that never asked for it gets nothing.
            if (ev->ttype.cmd == TELNET_TTYPE_SEND && ttype_agreed_) ttype_send();
            return;
        case TELNET_EV_IAC:      // GA, NOP, AYT, BREAK ...: nothing for a serial line
        case TELNET_EV_WARNING:  // a malformed sequence, skipped by libtelnet
        case TELNET_EV_ZMP:
        case TELNET_EV_ENVIRON:
        case TELNET_EV_MSSP: return;
        default: __builtin_trap();
    }
}

void Telnet::data_in(const std::uint8_t* data, std::size_t n) {
    if (!failure_.empty()) return;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = data[i];
        if (!recv_binary_) {
            // The CR state is a member because libtelnet may deliver CR and its NUL in separate
            // pieces, or in separate receive() calls. In non-binary mode 41 0D 00 42 becomes 41 0D
            // 42; a NUL that does not follow a CR is kept.
            const bool after_cr = cr_in_;
            cr_in_ = b == '\r';
            if (after_cr && b == 0) continue;
        }
        if (decoded_len_ == decoded_cap_) {
            // Only a stream that grew on the way (decompressed) can be longer than its input.
            failure_ = "telnet: the incoming stream grew";
            return;
        }
        decoded_[decoded_len_++] = b;
    }
}

// Follows the stream as libtelnet reads it, only as far as subnegotiations go, and fails the
// line at one longer than SB_MAX. libtelnet keeps up to 16 KiB of one and then gives up on it
// with a mere warning, taking the rest as payload: bytes the peer sent inside a subnegotiation
// would reach the line. Nothing this side agrees to has subnegotiations of more than a few bytes.
bool Telnet::subnegotiations_fit(const std::uint8_t* in, std::size_t n) {
    constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DONT = 254;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in[i];
        switch (scan_) {
            case Scan::Data:
                if (b == IAC) scan_ = Scan::Iac;
                break;
            case Scan::Iac:
                scan_ = b == SB                  ? Scan::SbOption
                        : b >= WILL && b <= DONT ? Scan::Option
                                                 : Scan::Data;
                break;
            case Scan::Option: scan_ = Scan::Data; break;
            case Scan::SbOption:
                scan_ = Scan::SbData;
                sb_len_ = 0;
                break;
            case Scan::SbData:
                if (b == IAC) {
                    scan_ = Scan::SbIac;
                } else if (++sb_len_ > SB_MAX) {
                    return false;
                }
                break;
            case Scan::SbIac:
                if (b == IAC) {
                    scan_ = Scan::SbData;  // a doubled IAC: one byte of it
                    if (++sb_len_ > SB_MAX) return false;
                } else if (b == SE) {
                    scan_ = Scan::Data;
                } else {
                    // libtelnet ends the subnegotiation there and takes the byte as a command.
                    scan_ = b == SB                  ? Scan::SbOption
                            : b >= WILL && b <= DONT ? Scan::Option
                                                     : Scan::Data;
                }
                break;
            default: __builtin_trap();
        }
    }
    return true;
}

std::size_t Telnet::receive(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (telnet_ == nullptr || !failure_.empty()) return 0;
    if (!subnegotiations_fit(in, n)) {
        failure_ = "telnet: a subnegotiation longer than " + std::to_string(SB_MAX) + " bytes";
        return 0;
    }
    // out may be in: libtelnet hands data on as pieces of its input in order, and a piece never
    // comes out longer than what it came from, so each copy lands at or before its source.
    decoded_ = out;
    decoded_cap_ = n;
    decoded_len_ = 0;
    receiving_ = true;
    telnet_recv(telnet_, reinterpret_cast<const char*>(in), n);
    receiving_ = false;
    decoded_ = nullptr;
    send_owed();
    return decoded_len_;
}

void Telnet::send(const std::uint8_t* data, std::size_t n) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (telnet_ == nullptr) return;
    const char* p = reinterpret_cast<const char*>(data);
    if (send_binary_) {
        telnet_send(telnet_, p, n);
        mark_data_end();
        return;
    }
    static constexpr char nul = 0;
    const char* end = p + n;
    while (p < end) {
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
        const char* stop = cr == nullptr ? end : cr + 1;
        telnet_send(telnet_, p, static_cast<std::size_t>(stop - p));
        if (cr != nullptr) telnet_send(telnet_, &nul, 1);
        p = stop;
    }
    mark_data_end();
}

// What is queued so far is worth waiting for at the end (drain): data and the port's settings,
// where answers to negotiation are not.
void Telnet::mark_data_end() {
    data_end_ = out_queue_.size();
    data_pending_.store(out_pos_ < data_end_, std::memory_order_release);
}

bool Telnet::can_send() {
    if (!holding_.load(std::memory_order_acquire)) return true;  // asked for every byte sent
    const std::lock_guard<std::mutex> lock(mutex_);
    if (asking_binary_ && std::chrono::steady_clock::now() - asked_at_ >= send_hold_) {
        asking_binary_ = false;  // a peer that never answers gets the virtual terminal
        holding_.store(false, std::memory_order_release);
    }
    return !asking_binary_;
}

void Telnet::set_send_hold(std::chrono::milliseconds hold) {
    const std::lock_guard<std::mutex> lock(mutex_);
    send_hold_ = hold;
}

int Telnet::write_out(const Writer& writer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
        while (out_pos_ < out_queue_.size()) {
            const ssize_t w = writer(out_queue_.data() + out_pos_, out_queue_.size() - out_pos_);
            if (w > 0) {
                out_pos_ += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            pending_.store(out_queue_.size() - out_pos_, std::memory_order_release);
            data_pending_.store(out_pos_ < data_end_, std::memory_order_release);
            return w == 0 || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        out_queue_.clear();
        out_pos_ = 0;
        data_end_ = 0;
        pending_.store(0, std::memory_order_release);
        data_pending_.store(false, std::memory_order_release);
        if (!com_.owes() && !naws_owed_) return 1;
        send_owed();  // settings and the window's size that waited for room
    }
}

std::string Telnet::failed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

std::string Telnet::take_notice() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string n;
    n.swap(notice_);
    // Cleared under the same lock that com_port_reply() holds when it sets the flag, so a notice
    // added after the swap keeps its flag.
    has_notice_.store(false, std::memory_order_release);
    return n;
}

// What waited for room in the queue, or for the end of a read (under the lock).
void Telnet::send_owed() {
    // The settings only once the queue has room: what waits is only the latest of each,
    // however often the UART changed it or the server agreed to the option again.
    if (!com_.agreed() || out_queue_.size() - out_pos_ <= COM_SEND_MARK) com_.send_owed();
    if (!naws_agreed_) naws_owed_ = false;  // the size goes when it is agreed
    if (naws_owed_ && out_queue_.size() - out_pos_ <= COM_SEND_MARK) naws_send();
}

// ---- the terminal (under the lock)

std::string Telnet::terminal_name(const char* term) {
    const std::string dumb = "DUMB";
    if (term == nullptr) return dumb;
    const std::size_t n = std::strlen(term);
    if (n == 0 || n > TERMINAL_NAME_MAX) return dumb;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = term[i];
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || std::strchr("-_.+/", c) != nullptr;
        if (!fits) return dumb;
    }
    return term;
}

void Telnet::naws_send() {
    naws_owed_ = false;
    const std::uint8_t v[4] = {
        static_cast<std::uint8_t>(columns_ >> 8), static_cast<std::uint8_t>(columns_),
        static_cast<std::uint8_t>(rows_ >> 8), static_cast<std::uint8_t>(rows_)};
    telnet_begin_sb(telnet_, TELNET_TELOPT_NAWS);
    telnet_send(telnet_, reinterpret_cast<const char*>(v), sizeof v);  // doubles an IAC in it
    telnet_finish_sb(telnet_);
}

void Telnet::ttype_send() {
    static constexpr char is = TELNET_TTYPE_IS;
    telnet_begin_sb(telnet_, TELNET_TELOPT_TTYPE);
    telnet_send(telnet_, &is, 1);
    telnet_send(telnet_, terminal_type_.data(), terminal_type_.size());
    telnet_finish_sb(telnet_);
}

void Telnet::set_window(unsigned columns, unsigned rows) {
    const std::lock_guard<std::mutex> lock(mutex_);
    columns = std::min(columns, 65535u);
    rows = std::min(rows, 65535u);
    if (telnet_ == nullptr || (columns == columns_ && rows == rows_)) return;
    columns_ = columns;
    rows_ = rows;
    naws_owed_ = naws_agreed_;
    send_owed();
}

// ---- the remote serial port (under the lock)

void Telnet::com_send(void* self, std::uint8_t command, const std::uint8_t* value, std::size_t n) {
    Telnet& t = *static_cast<Telnet*>(self);
    telnet_begin_sb(t.telnet_, COM_PORT_OPTION);
    telnet_send(t.telnet_, reinterpret_cast<const char*>(&command), 1);
    telnet_send(t.telnet_, reinterpret_cast<const char*>(value), n);  // doubles an IAC in it
    telnet_finish_sb(t.telnet_);
    t.mark_data_end();
}

void Telnet::set_rate(unsigned bps) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (com_port_ && telnet_ != nullptr && com_.set_rate(bps)) send_owed();
}

void Telnet::set_format(std::uint8_t lcr) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (com_port_ && telnet_ != nullptr && com_.set_format(lcr)) send_owed();
}

void Telnet::set_control(bool dtr, bool rts) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (com_port_ && telnet_ != nullptr && com_.set_control(dtr, rts)) send_owed();
}

void Telnet::send_break(bool on) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (telnet_ == nullptr) return;
    if (com_port_ && com_.agreed()) {
        com_.send_break(on);
    } else if (on) {
        telnet_iac(telnet_, TELNET_BREAK);
        mark_data_end();
    }
}

}  // namespace linux_pc
