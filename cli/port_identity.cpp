/*
 * Turns a port's name into a text key, so that two names can be compared as ports and not as
 * spellings. Network names are reduced to a normal host and port number by text rules alone; local
 * names are looked up in the file system, or on Windows only rewritten. Each key begins with a
 * word for its kind, which keeps equal numbers of different kinds apart. PortNamedTwice builds on
 * these keys to find the first repeat in a list.
 */
#include "port_identity.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

// Before the system's socket headers: <windows.h>'s EV_* macros would rename serial_port.h's
// constants.
#include "net_link.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#endif

namespace cli {

namespace {

// An IPv4 address in any of the numeric forms the system's lookup takes for one (inet_aton's:
// one to four parts, each decimal, octal with a leading 0 or hexadecimal with 0x, the last
// filling the bytes left: 127.1, 0x7f.0.0.1, 2130706433), as its 32 bits.
std::optional<std::uint32_t> ClassicIPv4(const std::string& text) {
    std::vector<std::uint32_t> parts;
    std::size_t at = 0;
    while (true) {
        std::size_t end = text.find('.', at);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(at, end - at);
        // Refuses "1..2", a dot at either end, and a fifth part. The caller then goes on to try
        // the text as IPv6 and at last as a name.
        if (part.empty() || parts.size() == 4) return std::nullopt;
        int base = 10;
        // A bare "0x" is too short for this case and falls to the octal one, where the x is
        // refused. A single "0" stays decimal.
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            base = 16;
            part.erase(0, 2);
        } else if (part.size() > 1 && part[0] == '0') {
            base = 8;
            part.erase(0, 1);
        }
        std::uint64_t value = 0;
        for (const char c : part) {
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return std::nullopt;
            // Catches 8 and 9 in an octal part, such as "08".
            if (digit >= base) return std::nullopt;
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
            // Checked after each digit, so the 64-bit value can't overflow however long the part
            // is.
            if (value > 0xFFFFFFFFull) return std::nullopt;
        }
        parts.push_back(static_cast<std::uint32_t>(value));
        if (end == text.size()) break;
        at = end + 1;
    }
    // Every part but the last is one byte; the last fills what is left.
    std::uint32_t address = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 0xFF) return std::nullopt;
        // The first part goes to bits 24 to 31, the second to 16 to 23, the third to 8 to 15.
        address |= parts[i] << (24 - 8 * i);
    }
    // For 127.1 there are two parts, so the last one fills 3 bytes and must be below 2^24; the
    // result is 127.0.0.1. A single part fills all 4 bytes and was limited to 32 bits above;
    // testing it here would shift a 32-bit value by 32, which is undefined.
    const std::size_t lastBytes = 5 - parts.size();
    if (lastBytes < 4 && parts.back() >= (1u << (8 * lastBytes))) return std::nullopt;
    return address | parts.back();
}

std::string DottedQuad(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

}  // namespace

std::string NormalNetworkHost(const std::string& host) {
    if (const auto v4 = ClassicIPv4(host)) return DottedQuad(*v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&v6);
        // An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) reaches the IPv4 one.
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(b, b + 12, kMapped)) {
            return DottedQuad(static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
                              static_cast<std::uint32_t>(b[14]) << 8 | b[15]);
        }
        char text[INET6_ADDRSTRLEN];
        // Reading and writing the address back makes its spellings equal: 0:0:0:0:0:0:0:1 and ::1
        // both give ::1.
        if (::inet_ntop(AF_INET6, &v6, text, sizeof text)) return text;
    }
    std::string name = host;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string PortIdentity(const std::string& port) {
#ifdef _WIN32
    if (serial::IsNetworkPortName(port)) {
        std::string host, service;
        if (!serial::ParseNetworkPortName(port, &host, &service)) return "name " + port;
        // Works on the digits as text, so length doesn't matter: "02000" gives "2000", and "000",
        // which has no other digit, gives "0".
        const std::size_t digit = service.find_first_not_of('0');
        service = digit == std::string::npos ? "0" : service.substr(digit);
        return "network " + NormalNetworkHost(host) + " " + service;
    }
    std::string name = port;
    // \\.\com12 loses its four leading characters and, like COM12, ends as "port COM12".
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "port " + name;
#else
    // Tested before the file system is asked, since such a name is not a path.
    if (serial::IsNetworkPortName(port)) {
        std::string host, service;
        if (!serial::ParseNetworkPortName(port, &host, &service)) return "name " + port;
        const std::size_t digit = service.find_first_not_of('0');
        service = digit == std::string::npos ? "0" : service.substr(digit);
        return "network " + NormalNetworkHost(host) + " " + service;
    }
    struct stat st {};
    // stat follows links, so a by-id link gives the key of the device it points to.
    if (::stat(port.c_str(), &st) == 0) {
        if (S_ISCHR(st.st_mode)) return "device " + std::to_string(static_cast<unsigned long long>(st.st_rdev));
        // An inode number is unique only within its file system, so both go in; the blank keeps 1
        // and 23 apart from 12 and 3.
        return "file " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = fs::absolute(port, ec);
    if (ec) return "name " + port;
    // Resolves the part of the path that exists and keeps the rest. If that fails, the absolute
    // path is used, still cleaned of "." and "..".
    const fs::path canonical = fs::weakly_canonical(path, ec);
    if (!ec) path = canonical;
    return "path " + path.lexically_normal().string();
#endif
}

std::optional<std::pair<std::string, std::string>> PortNamedTwice(const std::vector<std::string>& ports) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // emplace leaves an existing entry alone, so the index of the first name survives: for A,
        // B and a link to A the result is A and the link.
        const auto [at, added] = seen.emplace(PortIdentity(ports[i]), i);
        if (!added) return std::make_pair(ports[at->second], ports[i]);
    }
    return std::nullopt;
}

}  // namespace cli
