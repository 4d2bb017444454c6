// The list of serial ports, read from a fake sysfs tree laid out as the kernel lays it out.
#include "port_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace serial;
namespace fs = std::filesystem;

namespace {

class FakeSysfs {
public:
    FakeSysfs() : root(fs::temp_directory_path() / ("brenvik-sysfs-" + std::to_string(getpid()))) {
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
    // A virtual terminal, console or pty master: no device link.
    void addVirtual(const std::string& name) {
        const fs::path dir = root / "devices/virtual/tty" / name;
        fs::create_directories(dir);
        fs::create_directory_symlink(fs::relative(dir, root / "class/tty"),
                                     root / "class/tty" / name);
    }

    fs::path root;
};

TEST(ListSerialPorts, ListsRealPortsInNaturalOrderAndSkipsPhantomsAndVirtualTerminals) {
    FakeSysfs sys;
    for (const char* v : {"tty", "tty0", "tty1", "tty63", "console", "ptmx"}) {
        sys.addVirtual(v);
    }
    // Legacy 16550 slots: the first has a UART (type 4, 16550A), the others are placeholders
    // of the 8250 platform driver.
    sys.addTty("ttyS0", "pnp/00:05", "pnp/drivers/serial", 4);
    sys.addTty("ttyS1", "platform/serial8250", "platform/drivers/serial8250", 0);
    sys.addTty("ttyS2", "platform/serial8250", "platform/drivers/serial8250", 0);
    sys.addTty("ttyS3", "platform/serial8250", "platform/drivers/serial8250", 0);
    // No `type` attribute: judged by the driver.
    sys.addTty("ttyS10", "platform/serial8250", "platform/drivers/serial8250");
    sys.addTty("ttyS11", "pnp/00:06", "pnp/drivers/serial");
    sys.addTty("ttyUSB10", "usb/1-1.4:1.0/ttyUSB10", "usb-serial/drivers/ftdi_sio");
    sys.addTty("ttyUSB2", "usb/1-1.3:1.0/ttyUSB2", "usb-serial/drivers/ftdi_sio");
    sys.addTty("ttyUSB0", "usb/1-1.2:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    sys.addTty("ttyACM0", "usb/1-1.1:1.0", "usb/drivers/cdc_acm");

    const SerialPortList list = ListSerialPorts(sys.root.string());
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.paths, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS11",
                                                    "/dev/ttyUSB0", "/dev/ttyUSB2",
                                                    "/dev/ttyUSB10"}));
    // The one a window selects.
    EXPECT_EQ(list.paths.back(), "/dev/ttyUSB10");

    EXPECT_EQ(ListSerialPorts(sys.root.string(), "/devroot").paths.front(), "/devroot/ttyACM0");
}

TEST(ListSerialPorts, NoPortsIsAnEmptyListNotAnError) {
    FakeSysfs sys;
    sys.addVirtual("tty0");
    sys.addTty("ttyS0", "platform/serial8250", "platform/drivers/serial8250", 0);
    const SerialPortList list = ListSerialPorts(sys.root.string());
    EXPECT_TRUE(list.ok());
    EXPECT_TRUE(list.paths.empty());
}

TEST(ListSerialPorts, AnUnreadableDirectoryIsAnError) {
    const SerialPortList list = ListSerialPorts("/nonexistent-sysfs-root");
    EXPECT_FALSE(list.ok());
    EXPECT_EQ(list.error, ENOENT);
    EXPECT_TRUE(list.paths.empty());
}

TEST(NaturalLess, OrdersDigitRunsByValue) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"ttyUSB2", "ttyUSB10", true},  {"ttyUSB10", "ttyUSB2", false},
        {"ttyUSB1", "ttyUSB1", false},  {"ttyACM9", "ttyUSB0", true},
        {"ttyS9", "ttyS10", true},      {"ttyUSB", "ttyUSB0", true},
        {"ttyUSB01", "ttyUSB1", false}, {"ttyUSB1", "ttyUSB01", true},
        {"ttyUSB007", "ttyUSB10", true}, {"a2b10", "a2b9", false},
        {"", "a", true},                {"a", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
    std::vector<std::string> v = {"ttyUSB10", "ttyUSB2", "ttyS1", "ttyUSB1", "ttyACM10", "ttyACM2"};
    std::sort(v.begin(), v.end(), NaturalLess);
    EXPECT_EQ(v, (std::vector<std::string>{"ttyACM2", "ttyACM10", "ttyS1", "ttyUSB1", "ttyUSB2",
                                           "ttyUSB10"}));
}

}  // namespace
