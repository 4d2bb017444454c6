// The serial ports of a Windows machine, from the registry's device map.
#include "port_list.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>

namespace serial {

namespace {

constexpr const char* SERIALCOMM_KEY = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Value names are device names (\Device\Serial0, \Device\VCP0); 255 characters is the
// registry's limit for them. The data, a port name, is short.
constexpr DWORD MAX_VALUE_NAME = 256;
constexpr DWORD MAX_VALUE_DATA = 256;

}  // namespace

SerialPortList ListSerialPorts(const std::string&, const std::string&) {
    SerialPortList result;
    HKEY key = nullptr;
    const LONG opened = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY, 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS) {
        // No serial port was ever present: the key does not exist. That is an empty list.
        if (opened != ERROR_FILE_NOT_FOUND) {
            result.error = static_cast<int>(opened);
        }
        return result;
    }
    for (DWORD index = 0;; ++index) {
        char name[MAX_VALUE_NAME];
        BYTE data[MAX_VALUE_DATA + 1];
        DWORD nameLength = MAX_VALUE_NAME;
        DWORD dataLength = MAX_VALUE_DATA;
        DWORD type = 0;
        const LONG r = ::RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data,
                                       &dataLength);
        if (r == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (r == ERROR_MORE_DATA) {
            continue;  // not a port name; the values after it are still listed
        }
        if (r != ERROR_SUCCESS) {
            result.error = static_cast<int>(r);  // the ports read so far stay listed
            break;
        }
        if (type != REG_SZ || dataLength == 0) {
            continue;
        }
        data[dataLength] = '\0';
        const std::string port(reinterpret_cast<const char*>(data));
        if (!port.empty()) {
            result.paths.push_back(port);
        }
    }
    ::RegCloseKey(key);
    std::sort(result.paths.begin(), result.paths.end(), NaturalLess);
    return result;
}

}  // namespace serial
