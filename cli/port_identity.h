// Which port a name stands for, so that two names of one port (a device and a link to it, a
// stable /dev/serial/by-id name, two spellings of one network port) are told from two ports.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// A key equal for every name of one port and different for different ports:
//  - a device, or a link to one: its device number (st_rdev); another existing file: its
//    file system and inode (st_dev, st_ino), whatever link or path led to it;
//  - rfc2217://HOST:PORT: the host (NormalNetworkHost) and the port number without leading
//    zeros, nothing resolved;
//  - a path that names nothing (yet): the path made absolute and normal, links of its
//    directories followed;
//  - on Windows a COM port's name in upper case, without a leading \\.\.
// Reads the file system (stat), never opens anything.
std::string PortIdentity(const std::string& port);

// A network port's host as one text for every spelling of one address, nothing resolved: an
// IPv4 address in any numeric form the system's lookup takes (127.1, 0x7f.0.0.1) and an IPv4
// address mapped into IPv6 ([::ffff:127.0.0.1]) as a.b.c.d; another IPv6 address in its
// shortest form, without brackets; a name in lower case.
std::string NormalNetworkHost(const std::string& host);

// The first two names in `ports` that stand for the same port, in the order given.
std::optional<std::pair<std::string, std::string>> PortNamedTwice(const std::vector<std::string>& ports);

}  // namespace cli
