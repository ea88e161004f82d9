// Protocol entry: the answers to the host's ENQ and ESC, the opening of an exchange on DLE 'B',
// and the host's parameter and query packets. What the first packet of an exchange leads to is
// decided above this folder (transfer/exchange.cpp), where both kinds of exchange are seen.

#include "console/console.h"
#include "pc/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr std::uint16_t DLE_WAIT = 10;  // tick pairs for serial_get_timed: 20 ticks for the 'B'

// This side's parameter packet: whatever the host offers, we can do all of it.
constexpr std::uint8_t our_parameters[] = {TYPE_PARAMETERS, 1, 1, BLOCK_UNITS_MAX, 1, 1};
static_assert(our_parameters[PARAM_SEND_AHEAD] == 1 && our_parameters[PARAM_CRC] == 1);

// Taken as unsigned bytes, so a parameter of 128 or more is limited like any other large one.
std::uint8_t smaller(std::uint8_t host_byte, std::uint8_t limit) {
    return host_byte < limit ? host_byte : limit;
}

void write_banner() {
    con_puts("\r\n");
    if (proto.quick_b == 0) return;
    con_puts("*** Quick B is in effect ***\r\n");
    if (proto.use_crc != 0) con_puts("*** Using CRC ***\r\n");
    if (proto.send_ahead != 0) con_puts("*** Send-Ahead enabled ***\r\n");
}

// The banner goes out for the packets that begin something, once they have arrived. A host that
// gave up on a transfer the terminal had already ended resends its packets and sends its own
// failure packet into the terminal loop; each opens an exchange that is refused at once, and
// must not fill the screen after the failure message with banners.
bool opens_exchange(std::uint8_t type) {
    return type == TYPE_PARAMETERS || type == TYPE_QUERY || type == TYPE_TRANSFER;
}

// Builds a packet at next_slot from bytes[0..n] and sends it, then waits for it to be
// acknowledged. 1 when both succeeded.
std::int16_t send_and_flush(const std::uint8_t* bytes, std::int16_t len) {
    std::uint8_t* data = proto.slots[proto.next_slot].data;
    for (std::int16_t i = 0; i <= len; ++i) data[i] = bytes[i];
    if (send_packet(len) == 0) return 0;
    return flush_acks();
}

}  // namespace

void enq_defaults() {
    proto.seq_num = 0;
    proto.block_size = DEFAULT_BLOCK_SIZE;
    proto.quick_b = 0;
    proto.use_crc = 0;
    proto.window = 1;
}

void on_enq() {
    enq_defaults();
    for (const std::uint8_t b : ENQ_REPLY) serial_put(b);
}

void send_identification() {
    const std::uint16_t saved_crc = proto.use_crc;
    proto.use_crc = 0;  // the reply always carries the simple checksum
    proto.check_value = 0;
    for (const char* p = IDENTIFICATION; *p != '\0'; ++p) {
        serial_put(static_cast<std::uint8_t>(*p));
        check_add(static_cast<std::uint8_t>(*p));
    }
    serial_put(static_cast<std::uint8_t>(hex_digits[(proto.check_value >> 4) & 0x0F]));
    serial_put(static_cast<std::uint8_t>(hex_digits[proto.check_value & 0x0F]));
    serial_put(CR);
    proto.use_crc = saved_crc;
}

std::int16_t open_exchange() {
    if (serial_get_timed(DLE_WAIT) != PACKET_LEAD) return 0;
    proto.oldest_slot = 0;
    proto.next_slot = 0;
    proto.outstanding = 0;
    proto.aborting = 0;
    proto.abort_typed = 0;
    proto.quitting = 0;
    proto.quit_renews = 0;
    if (read_packet(FROM_SEQUENCE, NAK_ERRORS) == 0) {
        close_exchange();
        return 0;
    }
    if (opens_exchange(proto.rx_len > 0 ? proto.rx_buf[0] : TYPE_NONE)) write_banner();
    return 1;
}

void close_exchange() {
    // An ESC meant for this exchange must not quit the terminal afterwards: the keys are the
    // exchange's, and dropped, but Alt-X still asks to quit.
    while (key_ready() != 0) (void)abort_requested();
    proto.abort_typed = 0;
}

void negotiate() {
    // Waiting for the acknowledgement may read another packet into rx_buf, so the host's
    // parameters are copied aside first.
    std::uint8_t host[PARAM_LAST + 1];
    for (std::size_t i = 1; i <= PARAM_LAST; ++i) host[i] = proto.rx_buf[i];
    if (send_and_flush(our_parameters, sizeof our_parameters - 1) == 0) return;

    proto.send_ahead = smaller(host[PARAM_SEND_AHEAD], 1);
    std::int16_t units = smaller(host[PARAM_BLOCK_UNITS], BLOCK_UNITS_MAX);
    if (units == 0) units = BLOCK_UNITS_DEFAULT;
    proto.block_size = static_cast<std::int16_t>(units * BLOCK_UNIT);
    proto.quick_b = 1;
    if (smaller(host[PARAM_CRC], 1) == 1) proto.use_crc = 1;
    if (proto.send_ahead != 0) proto.window = 2;
}

std::int16_t answer_query() {
    static constexpr std::uint8_t answer[] = {TYPE_QUERY, 1};
    return send_and_flush(answer, 1);
}
