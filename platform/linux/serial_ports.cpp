// The serial ports of this machine, from sysfs and /dev (see serial_ports.h).

#include "platform/linux/serial_ports.h"

#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/linux/printable.h"

namespace linux_pc {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t SYSFS_VALUE_MAX = 256;  // a USB string is at most 126 UTF-16 units
constexpr int DEVICE_DEPTH_MAX = 16;          // parents looked at for the USB device

// The first line of a sysfs attribute, "" when there is none.
std::string attribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string value;
    if (!in) return value;
    char c;
    while (value.size() < SYSFS_VALUE_MAX && in.get(c) && c != '\n') value += c;
    return value;
}

// The last part of what a link points to ("../../bus/usb/drivers/cdc_acm" gives cdc_acm).
std::string link_name(const fs::path& link, std::string* target = nullptr) {
    std::error_code ec;
    const fs::path to = fs::read_symlink(link, ec);
    if (ec) return "";
    if (target != nullptr) *target = to.string();
    return to.filename().string();
}

// The driver of a tty's device. The serial core of newer kernels puts devices of its own
// ("port", "ctrl" on the serial-base bus) between the tty and the UART's real device: the
// driver that says something to a user is that of the first parent off that bus.
std::string driver_of(const fs::path& link) {
    std::error_code ec;
    fs::path device = fs::canonical(link, ec);
    if (ec) return "";
    for (int depth = 0; depth < DEVICE_DEPTH_MAX && !device.empty(); ++depth) {
        std::string target;
        const std::string name = link_name(device / "driver", &target);
        if (!name.empty() && target.find("/serial-base/") == std::string::npos) return name;
        device = device.parent_path();
    }
    return "";
}

// The USB device (the directory with idVendor and idProduct) above a tty's device, within
// root's sys/devices; "" when the port is not on USB.
fs::path usb_device_of(const fs::path& device, const fs::path& devices) {
    std::error_code ec;
    fs::path at = fs::canonical(device, ec);
    if (ec) return {};
    const std::string limit = devices.string();
    for (int depth = 0; depth < DEVICE_DEPTH_MAX; ++depth) {
        const std::string here = at.string();
        const bool below = here.size() > limit.size() && here.compare(0, limit.size(), limit) == 0;
        if (!below) return {};  // the walk left the device tree: no USB device above
        if (fs::exists(at / "idVendor", ec) && fs::exists(at / "idProduct", ec)) return at;
        at = at.parent_path();
    }
    return {};
}

// The port's number for the order of the list: ttyS2 before ttyS10.
bool name_order(const SerialPort& a, const SerialPort& b) {
    const auto split = [](const std::string& n) {
        std::size_t digits = n.size();
        while (digits > 0 && n[digits - 1] >= '0' && n[digits - 1] <= '9') --digits;
        const std::string stem = n.substr(0, digits);
        const unsigned long number =
            digits < n.size() ? std::strtoul(n.c_str() + digits, nullptr, 10) : 0;
        return std::make_pair(stem, number);
    };
    return split(a.name) < split(b.name);
}

}  // namespace

std::vector<SerialPort> serial_ports(const std::string& root_dir) {
    const fs::path root = root_dir.empty() ? fs::path("/") : fs::path(root_dir);
    const fs::path devices = fs::weakly_canonical(root / "sys/devices");
    std::vector<SerialPort> ports;
    std::error_code ec;
    for (fs::directory_iterator it(root / "sys/class/tty", ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path tty = it->path();
        const fs::path device = tty / "device";
        if (!fs::exists(device, ec)) continue;  // virtual: a console, a pty
        SerialPort p;
        p.name = tty.filename().string();
        if (p.name.compare(0, 4, "ttyS") == 0) {
            const std::string type = attribute(tty / "type");
            if (type.empty() || type == "0") continue;  // no UART answered at that address
        }
        if (!fs::exists(root / "dev" / p.name, ec)) continue;
        p.device = "/dev/" + p.name;
        p.driver = driver_of(device);
        const fs::path usb = usb_device_of(device, devices);
        if (!usb.empty()) {
            p.usb_id = attribute(usb / "idVendor") + ":" + attribute(usb / "idProduct");
            p.manufacturer = attribute(usb / "manufacturer");
            p.product = attribute(usb / "product");
            p.serial = attribute(usb / "serial");
        }
        ports.push_back(p);
    }
    std::sort(ports.begin(), ports.end(), name_order);

    // The stable names: links whose target's last part is the port's name.
    std::vector<fs::path> links;
    for (fs::directory_iterator it(root / "dev/serial/by-id", ec), end; !ec && it != end;
         it.increment(ec)) {
        links.push_back(it->path());
    }
    std::sort(links.begin(), links.end());
    for (const fs::path& link : links) {
        const std::string target = link_name(link);
        for (SerialPort& p : ports) {
            if (target == p.name)
                p.by_id.push_back("/dev/serial/by-id/" + link.filename().string());
        }
    }
    return ports;
}

std::string serial_port_line(const SerialPort& p) {
    std::string line;
    for (const std::string& name : p.by_id) line += name + " -> ";
    line += p.device;
    std::string about;
    const auto add = [&about](const std::string& what) {
        if (what.empty()) return;
        if (!about.empty()) about += ", ";
        about += what;
    };
    add(p.driver);
    if (!p.usb_id.empty()) add("USB " + p.usb_id);
    add(p.manufacturer);
    add(p.product);
    if (!p.serial.empty()) add("serial " + p.serial);
    if (!about.empty()) line += " (" + about + ")";
    // A USB device chooses its own strings: what a person may not see of them is shown as '?'.
    return text_shown(line);
}

void list_serial_ports(const std::string& root, std::FILE* out) {
    const std::vector<SerialPort> ports = serial_ports(root);
    if (ports.empty()) std::fputs("no serial ports found\n", out);
    for (const SerialPort& p : ports) std::fprintf(out, "%s\n", serial_port_line(p).c_str());
    std::fflush(out);
}

std::string permission_advice(const char* path) {
    struct stat st {};
    // A group without read and write on the device would not help: no advice then.
    if (stat(path, &st) != 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return "";
    // getgrgid's record is static; this runs once, on the main thread, before the program ends.
    const group* g = getgrgid(st.st_gid);
    const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
    return "the device's group is " + name + ": sudo usermod -aG " + name +
           " $USER, then log in again";
}

}  // namespace linux_pc
