// Which port the flasher takes when none is named: only a USB one, and only when it is the
// only one. A PC's built-in ttyS0 rarely has a board behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "captured.h"
#include "fake_sysfs.h"
#include "flash_run.h"

namespace {

using fakesys::FakeSysfs;


struct Case {
    const char* name;
    std::vector<std::string> usbPorts;     // ttyUSB / ttyACM entries
    bool builtInPort;                      // a ttyS0 with a UART
    std::string chosen;                    // empty: none chosen
    std::vector<std::string> listed;       // named in the message
};

TEST(ChoosePort, OnlyTheOnlyUsbPort) {
    const Case cases[] = {
        {"only ttyS0", {}, true, "", {"/dev/ttyS0"}},
        {"nothing at all", {}, false, "", {}},
        {"one USB port and ttyS0", {"ttyUSB0"}, true, "/dev/ttyUSB0", {}},
        {"one ACM board", {"ttyACM0"}, false, "/dev/ttyACM0", {}},
        {"two USB ports", {"ttyUSB0", "ttyACM1"}, true, "", {"/dev/ttyACM1", "/dev/ttyUSB0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sys;
        if (c.builtInPort) sys.addTty("ttyS0", "pnp/00:05", "pnp/drivers/serial", 4);
        for (const std::string& name : c.usbPorts) {
            if (name.rfind("ttyACM", 0) == 0)
                sys.addTty(name, "usb/1-1.1:1.0", "usb/drivers/cdc_acm");
            else
                sys.addTty(name, "usb/1-1.2:1.0/" + name, "usb-serial/drivers/ftdi_sio");
        }
        std::FILE* err = std::tmpfile();
        ASSERT_NE(err, nullptr);
        const std::optional<std::string> chosen = cli::ChoosePort(serial::ListSerialPorts(sys.root.string()), err);
        const std::string said = Captured(err);
        std::fclose(err);
        EXPECT_EQ(chosen.value_or(""), c.chosen) << said;
        if (!chosen) {
            EXPECT_NE(said.find("--port"), std::string::npos) << said;
        }
        for (const std::string& port : c.listed) EXPECT_NE(said.find("  " + port + "\n"), std::string::npos) << said;
    }
}

// --list-ports: one line a port, the path first, then what tells the boards apart.
TEST(ListPorts, OneLineAPortWithWhatTheMachineKnows) {
    FakeSysfs sys;
    sys.addTty("ttyUSB0", "usb1/1-1.2/1-1.2:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    sys.addUsbDevice("usb1/1-1.2", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    sys.addTty("ttyS0", "pnp/00:05", "pnp/drivers/serial", 4);
    const fakesys::fs::path dev = sys.root / "dev";
    fakesys::fs::create_directories(dev / "serial/by-id");
    fakesys::fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI-if00-port0");
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(cli::ListPorts(out, err, sys.root.string(), dev.string()), 0);
    const std::string d = dev.string();
    EXPECT_EQ(Captured(out), d + "/ttyS0\n" + d + "/ttyUSB0  USB 0403:6001  FTDI FT232R USB UART  serial A50285BI  " + d +
                                 "/serial/by-id/usb-FTDI-if00-port0\n");
    EXPECT_EQ(Captured(err), "");
    std::fclose(out);
    std::fclose(err);
}

// What a USB device says of itself reaches the terminal escaped: a maker string that retitles
// the window or clears the screen shows as text, and so do bytes that are not UTF-8.
TEST(ListPorts, WhatADeviceSaysOfItselfIsShownEscaped) {
    FakeSysfs sys;
    sys.addTty("ttyUSB0", "usb1/1-1.2/1-1.2:1.0/ttyUSB0", "usb-serial/drivers/ftdi_sio");
    sys.addUsbDevice("usb1/1-1.2", "0403", "6001", "\x1b]0;owned\x07飞控", "\x1b[2JUART\x9b", "A5\xff");
    const fakesys::fs::path dev = sys.root / "dev";
    fakesys::fs::create_directories(dev);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(cli::ListPorts(out, err, sys.root.string(), dev.string()), 0);
    EXPECT_EQ(Captured(out), dev.string() + "/ttyUSB0  USB 0403:6001  \\e]0;owned\\x07飞控 \\e[2JUART\\x9b  serial A5\\xff\n");
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
