// A tty's rate and data format as the kernel holds them (any rate, not only the standard ones).
#pragma once

#include <string>

struct TtySettings {
    unsigned speed = 0;
    int data_bits = 0;
    char parity = '?';  // 'n', 'e', 'o'
    int stop_bits = 0;
};

// Opens the tty at path for a look (it must not be held exclusively); false when it cannot.
bool tty_settings(const std::string& path, TtySettings* out);
