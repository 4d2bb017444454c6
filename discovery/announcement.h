// Which DNS-SD announcements are boards that can be flashed over RFC 2217, and how such a board
// is named: pure decisions, free of Avahi, so that every case can be checked without a daemon.
//
// ser2net announces each connection whose options say `mdns: true`, by default as
// `_iostream._tcp` with TXT entries that say what it is (`provider=ser2net`) and which gensio
// stack the accepter runs (`gensiostack=telnet(rfc2217),tcp`). A connection may also be
// announced under a type of its own choosing (`mdns-type`); `_rfc2217._tcp` says what it is by
// its type alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace discovery {

inline constexpr const char* IOSTREAM_TYPE = "_iostream._tcp";
inline constexpr const char* RFC2217_TYPE = "_rfc2217._tcp";

// The service types the station browses for.
inline const std::vector<std::string> BROWSED_TYPES = {IOSTREAM_TYPE, RFC2217_TYPE};

// A TXT record as keys and values. Keys are compared without regard to case (kept in lower
// case); the first entry of a key counts, later ones are ignored; an entry without `=` is a key
// without a value (""); an entry with an empty key is ignored.
using TxtRecord = std::map<std::string, std::string>;
TxtRecord ParseTxt(const std::vector<std::string>& entries);

// True when an announcement of `type` with `txt` is a board behind an RFC 2217 server:
// `_rfc2217._tcp` whatever its TXT says; `_iostream._tcp` only from ser2net (`provider=ser2net`)
// with an RFC 2217 stack (`gensiostack` naming `rfc2217`); any other type never.
bool IsRfc2217Service(const std::string& type, const TxtRecord& txt);

// One address a service resolved to.
struct ResolvedAddress {
    bool ipv6 = false;
    std::string text;           // numeric: "10.77.0.2", "fe80::1"
    std::string interfaceName;  // the interface it was seen on ("veth0"), for a link-local scope
};

// True for an IPv6 address in fe80::/10.
bool IsLinkLocalV6(const std::string& text);

// The port name the flasher opens: "rfc2217://10.77.0.2:4001", "rfc2217://[fd00::2]:4001", and
// for a link-local IPv6 address the interface as its scope, "rfc2217://[fe80::1%veth0]:4001".
std::string PortName(const ResolvedAddress& address, std::uint16_t port);

// Which of the addresses a service resolved to is used: the first IPv4 address, else the first
// IPv6 address that is not link-local, else the first link-local one with an interface.
// addresses.size() when none will do.
std::size_t PreferredAddress(const std::vector<ResolvedAddress>& addresses);

}  // namespace discovery
