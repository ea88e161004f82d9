// libFuzzer target: arbitrary line bytes to the packet reader and the acknowledgement wait, under
// settings the input chooses, with the real serial driver and keyboard poll underneath.
//
// Input: seven header bytes, then the line.
//   [0] bit 0 quick_b, bit 1 use_crc, bit 2 window 2, bit 3 aborting; bits 4-7: the operation
//       (mod 5): read_packet(0,0), read_packet(1,0), read_packet(0,1), get_ack, send+flush
//   [1] block_size: (b mod 9) * 128 below 200, else 511
//   [2] seq_num: b mod 10 below 250, else b - 48 (a failure packet's odd number)
//   [3] packets outstanding before the operation (mod 3, at most the window)
//   [4] [5] ESC typed once (b - 1) * 8 line bytes are in; 0: no key
//   [6] 250 ticks of silence before line byte (b - 1) * 8; 0: none
// Besides the sanitizers, every run ends with the window and receive invariants checked.

#include <cstddef>
#include <cstdint>

#include "console/console.h"
#include "protocol/protocol.h"
#include "serial/serial.h"
#include "tests/fuzz/line_pc.h"

namespace {

constexpr std::size_t HEADER = 7;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void build_at_next_slot(std::int16_t len) {
    SendSlot& s = proto.slots[proto.next_slot];
    s.data[0] = 'N';
    for (std::int16_t i = 1; i <= len; ++i) s.data[i] = static_cast<std::uint8_t>(i * 7);
}

void settle(const std::uint8_t* data) {
    proto = ProtocolState{};
    keyboard = KeyboardState{};
    proto.quick_b = data[0] & 1;
    proto.use_crc = (data[0] >> 1) & 1;
    proto.window = (data[0] & 4) != 0 ? 2 : 1;
    proto.block_size = data[1] < 200 ? static_cast<std::int16_t>((data[1] % 9) * 128) : 511;
    proto.seq_num = data[2] < 250 ? static_cast<std::int16_t>(data[2] % 10)
                                  : static_cast<std::int16_t>(data[2] - 48);
    std::int16_t outstanding = static_cast<std::int16_t>(data[3] % 3);
    if (outstanding > proto.window) outstanding = proto.window;
    // Real sends, so the slots hold what send_packet leaves; nothing is read while there is room.
    for (std::int16_t k = 0; k < outstanding; ++k) {
        build_at_next_slot(3);
        check(send_packet(3) == 1);
    }
    proto.aborting = (data[0] >> 3) & 1;
}

void check_invariants(std::uint16_t crc_mode) {
    check(proto.outstanding >= 0 && proto.outstanding <= 2);
    check(proto.next_slot <= 2 && proto.oldest_slot <= 2);
    check((proto.oldest_slot + proto.outstanding) % 3 == proto.next_slot);
    check(proto.rx_len >= 0 && proto.rx_len <= static_cast<std::int16_t>(PACKET_MAX));
    if (crc_mode == 0) check(proto.check_value <= 0xFF);
    check(proto.last_masked <= 1);
    check(proto.last_byte >= -1 && proto.last_byte <= 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HEADER) return 0;

    const line_pc::Script script = line_pc::script_from(data, size, HEADER);
    line_pc::start(script);
    serial_open(0, 1);
    settle(data);
    const std::uint16_t crc_mode = proto.quick_b != 0 && proto.use_crc != 0 ? 1 : 0;

    std::int16_t result = 0;
    switch ((data[0] >> 4) % 5) {
        case 0: result = read_packet(0, 0); break;
        case 1: result = read_packet(1, 0); break;
        case 2: result = read_packet(0, 1); break;
        case 3: result = get_ack(); break;
        default: {
            const std::int16_t len = proto.block_size;
            build_at_next_slot(len);
            result = send_packet(len);
            if (result == 1) result = flush_acks();
            break;
        }
    }
    check(result == 0 || result == 1);
    check_invariants(crc_mode);
    return 0;
}
