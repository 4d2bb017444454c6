// Which announcements are boards, and the port each one becomes: tables of cases, no daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "announcement.h"

namespace {

using discovery::ResolvedAddress;

// Each entry is split at its first equals sign, so "eq=a=b" gives the value "a=b". Keys come out
// in lower case, which makes "provider=other" a duplicate of "Provider=ser2net", and the later one
// is dropped. A bare "flag" and "empty=" both end up with an empty value, so the record cannot
// tell them apart.
TEST(ParseTxt, KeysWithoutCaseFirstEntryWinsBareKeysAndEmptyKeys) {
    const discovery::TxtRecord txt = discovery::ParseTxt(
        {"Provider=ser2net", "provider=other", "gensiostack=telnet(rfc2217),tcp", "flag", "=orphan", "empty=",
         "eq=a=b"});
    const discovery::TxtRecord expected = {{"provider", "ser2net"},
                                           {"gensiostack", "telnet(rfc2217),tcp"},
                                           {"flag", ""},
                                           {"empty", ""},
                                           {"eq", "a=b"}};
    // Comparing whole records also catches an entry too many, such as one left by "=orphan".
    EXPECT_EQ(txt, expected);
}

TEST(IsRfc2217Service, TypeAndTxtDecide) {
    struct Case {
        const char* type;
        std::vector<std::string> txt;
        bool board;
    };
    // The third row changes the case of type, keys and values at once, so none of them may be
    // compared by exact case.
    const Case cases[] = {
        // ser2net's default announcement of an RFC 2217 accepter, as it sends it.
        {"_iostream._tcp", {"provider=ser2net", "gensiostack=telnet(rfc2217),tcp"}, true},
        {"_iostream._tcp", {"provider=ser2net", "gensiostack=telnet(rfc2217),tcp", "devicetype=serialdev"}, true},
        {"_IOStream._TCP", {"PROVIDER=Ser2net", "GensioStack=TELNET(RFC2217),TCP"}, true},
        // ser2net, but plain telnet or raw TCP: no rate can be set.
        {"_iostream._tcp", {"provider=ser2net", "gensiostack=telnet,tcp"}, false},
        {"_iostream._tcp", {"provider=ser2net", "gensiostack=tcp"}, false},
        {"_iostream._tcp", {"provider=ser2net"}, false},
        // Another program's iostream, or nothing said of who it is.
        {"_iostream._tcp", {"provider=other", "gensiostack=telnet(rfc2217),tcp"}, false},
        {"_iostream._tcp", {"gensiostack=telnet(rfc2217),tcp"}, false},
        {"_iostream._tcp", {}, false},
        // An RFC 2217 type says it all.
        {"_rfc2217._tcp", {}, true},
        {"_rfc2217._tcp", {"provider=anything"}, true},
        // Other kinds, whatever their TXT.
        {"_ssh._tcp", {"provider=ser2net", "gensiostack=telnet(rfc2217),tcp"}, false},
        {"_telnet._tcp", {"provider=ser2net", "gensiostack=telnet(rfc2217),tcp"}, false},
        {"_iostream._udp", {"provider=ser2net", "gensiostack=telnet(rfc2217),udp"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(discovery::IsRfc2217Service(c.type, discovery::ParseTxt(c.txt)), c.board)
            << c.type << " " << ::testing::PrintToString(c.txt);
    }
}

// Brackets keep the colons of an IPv6 address apart from the one before the port. The scope goes
// inside them, and only for fe80::/10 with an interface known: FEBF::1 is still in that range,
// fec0::1 is just past it. The address text keeps its case.
TEST(PortName, AddressFormsAndScope) {
    struct Case {
        ResolvedAddress address;
        std::uint16_t port;
        const char* name;
    };
    const Case cases[] = {
        {{false, "10.77.0.2", "veth0"}, 4001, "rfc2217://10.77.0.2:4001"},
        {{true, "fd00::2", "veth0"}, 2000, "rfc2217://[fd00::2]:2000"},
        {{true, "fe80::1", "veth0"}, 65535, "rfc2217://[fe80::1%veth0]:65535"},
        {{true, "FEBF::1", "br0"}, 1, "rfc2217://[FEBF::1%br0]:1"},
        {{true, "fec0::1", "br0"}, 7, "rfc2217://[fec0::1]:7"},  // not link-local: no scope
        {{true, "fe80::1", ""}, 9, "rfc2217://[fe80::1]:9"},
    };
    for (const Case& c : cases) EXPECT_EQ(discovery::PortName(c.address, c.port), c.name);
}

// Link-local is fe80::/10, the first group fe80 .. febf written in full: a shorter first group
// has leading zeros left out (fe8:: is 0fe8::), and fec0:: is past the range. The table says
// which is which; the address's bytes (inet_pton) say so too, and only a link-local address
// gets the interface as its scope.
TEST(IsLinkLocalV6, TheFirstTenBitsOfTheAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"fe80::1", true},
        {"fe80::", true},
        {"FE80::1", true},
        {"fe80:0:0:0:0:0:0:1", true},
        {"fe80::1%veth0", true},  // with a zone index
        {"fe8a::1", true},
        {"fe9f::1", true},
        {"fea0::1", true},
        {"febf::1", true},
        {"FEBF:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"fe8::1", false},
        {"fe8::1%veth0", false},
        {"fe9::1", false},
        {"feb::1", false},
        {"fe::1", false},
        {"0fe8::1", false},
        {"ff02::1", false},
        {"fd00::2", false},
        {"::1", false},
        {"::", false},
        {"::ffff:fe80:1", false},  // an IPv4 address mapped into IPv6
        {"2001:db8::fe80:1", false},
    };
    for (const auto& [text, linkLocal] : cases) {
        EXPECT_EQ(discovery::IsLinkLocalV6(text), linkLocal) << text;
        const std::string address = std::string(text).substr(0, std::string(text).find('%'));
        unsigned char bytes[16];
        ASSERT_EQ(::inet_pton(AF_INET6, address.c_str(), bytes), 1) << text;
        EXPECT_EQ(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80, linkLocal) << text;
        if (address == text) {
            const std::string name = discovery::PortName({true, text, "veth0"}, 4001);
            EXPECT_EQ(name, "rfc2217://[" + address + (linkLocal ? "%veth0" : "") + "]:4001");
        }
    }
}

TEST(PreferredAddress, IPv4ThenGlobalIPv6ThenScopedLinkLocal) {
    const ResolvedAddress v4{false, "10.77.0.2", "veth0"};
    const ResolvedAddress global{true, "fd00::2", "veth0"};
    const ResolvedAddress linkLocal{true, "fe80::2", "veth0"};
    const ResolvedAddress unscoped{true, "fe80::3", ""};
    struct Case {
        std::vector<ResolvedAddress> addresses;
        // An index into addresses, or their count when none is usable: 1 for the lone unscoped
        // address, 0 for the empty list. A caller has to compare it with the size before indexing.
        std::size_t chosen;
    };
    // The first two rows put the best address last and the final row puts it first, so the choice
    // cannot rest on position.
    const Case cases[] = {
        {{linkLocal, global, v4}, 2},
        {{linkLocal, global}, 1},
        {{unscoped, linkLocal}, 1},
        {{unscoped}, 1},  // none will do
        {{}, 0},
        {{v4, global}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(discovery::PreferredAddress(c.addresses), c.chosen);
}

}  // namespace
