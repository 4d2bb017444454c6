// A serial port over the network: NetworkLink against a real ser2net serving a pseudo-terminal
// whose other side the test holds.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "net_link.h"
#include "pty_pair.h"
#include "ser2net_server.h"

using namespace std::chrono_literals;

namespace {

using serial::NetworkLink;
using serial_test::PtyPair;
using testsupport::Ser2netServer;

TEST(NetworkPortName, Parsing) {
    struct Case {
        const char* name;
        bool ok;
        const char* host;
        const char* service;
    } cases[] = {
        {"rfc2217://127.0.0.1:2000", true, "127.0.0.1", "2000"},
        {"rfc2217://bench-pi.local:4001/", true, "bench-pi.local", "4001"},
        {"rfc2217://[::1]:2000", true, "::1", "2000"},
        {"rfc2217://host", false, "", ""},
        {"rfc2217://:2000", false, "", ""},
        {"rfc2217://host:port", false, "", ""},
        {"/dev/ttyUSB0", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host, service;
        EXPECT_EQ(serial::ParseNetworkPortName(c.name, &host, &service), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(service, c.service);
        }
    }
}

class NetLinkTest : public ::testing::Test {
protected:
    PtyPair pty;
    Ser2netServer server{pty.path};
    NetworkLink link;
    int error = 0;
    std::string text;

    std::vector<std::uint8_t> Received(std::size_t count) {
        std::vector<std::uint8_t> got;
        serial_test::WaitUntil([&] {
            int e = 0;
            link.Pump(&e);
            std::uint8_t b;
            while (link.PopData(&b)) got.push_back(b);
            return got.size() >= count;
        });
        return got;
    }
};

TEST_F(NetLinkTest, RatesAreSetInPlaceAndDataCrossesWhole) {
    ASSERT_TRUE(server.Running());
    ASSERT_TRUE(link.Connect(server.Url(), 5s, &error, &text)) << text;
    for (std::uint32_t rate : {19200u, 115200u, 19200u}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(link.Configure(rate, 'N', 8, 1, 5s, &error)) << std::strerror(error);
        EXPECT_EQ(link.ConfirmedRate(), rate);
        EXPECT_EQ(pty.rate(), rate == 19200u ? B19200 : B115200);
    }
    const termios t = pty.settings();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    // Every byte value both ways: 0xFF is doubled on the connection and single on the line.
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);
    ASSERT_TRUE(link.Write(all.data(), all.size(), std::chrono::steady_clock::now() + 5s, &error));
    EXPECT_EQ(pty.read(256), all);
    pty.write(all);
    EXPECT_EQ(Received(256), all);
}

TEST_F(NetLinkTest, RefusedAndUnknownHostsSayWhy) {
    struct Case {
        std::string name;
        int error;
    } cases[] = {
        {"rfc2217://127.0.0.1:" + std::to_string(Ser2netServer::FreePort()), ECONNREFUSED},
        {"rfc2217://no-such-host.invalid:2000", EHOSTUNREACH},
        {"rfc2217://127.0.0.1", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(link.Connect(c.name, 3s, &error, &text));
        EXPECT_EQ(error, c.error) << text;
        EXPECT_FALSE(text.empty());
    }
}

TEST_F(NetLinkTest, AStoppedServerIsAConnectionGone) {
    ASSERT_TRUE(link.Connect(server.Url(), 5s, &error, &text)) << text;
    ASSERT_TRUE(link.Configure(19200, 'N', 8, 1, 5s, &error));
    server.Stop();
    EXPECT_TRUE(serial_test::WaitUntil([&] { return !link.Pump(&error); }));
    EXPECT_NE(error, 0);
}

}  // namespace
