// The host's transfer request, upload and download, and the progress line.

#include "transfer/transfer.h"

#include "console/console.h"
#include "pc/pc.h"
#include "protocol/protocol.h"
#include "serial/serial.h"

namespace {

// The name the host gave, as received, and whether it was too long for the buffer (such a name
// is refused, never cut short: a shortened name would be a different file).
struct TransferState {
    char name[NAME_MAX_LEN + 1];
    char shown[NAME_MAX_LEN + 1];
    bool name_too_long;
};
TransferState xfer;

bool name_acceptable(const char* name) {
    return !xfer.name_too_long && name_is_safe(name);
}

// The host chose the name, so it may hold control characters that would reach the user's
// terminal as escape sequences; they are shown as '?'. That includes 0x80..0x9F, which a
// terminal in an 8-bit mode takes as C1 controls (0x9B opens a control sequence).
void write_quoted_name(const char* prefix, const char* name) {
    std::uint16_t i = 0;
    for (; name[i] != '\0'; ++i) {
        const std::uint8_t c = static_cast<std::uint8_t>(name[i]);
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        xfer.shown[i] = control ? '?' : name[i];
    }
    xfer.shown[i] = '\0';
    con_puts(prefix);
    con_putc('"');
    con_puts(xfer.shown);
    con_puts("\"\r\n");
}

// An upload whose packet the send window gave up on (the host stopped answering, the user
// pressed ESC, or the host sent a failure packet) says so: the progress line alone, stopped at
// its block, looks like a pause, and a user waits at it for a transfer that has ended.
constexpr char SEND_FAILED[] = "** Failed to send packet...aborting **";

void write_message(const char* text) {
    con_puts("\r\n");
    con_puts(text);
    con_puts("\r\n");
}

// floor(value * mul / div), saturated at 2^32 - 1, with a 64-bit product and a plain restoring
// division: a position past 921,469 bytes times the rate factor overflows 32 bits, and a 16-bit
// DOS build has no library routine for 64-bit division. Positions and sizes take 64 bits where
// the platform reports them so (files past 4 GiB). mul stays below 2^SCALE_MUL_BITS, so the
// product fits for every value below 2^51 (2 PiB); a larger one saturates. div is a size or a
// tick count, below 2^63, so the remainder never loses its top bit.
constexpr int SCALE_MUL_BITS = 13;

std::uint32_t scale(std::uint64_t value, std::uint32_t mul, std::uint64_t div) {
    if ((value >> (64 - SCALE_MUL_BITS)) != 0) return 0xFFFFFFFFu;
    const std::uint64_t product = value * mul;
    std::uint64_t quotient = 0;
    std::uint64_t remainder = 0;
    for (int bit = 63; bit >= 0; --bit) {
        remainder = (remainder << 1) | ((product >> bit) & 1);
        if (remainder >= div) {
            remainder -= div;
            quotient |= std::uint64_t{1} << bit;
        }
    }
    return quotient > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(quotient);
}

// Bytes a second since the start. The tick counter restarts at midnight: the start is then
// moved back by a day, once, and stays below every later reading.
constexpr std::uint32_t TICKS_PER_256_SECONDS = 4661;  // 18.207 ticks a second, times 256
constexpr std::uint32_t PERCENT = 100;
static_assert(TICKS_PER_256_SECONDS < (1u << SCALE_MUL_BITS) && PERCENT < (1u << SCALE_MUL_BITS));

std::uint32_t transfer_rate(std::int32_t* start_tick, std::uint64_t position) {
    if (static_cast<std::int32_t>(tick_count()) < *start_tick) {
        *start_tick -= static_cast<std::int32_t>(TICKS_PER_DAY);
    }
    const std::uint32_t elapsed =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(tick_count()) - *start_tick);
    if (elapsed == 0) return 0;
    return scale(position, TICKS_PER_256_SECONDS, elapsed) >> 8;
}

void write_block_number(std::uint16_t block) {
    con_puts("Block #");
    print_uint(block, 4);
    con_puts(", ");
}

void write_position_and_rate(std::uint64_t position, std::uint32_t rate) {
    print_ulong(position, 9);
    con_puts(" Bytes, at ");
    print_ulong(rate, 4);
}

// The file's position for the progress line, which alone depends on it: a seek the system
// refuses shows the position before this block again rather than ending the transfer.
std::uint64_t progress_position(std::uint16_t handle, std::uint64_t before) {
    const std::uint64_t at = file_seek(handle, 0, 1);
    return at == FILE_SEEK_FAILED ? before : at;
}

}  // namespace

bool name_is_safe(const char* name) {
    if (name[0] == '\0' || name[0] == '/' || name[0] == '\\') return false;
    if (name[1] == ':') return false;  // a drive
    bool component_start = true;
    for (const char* p = name; *p != '\0'; ++p) {
        const std::uint8_t c = static_cast<std::uint8_t>(*p);
        if (c < 0x20 || c == 0x7F) return false;
        // A leading dot refuses ".." and hidden files alike; names of files that a host
        // offers never begin with one.
        if (component_start && c == '.') return false;
        component_start = (c == '/' || c == '\\');
    }
    return true;
}

void transfer_request() {
    // Only bytes the request carried count: past rx_len lie zeros or a refused attempt's bytes.
    const std::uint8_t direction = proto.rx_len > 1 ? proto.rx_buf[1] : 0;
    const std::uint8_t mode = proto.rx_len > 2 ? proto.rx_buf[2] : 0;
    if ((direction != TRANSFER_DOWNLOAD && direction != TRANSFER_UPLOAD) ||
        (mode != MODE_ASCII && mode != MODE_BINARY)) {
        send_failure(FAIL_NOT_DONE);
        return;
    }
    std::int16_t from = REQUEST_NAME;
    std::uint16_t n = 0;
    xfer.name_too_long = false;
    for (; from < proto.rx_len && proto.rx_buf[from] != 0; ++from) {
        if (n == NAME_MAX_LEN) {
            xfer.name_too_long = true;
            break;
        }
        xfer.name[n++] = static_cast<char>(proto.rx_buf[from]);
    }
    xfer.name[n] = '\0';
    const std::int16_t result =
        direction == TRANSFER_UPLOAD ? upload_file(xfer.name) : download_file(xfer.name);
    con_puts("\r\n");
    if (result == 1) write_message("Transfer successfully completed!");
}

std::int16_t upload_file(const char* name) {
    write_quoted_name("Sending ", name);
    const std::uint16_t handle = name_acceptable(name) ? file_open(name) : 0;
    if (handle == 0) {
        write_message("** Cannot find that file **");
        send_failure(FAIL_FILE);
        return 0;
    }
    const std::uint64_t size = file_seek(handle, 0, 2);
    // A file that cannot be brought back to its start would go out empty and be reported
    // complete: it counts as one that cannot be read.
    if (size == FILE_SEEK_FAILED || file_seek(handle, 0, 0) != 0) {
        file_close(handle);
        send_failure(FAIL_FILE);
        write_message("** Read failure...aborting **");
        return 0;
    }
    std::uint64_t position = 0;
    std::int32_t start_tick = static_cast<std::int32_t>(tick_count());
    std::uint16_t block = 1;
    con_puts("\r\n");
    std::int32_t count = 0;
    do {
        SendSlot& slot = proto.slots[proto.next_slot];
        slot.data[0] = TYPE_DATA;
        // Straight into the send slot behind the type byte: no buffer between file and line.
        count = file_read(handle, static_cast<std::uint32_t>(proto.block_size), &slot.data[1]);
        if (count > 0) {
            write_block_number(block);
            if (send_packet(static_cast<std::int16_t>(count)) == 0) {
                file_close(handle);
                write_message(SEND_FAILED);
                return 0;
            }
            ++block;
            position = progress_position(handle, position);
            write_position_and_rate(position, transfer_rate(&start_tick, position));
            con_puts("cps ");
            // A file that grew after its size was taken can pass 100%, never divide by zero.
            print_ulong(size == 0 ? PERCENT : scale(position, PERCENT, size), 3);
            con_puts("% Complete\r");
        }
    } while (count == proto.block_size);
    file_close(handle);
    if (count < 0) {
        send_failure(FAIL_FILE);
        write_message("** Read failure...aborting **");
        return 0;
    }
    std::uint8_t* data = proto.slots[proto.next_slot].data;
    data[0] = TYPE_TRANSFER;
    data[1] = TRANSFER_COMPLETE;
    if (send_packet(1) == 0) {
        write_message(SEND_FAILED);
        return 0;
    }
    write_message("Waiting for host...");
    if (flush_acks() == 0) {
        write_message(SEND_FAILED);
        return 0;
    }
    return 1;
}

std::int16_t download_file(const char* name) {
    write_quoted_name("Receiving ", name);
    const std::uint16_t handle = name_acceptable(name) ? file_create(name) : 0;
    if (handle == 0) {
        write_message("** Cannot open file...aborting **");
        send_failure(FAIL_FILE);
        return 0;
    }
    con_puts("\r\n");
    send_ack();
    std::int32_t start_tick = static_cast<std::int32_t>(tick_count());
    std::uint16_t block = 1;
    std::uint64_t position = 0;
    for (;;) {
        write_block_number(block);
        if (read_packet(FROM_DLE, NAK_ERRORS) == 0) {
            write_message("** Failed to receive packet...aborting **");
            file_close(handle);
            return 0;
        }
        // The type and the 'C' count only as far as the packet reaches (rx_len): an empty
        // packet is of no type, and "T" alone is no transfer-complete packet.
        switch (proto.rx_len > 0 ? proto.rx_buf[0] : 0) {
            case TYPE_FAILURE:
                send_ack();
                write_message("** Failure packet received...aborting **");
                file_close(handle);
                return 0;
            case TYPE_DATA: {
                const std::int32_t n = proto.rx_len - 1;
                // Acknowledged only once its bytes are in the file.
                if (file_write(handle, static_cast<std::uint32_t>(n), &proto.rx_buf[1]) != n) {
                    write_message("** Write failure...aborting **");
                    file_close(handle);
                    send_failure(FAIL_FILE);
                    return 0;
                }
                send_ack();
                ++block;
                position = progress_position(handle, position);
                write_position_and_rate(position, transfer_rate(&start_tick, position));
                con_puts("cps\r");
                break;
            }
            case TYPE_TRANSFER:
                if (proto.rx_len > 1 && proto.rx_buf[1] == TRANSFER_COMPLETE) {
                    file_close(handle);
                    send_ack();
                    return 1;
                }
                write_message("** Invalid termination packet...aborting **");
                file_close(handle);
                send_failure(FAIL_NOT_DONE);
                return 0;
            default:
                // Neither written nor acknowledged; the host repeats it or goes on.
                break;
        }
    }
}
