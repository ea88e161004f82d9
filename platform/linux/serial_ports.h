// The serial ports of this machine as sysfs and /dev show them, for `kivo --list`, and the
// advice for a device that cannot be opened for lack of permission.
//
// Everything is read beneath a root directory ("/" on a real machine), so that a test can
// build a tree of its own: ROOT/sys/class/tty/NAME (a link into ROOT/sys/devices), its
// `device` link and that device's `driver` link, the USB device above it (idVendor,
// idProduct, manufacturer, product, serial), ROOT/dev/NAME, and the links in
// ROOT/dev/serial/by-id/ whose targets end in NAME.
//
//   serial_ports(root)      the ports found, in the order of their names (ttyS2 before
//                           ttyS10). A tty is a port when it has a device behind it (the
//                           virtual consoles and ptys have none) and a node in /dev; a ttyS
//                           port only when the kernel found a UART there (its `type` is not 0).
//                           What cannot be read is left empty. Nothing found: empty.
//   serial_port_line(port)  one line of text for it, without a newline: the by-id names, the
//                           device node, then what sysfs says. What a person may not see
//                           (printable.h; the strings come from the device itself) is shown
//                           as '?', one for each character or stray byte.
//   list_serial_ports(root, out)
//                           writes every port's line to out, or "no serial ports found"; one
//                           newline after each line.
//   permission_advice(path) for a device that open() refused with EACCES: "the device's group
//                           is G: sudo usermod -aG G $USER, then log in again", with the group
//                           of the file the path names (links followed); "" when it cannot be
//                           told or when that group may not read and write the device.

#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace linux_pc {

struct SerialPort {
    std::string name;                // ttyUSB0
    std::string device;              // /dev/ttyUSB0
    std::vector<std::string> by_id;  // /dev/serial/by-id/usb-..., sorted
    std::string driver;              // ftdi_sio, cdc_acm, serial8250, ...
    std::string usb_id;              // 0403:6001, or empty when the port is not on USB
    std::string manufacturer;        // the USB device's strings, when it has them
    std::string product;
    std::string serial;
};

std::vector<SerialPort> serial_ports(const std::string& root);
std::string serial_port_line(const SerialPort& port);
void list_serial_ports(const std::string& root, std::FILE* out);
std::string permission_advice(const char* path);

}  // namespace linux_pc
