// Framing and check values: how a packet lies on the line, its masking, the simple checksum and
// the CRC-16, acknowledgements and the two wrapping counters. It only puts bytes on the line;
// the reads, and how long they wait, are waits.cpp's.

#include "protocol/protocol.h"
#include "serial/serial.h"

// Zero in the image, so it takes no room in the program file: the two fields every exchange
// relies on before any ENQ (block_size and window, which a host that opens an exchange at once
// must find as ENQ would set them) are set at start by kivo_main, through enq_defaults.
ProtocolState proto;

// 1 for the control bytes that must not appear raw inside a packet: ETX would end the data, DLE
// would start a mask, ENQ and NAK mean something to the host on their own, and XON/XOFF would be
// eaten by a flow-controlled modem.
extern constexpr std::uint8_t mask_table[32] = {
    0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x03 ETX, 0x05 ENQ
    1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10 DLE, 0x11 XON, 0x13 XOFF, 0x15 NAK
};
static_assert(sizeof mask_table == 32, "one entry per control byte 0x00..0x1F");
static_assert(mask_table[0x00] == 0 && mask_table[0x1F] == 0, "first and last are sent raw");
static_assert(mask_table[ETX] == 1 && mask_table[ENQ] == 1 && mask_table[DLE] == 1 &&
                  mask_table[XON] == 1 && mask_table[XOFF] == 1 && mask_table[NAK] == 1,
              "the six masked bytes");

// CRC-16, polynomial 0x1021, most significant bit first: entry i is the remainder of i * 256.
extern constexpr std::uint16_t crc_table[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7, 0x8108, 0x9129, 0xA14A, 0xB16B,
    0xC18C, 0xD1AD, 0xE1CE, 0xF1EF, 0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6,
    0x9339, 0x8318, 0xB37B, 0xA35A, 0xD3BD, 0xC39C, 0xF3FF, 0xE3DE, 0x2462, 0x3443, 0x0420, 0x1401,
    0x64E6, 0x74C7, 0x44A4, 0x5485, 0xA56A, 0xB54B, 0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D,
    0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4, 0xB75B, 0xA77A, 0x9719, 0x8738,
    0xF7DF, 0xE7FE, 0xD79D, 0xC7BC, 0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861, 0x2802, 0x3823,
    0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B, 0x5AF5, 0x4AD4, 0x7AB7, 0x6A96,
    0x1A71, 0x0A50, 0x3A33, 0x2A12, 0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A,
    0x6CA6, 0x7C87, 0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41, 0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD,
    0xAD2A, 0xBD0B, 0x8D68, 0x9D49, 0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70,
    0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A, 0x9F59, 0x8F78, 0x9188, 0x81A9, 0xB1CA, 0xA1EB,
    0xD10C, 0xC12D, 0xF14E, 0xE16F, 0x1080, 0x00A1, 0x30C2, 0x20E3, 0x5004, 0x4025, 0x7046, 0x6067,
    0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E, 0x02B1, 0x1290, 0x22F3, 0x32D2,
    0x4235, 0x5214, 0x6277, 0x7256, 0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405, 0xA7DB, 0xB7FA, 0x8799, 0x97B8,
    0xE75F, 0xF77E, 0xC71D, 0xD73C, 0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634,
    0xD94C, 0xC96D, 0xF90E, 0xE92F, 0x99C8, 0x89E9, 0xB98A, 0xA9AB, 0x5844, 0x4865, 0x7806, 0x6827,
    0x18C0, 0x08E1, 0x3882, 0x28A3, 0xCB7D, 0xDB5C, 0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A,
    0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92, 0xFD2E, 0xED0F, 0xDD6C, 0xCD4D,
    0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9, 0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83, 0x1CE0, 0x0CC1,
    0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8, 0x6E17, 0x7E36, 0x4E55, 0x5E74,
    0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
};

namespace {

// The bitwise definition the table is checked against when this file compiles, so a mistyped
// entry cannot reach a build: entry i is what one step from 0 makes of byte i.
constexpr bool crc_table_is_right() {
    for (std::uint16_t i = 0; i < 256; ++i) {
        if (crc_table[i] != crc_step_bitwise(0, i)) return false;
    }
    return true;
}

// The check value a reader computes for a known packet: '1' "Nabc" ETX in each mode.
constexpr std::uint8_t WORKED[] = {'1', 'N', 'a', 'b', 'c', ETX};

}  // namespace

static_assert(sizeof crc_table / sizeof crc_table[0] == 256, "one entry per byte value");
static_assert(crc_table[0] == 0x0000 && crc_table[1] == 0x1021 && crc_table[255] == 0x1EF0,
              "first and last entries");
static_assert(crc_table_is_right(), "every entry is the remainder of its index");
static_assert(check_of(CheckMode::Simple, WORKED, sizeof WORKED) == 0x69 &&
                  check_of(CheckMode::Crc, WORKED, sizeof WORKED) == 0x0E8B,
              "the pure check values of a worked packet");

namespace {

constexpr std::uint8_t MASK_OFFSET = 0x40;  // a masked byte goes out as DLE, byte + 0x40

}  // namespace

void check_init() {
    proto.check_value = crc_in_force() ? CRC_START : SIMPLE_START;
}

[[gnu::flatten]] std::uint16_t check_add(std::uint16_t b) {
    if (crc_in_force()) return crc_add(b);
    proto.check_value = simple_step(proto.check_value, b);
    return proto.check_value;
}

std::uint16_t crc_add(std::uint16_t b) {
    const std::uint16_t v = proto.check_value;
    proto.check_value =
        static_cast<std::uint16_t>(crc_table[((v >> 8) ^ b) & 0xFF] ^ ((v & 0xFF) << 8));
    return proto.check_value;
}

void put_masked(std::uint16_t b) {
    const std::uint8_t byte = static_cast<std::uint8_t>(b & 0xFF);
    if (byte < sizeof mask_table && mask_table[byte] != 0) {
        serial_put(DLE);
        serial_put(static_cast<std::uint8_t>(byte + MASK_OFFSET));
    } else {
        serial_put(byte);
    }
}

void emit_packet(std::uint16_t slot) {
    const SendSlot& s = proto.slots[slot];
    check_init();
    serial_put(DLE);
    serial_put(PACKET_LEAD);
    const std::uint8_t digit = static_cast<std::uint8_t>('0' + s.seq);
    serial_put(digit);
    check_add(digit);
    // The bound on the slot's size keeps a wrong len from reading past the slot; the packets
    // this program builds never come near it.
    for (std::int16_t i = 0; i <= s.len && i < static_cast<std::int16_t>(PACKET_MAX); ++i) {
        put_masked(s.data[i]);
        check_add(s.data[i]);
    }
    serial_put(ETX);
    check_add(ETX);
    if (crc_in_force()) {
        put_masked(proto.check_value >> 8);
        put_masked(proto.check_value & 0xFF);
    } else {
        put_masked(proto.check_value);
    }
}

void send_ack() {
    serial_put(DLE);
    serial_put(static_cast<std::uint8_t>('0' + proto.seq_num));
}

void send_nak() {
    serial_put(NAK);
}

std::int16_t seq_after(std::int16_t n) {
    return n == 9 ? 0 : static_cast<std::int16_t>(n + 1);
}

std::uint16_t slot_after(std::uint16_t i) {
    return i + 1 == SLOT_COUNT ? 0 : static_cast<std::uint16_t>(i + 1);
}
