// pingpong: the ceiling of a window of two over a line, for the benchmark's case with no rate
// limit. Two small programs (this one, as sender and as receiver) move a file over the line
// emulator the way the B protocol's send-ahead does, and with nothing else: the sender keeps at
// most two 1 KiB packets unacknowledged, the receiver writes each packet to its file and answers
// it with a two-byte acknowledgement at once. There is no check value, no masking, no emulated
// UART and no console, so the figure is what the relay, the ptys and the scheduler leave for a
// protocol of this shape: how near KIVO comes to it shows what its own code costs.
//
//   pingpong send FILE      < LINE > LINE   sends FILE, exits 0 once every packet is answered
//   pingpong receive FILE   < LINE > LINE   writes FILE, exits 0 after the closing packet
//
// The line is standard input (read) and standard output (write), made raw when it is a tty.
// A packet is a two-byte length (little-endian, 0 to 1024) and that many bytes; length 0 is
// the closing packet, answered like the others. An acknowledgement is "A" and the packet's
// number modulo 10 as a digit, which the sender checks. Every wait is bounded: ten seconds of
// silence end either side with status 1.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t BLOCK = 1024;
constexpr std::size_t HEADER = 2;
constexpr int WINDOW = 2;
constexpr int SILENCE_MS = 10000;

void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;  // a pipe or a socket: nothing to set
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads exactly n bytes from the line, waiting at most SILENCE_MS for each read.
bool read_exactly(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        pollfd in = {fd, POLLIN, 0};
        const int ready = poll(&in, 1, SILENCE_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t r = read(fd, p, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "pingpong: %s%s%s\n", what, errno != 0 ? ": " : "",
                 errno != 0 ? std::strerror(errno) : "");
    return 1;
}

int send_file(const char* name) {
    const int file = open(name, O_RDONLY | O_CLOEXEC);
    if (file < 0) return fail("cannot open the file");
    int sent = 0;
    int answered = 0;
    bool closed = false;  // the closing packet has gone out
    while (!closed || answered < sent) {
        while (!closed && sent - answered < WINDOW) {
            std::uint8_t packet[HEADER + BLOCK];
            const ssize_t n = read(file, packet + HEADER, BLOCK);
            if (n < 0) return fail("cannot read the file");
            packet[0] = static_cast<std::uint8_t>(n & 0xFF);
            packet[1] = static_cast<std::uint8_t>(n >> 8);
            if (!write_all(1, packet, HEADER + static_cast<std::size_t>(n))) {
                return fail("cannot write the line");
            }
            ++sent;
            closed = n == 0;
        }
        std::uint8_t ack[2];
        errno = 0;
        if (!read_exactly(0, ack, sizeof ack)) return fail("no acknowledgement");
        if (ack[0] != 'A' || ack[1] != '0' + answered % 10) {
            errno = 0;
            return fail("a wrong acknowledgement");
        }
        ++answered;
    }
    close(file);
    return 0;
}

// The line's bytes as they come, read in as large pieces as it gives: with two packets in
// flight, one read often takes the end of one and the start of the next.
struct Input {
    std::uint8_t bytes[WINDOW * (HEADER + BLOCK)];
    std::size_t start = 0;
    std::size_t end = 0;
};

// Waits until in holds n bytes from in.start on; false when the line is silent or gone.
bool have(Input& in, std::size_t n) {
    if (in.end - in.start >= n) return true;
    std::memmove(in.bytes, in.bytes + in.start, in.end - in.start);
    in.end -= in.start;
    in.start = 0;
    while (in.end < n) {
        pollfd p = {0, POLLIN, 0};
        const int ready = poll(&p, 1, SILENCE_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t r = read(0, in.bytes + in.end, sizeof in.bytes - in.end);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        in.end += static_cast<std::size_t>(r);
    }
    return true;
}

int receive_file(const char* name) {
    const int file = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0) return fail("cannot create the file");
    Input in;
    for (int number = 0;; ++number) {
        errno = 0;
        if (!have(in, HEADER)) return fail("no packet");
        const std::size_t n = in.bytes[in.start] | static_cast<std::size_t>(in.bytes[in.start + 1])
                                                       << 8;
        if (n > BLOCK) {
            errno = 0;
            return fail("a packet longer than a block");
        }
        if (!have(in, HEADER + n)) return fail("a packet cut short");
        if (!write_all(file, in.bytes + in.start + HEADER, n)) return fail("cannot write the file");
        in.start += HEADER + n;
        const std::uint8_t ack[2] = {'A', static_cast<std::uint8_t>('0' + number % 10)};
        if (!write_all(1, ack, sizeof ack)) return fail("cannot write the line");
        if (n == 0) break;
    }
    return close(file) == 0 ? 0 : fail("cannot close the file");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "send") != 0 && std::strcmp(argv[1], "receive") != 0)) {
        std::fputs("usage: pingpong send|receive FILE   (the line on standard input and output)\n",
                   stderr);
        return 2;
    }
    make_raw(0);
    if (isatty(1)) make_raw(1);
    return std::strcmp(argv[1], "send") == 0 ? send_file(argv[2]) : receive_file(argv[2]);
}
