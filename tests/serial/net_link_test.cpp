// A serial port over the network: NetworkLink against a real ser2net serving a pseudo-terminal
// whose other side the test holds.
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hostile_server.h"
#include "net_link.h"
#include "pty_pair.h"
#include "ser2net_server.h"

using namespace std::chrono_literals;

namespace {

using serial::NetworkLink;
using serial_test::PtyPair;
using testsupport::Hostility;
using testsupport::HostileServer;
using testsupport::Ser2netServer;
using Clock = std::chrono::steady_clock;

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
        {"rfc2217://host:65535", true, "host", "65535"},
        {"rfc2217://host:1", true, "host", "1"},
        // Port numbers out of range are refused, not wrapped.
        {"rfc2217://host:0", false, "", ""},
        {"rfc2217://127.0.0.1:65536", false, "", ""},
        {"rfc2217://127.0.0.1:99999", false, "", ""},
        {"rfc2217://127.0.0.1:000002000", false, "", ""},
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

TEST_F(NetLinkTest, RefusedAndMalformedNamesSayWhy) {
    struct Case {
        std::string name;
        int error;
        std::string text;
    } cases[] = {
        {"rfc2217://127.0.0.1:" + std::to_string(Ser2netServer::FreePort()), ECONNREFUSED, "Connection refused"},
        {"rfc2217://127.0.0.1", EINVAL, serial::NETWORK_PORT_USAGE},
        {"rfc2217://127.0.0.1:99999", EINVAL, serial::NETWORK_PORT_USAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(link.Connect(c.name, 3s, &error, &text));
        EXPECT_EQ(error, c.error) << text;
        EXPECT_EQ(text, c.text);
    }
}

// The name lookup is the test's own here: nothing asks the system's resolver, which would ask
// a name server elsewhere.
class NameLookupTest : public NetLinkTest {
protected:
    ~NameLookupTest() override { serial::SetNameLookup({}); }
    static serial::ResolvedAddress Loopback(int port) {
        serial::ResolvedAddress r;
        auto* a = reinterpret_cast<sockaddr_in*>(&r.address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r.length = sizeof(sockaddr_in);
        r.family = AF_INET;
        return r;
    }
};

TEST_F(NameLookupTest, UnknownHostsAreSaidAsTheResolverSaysThem) {
    std::string askedHost, askedService;
    serial::SetNameLookup([&](const std::string& host, const std::string& service,
                              std::vector<serial::ResolvedAddress>*, std::string* why) {
        askedHost = host;
        askedService = service;
        *why = "Name or service not known";
        return false;
    });
    EXPECT_FALSE(link.Connect("rfc2217://localhost:4001", 3s, &error, &text));
    EXPECT_EQ(askedHost, "localhost");
    EXPECT_EQ(askedService, "4001");
    EXPECT_EQ(error, EHOSTUNREACH);
    EXPECT_EQ(text, "cannot find the host localhost: Name or service not known");
}

TEST_F(NameLookupTest, TheAddressesFoundAreTheOnesConnectedTo) {
    serial::SetNameLookup([this](const std::string&, const std::string&, std::vector<serial::ResolvedAddress>* found,
                                 std::string*) {
        found->push_back(Loopback(server.Port()));
        return true;
    });
    ASSERT_TRUE(link.Connect("rfc2217://localhost:1", 5s, &error, &text)) << text;
    EXPECT_TRUE(link.Configure(19200, 'N', 8, 1, 5s, &error));
}

// A resolver that does not answer cannot hold the connection's set-up past its time limit.
TEST_F(NameLookupTest, ALookupThatHangsEndsAtTheLimit) {
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto released = std::make_shared<bool>(false);
    serial::SetNameLookup([gate, released](const std::string&, const std::string&, std::vector<serial::ResolvedAddress>*,
                                           std::string*) {
        std::unique_lock<std::mutex> lock(gate->first);
        gate->second.wait_for(lock, 10s, [&] { return *released; });
        return false;
    });
    EXPECT_FALSE(link.Connect("rfc2217://localhost:4001", 300ms, &error, &text));
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_EQ(text, "the lookup of the host localhost did not end in time");
    {
        std::lock_guard<std::mutex> lock(gate->first);
        *released = true;
    }
    gate->second.notify_all();
}

// Servers that flood, lie or go quiet: the line's set-up ends within its limit with a text
// that names the server and what it did, and no more data than the limit waits meanwhile.
TEST(HostileServerTest, TheRateIsConfirmedOrTheSetUpFailsInTime) {
    struct Case {
        Hostility how;
        const char* text;  // a part of the failure's text; empty: the set-up succeeds
    } cases[] = {
        {Hostility::DataFlood, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::IacFlood, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::NegotiationFlood, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::EndlessSubnegotiation, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::NoRateAnswer, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::Trickle, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::WrongRate, "answered 9600 bit/s to the request for 19200 bit/s"},
        {Hostility::CloseAtOnce, "ended while the line was being set up"},
        {Hostility::ResetAtOnce, "ended while the line was being set up"},
        // The close may overtake the answer or follow it: the set-up fails, or the next read.
        {Hostility::CloseAfterRate, "ended while the line was being set up"},
        {Hostility::FloodAfterRate, ""},
    };
    for (const Case& c : cases) {
        HostileServer server(c.how);
        ASSERT_TRUE(server.Running());
        SCOPED_TRACE(server.Url() + " case " + std::to_string(static_cast<int>(c.how)) + " " + c.text);
        NetworkLink link;
        int error = 0;
        std::string text;
        const auto started = Clock::now();
        if (!link.Connect(server.Url(), 5s, &error, &text)) {
            // Closed before the greeting could go: also a failed set-up.
            EXPECT_TRUE(c.how == Hostility::CloseAtOnce || c.how == Hostility::ResetAtOnce) << text;
            continue;
        }
        bool configured = link.Configure(19200, 'N', 8, 1, 3s, &error, &text);
        EXPECT_LT(Clock::now() - started, 6s);
        if (configured && c.how == Hostility::CloseAfterRate) {
            EXPECT_TRUE(serial_test::WaitUntil([&] { return !link.Pump(&error); }));
            continue;
        }
        EXPECT_EQ(configured, std::string(c.text).empty()) << text;
        if (!configured) {
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
            EXPECT_NE(text.find(server.Url()), std::string::npos) << text;
        }
        EXPECT_LE(link.DataWaiting(), serial::MAX_BUFFERED_DATA);
    }
}

TEST(HostileServerTest, ARateRefusedLaterIsRefusedThen) {
    HostileServer server(Hostility::WrongRateLater);
    NetworkLink link;
    int error = 0;
    std::string text;
    ASSERT_TRUE(link.Connect(server.Url(), 5s, &error, &text)) << text;
    EXPECT_TRUE(link.Configure(19200, 'N', 8, 1, 3s, &error, &text)) << text;
    EXPECT_FALSE(link.Configure(115200, 'N', 8, 1, 3s, &error, &text));
    EXPECT_NE(text.find("answered 9600 bit/s to the request for 115200 bit/s"), std::string::npos) << text;
}

// A server that sends more than its line can carry is read at the line's rate in the line's
// bytes (a flood of data is held to the budget, a line full of 0xFF, each doubled on the
// connection, still gets the whole budget through), and no more than the limit waits for an
// owner that does not read.
TEST(HostileServerTest, AFloodIsReadWithinTheBudgetAndKeptWithinTheLimit) {
    const struct Case {
        Hostility how;
        std::uint32_t rate;
    } cases[] = {
        {Hostility::FloodAfterRate, 19200},
        {Hostility::FloodAfterRate, 115200},
        {Hostility::EscapedFloodAfterRate, 115200},
    };
    for (const Case& c : cases) {
        HostileServer server(c.how);
        SCOPED_TRACE("case " + std::to_string(static_cast<int>(c.how)) + " at " + std::to_string(c.rate));
        NetworkLink link;
        int error = 0;
        std::string text;
        ASSERT_TRUE(link.Connect(server.Url(), 5s, &error, &text)) << text;
        const auto started = Clock::now();
        ASSERT_TRUE(link.Configure(c.rate, 'N', 8, 1, 3s, &error, &text)) << text;
        std::uint64_t popped = 0;
        while (Clock::now() - started < 2s) {
            ASSERT_TRUE(link.Pump(&error));
            EXPECT_LE(link.DataWaiting(), serial::MAX_BUFFERED_DATA);
            if (const int pause = link.ReadPauseMs(); pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        EXPECT_GT(link.DroppedData(), 0u);
        std::uint8_t b;
        while (link.PopData(&b)) ++popped;
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const std::uint64_t read = popped + link.DroppedData();
        // The burst at the start and the budget since; a read never overdraws it.
        const double allowed = static_cast<double>(serial::READ_BURST) + seconds * static_cast<double>(serial::ReadBudget(c.rate));
        EXPECT_LE(static_cast<double>(read), allowed);
        EXPECT_GT(static_cast<double>(read), allowed * 3 / 4);  // and it is read, not stopped
    }
}

// Negotiation floods get one refusal, not a reply each.
TEST(HostileServerTest, ANegotiationFloodGetsNoReplyStorm) {
    HostileServer server(Hostility::NegotiationFlood);
    NetworkLink link;
    int error = 0;
    std::string text;
    ASSERT_TRUE(link.Connect(server.Url(), 5s, &error, &text)) << text;
    const auto started = Clock::now();
    while (Clock::now() - started < 1s) {
        ASSERT_TRUE(link.Pump(&error));
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(server.BytesReceived(), 200u);  // the greeting and one refusal
}

TEST_F(NetLinkTest, AStoppedServerIsAConnectionGone) {
    ASSERT_TRUE(link.Connect(server.Url(), 5s, &error, &text)) << text;
    ASSERT_TRUE(link.Configure(19200, 'N', 8, 1, 5s, &error));
    server.Stop();
    EXPECT_TRUE(serial_test::WaitUntil([&] { return !link.Pump(&error); }));
    EXPECT_NE(error, 0);
}

}  // namespace
