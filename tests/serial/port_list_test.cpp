// The list of serial ports, read from a fake sysfs tree laid out as the kernel lays it out.
#include "port_list.h"
#include "fake_sysfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace serial;
namespace fs = std::filesystem;

namespace {

using fakesys::FakeSysfs;

// Checks how serial ports are found, ordered and described. The listing and description tests fill
// a FakeSysfs with entries first and then pass its root to ListSerialPorts or DescribeSerialPort;
// the one exception passes a root that does not exist. A listing gives the sorted device paths,
// the USB subset of them, and a state that separates a failed open from a failure part of the way
// through. A description starts from a single device path and looks up what identifies the adapter
// behind it. NaturalLess is also tested directly, because plain string order would put ttyUSB10
// before ttyUSB2.
TEST(ListSerialPorts, ListsRealPortsInNaturalOrderAndSkipsPhantomsAndVirtualTerminals) {
    FakeSysfs sys;
    for (const char* v : {"tty", "tty0", "tty1", "tty63", "console", "ptmx"}) {
        sys.addVirtual(v);
    }
    // Legacy 16550 slots: the first has a UART (type 4, 16550A), the others are placeholders
    // of the 8250 platform driver.
    sys.addTty("ttyS0", "pnp/00:05", "pnp/drivers/serial", 4);
    // Type 0 means no UART was found in the slot, so ttyS1 to ttyS3 must be missing from the
    // expected paths.
    sys.addTty("ttyS1", "platform/serial8250", "platform/drivers/serial8250", 0);
    sys.addTty("ttyS2", "platform/serial8250", "platform/drivers/serial8250", 0);
    sys.addTty("ttyS3", "platform/serial8250", "platform/drivers/serial8250", 0);
    // No `type` attribute: judged by the driver.
    sys.addTty("ttyS10", "platform/serial8250", "platform/drivers/serial8250");
    // Also without a type, but bound to the pnp driver instead of serial8250: ttyS11 is expected
    // in the list while ttyS10 is not.
    sys.addTty("ttyS11", "pnp/00:06", "pnp/drivers/serial");
    // Added from the highest number down, so the expected order cannot come from the order of
    // creation.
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

    // The second argument changes only the prefix of the returned paths; the entries still come
    // from the sysfs root.
    EXPECT_EQ(ListSerialPorts(sys.root.string(), "/devroot").paths.front(), "/devroot/ttyACM0");
    // The ports a board is plugged into, not the PC's own.
    EXPECT_EQ(list.usbPaths, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB2",
                                                       "/dev/ttyUSB10"}));
}

// A USB adapter whose driver names its ports otherwise is still found on the USB bus.
TEST(ListSerialPorts, PortsUnderAUsbBusCountAsUsb) {
    FakeSysfs sys;
    sys.addTty("ttyS0", "pnp/00:05", "pnp/drivers/serial", 4);
    sys.addTty("ttyXRUSB0", "pci0000:00/usb3/3-2/3-2:1.0", "usb/drivers/cdc_acm");
    const SerialPortList list = ListSerialPorts(sys.root.string());
    EXPECT_EQ(list.paths, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyXRUSB0"}));
    // The name starts with neither ttyUSB nor ttyACM, so a check of those prefixes alone would
    // lose this port.
    EXPECT_EQ(list.usbPaths, (std::vector<std::string>{"/dev/ttyXRUSB0"}));
}

// An entry that cannot be examined ends the list there: the ports before it stay, in order.
TEST(ListSerialPorts, AFailureHalfWayKeepsThePortsReadBeforeIt) {
    FakeSysfs sys;
    sys.addTty("ttyACM0", "usb/1-1.1:1.0", "usb/drivers/cdc_acm");
    sys.addTty("ttyUSB0", "usb/1-1.2:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    sys.addBroken("ttyUSB1");
    // Healthy itself, but it sorts after the broken ttyUSB1 and so must not be listed. Directory
    // order is unspecified, so this result needs the names sorted before the entries are examined.
    sys.addTty("ttyUSB2", "usb/1-1.3:1.0/ttyUSB2", "usb-serial/drivers/ftdi_sio");
    const SerialPortList list = ListSerialPorts(sys.root.string());
    EXPECT_FALSE(list.ok());
    // The directory itself could be read; only a later entry failed. Together with the error code
    // this tells a partial list from no list at all.
    EXPECT_TRUE(list.opened);
    EXPECT_EQ(list.error, ELOOP);
    EXPECT_EQ(list.paths, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}));
}

TEST(ListSerialPorts, NoPortsIsAnEmptyListNotAnError) {
    FakeSysfs sys;
    sys.addVirtual("tty0");
    // A placeholder slot beside a virtual terminal: both are filtered out, and having nothing left
    // still counts as success.
    sys.addTty("ttyS0", "platform/serial8250", "platform/drivers/serial8250", 0);
    const SerialPortList list = ListSerialPorts(sys.root.string());
    EXPECT_TRUE(list.ok());
    EXPECT_TRUE(list.paths.empty());
}

TEST(ListSerialPorts, AnUnreadableDirectoryIsAnError) {
    const SerialPortList list = ListSerialPorts("/nonexistent-sysfs-root");
    EXPECT_FALSE(list.ok());
    EXPECT_FALSE(list.opened);
    EXPECT_FALSE(list.sourceMissing);  // no sysfs is not a machine without ports
    EXPECT_EQ(list.error, ENOENT);
    EXPECT_TRUE(list.paths.empty());
}

// What tells one board from another: the USB device's attributes above the tty, and udev's
// stable name.
TEST(DescribeSerialPort, UsbAttributesAndTheStableName) {
    FakeSysfs sys;
    sys.addTty("ttyUSB0", "usb1/1-1.2/1-1.2:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    sys.addUsbDevice("usb1/1-1.2", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    sys.addTty("ttyACM0", "usb1/1-1.3/1-1.3:1.0", "usb/drivers/cdc_acm");
    sys.addUsbDevice("usb1/1-1.3", "0483", "5740", "", "Flight Controller", "");
    sys.addTty("ttyS0", "pnp/00:05", "pnp/drivers/serial", 4);
    const fs::path dev = sys.root / "dev";
    fs::create_directories(dev / "serial/by-id");
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    const std::string devRoot = dev.string();

    const SerialPortDetails usb = DescribeSerialPort(devRoot + "/ttyUSB0", sys.root.string(), devRoot);
    EXPECT_EQ(usb.usbId, "0403:6001");
    EXPECT_EQ(usb.manufacturer, "FTDI");
    EXPECT_EQ(usb.product, "FT232R USB UART");
    EXPECT_EQ(usb.serialNumber, "A50285BI");
    EXPECT_EQ(usb.byId, devRoot + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(usb.usbPath, "1-1.2:1.0");  // the adapter's port device sits under its interface

    const SerialPortDetails acm = DescribeSerialPort(devRoot + "/ttyACM0", sys.root.string(), devRoot);
    EXPECT_EQ(acm.usbId, "0483:5740");
    EXPECT_EQ(acm.product, "Flight Controller");
    EXPECT_TRUE(acm.manufacturer.empty());
    EXPECT_TRUE(acm.byId.empty());
    EXPECT_EQ(acm.usbPath, "1-1.3:1.0");  // the board's own interface

    const SerialPortDetails builtIn = DescribeSerialPort(devRoot + "/ttyS0", sys.root.string(), devRoot);
    EXPECT_TRUE(builtIn.usbId.empty());
    EXPECT_TRUE(builtIn.byId.empty());
    EXPECT_TRUE(builtIn.usbPath.empty());
}

TEST(NaturalLess, OrdersDigitRunsByValue) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // Equal names must give false both ways, as std::sort requires of its comparison. For 01
    // against 1 the values tie and the shorter run goes first, so different names still have a
    // fixed order. In a2b10 against a2b9 the first runs tie and the second decides, 10 against 9.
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
    // Numbers count only where the text before them is equal: ttyACM10 still comes before ttyS1,
    // because A sorts before S.
    std::sort(v.begin(), v.end(), NaturalLess);
    EXPECT_EQ(v, (std::vector<std::string>{"ttyACM2", "ttyACM10", "ttyS1", "ttyUSB1", "ttyUSB2",
                                           "ttyUSB10"}));
}

}  // namespace
