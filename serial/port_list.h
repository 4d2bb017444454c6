// The serial ports of this machine: from sysfs on Linux, from the registry on Windows.
#pragma once

#include <string>
#include <vector>

namespace serial {

struct SerialPortList {
    // Device paths ("/dev/ttyUSB0", ...) in natural order; a UI selects the last one.
    std::vector<std::string> paths;
    // 0 when <root>/class/tty was read; otherwise the errno of the failure and `paths` is empty
    // (the window then says "搜索串口失败，原因是注册表无法读!").
    int error = 0;

    bool ok() const { return error == 0; }
};

// Windows: the data of the values of HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (port
// names such as "COM3"), sorted naturally (COM2 before COM10); `error` is the registry's code
// when the key cannot be read. The two roots are not used there.
//
// Linux: lists the entries of <sysfsRoot>/class/tty that have a `device` link, as paths under
// `devRoot`. Legacy 16550 slots without hardware are skipped: a ttyS entry counts only when
// its `type` attribute (the serial core's port type) is nonzero, or, when it has no readable
// `type`, when its device is not bound to the generic "serial8250" platform driver.
// Sorted naturally: ttyUSB2 before ttyUSB10, ttyACM0 before ttyUSB0.
SerialPortList ListSerialPorts(const std::string& sysfsRoot = "/sys",
                               const std::string& devRoot = "/dev");

// Natural order: runs of digits compare by their value, everything else byte by byte.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace serial
