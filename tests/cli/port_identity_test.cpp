// Two names of one port against two ports: devices and the links that lead to them (a stable
// /dev/serial/by-id name is a relative link), files, paths that name nothing, network names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "port_identity.h"

namespace {

namespace fs = std::filesystem;

class PortIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("brenvik-identity-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "serial/by-id");
        // ttyUSB0 and ttyUSB1 stand for two adapters; the by-id name points at the first the
        // way udev makes it, relative and through the /dev name.
        fs::create_symlink("/dev/null", dir / "ttyUSB0");
        fs::create_symlink("/dev/zero", dir / "ttyUSB1");
        fs::create_symlink("../../ttyUSB0", dir / "serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
        std::ofstream(dir / "file").put('x');
        fs::create_hard_link(dir / "file", dir / "file-hard");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string At(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

TEST_F(PortIdentityTest, NamesOfOnePortAgainstTwoPorts) {
    struct Case {
        std::string a, b;
        bool same;
    };
    std::vector<Case> cases = {
        {"/dev/null", "/dev/null", true},
        {At("ttyUSB0"), "/dev/null", true},                                          // a link and its device
        {At("serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0"), At("ttyUSB0"), true}, // a stable name
        {At("serial/by-id/../../ttyUSB0"), At("ttyUSB0"), true},
        {At("ttyUSB0"), At("ttyUSB1"), false},
        {At("file"), At("file-hard"), true},  // not a device: the same file
        {At("file"), At("ttyUSB0"), false},
        {At("absent"), At("serial/../absent"), true},  // nothing there yet: the same path
        {At("absent"), At("absent2"), false},
        {At("serial/by-id/absent"), At("serial/by-id/../by-id/absent"), true},
        {"rfc2217://LocalHost:4001", "rfc2217://localhost:4001/", true},
        {"rfc2217://127.0.0.1:4001", "rfc2217://127.0.0.1:04001", true},
        {"rfc2217://[::1]:4001", "rfc2217://[0:0:0:0:0:0:0:1]:4001", true},
        {"rfc2217://127.0.0.1:4001", "rfc2217://127.0.0.1:4002", false},
        {"rfc2217://127.0.0.1:4001", "rfc2217://localhost:4001", false},  // nothing is resolved
        {"rfc2217://[::1]:4001", "rfc2217://127.0.0.1:4001", false},
        // Numeric spellings of one IPv4 address, as the system's lookup reads them.
        {"rfc2217://127.0.0.1:4001", "rfc2217://127.1:4001", true},
        {"rfc2217://127.0.0.1:4001", "rfc2217://[::ffff:127.0.0.1]:4001", true},
        {"rfc2217://127.0.0.1:4001", "rfc2217://[::FFFF:7f00:1]:04001", true},
        {"rfc2217://127.0.0.1:4001", "rfc2217://0x7f.0.0.1:4001", true},
        {"rfc2217://127.0.0.1:4001", "rfc2217://0177.0.0.01:4001", true},  // octal parts
        {"rfc2217://127.0.0.1:4001", "rfc2217://2130706433:4001", true},   // one number
        {"rfc2217://10.1.2.3:4001", "rfc2217://10.1.515:4001", true},      // the last part fills two bytes
        {"rfc2217://127.0.0.1:4001", "rfc2217://127.0.0.2:4001", false},
        {"rfc2217://127.0.0.1:4001", "rfc2217://[::127.0.0.1]:4001", false},  // not a mapped address
        {"rfc2217://127.0.0.1:4001", "rfc2217://127.0.0.1.5:4001", false},    // not an address: a name
        {"rfc2217://1.2.3.256:4001", "rfc2217://1.2.4.0:4001", false},        // a part too large: a name
    };
    // Another node of the same device (as a container or a chroot has): one device number.
    if (::mknod(At("null-node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        cases.push_back({At("null-node"), "/dev/null", true});
    for (const Case& c : cases) {
        EXPECT_EQ(cli::PortIdentity(c.a) == cli::PortIdentity(c.b), c.same)
            << c.a << " / " << c.b << ": " << cli::PortIdentity(c.a) << " / " << cli::PortIdentity(c.b);
    }
}

TEST(NormalNetworkHost, OneTextPerAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.1", "127.0.0.1"},          {"0x7F.1", "127.0.0.1"},     {"0", "0.0.0.0"},
        {"4294967295", "255.255.255.255"}, {"4294967296", "4294967296"}, {"08.1.1.1", "08.1.1.1"},
        {"::FFFF:10.0.0.1", "10.0.0.1"}, {"0:0:0:0:0:0:0:1", "::1"},  {"Fe80::1", "fe80::1"},
        {"Bench-Pi.local", "bench-pi.local"}, {"1..2", "1..2"},       {"", ""},
    };
    for (const auto& [host, normal] : cases) EXPECT_EQ(cli::NormalNetworkHost(host), normal) << host;
}

// Every numeric form of an IPv4 address that inet_aton takes becomes that address, and a text it
// refuses stays a name, whatever its digits: each part but the last one byte, the last filling
// the bytes left (three of them after one part, two after two, one after three), in decimal,
// octal or hexadecimal. The table says what each text is, and inet_aton is asked as well.
TEST(NormalNetworkHost, AnIPv4AddressExactlyWhenInetAtonTakesIt) {
    const std::pair<const char*, const char*> cases[] = {
        // Four parts: each one byte.
        {"1.2.3.4", "1.2.3.4"},
        {"1.2.3.255", "1.2.3.255"},
        {"1.2.3.256", "1.2.3.256"},
        {"1.2.256.4", "1.2.256.4"},
        {"0x100.0.0.1", "0x100.0.0.1"},
        {"127.0.0.256", "127.0.0.256"},
        {"1.2.3.0377", "1.2.3.255"},
        {"1.2.3.0400", "1.2.3.0400"},
        {"1.2.3.0xff", "1.2.3.255"},
        {"1.2.3.0x100", "1.2.3.0x100"},
        // Three parts: the last fills two bytes.
        {"1.2.65535", "1.2.255.255"},
        {"1.2.65536", "1.2.65536"},
        {"127.0.256", "127.0.1.0"},
        {"1.256.3", "1.256.3"},
        {"1.2.0x10000", "1.2.0x10000"},
        // Two parts: the last fills three bytes.
        {"127.1", "127.0.0.1"},
        {"127.256", "127.0.1.0"},
        {"127.16777215", "127.255.255.255"},
        {"127.16777216", "127.16777216"},
        {"256.1", "256.1"},
        {"1.0x100", "1.0.1.0"},
        // One part: all four bytes.
        {"2130706433", "127.0.0.1"},
        {"0x7fffffff", "127.255.255.255"},
        {"0x100000000", "0x100000000"},
        {"017777777777", "127.255.255.255"},
        {"040000000000", "040000000000"},
        {"00", "0.0.0.0"},
        // Not numbers in any base, or not parts.
        {"08.1", "08.1"},
        {"0x", "0x"},
        {"0xg.1", "0xg.1"},
        {"1.2.3.4.", "1.2.3.4."},
        {".1", ".1"},
        {"1.2.3.4.5", "1.2.3.4.5"},
    };
    for (const auto& [host, normal] : cases) {
        EXPECT_EQ(cli::NormalNetworkHost(host), normal) << host;
        in_addr address{};
        const bool taken = ::inet_aton(host, &address) != 0;
        EXPECT_EQ(cli::NormalNetworkHost(host), taken ? ::inet_ntoa(address) : std::string(host)) << host;
    }
}

TEST_F(PortIdentityTest, TheFirstPortNamedTwiceInTheOrderGiven) {
    using Ports = std::vector<std::string>;
    using Pair = std::pair<std::string, std::string>;
    const std::string byId = At("serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    EXPECT_EQ(cli::PortNamedTwice(Ports{At("ttyUSB0"), At("ttyUSB1"), "rfc2217://127.0.0.1:4001"}), std::nullopt);
    EXPECT_EQ(cli::PortNamedTwice(Ports{At("ttyUSB1"), byId, At("file"), At("ttyUSB0")}), (Pair{byId, At("ttyUSB0")}));
    EXPECT_EQ(cli::PortNamedTwice(Ports{"/dev/null", "/dev/null", "/dev/null"}), (Pair{"/dev/null", "/dev/null"}));
    EXPECT_EQ(cli::PortNamedTwice(Ports{}), std::nullopt);
}

}  // namespace
