// How an upgrade ends when the boot loader's deciding reply shares one write with another reply,
// against brenvik-flash in a process of its own, in both reply modes: the test plays a scripted
// boot loader on a pseudo-terminal. Also the corruption replays of brenvik-sim that turned a
// block request into one past the last block.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame_tools.h"
#include "host_frame_reader.h"
#include "iap_frame.h"
#include "process.h"
#include "pty_pair.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
Bytes Ack() { return iap::MakeFrame({iap::IAP_RSP_ACK, iap::IAP_ACK_UPGRADE}); }
Bytes InfoRequest() { return iap::MakeFrame({iap::IAP_RSP_INFO_REQUEST}); }
Bytes BlockRequest(int n) {
    return iap::MakeFrame({iap::IAP_RSP_DATA_REQUEST, static_cast<std::uint8_t>(n & 0xFF),
                           static_cast<std::uint8_t>(n >> 8)});
}
Bytes Failure(std::uint8_t code) { return iap::MakeFrame({iap::IAP_RSP_ERROR, code}); }

// A boot loader on the master side of a pty, run on a thread of its own: it acknowledges the
// first query, asks for the firmware information and then for blocks 1, 2, ... in order. After
// block `lastBlock` has arrived it writes `final` in one write and then stays silent.
class ScriptedBootLoader {
public:
    ScriptedBootLoader(int lastBlock, Bytes final) : lastBlock_(lastBlock), final_(std::move(final)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedBootLoader() {
        stop_ = true;
        thread_.join();
    }
    const std::string& Path() const { return pty_.path; }
    int BlocksReceived() const { return blocks_.load(); }

private:
    void Run() {
        sim::HostFrameReader reader;
        bool acknowledged = false;
        bool infoAnswered = false;
        // The information request follows the acknowledgement after a pause, as a boot loader
        // that settles first does (in paced mode two replies in one tick lose the second).
        std::chrono::steady_clock::time_point infoDue{};
        std::uint8_t buf[4096];
        while (!stop_) {
            if (infoDue != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= infoDue) {
                infoDue = {};
                pty_.write(InfoRequest());
            }
            pollfd p{pty_.master, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::read(pty_.master, buf, sizeof buf);
            if (n <= 0) {
                ::usleep(2000);  // EIO while the flasher reopens its side
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                const auto event = reader.Feed(buf[i]);
                if (!event || !event->good) continue;
                const Bytes& frame = event->frame;
                const std::uint8_t code = frame.size() > 4 ? frame[4] : 0;
                if (code == iap::IAP_CMD_QUERY && !acknowledged) {
                    acknowledged = true;
                    pty_.write(Ack());
                    infoDue = std::chrono::steady_clock::now() + 200ms;
                } else if (code == iap::IAP_CMD_FW_INFO && !infoAnswered) {
                    infoAnswered = true;  // the information comes twice; one request follows
                    pty_.write(BlockRequest(1));
                } else if (code == iap::IAP_CMD_DATA && frame.size() > 6) {
                    const int block = frame[5] | (frame[6] << 8);
                    blocks_ = block;
                    pty_.write(block == lastBlock_ ? final_ : BlockRequest(block + 1));
                }
            }
        }
    }

    serial_test::PtyPair pty_;
    const int lastBlock_;
    const Bytes final_;
    std::atomic<bool> stop_{false};
    std::atomic<int> blocks_{0};
    std::thread thread_;
};

struct ReplyMode {
    const char* name;
    const char* option;  // empty: the default
};

class EndStateE2E : public testing::TestWithParam<ReplyMode> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-end-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Image(std::size_t size) {
        const std::string path = (dir / "image.selk").string();
        std::mt19937 rng(7);
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(rng()));
        return path;
    }
    struct Run {
        int status;
        std::string out;
    };
    Run Flash(const std::string& port, const std::string& image) {
        std::vector<std::string> args = {BRENVIK_FLASH, "--no-log-file", "--port", port, image};
        if (*GetParam().option) args.insert(args.begin() + 1, GetParam().option);
        e2e::Process flash(args);
        const int status = flash.Wait(60s);
        return {status, flash.AllOut() + flash.Err()};
    }

    fs::path dir;
};

// A three-block image. Each row: the write the boot loader makes after the block named, and
// how the upgrade ends, the same in both modes.
TEST_P(EndStateE2E, TheReplyThatDecidesTheEndIsFinal) {
    struct Case {
        const char* name;
        int after;   // the block after which the two replies come
        Bytes write;
        int status;
        const char* says;
        const char* never;
    } cases[] = {
        {"failure report, then an information request", 1, Concat(Failure(1), InfoRequest()), 6,
         "flash烧写失败,固件升级已停止!", "升级成功!"},
        {"request past the last block, then a failure report", 3, Concat(BlockRequest(4), Failure(2)), 0,
         "升级成功!", "flash烧写校验失败"},
        {"request past the last block, then an information request", 3, Concat(BlockRequest(4), InfoRequest()), 0,
         "升级成功!", "接收不到固件数据请求"},
    };
    const std::string image = Image(2 * 512 + 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBootLoader device(c.after, c.write);
        const auto started = std::chrono::steady_clock::now();
        const Run run = Flash(device.Path(), image);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(c.never), std::string::npos) << run.out;
        // Nothing waits for a time-out: the end comes with the write.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(device.BlocksReceived(), c.after);
    }
}

// brenvik-sim's exact corruption replays turn the request for block 2 (bytes 29..31 of what the
// device sends) into a request for block 258, or for block 0, that still passes the checksum.
// Before every block went out such a request is dropped; the device asks again and the image
// arrives whole. The flasher's summary counts the blocks it sent.
TEST_P(EndStateE2E, ARequestPastTheLastBlockBeforeTheEndIsNoSuccess) {
    const std::string image = Image(4096);
    const std::vector<std::vector<std::string>> flips = {
        {"--flip", "dev:30:0x01", "--flip", "dev:31:0x01"},  // block 258
        {"--flip", "dev:29:0x02", "--flip", "dev:31:0x02"},  // block 0
    };
    for (const auto& flip : flips) {
        SCOPED_TRACE(flip[1]);
        const std::string saved = (dir / "saved.bin").string();
        std::vector<std::string> argv = {BRENVIK_SIM, "--once",  "--telemetry-ms", "0",
                                         "--flash-ms", "0",      "--block-timeout", "300", "--save", saved};
        argv.insert(argv.end(), flip.begin(), flip.end());
        e2e::Process sim(argv);
        const std::string port = sim.ReadLine(10s);
        ASSERT_FALSE(port.empty()) << sim.Err();
        const Run run = Flash(port, image);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("flashed 8 blocks (4096 bytes)"), std::string::npos) << run.out;
        EXPECT_EQ(sim.Wait(30s), 0) << sim.Err();
        std::ifstream a(saved, std::ios::binary), b(image, std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(a), {}), Bytes(std::istreambuf_iterator<char>(b), {}));
        fs::remove(saved);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EndStateE2E,
                         testing::Values(ReplyMode{"ReplyDriven", ""}, ReplyMode{"Paced", "--paced"}),
                         [](const testing::TestParamInfo<ReplyMode>& info) { return std::string(info.param.name); });

}  // namespace
