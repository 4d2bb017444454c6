// Boards on other machines: brenvik-flash through a real ser2net (RFC 2217 on 127.0.0.1) in
// front of brenvik-sim's pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hostile_server.h"
#include "process.h"
#include "pyserial_server.h"
#include "ser2net_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The flasher's peak memory under a flood. It takes a few MiB; a flood read into memory took
// hundreds within seconds. AddressSanitizer keeps freed memory in quarantine (256 MiB) and
// needs tens of MiB of its own (ThreadSanitizer its shadow), so their builds get room for those.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long FLOOD_MEMORY_BOUND_KIB = 512 * 1024;
#else
constexpr long FLOOD_MEMORY_BOUND_KIB = 64 * 1024;
#endif

using Bytes = std::vector<char>;
using testsupport::Hostility;
using testsupport::HostileServer;
using testsupport::Ser2netServer;

class NetworkE2E : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-net-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        servers.clear();
        pyservers.clear();
        sims.clear();
        fs::remove_all(dir);
    }

    // An image of `size` bytes drawn from `alphabet`.
    std::string Image(const std::string& name, std::size_t size, const std::vector<unsigned char>& alphabet) {
        const std::string path = (dir / name).string();
        std::mt19937 rng(static_cast<unsigned>(size));
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(alphabet[rng() % alphabet.size()]));
        return path;
    }
    // A simulated board served by its own ser2net; returns the network port's name.
    std::string RemoteBoard(const std::string& name, std::vector<std::string> extra = {}) {
        servers.push_back(std::make_unique<Ser2netServer>(SimulatedBoard(name, std::move(extra))));
        EXPECT_TRUE(servers.back()->Running());
        return servers.back()->Url();
    }
    // The same behind python3-serial's RFC 2217 server.
    std::string PySerialBoard(const std::string& name) {
        pyservers.push_back(std::make_unique<testsupport::PySerialServer>(SimulatedBoard(name, {})));
        EXPECT_TRUE(pyservers.back()->Running()) << pyservers.back()->Err();
        return pyservers.back()->Url();
    }
    // A brenvik-sim that saves what it receives; returns its pseudo-terminal.
    std::string SimulatedBoard(const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> argv = {BRENVIK_SIM, "--once", "--flash-ms", "0", "--save", Saved(name)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sims.push_back(std::make_unique<e2e::Process>(argv));
        const std::string pty = sims.back()->ReadLine(10s);
        EXPECT_FALSE(pty.empty()) << sims.back()->Err();
        return pty;
    }
    std::string Saved(const std::string& name) const { return (dir / (name + ".bin")).string(); }
    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    struct Run {
        int status;
        std::string out, err;
    };
    Run Flash(std::vector<std::string> args, std::chrono::seconds timeout = 120s) {
        args.insert(args.begin(), BRENVIK_FLASH);
        e2e::Process flash(args);
        const int status = flash.Wait(timeout);
        return {status, flash.AllOut(), flash.Err()};
    }

    fs::path dir;
    std::vector<std::unique_ptr<e2e::Process>> sims;
    std::vector<std::unique_ptr<Ser2netServer>> servers;
    std::vector<std::unique_ptr<testsupport::PySerialServer>> pyservers;
};

// Images full of the bytes that the link escapes and that Telnet doubles, through ser2net and
// through python3-serial's server: every frame ends in 0xFF, and these images put 0xFF, 0xAA
// and 0x7D everywhere else too. The simulator takes a
// byte sent at the wrong rate as garbage, so a whole image also shows the rate switch crossed.
TEST_F(NetworkE2E, WholeUpgradesAreByteIdentical) {
    struct Case {
        const char* name;
        std::vector<unsigned char> alphabet;
    } cases[] = {
        {"ff_heavy", {0xFF, 0xFF, 0xFF, 0x00, 0x13}},
        {"escapes_heavy", {0x7D, 0xAA, 0x55, 0xFF, 0x5D, 0x8A}},
    };
    for (const bool pyserial : {false, true}) {
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (pyserial ? "_pyserial" : "_ser2net");
            SCOPED_TRACE(name);
            const std::string image = Image(name + ".selk", 20 * 512 + 33, c.alphabet);
            const std::string url = pyserial ? PySerialBoard(name) : RemoteBoard(name);
            const Run run = Flash({"--port", url, image});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("port " + url + " open"), std::string::npos) << run.out;
            EXPECT_EQ(sims.back()->Wait(30s), 0) << sims.back()->Err();
            EXPECT_EQ(Read(Saved(name)), Read(image));
        }
    }
}

// The server goes away half-way: the port vanished, the upgrade ends at once as a
// communication fault.
TEST_F(NetworkE2E, AStoppedServerEndsTheUpgradeAsACommunicationFault) {
    const std::string image = Image("fw.selk", 200 * 512, {0x01, 0x02, 0xFF});
    const std::string url = RemoteBoard("board");
    e2e::Process flash({BRENVIK_FLASH, "--port", url, image});
    const auto started = std::chrono::steady_clock::now();
    while (flash.AllOut().find("IAP_ONUPDATE:3") == std::string::npos && std::chrono::steady_clock::now() - started < 60s)
        flash.Wait(50ms);
    ASSERT_NE(flash.AllOut().find("IAP_ONUPDATE:3"), std::string::npos) << flash.AllOut() << flash.Err();
    servers.back()->Stop();
    EXPECT_EQ(flash.Wait(30s), 7) << flash.AllOut() << flash.Err();
    EXPECT_NE(flash.AllOut().find("串口已断开，升级失败，请检查端口连接情况!"), std::string::npos) << flash.AllOut();
}

TEST_F(NetworkE2E, AServerThatIsNotThereCannotBeOpened) {
    const std::string image = Image("fw.selk", 1000, {0x01});
    const std::string nobody = "rfc2217://127.0.0.1:" + std::to_string(Ser2netServer::FreePort());
    const Run refused = Flash({"--port", nobody, image});
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Connection refused"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("ser2net"), std::string::npos) << refused.err;  // the hint
    // Names that are not network ports' names get the usage, before anything is looked up.
    for (const char* name : {"rfc2217://127.0.0.1:99999", "rfc2217://127.0.0.1", "rfc2217://:2000"}) {
        const Run malformed = Flash({"--port", name, image});
        EXPECT_EQ(malformed.status, 3) << malformed.out << malformed.err;
        EXPECT_NE(malformed.err.find("a network port is named rfc2217://HOST:PORT"), std::string::npos) << malformed.err;
    }
}

// Servers that flood, lie, go quiet or go away, as the flasher meets them: each run ends
// within seconds of the limit that applies, with its status and a text that says what the
// server did, and a flood costs no memory.
TEST_F(NetworkE2E, HostileServersEndTheRunWithTheirOwnReason) {
    struct Case {
        Hostility how;
        std::vector<int> statuses;  // what may end the run
        const char* text;           // in the output or the errors
    } cases[] = {
        {Hostility::DataFlood, {3}, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::IacFlood, {3}, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::NegotiationFlood, {3}, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::EndlessSubnegotiation, {3}, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::NoRateAnswer, {3}, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::Trickle, {3}, "did not answer the request for 19200 bit/s within 3 s"},
        {Hostility::WrongRate, {3}, "answered 9600 bit/s to the request for 19200 bit/s"},
        {Hostility::CloseAtOnce, {3}, "cannot open"},
        {Hostility::ResetAtOnce, {3}, "cannot open"},
        // The close may come before the first open is complete, or after it.
        {Hostility::CloseAfterRate, {3, 7}, "rfc2217://"},
        {Hostility::WrongRateLater, {7}, "answered 9600 bit/s to the request for 115200 bit/s"},
        // The port opens and the board never answers through the flood: the data time-out,
        // and the advice names the server too.
        {Hostility::FloodAfterRate, {5}, "the server, its serial port or the board may be at fault"},
    };
    const std::string image = Image("fw.selk", 4096, {0x01, 0x02});
    for (const Case& c : cases) {
        HostileServer server(c.how);
        ASSERT_TRUE(server.Running());
        SCOPED_TRACE("case " + std::to_string(static_cast<int>(c.how)) + ": " + c.text);
        e2e::Process flash({BRENVIK_FLASH, "--port", server.Url(), image});
        const auto started = std::chrono::steady_clock::now();
        const int status = flash.Wait(60s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string all = flash.AllOut() + flash.Err();
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
            << status << "\n" << all;
        EXPECT_NE(all.find(c.text), std::string::npos) << all;
        EXPECT_LT(flash.PeakMemoryKiB(), FLOOD_MEMORY_BOUND_KIB);
        std::printf("  %-2d status %d in %5.1f s, peak %ld KiB, cpu %.2f s\n", static_cast<int>(c.how), status,
                    seconds, flash.PeakMemoryKiB(), flash.CpuSeconds());
    }
}

// Several remote boards in one run.
TEST_F(NetworkE2E, SeveralRemoteBoardsAtOnce) {
    const std::string image = Image("fw.selk", 30 * 512, {0xFF, 0x7D, 0x10, 0x20});
    const std::string a = RemoteBoard("a");
    const std::string b = RemoteBoard("b");
    const Run run = Flash({"--port", a, "--port", b, image});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const char* name : {"a", "b"}) EXPECT_EQ(Read(Saved(name)), Read(image)) << name;
}

}  // namespace
