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

#endif

}  // namespace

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
        return result;
    }
    std::vector<std::string> names;
    int readError = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            readError = errno;
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string entry = classDir + "/" + name;
        struct stat st {};
        // Consoles, virtual terminals and pty masters have no `device`: not serial ports.
        if (::stat((entry + "/device").c_str(), &st) < 0) {
            continue;
        }
        if (IsPhantomLegacyPort(name, entry)) {
            continue;
        }
        names.push_back(name);
    }
    ::closedir(dir);
    if (readError != 0) {
        result.error = readError;
        return result;
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    for (const std::string& n : names) {
        result.paths.push_back(devRoot + "/" + n);
    }
    return result;
}

#endif

}  // namespace serial
