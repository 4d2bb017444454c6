// A fake sysfs tree laid out as the kernel lays out /sys/class/tty and the devices behind it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <unistd.h>

namespace fakesys {

namespace fs = std::filesystem;

class FakeSysfs {
    static inline int counter = 0;

public:
    FakeSysfs()
        : root(fs::temp_directory_path() /
               ("brenvik-sysfs-" + std::to_string(getpid()) + "-" + std::to_string(counter++))) {
        fs::remove_all(root);
        fs::create_directories(root / "class/tty");
        fs::create_directories(root / "bus/platform/drivers/serial8250");
        fs::create_directories(root / "bus/pnp/drivers/serial");
        fs::create_directories(root / "bus/usb-serial/drivers/ftdi_sio");
        fs::create_directories(root / "bus/usb/drivers/cdc_acm");
    }
    ~FakeSysfs() { fs::remove_all(root); }

    // A class/tty entry: a link to the tty's directory under devices/, which holds `device`
    // (a link to the parent device, whose `driver` links to its driver) when there is one.
    void addTty(const std::string& name, const std::string& deviceDir, const std::string& driver,
                int type = -1) {
        const fs::path ttyDir = root / "devices" / deviceDir / "tty" / name;
        fs::create_directories(ttyDir);
        if (!driver.empty()) {
            const fs::path dev = root / "devices" / deviceDir;
            fs::create_directory_symlink(fs::relative(dev, ttyDir), ttyDir / "device");
            if (!fs::is_symlink(dev / "driver")) {
                fs::create_directory_symlink(fs::relative(root / "bus" / driver, dev),
                                             dev / "driver");
            }
        }
        if (type >= 0) {
            std::ofstream(ttyDir / "type") << type << "\n";
        }
        fs::create_directory_symlink(fs::relative(ttyDir, root / "class/tty"),
                                     root / "class/tty" / name);
    }
    // A port that went away: its class/tty entry and the tty's directory.
    void removeTty(const std::string& name) {
        const fs::path entry = root / "class/tty" / name;
        const fs::path ttyDir = fs::canonical(entry);
        fs::remove(entry);
        fs::remove_all(ttyDir);
    }

    // A virtual terminal, console or pty master: no device link.
    void addVirtual(const std::string& name) {
        const fs::path dir = root / "devices/virtual/tty" / name;
        fs::create_directories(dir);
        fs::create_directory_symlink(fs::relative(dir, root / "class/tty"),
                                     root / "class/tty" / name);
    }

    // The USB device's attributes (idVendor, idProduct, manufacturer, product, serial) in
    // devices/<usbDeviceDir>; empty values are left out.
    void addUsbDevice(const std::string& usbDeviceDir, const std::string& vendor, const std::string& product,
                      const std::string& manufacturer, const std::string& productName, const std::string& serial) {
        const fs::path dir = root / "devices" / usbDeviceDir;
        fs::create_directories(dir);
        const std::pair<const char*, std::string> attributes[] = {
            {"idVendor", vendor}, {"idProduct", product}, {"manufacturer", manufacturer},
            {"product", productName}, {"serial", serial}};
        for (const auto& [file, value] : attributes) {
            if (!value.empty()) std::ofstream(dir / file) << value << "\n";
        }
    }

    // An entry whose `device` link cannot be followed (a link loop): stat fails with ELOOP.
    void addBroken(const std::string& name) {
        const fs::path ttyDir = root / "devices/broken" / name;
        fs::create_directories(ttyDir);
        fs::create_symlink("device", ttyDir / "device");
        fs::create_directory_symlink(fs::relative(ttyDir, root / "class/tty"), root / "class/tty" / name);
    }

    fs::path root;
};

}  // namespace fakesys
