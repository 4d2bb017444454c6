#include "port_identity.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#endif

#include "net_link.h"

namespace cli {

#ifndef _WIN32
namespace {

// A numeric address in the one form inet_ntop gives it; a host name in lower case.
std::string NormalHost(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN];
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, host.c_str(), address) == 1 && ::inet_ntop(family, address, text, sizeof text))
            return text;
    }
    std::string name = host;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace
#endif

std::string PortIdentity(const std::string& port) {
#ifdef _WIN32
    if (serial::IsNetworkPortName(port)) {
        // The host as written, in lower case (no lookup, nor a normal form of addresses).
        std::string host, service;
        if (!serial::ParseNetworkPortName(port, &host, &service)) return "name " + port;
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t digit = service.find_first_not_of('0');
        service = digit == std::string::npos ? "0" : service.substr(digit);
        return "network " + host + " " + service;
    }
    std::string name = port;
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "port " + name;
#else
    if (serial::IsNetworkPortName(port)) {
        std::string host, service;
        if (!serial::ParseNetworkPortName(port, &host, &service)) return "name " + port;
        const std::size_t digit = service.find_first_not_of('0');
        service = digit == std::string::npos ? "0" : service.substr(digit);
        return "network " + NormalHost(host) + " " + service;
    }
    struct stat st {};
    if (::stat(port.c_str(), &st) == 0) {
        if (S_ISCHR(st.st_mode)) return "device " + std::to_string(static_cast<unsigned long long>(st.st_rdev));
        return "file " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = fs::absolute(port, ec);
    if (ec) return "name " + port;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    if (!ec) path = canonical;
    return "path " + path.lexically_normal().string();
#endif
}

std::optional<std::pair<std::string, std::string>> PortNamedTwice(const std::vector<std::string>& ports) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto [at, added] = seen.emplace(PortIdentity(ports[i]), i);
        if (!added) return std::make_pair(ports[at->second], ports[i]);
    }
    return std::nullopt;
}

}  // namespace cli
