// libFuzzer target: arbitrary line bytes to the terminal's dispatch of ENQ, ESC and DLE, so that
// the host's first packets of an exchange reach enter_protocol, negotiate, answer_query and the
// transfer request, with a download or an upload running to its end over in-memory files.
//
// Input: eight header bytes, then the line.
//   [0] bits 0-1: the settings in force at the start: the program's start values, Quick B
//       with 512-byte blocks, Quick B with CRC, 1024 and send-ahead, Quick B with CRC and 128;
//       bits 2-3: seq_num 0, 3, 8, 9
//   [1] size of every file opened, in units of 97 bytes
//   [2] bit 0 open fails, bit 1 create fails, bit 2 writes stop at [3] * 64 bytes,
//       bit 3 reads fail from [3] * 64 bytes on
//   [3] the limit of [2]
//   [4] [5] ESC typed once (b - 1) * 8 line bytes are in; 0: no key
//   [6] 250 ticks of silence before line byte (b - 1) * 8; 0: none
//   [7] bit 0: the keys are Alt-X; bit 1: the line comes a byte a tick
// After each exchange the settings must be ones this side can work with: block_size a multiple
// of 128 from 128 to 1024 or the 511 of an ENQ, window 1 or 2 and 2 only with send-ahead, the
// send window consistent, and no file left open. The tiny PC traps on a file operation with a
// name outside the working directory. A download's file holds only bytes the line carried.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "console/console.h"
#include "protocol/protocol.h"
#include "serial/serial.h"
#include "tests/fuzz/line_pc.h"
#include "transfer/transfer.h"

namespace {

constexpr std::size_t HEADER = 8;
constexpr std::size_t SIZE_UNIT = 97;
constexpr std::size_t LIMIT_UNIT = 64;
constexpr std::uint8_t DLE_BYTE = 0x10;
constexpr std::uint8_t ENQ_BYTE = 0x05;
constexpr std::uint8_t ESC_BYTE = 0x1B;

// Names the broken rule on standard error, so that a crash report says which it was.
#define CHECK(rule)                                                  \
    do {                                                             \
        if (!(rule)) {                                               \
            std::fprintf(stderr, "entry_fuzz: broken: %s\n", #rule); \
            __builtin_trap();                                        \
        }                                                            \
    } while (0)

// The program's start values, taken before the first run changes anything.
const ProtocolState start_values = [] {
    enq_defaults();  // as kivo_main starts
    return proto;
}();

void settle(std::uint8_t b) {
    proto = start_values;
    keyboard = KeyboardState{};
    switch (b & 3) {
        case 0: break;
        case 1:
            proto.quick_b = 1;
            proto.block_size = 512;
            break;
        case 2:
            proto.quick_b = 1;
            proto.use_crc = 1;
            proto.send_ahead = 1;
            proto.block_size = 1024;
            proto.window = 2;
            break;
        default:
            proto.quick_b = 1;
            proto.use_crc = 1;
            proto.block_size = 128;
            break;
    }
    static constexpr std::int16_t seqs[] = {0, 3, 8, 9};
    proto.seq_num = seqs[(b >> 2) & 3];
}

void check_settings() {
    const std::int16_t bs = proto.block_size;
    CHECK(bs == DEFAULT_BLOCK_SIZE || (bs >= 128 && bs <= 1024 && bs % 128 == 0));
    CHECK(proto.window == 1 || proto.window == 2);
    CHECK(proto.send_ahead <= 1);
    CHECK(proto.quick_b <= 1 && proto.use_crc <= 1);
    // A failed exchange may leave packets outstanding, and an ENQ after it narrows the window
    // before the next exchange empties it: so the bound is the slots', not the window's.
    CHECK(proto.outstanding >= 0 && proto.outstanding <= 2);
    CHECK(proto.next_slot <= 2 && proto.oldest_slot <= 2);
    CHECK((proto.oldest_slot + proto.outstanding) % 3 == proto.next_slot);
    CHECK(proto.rx_len >= 0 && proto.rx_len <= static_cast<std::int16_t>(PACKET_MAX));
    CHECK(line_pc::open_files() == 0);
}

// Every byte of a downloaded file came off the line, so the file is no longer than the line,
// and each of its bytes is a line byte as it came or unmasked (its low five bits).
void check_download(const std::uint8_t* line, std::size_t line_size) {
    std::size_t size = 0;
    const std::uint8_t* file = line_pc::created(&size);
    if (file == nullptr) return;
    CHECK(size <= line_size);
    bool seen[256] = {};
    for (std::size_t i = 0; i < line_size; ++i) {
        seen[line[i]] = true;
        seen[line[i] & 0x1F] = true;
    }
    for (std::size_t i = 0; i < size; ++i) CHECK(seen[file[i]]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HEADER) return 0;
    const std::uint8_t* line = data + HEADER;
    const std::size_t line_size = size - HEADER;

    line_pc::Script script = line_pc::script_from(data, size, HEADER);
    script.upload_size = data[1] * SIZE_UNIT;
    script.open_fails = (data[2] & 1) != 0;
    script.create_fails = (data[2] & 2) != 0;
    script.write_limit = (data[2] & 4) != 0 ? data[3] * LIMIT_UNIT : line_pc::FILE_MAX;
    script.read_error_at = (data[2] & 8) != 0 ? data[3] * LIMIT_UNIT : line_pc::FILE_MAX;
    line_pc::start(script);
    serial_open(0, 1);
    settle(data[0]);
    check_settings();

    // The terminal loop's dispatch of line bytes. Its keyboard only drops keys (a key typed here
    // is for the protocol's abort alone), and it ends once the line is spent and the ring empty,
    // or, as the program would, after an exchange that Alt-X ended.
    for (;;) {
        const std::int16_t c = serial_get();
        if (c < 0) {
            if (line_pc::delivered() >= line_size) break;
            while (key_ready() != 0) (void)get_key();
            cpu_idle();
            continue;
        }
        switch (static_cast<std::uint8_t>(c & 0x7F)) {
            case DLE_BYTE: enter_protocol(); break;
            case ENQ_BYTE: on_enq(); break;
            case ESC_BYTE: send_identification(); break;
            default: break;
        }
        check_settings();
        // No key typed during an exchange outlives it.
        CHECK(keyboard.key_pending == 0 && proto.abort_typed == 0);
        if (keyboard.quit_typed != 0) break;
    }
    check_download(line, line_size);
    serial_close();
    return 0;
}
