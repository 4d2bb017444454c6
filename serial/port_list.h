// The serial ports of this machine: from sysfs on Linux, from the registry on Windows.
#pragma once

#include <string>
#include <vector>

namespace serial {

struct SerialPortList {
    // Device paths ("/dev/ttyUSB0", ...) in natural order; a UI selects the last one.
    std::vector<std::string> paths;
    // The ports of `paths` that sit on USB (USB serial adapters, ACM boards), in the same
    // order: the ones a board is plugged into, unlike a PC's built-in legacy ports.
    std::vector<std::string> usbPaths;
    // 0 when the whole list was read. Otherwise the system's code of the failure (errno, or the
    // registry's code); `paths` then holds the ports read before it.
    int error = 0;
    // False when the list's source (<root>/class/tty, the registry's SERIALCOMM key) could not
    // be opened at all: nothing was read, and `error` says why.
    bool opened = true;
    // Windows: the SERIALCOMM key does not exist. The system makes it with the first serial
    // port, so a machine that has none has no such key: the list could not be read (`error`),
    // and yet no port is missing from it. Never set on Linux.
    bool sourceMissing = false;

    bool ok() const { return error == 0; }
};

// Windows: the data of the values of HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (port
// names such as "COM3"), sorted naturally (COM2 before COM10). A key that cannot be opened,
// missing or not, is not `opened`, with the registry's code in `error`. The values are read in
// the key's order; one that cannot be read (its name or data too long for a port's, or another
// failure) ends the list there, with `error` set. Values that are not strings, or empty, are
// not ports and are passed over. `usbPaths`: the ports whose driver is not the PC's own UART
// driver (\Device\Serial<N>). The two roots are not used there.
//
// Linux: lists the entries of <sysfsRoot>/class/tty that have a `device` link, as paths under
// `devRoot`. Legacy 16550 slots without hardware are skipped: a ttyS entry counts only when
// its `type` attribute (the serial core's port type) is nonzero, or, when it has no readable
// `type`, when its device is not bound to the generic "serial8250" platform driver.
// Sorted naturally: ttyUSB2 before ttyUSB10, ttyACM0 before ttyUSB0. The entries are examined
// in that order; one that cannot be examined (its `device` link unreadable for another reason
// than being absent) ends the list there, with `error` set; a class directory that cannot be
// opened is not `opened`.
SerialPortList ListSerialPorts(const std::string& sysfsRoot = "/sys",
                               const std::string& devRoot = "/dev");

// What the machine knows of one serial port, to tell boards apart. Empty fields are unknown.
struct SerialPortDetails {
    std::string path;          // as listed (<devRoot>/<name>)
    std::string usbId;         // "0403:6001": USB vendor and product, in hex
    std::string manufacturer;  // the USB device's own strings
    std::string product;
    std::string serialNumber;
    std::string byId;          // the stable name <devRoot>/serial/by-id/... that leads to it
    // The USB interface the tty belongs to, by the path of the physical socket it is plugged
    // into: bus, hub ports and configuration.interface ("1-2.4:1.0"), as sysfs names it.
    std::string usbPath;
};

// The details of `path` (a port of ListSerialPorts with the same roots): the USB attributes of
// the USB device the tty hangs off, its interface's USB path, and the by-id link that points at it.
// Windows: the path only.
SerialPortDetails DescribeSerialPort(const std::string& path, const std::string& sysfsRoot = "/sys",
                                     const std::string& devRoot = "/dev");

// Natural order: runs of digits compare by their value, everything else byte by byte.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace serial
