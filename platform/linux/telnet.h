// A telnet connection as a serial line: the byte stream that the emulated UART sends and
// receives, carried over telnet (RFC 854) with the option negotiation done by libtelnet, and on
// the client side optionally the remote serial port of RFC 2217 (COM-PORT-OPTION).
//
// What it negotiates. Both sides ask for BINARY both ways (RFC 856) and SUPPRESS-GO-AHEAD both
// ways (RFC 858); the server also offers ECHO, as a host that echoes what is typed does, and the
// client accepts it. A client given a terminal (TelnetTerminal) also agrees, when the server
// asks, to NAWS (RFC 1073: the window's size, sent at once and again at every change) when the
// console has a window, and to TERMINAL-TYPE (RFC 1091: the one name, given for every SEND).
// Every other option is refused (libtelnet answers by the Q method of RFC 1143, so no pair of
// peers can loop). A client with the COM port also offers COM-PORT-OPTION.
//
// The stream. Outgoing IAC (0xFF) is doubled and IAC IAC coming in is one 0xFF; negotiation,
// subnegotiation and commands never reach the payload. Where BINARY is refused in a direction,
// that direction is a network virtual terminal: CR goes out as CR NUL, and CR NUL coming in is
// CR. While this side's BINARY is still being asked for, nothing is sent (SEND_HOLD at most):
// data sent then would be taken in the wrong mode by a peer that has already switched.
//
// The remote serial port (client with com_port). The rate, the data format and DTR and RTS are
// kept as the UART last set them and sent when the server agrees to the option, and at every
// change after that; the server's modem state (NOTIFY-MODEMSTATE, asked for with
// SET-MODEMSTATE-MASK) is kept for MSR. A rate the server answers with a different one is
// refused: a notice says so, once per rate. Settings wait while the queue holds more than a
// little (the server does not read), and then only the latest of each goes.
//
// Bounds. Nothing here grows with what the peer sends: the answers queued while reading are
// held to QUEUE_MAX (past it the line fails: the peer negotiates without reading), a
// subnegotiation to SB_MAX bytes (past it the line fails too), the rates asked and refused to
// a few each.
//
// Threads. The receiver thread calls receive(), the main thread the rest; the output queue (the
// stream in telnet form, answers and data in the order they were made) is written by whichever
// thread calls write_out(), under the connection's lock, so an answer never lands inside a
// doubled IAC or a subnegotiation that is half written.
//
//   Telnet(role, com_port, terminal)
//                              a new connection's state; queues this side's requests.
//                              terminal (a client's; nullptr: NAWS and TERMINAL-TYPE refused)
//                              is read only here.
//   receive(in, n, out)        decodes n bytes from the network into out (room for n), returns
//                              the payload count; answers go to the output queue. n at most
//                              RECEIVE_MAX, with write_out() between, or answers that a
//                              reading peer would take count against the bound.
//   send(data, n)              the payload in telnet form onto the output queue.
//   can_send()                 (no lock once the answer came) false while this side's BINARY is
//   asked for and not yet
//                              answered (SEND_HOLD at most): send() must wait.
//   set_send_hold(hold)        hold in place of SEND_HOLD, for a test that will not wait 2 s.
//   pending()                  bytes in the output queue.
//   data_pending()             (no lock) whether data or a setting of the port is among them,
//                              not only answers to negotiation: what a closing line waits for.
//   write_out(writer)          hands the queue front to writer (a write(2)-like call) until the
//                              queue is empty or writer takes nothing; 1 empty, 0 writer would
//                              block, -1 writer failed (errno as it left it).
//   failed()                   the peer broke the protocol in a way this side cannot follow
//                              (it turned on compression, sent a subnegotiation too long,
//                              did not read its answers, or libtelnet gave up); the reason.
//   set_rate(bps), set_format(lcr), set_control(dtr, rts)
//                              the UART's settings for the remote port.
//   set_window(columns, rows)  the console's size for NAWS (clamped to 65535; 0 is "unknown",
//                              as RFC 1073 has it); sent when changed and agreed, and only the
//                              latest while the queue holds more than a little.
//   terminal_name(term)        term if it is a name fit to send (1 to TERMINAL_NAME_MAX letters,
//                              digits and - _ . + /), else "DUMB": a hostile environment can put
//                              no command, and no other byte, into the stream.
//   send_break(on)             a BREAK: on a remote port SET-CONTROL break on (on) or off (!on);
//                              on a plain telnet line IAC BREAK (on), nothing for the end.
//   modem_state()              the MSR bits (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80) the server
//                              last notified, or -1 before any notification.
//   take_notice()              a notice for the user (a refused rate) or "", each given once;
//                              has_notice() tells without the lock whether one waits.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/telnet_com_port.h"

struct telnet_t;
struct telnet_telopt_t;
union telnet_event_t;

namespace linux_pc {

enum class TelnetRole : std::uint8_t { Client, Server };

// What a client tells the server of the terminal it stands for.
struct TelnetTerminal {
    bool window = false;        // the console is a terminal with a size: NAWS is agreed to
    std::string type = "DUMB";  // the answer to TERMINAL-TYPE SEND (passed through terminal_name)
};

class Telnet {
  public:
    static constexpr std::chrono::milliseconds SEND_HOLD{2000};
    // The output queue's bound while receive() adds answers: a chunk of data as the line sends
    // it (4 KiB, up to twice that in telnet form) and a few KiB of answers besides.
    static constexpr std::size_t QUEUE_MAX = 12 * 1024;
    // The most that one receive() should be given: its answers (no longer than it) then fit
    // beside a chunk of data, and a peer that reads them gets them before the next.
    static constexpr std::size_t RECEIVE_MAX = 2048;
    using Writer = std::function<ssize_t(const std::uint8_t*, std::size_t)>;

    static constexpr std::size_t TERMINAL_NAME_MAX = 40;  // RFC 1091's longest name

    Telnet(TelnetRole role, bool com_port, const TelnetTerminal* terminal = nullptr);
    ~Telnet();
    Telnet(const Telnet&) = delete;
    Telnet& operator=(const Telnet&) = delete;

    std::size_t receive(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
    void send(const std::uint8_t* data, std::size_t n);
    bool can_send();
    void set_send_hold(std::chrono::milliseconds hold);
    std::size_t pending() const { return pending_.load(std::memory_order_acquire); }
    bool data_pending() const { return data_pending_.load(std::memory_order_acquire); }
    int write_out(const Writer& writer);
    std::string failed();

    void set_rate(unsigned bps);
    void set_format(std::uint8_t lcr);
    void set_control(bool dtr, bool rts);
    void set_window(unsigned columns, unsigned rows);
    static std::string terminal_name(const char* term);
    void send_break(bool on);
    int modem_state() const { return com_.modem_state(); }
    std::string take_notice();
    bool has_notice() const { return has_notice_.load(std::memory_order_acquire); }

  private:
    static void on_event(telnet_t* t, telnet_event_t* ev, void* self);
    void event(telnet_event_t* ev);
    void data_in(const std::uint8_t* data, std::size_t n);
    static void com_send(void* self, std::uint8_t command, const std::uint8_t* value,
                         std::size_t n);
    void send_owed();
    void naws_send();
    void ttype_send();
    void mark_data_end();
    bool subnegotiations_fit(const std::uint8_t* in, std::size_t n);
    void queue(const char* data, std::size_t n);

    std::mutex mutex_;  // everything below, and every libtelnet call
    telnet_t* telnet_ = nullptr;
    TelnetRole role_;
    bool com_port_;
    // The option table libtelnet keeps a pointer to: the role's, and the terminal's options.
    static constexpr std::size_t OPTIONS_MAX = 8;
    std::unique_ptr<telnet_telopt_t[]> options_;
    std::vector<std::uint8_t> out_queue_;
    std::size_t out_pos_ = 0;
    std::atomic<std::size_t> pending_{0};
    std::size_t data_end_ = 0;  // the queue up to here holds data or settings
    std::atomic<bool> data_pending_{false};
    std::uint8_t* decoded_ = nullptr;  // receive()'s output while libtelnet parses
    std::size_t decoded_len_ = 0;
    std::size_t decoded_cap_ = 0;
    bool send_binary_ = false;  // the peer said DO BINARY
    bool recv_binary_ = false;  // the peer said WILL BINARY
    bool asking_binary_ = true;
    std::atomic<bool> holding_{true};  // asking_binary_, for the lock-free look of can_send()
    std::chrono::steady_clock::time_point asked_at_;
    std::chrono::milliseconds send_hold_ = SEND_HOLD;
    bool cr_in_ = false;  // the last payload byte in was CR (non-binary: a NUL after it goes)
    std::string failure_;
    // The remote port; its settings, and the window's size, are sent once the queue is at most
    // COM_SEND_MARK.
    TelnetComPort com_{com_send, this};
    static constexpr std::size_t COM_SEND_MARK = 1024;
    // Where the stream stands, as far as subnegotiations go (subnegotiations_fit).
    static constexpr std::size_t SB_MAX = 4096;
    enum class Scan : std::uint8_t { Data, Iac, Option, SbOption, SbData, SbIac };
    Scan scan_ = Scan::Data;
    std::size_t sb_len_ = 0;
    bool receiving_ = false;  // inside receive(): what is queued is an answer
    std::string notice_;
    std::atomic<bool> has_notice_{false};
    // The terminal (a client given one).
    bool naws_offered_ = false;  // NAWS in the table: the console has a window
    bool ttype_offered_ = false;
    std::string terminal_type_;
    bool naws_agreed_ = false;  // the server said DO NAWS, this side WILL
    bool ttype_agreed_ = false;
    bool naws_owed_ = false;  // the size is to go once the queue has room
    unsigned columns_ = 0;
    unsigned rows_ = 0;
};

}  // namespace linux_pc
