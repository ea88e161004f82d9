// File transfer: the dispatch of an exchange, the host's transfer request, upload, download, and
// the file operations.
//
//   enter_protocol()        after DLE in the terminal loop: opens the exchange (open_exchange) and
//                           runs the one its first packet names to its end: '+' negotiate, '?'
//                           answer_query, 'T' transfer_request, any other type failure 'N'.
//   transfer_request()      the 'T' case of an exchange: checks direction and mode, copies the
//                           name, runs the transfer, writes the result line.
//   upload_file(name)       sends the file to the host; 1 when every packet, the transfer-complete
//                           packet included, was acknowledged.
//   download_file(name)     receives the file from the host; 1 when the transfer-complete packet
//                           arrived.
//   name_is_safe(name)      whether a name the host chose stays inside the working directory:
//                           not empty, not absolute, no drive, no component starting with '.',
//                           no control character.
//
// File operations (0 is never a file handle, so it stands for failure):
//   file_open(name)             an existing file for reading; handle or 0.
//   file_create(name)           a new or truncated file; handle or 0.
//   file_read(h, count, buf)    bytes read, 0 at end of file, -1 on error.
//   file_write(h, count, buf)   bytes written (fewer when the disk is full), -1 on error.
//   file_seek(h, offset, origin)  the new position; origin 0 start, 1 current, 2 end. 64 bits
//                               wide, so that sizes and positions past 4 GiB stay right where
//                               the platform reports them (DOS has 32 bits of it).
//                               FILE_SEEK_FAILED when the system refuses the move.
//   file_close(h)

#pragma once

#include <cstdint>

constexpr std::uint16_t NAME_MAX_LEN = 255;  // the name buffer holds this many bytes and a NUL
constexpr std::uint64_t FILE_SEEK_FAILED = ~std::uint64_t{0};  // no position a file can have

void enter_protocol();
void transfer_request();
std::int16_t upload_file(const char* name);
std::int16_t download_file(const char* name);
bool name_is_safe(const char* name);

std::uint16_t file_open(const char* name);
std::uint16_t file_create(const char* name);
std::int32_t file_read(std::uint16_t handle, std::uint32_t count, void* buffer);
std::int32_t file_write(std::uint16_t handle, std::uint32_t count, const void* buffer);
std::uint64_t file_seek(std::uint16_t handle, std::int32_t offset, std::uint8_t origin);
void file_close(std::uint16_t handle);
