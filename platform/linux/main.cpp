// kivo on Linux: the options that say what plays the serial ports, then the program itself.
//
//   kivo [--com1 LINE] [--com2 LINE] [[[HALF|FULL] PORTNUMBER] BAUDRATE]
//
// Options come first; the first word that is not one starts the positional words, which go to
// the program unchanged.

#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/linux/linux_pc.h"
#include "terminal/terminal.h"

namespace {

constexpr char linux_options[] =
    " options:  --com1 LINE   what plays COM1 (default /dev/ttyS0)\r\n"
    "           --com2 LINE   what plays COM2 (default /dev/ttyS1)\r\n"
    "           LINE is a serial device or tcp:HOST:PORT\r\n"
    "           --help, --version\r\n";

void say(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t w = write(1, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

[[noreturn]] void help(int status) {
    say(kivo_usage);
    say(linux_options);
    _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(option, "--help") == 0) help(0);
        if (std::strcmp(option, "--version") == 0) {
            say(kivo_banner);
            return 0;
        }
        const int com = std::strcmp(option, "--com1") == 0   ? 1
                        : std::strcmp(option, "--com2") == 0 ? 2
                                                             : 0;
        if (com == 0 || i + 1 == argc) help(1);
        linux_set_line(com, argv[++i]);
    }
    std::vector<const char*> words = {argv[0]};
    for (; i < argc; ++i) words.push_back(argv[i]);
    linux_start();
    kivo_main(static_cast<int>(words.size()), words.data());
}
