// The serial ports of a Windows machine, from the registry's device map.
#include "port_list.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <vector>

namespace serial {

namespace {

constexpr const char* SERIALCOMM_KEY = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Value names are device names (\Device\Serial0, \Device\VCP0), which the registry allows up
// to 16,383 characters long. The data, a port name, is short: longer data is not a port's.
constexpr DWORD MAX_VALUE_NAME = 16384;
constexpr DWORD MAX_VALUE_DATA = 256;
constexpr const char* BUILT_IN_PREFIX = "\\Device\\Serial";

}  // namespace

SerialPortList ListSerialPorts(const std::string&, const std::string&) {
    SerialPortList result;
    HKEY key = nullptr;
    const LONG opened = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY, 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS) {
        // The system makes the key with the first serial port: a machine without one has none.
        result.error = static_cast<int>(opened);
        result.opened = false;
        result.sourceMissing = opened == ERROR_FILE_NOT_FOUND;
        return result;
    }
    std::vector<char> name(MAX_VALUE_NAME);
    for (DWORD index = 0;; ++index) {
        BYTE data[MAX_VALUE_DATA + 1];
        DWORD nameLength = MAX_VALUE_NAME;
        DWORD dataLength = MAX_VALUE_DATA;
        DWORD type = 0;
        const LONG r = ::RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, data,
                                       &dataLength);
        if (r == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (r != ERROR_SUCCESS) {
            // ERROR_MORE_DATA (data too long for a port name) or a failure of the registry:
            // the ports read so far stay listed.
            result.error = static_cast<int>(r);
            break;
        }
        if (type != REG_SZ || dataLength == 0) {
            continue;
        }
        data[dataLength] = '\0';
        const std::string port(reinterpret_cast<const char*>(data));
        if (port.empty()) {
            continue;
        }
        result.paths.push_back(port);
        // The value names are the drivers' device names: \Device\Serial<N> for a PC's own
        // UARTs; USB adapters and boards have their drivers' names (USBSER, VCP, Silabser, ...).
        if (std::string(name.data(), nameLength).rfind(BUILT_IN_PREFIX, 0) != 0) {
            result.usbPaths.push_back(port);
        }
    }
    ::RegCloseKey(key);
    std::sort(result.paths.begin(), result.paths.end(), NaturalLess);
    std::sort(result.usbPaths.begin(), result.usbPaths.end(), NaturalLess);
    return result;
}

SerialPortDetails DescribeSerialPort(const std::string& path, const std::string&,
                                     const std::string&) {
    // The registry's device map knows only the port's name.
    SerialPortDetails details;
    details.path = path;
    return details;
}

}  // namespace serial
