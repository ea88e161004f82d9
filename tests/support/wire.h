// The line form of the B protocol as every test sees it: one encoder, written out plainly from
// the rules and independently of protocol/ and host/, so that the core and kivo-host are each
// checked against a second reading of the protocol, not against themselves. The check values
// are computed the slow way (the CRC bit by bit, the checksum as rotate and add), so a fault in
// the core's tables cannot hide behind the same fault here.
//
// It knows nothing of the simulated PC and may be linked into any test, the end-to-end ones
// included. The scripted host that plays a peer on the simulated line is tests/support/host.h.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

enum class Check { Simple, Crc };

inline constexpr char DLE = 0x10;
inline constexpr char ETX = 0x03;
inline constexpr char ENQ = 0x05;
inline constexpr char NAK = 0x15;
inline const std::string NAK_BYTE = "\x15";
inline const std::string ENQ_ENQ = "\x05\x05";

// The check values over the bytes they cover: the sequence byte, the unmasked type byte and
// payload, and the ETX. crc16 starts from `start` (0xFFFF on the line; 0 gives the table's
// entries).
std::uint8_t simple_sum(std::string_view covered);
// One step of the simple checksum: rotate left within eight bits, add, carry back into bit 0.
std::uint8_t simple_step(std::uint8_t sum, std::uint8_t b);
std::uint16_t crc16(std::string_view covered, std::uint16_t start = 0xFFFF);
// The check bytes of `covered` as they follow the ETX, unmasked: one, or two high first.
std::string check_bytes(std::string_view covered, Check c);

// The six control bytes that travel as DLE, byte + 0x40.
bool is_masked(std::uint8_t b);
std::string mask(std::string_view values);
// The reverse over a stretch of line: DLE and a masked form (a masked value + 0x40) become the
// value; any other DLE stays as it is.
std::string unmask(std::string_view line);

// The sequence byte of number n: '0' + n, a failure packet's odd numbers included.
char digit(int n);

// DLE 'B', seq, line_body as given, ETX, then the check value over seq, values and ETX, masked.
std::string packet_with(char seq, std::string_view line_body, std::string_view values, Check c);
// The usual case: body (type byte and payload) masked by the rules.
std::string packet(char seq, std::string_view body, Check c = Check::Simple);
// The same packet with its check value off by one bit before masking, as noise would leave it.
std::string spoiled(char seq, std::string_view body, Check c = Check::Simple);
// DLE and the digit.
std::string ack(char digit);

std::string repeat(std::string_view s, int times);
// n bytes of a pattern that passes through every value, the six masked ones among them, and
// does not repeat with the block sizes in use, so a lost or doubled block shows.
std::string pattern(std::size_t n, unsigned seed = 0);

}  // namespace wire
