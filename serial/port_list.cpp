#include "port_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#ifndef _WIN32
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace serial {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

#ifndef _WIN32  // the Windows listing is in port_list_win.cpp

// The serial core's `type` attribute: PORT_UNKNOWN (0) for a slot without a UART. -1 when the
// attribute is missing or unreadable.
long ReadPortType(const std::string& entry) {
    std::ifstream in(entry + "/type");
    long type = -1;
    if (!(in >> type)) {
        return -1;
    }
    return type;
}

std::string DriverName(const std::string& entry) {
    char buf[PATH_MAX];
    const std::string link = entry + "/device/driver";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    buf[n] = '\0';
    std::string target(buf);
    const auto slash = target.find_last_of('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool IsPhantomLegacyPort(const std::string& name, const std::string& entry) {
    if (name.compare(0, 4, "ttyS") != 0 || name.size() == 4 || !IsDigit(name[4])) {
        return false;
    }
    const long type = ReadPortType(entry);
    if (type >= 0) {
        return type == 0;
    }
    // No `type` attribute: the slots that the 8250 driver creates without hardware hang off
    // its own platform device.
    return DriverName(entry) == "serial8250";
}

// USB serial adapters (ttyUSB), ACM boards (ttyACM), and any other tty whose device hangs off a
// USB bus in the device tree (a path component "usb" or "usb<N>").
bool IsOnUsb(const std::string& name, const std::string& entry) {
    if (name.compare(0, 6, "ttyUSB") == 0 || name.compare(0, 6, "ttyACM") == 0) {
        return true;
    }
    char resolved[PATH_MAX];
    if (::realpath((entry + "/device").c_str(), resolved) == nullptr) {
        return false;
    }
    const std::string path(resolved);
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (part.compare(0, 3, "usb") == 0 &&
            std::all_of(part.begin() + 3, part.end(), [](char c) { return IsDigit(c); })) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string ReadAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\t')) {
        value.pop_back();
    }
    return value;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

#endif

}  // namespace

#ifndef _WIN32

SerialPortDetails DescribeSerialPort(const std::string& path, const std::string& sysfsRoot,
                                     const std::string& devRoot) {
    SerialPortDetails details;
    details.path = path;
    const std::string name = BaseName(path);

    // The USB device is the nearest directory above the tty's device that has idVendor: the
    // interface's parent for ACM boards, one more level up for USB serial adapters.
    char resolved[PATH_MAX];
    const std::string device = sysfsRoot + "/class/tty/" + name + "/device";
    if (::realpath(device.c_str(), resolved) != nullptr) {
        std::string dir(resolved);
        std::string below;  // the directory under `dir` on the way up: the USB interface at the end
        for (int level = 0; level < 4 && !dir.empty(); ++level) {
            struct stat st {};
            if (::stat((dir + "/idVendor").c_str(), &st) == 0) {
                // The interface's name is the physical socket's path and the interface
                // ("1-2.4:1.0"): the same board in the same socket, whatever its tty is called.
                if (!below.empty() && below.find(':') != std::string::npos) details.usbPath = below;
                const std::string vendor = ReadAttribute(dir + "/idVendor");
                const std::string productId = ReadAttribute(dir + "/idProduct");
                if (!vendor.empty()) details.usbId = vendor + ":" + productId;
                details.manufacturer = ReadAttribute(dir + "/manufacturer");
                details.product = ReadAttribute(dir + "/product");
                details.serialNumber = ReadAttribute(dir + "/serial");
                break;
            }
            const auto slash = dir.find_last_of('/');
            if (slash == std::string::npos || slash == 0) break;
            below = dir.substr(slash + 1);
            dir.erase(slash);
        }
    }

    // udev's stable names: links in <devRoot>/serial/by-id to ../../<name>.
    const std::string byIdDir = devRoot + "/serial/by-id";
    if (DIR* dir = ::opendir(byIdDir.c_str())) {
        std::vector<std::string> links;
        while (const dirent* e = ::readdir(dir)) {
            const std::string link = e->d_name;
            if (link == "." || link == "..") continue;
            char target[PATH_MAX];
            const ssize_t n = ::readlink((byIdDir + "/" + link).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (BaseName(target) == name) links.push_back(byIdDir + "/" + link);
        }
        ::closedir(dir);
        std::sort(links.begin(), links.end());
        if (!links.empty()) details.byId = links.front();
    }
    return details;
}

#endif

bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            // Compare the digit runs by value: skip leading zeros, then longer is larger.
            std::size_t ia = i;
            std::size_t jb = j;
            while (ia < a.size() && a[ia] == '0') ++ia;
            while (jb < b.size() && b[jb] == '0') ++jb;
            std::size_t ea = ia;
            std::size_t eb = jb;
            while (ea < a.size() && IsDigit(a[ea])) ++ea;
            while (eb < b.size() && IsDigit(b[eb])) ++eb;
            if (ea - ia != eb - jb) {
                return ea - ia < eb - jb;
            }
            const int c = a.compare(ia, ea - ia, b, jb, eb - jb);
            if (c != 0) {
                return c < 0;
            }
            // Same value: fewer leading zeros first, so that the order stays strict.
            if (ea - i != eb - j) {
                return ea - i < eb - j;
            }
            i = ea;
            j = eb;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

#ifndef _WIN32

SerialPortList ListSerialPorts(const std::string& sysfsRoot, const std::string& devRoot) {
    SerialPortList result;
    const std::string classDir = sysfsRoot + "/class/tty";
    DIR* dir = ::opendir(classDir.c_str());
    if (dir == nullptr) {
        result.error = errno != 0 ? errno : EIO;
        result.opened = false;
        return result;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            result.error = errno;
            break;
        }
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), NaturalLess);

    for (const std::string& name : names) {
        const std::string entry = classDir + "/" + name;
        struct stat st {};
        // Consoles, virtual terminals and pty masters have no `device`: not serial ports.
        if (::stat((entry + "/device").c_str(), &st) < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                continue;
            }
            result.error = errno;  // the ports before this one stay listed
            break;
        }
        if (IsPhantomLegacyPort(name, entry)) {
            continue;
        }
        const std::string path = devRoot + "/" + name;
        result.paths.push_back(path);
        if (IsOnUsb(name, entry)) {
            result.usbPaths.push_back(path);
        }
    }
    return result;
}

#endif

}  // namespace serial
