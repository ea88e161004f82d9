// File operations over the DOS file services. 0 is never a file handle (it is standard input),
// so it can stand for failure.

#include "pc/pc.h"
#include "transfer/transfer.h"

namespace {

constexpr std::uint8_t ACCESS_READ = 0;
constexpr std::uint16_t ATTRIBUTE_NORMAL = 0;
constexpr std::uint32_t CALL_MAX = 32768;  // the most one read or write system call moves

std::uint16_t as_handle(std::int32_t result) {
    return result > 0 ? static_cast<std::uint16_t>(result) : 0;
}

std::uint16_t call_size(std::uint32_t count) {
    return static_cast<std::uint16_t>(count < CALL_MAX ? count : CALL_MAX);
}

}  // namespace

std::uint16_t file_open(const char* name) {
    return as_handle(dos_open(name, ACCESS_READ));
}

std::uint16_t file_create(const char* name) {
    return as_handle(dos_create(name, ATTRIBUTE_NORMAL));
}

std::int32_t file_read(std::uint16_t handle, std::uint32_t count, void* buffer) {
    const std::int32_t n = dos_read(handle, buffer, call_size(count));
    return n < 0 ? -1 : n;
}

std::int32_t file_write(std::uint16_t handle, std::uint32_t count, const void* buffer) {
    const std::int32_t n = dos_write(handle, buffer, call_size(count));
    return n < 0 ? -1 : n;
}

std::uint64_t file_seek(std::uint16_t handle, std::int32_t offset, std::uint8_t origin) {
    std::uint64_t position = 0;
    if (dos_seek(handle, offset, origin, &position) < 0) return FILE_SEEK_FAILED;
    return position;
}

void file_close(std::uint16_t handle) {
    dos_close(handle);
}
