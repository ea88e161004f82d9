// `kivo --list` over a sysfs and /dev tree built here: which ttys count as ports, what is said
// of each, the stable names, the order, and what a hostile USB device's strings become.

#include "platform/linux/serial_ports.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/pty_harness.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text << "\n";
}

void link(const fs::path& at, const std::string& target) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(target, at);
}

// A machine as the kernel shows it, beneath root.
class FakeMachine {
  public:
    fs::path root() const { return dir_.path(); }

    // A tty whose device is `device` (under sys/devices), bound to `driver` on `bus`. The tty
    // directory sits in the device's tty/ folder and sys/class/tty links to it, as sysfs has it.
    void tty(const std::string& name, const std::string& device, const std::string& bus,
             const std::string& driver, bool dev_node = true) {
        const fs::path dev = sys() / "devices" / device;
        const fs::path tty_dir = dev / "tty" / name;
        fs::create_directories(tty_dir);
        bind(device, bus, driver);
        fs::create_directory_symlink("../../../" + fs::path(device).filename().string(),
                                     tty_dir / "device");
        link(sys() / "class/tty" / name, "../../devices/" + device + "/tty/" + name);
        if (dev_node) put(root() / "dev" / name, "");
    }
    void bind(const std::string& device, const std::string& bus, const std::string& driver) {
        const fs::path dev = sys() / "devices" / device;
        fs::create_directories(dev);
        std::string up;
        for (const auto& part : fs::path("devices/" + device)) {
            (void)part;
            up += "../";
        }
        fs::create_directory_symlink(up + "bus/" + bus + "/drivers/" + driver, dev / "driver");
    }
    void usb(const std::string& device, const std::string& vendor, const std::string& product_id,
             const std::string& manufacturer, const std::string& product,
             const std::string& serial) {
        const fs::path dev = sys() / "devices" / device;
        put(dev / "idVendor", vendor);
        put(dev / "idProduct", product_id);
        if (!manufacturer.empty()) put(dev / "manufacturer", manufacturer);
        if (!product.empty()) put(dev / "product", product);
        if (!serial.empty()) put(dev / "serial", serial);
    }
    void attribute(const std::string& tty, const std::string& name, const std::string& value) {
        put(sys() / "class/tty" / tty / name, value);
    }
    void by_id(const std::string& name, const std::string& tty) {
        link(root() / "dev/serial/by-id" / name, "../../" + tty);
    }
    // A virtual tty: in the class, without a device.
    void virtual_tty(const std::string& name) {
        fs::create_directories(sys() / "devices/virtual/tty" / name);
        link(sys() / "class/tty" / name, "../../devices/virtual/tty/" + name);
        put(root() / "dev" / name, "");
    }

  private:
    fs::path sys() const { return root() / "sys"; }
    e2e::TempDir dir_;
};

std::string listing(const fs::path& root) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    linux_pc::list_serial_ports(root.string(), out);
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

TEST(SerialPorts, ListsRealPortsWithWhatSysfsSaysInTheOrderOfTheirNames) {
    FakeMachine m;
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-2";
    m.usb(usb, "0403", "6001", "FTDI", "FT232R USB UART", "A10K1QX5");
    m.tty("ttyUSB0", usb + "/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    m.bind(usb + "/1-2:1.0", "usb", "ftdi_sio");
    m.by_id("usb-FTDI_FT232R_USB_UART_A10K1QX5-if00-port0", "ttyUSB0");
    // A device whose strings try to reach the terminal: an ESC, a C1 CSI in UTF-8 and alone, a
    // bell, a character with 0x9B inside (U+015B: CSI to an 8-bit terminal); an e-acute passes.
    const std::string acm = "pci0000:00/0000:00:14.0/usb1/1-3";
    m.usb(acm, "2341", "0043", std::string("\x1b[2JEvil\xc2\x9b") + "31m",
          std::string("Uno\x07 \x9b") + "6n \xc5\x9b caf\xc3\xa9", "");
    m.tty("ttyACM0", acm + "/1-3:1.0", "usb", "cdc_acm");
    // Newer kernels: the UART's tty hangs off serial-base devices below the real one.
    m.bind("pnp0/00:05", "pnp", "serial");
    m.bind("pnp0/00:05/00:05:0", "serial-base", "ctrl");
    m.tty("ttyS0", "pnp0/00:05/00:05:0/00:05:0.0", "serial-base", "port");
    m.attribute("ttyS0", "type", "4");
    for (const char* name : {"ttyS1", "ttyS2", "ttyS10"}) {
        m.tty(name, std::string("platform/serial8250/") + name, "platform", "serial8250");
        m.attribute(name, "type", std::string(name) == "ttyS1" ? "0" : "4");  // ttyS1: no UART
    }
    m.virtual_tty("tty0");
    m.virtual_tty("ptmx");
    // A port the kernel knows that has no node in this /dev (a container's, say).
    m.tty("ttyUSB1", usb + "/1-2:1.1/ttyUSB1", "usb-serial", "ftdi_sio", false);

    EXPECT_EQ(listing(m.root()),
              "/dev/ttyACM0 (cdc_acm, USB 2341:0043, ?[2JEvil?31m, Uno? ?6n ? caf\xc3\xa9)\n"
              "/dev/ttyS0 (serial)\n"
              "/dev/ttyS2 (serial8250)\n"
              "/dev/ttyS10 (serial8250)\n"
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1QX5-if00-port0 -> /dev/ttyUSB0 "
              "(ftdi_sio, USB 0403:6001, FTDI, FT232R USB UART, serial A10K1QX5)\n");
}

TEST(SerialPorts, NothingFoundIsOneLine) {
    FakeMachine empty;
    EXPECT_EQ(listing(empty.root()), "no serial ports found\n");
    FakeMachine only_virtual;
    only_virtual.virtual_tty("tty1");
    EXPECT_EQ(listing(only_virtual.root()), "no serial ports found\n");
}

TEST(SerialPorts, PermissionAdviceNamesTheDevicesGroupOnlyWhereItHelps) {
    e2e::TempDir dir;
    const std::string device = dir.path() + "/ttyUSB0";
    put(device, "");
    const std::string by_id = dir.path() + "/by-id";
    fs::create_symlink(device, by_id);
    const gid_t gid = getegid();
    ASSERT_EQ(chown(device.c_str(), static_cast<uid_t>(-1), gid), 0);
    const group* g = getgrgid(gid);
    ASSERT_NE(g, nullptr);
    const std::string name = g->gr_name;

    ASSERT_EQ(chmod(device.c_str(), 0660), 0);
    const std::string advice = "the device's group is " + name + ": sudo usermod -aG " + name +
                               " $USER, then log in again";
    EXPECT_EQ(linux_pc::permission_advice(device.c_str()), advice);
    EXPECT_EQ(linux_pc::permission_advice(by_id.c_str()), advice);  // the link is followed
    ASSERT_EQ(chmod(device.c_str(), 0600), 0);  // joining the group would not help
    EXPECT_EQ(linux_pc::permission_advice(device.c_str()), "");
    EXPECT_EQ(linux_pc::permission_advice((dir.path() + "/none").c_str()), "");
}

}  // namespace
