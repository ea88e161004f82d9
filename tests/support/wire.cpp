/*
 * Computes the two kinds of check value, masks and unmasks control bytes, and builds whole packets
 * from these parts. The check value is taken over the unmasked bytes, and masking is applied
 * afterwards to the body and the check bytes separately, so the closing ETX stays bare. No
 * function keeps state between calls.
 */
#include "tests/support/wire.h"

namespace wire {

std::uint8_t simple_step(std::uint8_t sum, std::uint8_t b) {
    unsigned v = ((sum << 1) | (sum >> 7)) & 0xFFu;  // rotate left within eight bits
    v += b;
    // For example, sum 0x80 and byte 0xFF: the rotation gives 0x01, the addition 0x100, and the
    // carry comes back in to make 0x01. The largest sum, 0x1FE, folds to 0xFF, so one fold is
    // enough.
    if (v > 0xFF) v = (v & 0xFF) + 1;  // end-around carry
    return static_cast<std::uint8_t>(v);
}

std::uint8_t simple_sum(std::string_view covered) {
    std::uint8_t v = 0;
    for (unsigned char c : covered) v = simple_step(v, c);
    return v;
}

std::uint16_t crc16(std::string_view covered, std::uint16_t start) {
    unsigned crc = start;
    for (unsigned char c : covered) {
        crc ^= static_cast<unsigned>(c) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            // Works from the highest bit down. From a start of 0, byte 0x01 enters as 0x0100,
            // reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
            crc &= 0xFFFF;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

std::string check_bytes(std::string_view covered, Check c) {
    if (c == Check::Simple) return std::string(1, static_cast<char>(simple_sum(covered)));
    const std::uint16_t crc = crc16(covered);
    return {static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
}

bool is_masked(std::uint8_t b) {
    return b == 0x03 || b == 0x05 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x15;
}

std::string mask(std::string_view values) {
    std::string out;
    for (char ch : values) {
        const auto b = static_cast<std::uint8_t>(ch);
        if (is_masked(b)) {
            out += DLE;
            out += static_cast<char>(b + 0x40);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string unmask(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // DLE 'C' is a pair and becomes 0x03. DLE 'B' is not, because 0x02 is none of the six, and
        // a DLE at the very end has nothing to pair with.
        const bool pair = line[i] == DLE && i + 1 < line.size() &&
                          static_cast<std::uint8_t>(line[i + 1]) >= 0x40 &&
                          is_masked(static_cast<std::uint8_t>(line[i + 1] - 0x40));
        out += pair ? static_cast<char>(line[++i] - 0x40) : line[i];
    }
    return out;
}

char digit(int n) {
    return static_cast<char>('0' + n);
}

namespace {

std::string covered(char seq, std::string_view values) {
    std::string out(1, seq);
    out += values;
    out += ETX;
    return out;
}

std::string opening(char seq, std::string_view line_body) {
    std::string out{DLE, 'B', seq};
    out += line_body;
    out += ETX;
    return out;
}

}  // namespace

// Body and values are separate so that a test can send a body masked differently from the rules
// and still give it a correct check value.
std::string packet_with(char seq, std::string_view line_body, std::string_view values, Check c) {
    return opening(seq, line_body) + mask(check_bytes(covered(seq, values), c));
}

std::string packet(char seq, std::string_view body, Check c) {
    return packet_with(seq, mask(body), body, c);
}

std::string spoiled(char seq, std::string_view body, Check c) {
    std::string check = check_bytes(covered(seq, body), c);
    // Flipped before masking, since the flip can itself make a control byte: 0x02 turns into 0x03,
    // which would be a bare ETX on the line.
    check.back() = static_cast<char>(check.back() ^ 0x01);
    return opening(seq, mask(body)) + mask(check);
}

std::string ack(char digit) {
    return std::string{DLE, digit};
}

std::string repeat(std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // As 7 is odd, i * 7 runs through all 256 values, and i / 251 shifts the run by one every 251
    // bytes. With seed 0, byte 0 is 0 but byte 256 is 1.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return s;
}

}  // namespace wire
