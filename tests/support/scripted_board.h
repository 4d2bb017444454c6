// A boot loader that asks for what its script says, not what a well-behaved one would: blocks in
// any order, the same block again and again, a request past the image before the end, then
// silence. It runs on the master side of a pseudo-terminal, on a thread of its own; the host
// opens the terminal side (Path()). It takes no notice of the line's rate.
//
// It acknowledges the first query, asks for the firmware information 200 ms later (a host that
// answers only at its ticks handles one reply per tick), and once the information has come it
// plays its script: each step waits its pause, sends its request and, for a block of the image
// or the information, waits up to a second for the answer. After the last step it stays silent.
// The data blocks it receives whole are put together into the image it holds.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame_tools.h"
#include "host_frame_reader.h"
#include "iap_frame.h"
#include "pty_pair.h"

namespace testsupport {

class ScriptedBoard {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Ms = std::chrono::milliseconds;

    static constexpr int INFO = -1;  // a step that asks for the firmware information
    struct Step {
        int ask;   // a block number (also 0 or past the image), or INFO
        Ms pause;  // before the request, after the previous step ended
    };

    explicit ScriptedBoard(std::vector<Step> script) : script_(std::move(script)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedBoard() {
        stop_ = true;
        thread_.join();
    }
    ScriptedBoard(const ScriptedBoard&) = delete;
    ScriptedBoard& operator=(const ScriptedBoard&) = delete;

    const std::string& Path() const { return pty_.path; }
    // Every step has been played.
    bool Finished() const { return finished_.load(); }
    // The image as far as its blocks came whole, in block order; empty until the information.
    Bytes Image() const {
        std::lock_guard<std::mutex> g(lock_);
        Bytes image;
        for (const Bytes& block : blocks_) image.insert(image.end(), block.begin(), block.end());
        return image;
    }

    // Steps asking for `blocks` in turn, each after `pause`.
    static std::vector<Step> Asking(const std::vector<int>& blocks, Ms pause) {
        std::vector<Step> steps;
        for (int n : blocks) steps.push_back({n, pause});
        return steps;
    }

private:
    static Bytes Ack() { return iap::MakeFrame({iap::IAP_RSP_ACK, iap::IAP_ACK_UPGRADE}); }
    static Bytes Request(int ask) {
        if (ask == INFO) return iap::MakeFrame({iap::IAP_RSP_INFO_REQUEST});
        return iap::MakeFrame({iap::IAP_RSP_DATA_REQUEST, static_cast<std::uint8_t>(ask & 0xFF),
                               static_cast<std::uint8_t>((ask >> 8) & 0xFF)});
    }

    // Reads what the host sent for up to `wait`; returns at once when a frame for which
    // `want` holds has come.
    template <class Want>
    void Listen(Ms wait, Want want) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::uint8_t buf[4096];
        while (!stop_) {
            const auto left =
                std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return;
            pollfd p{pty_.master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20))) <= 0) continue;
            const ssize_t n = ::read(pty_.master, buf, sizeof buf);
            if (n <= 0) {
                ::usleep(2000);  // EIO while the host reopens its side
                continue;
            }
            bool done = false;
            for (ssize_t i = 0; i < n; ++i) {
                const auto event = reader_.Feed(buf[i]);
                if (event && event->good && Take(event->frame) && want(event->frame)) done = true;
            }
            if (done) return;
        }
    }

    // Acts on a good frame from the host; true when it is one the board was waiting for.
    bool Take(const Bytes& frame) {
        const std::uint8_t code = frame.size() > 4 ? frame[4] : 0;
        if (code == iap::IAP_CMD_QUERY && !acknowledged_) {
            acknowledged_ = true;
            pty_.write(Ack());
            infoDue_ = std::chrono::steady_clock::now() + Ms(200);
        } else if (code == iap::IAP_CMD_FW_INFO && frame.size() > 6) {
            std::lock_guard<std::mutex> g(lock_);
            if (blocks_.empty()) blocks_.resize(static_cast<std::size_t>(frame[5] | (frame[6] << 8)));
        } else if (code == iap::IAP_CMD_DATA && frame.size() > 8) {
            const int n = frame[5] | (frame[6] << 8);
            std::lock_guard<std::mutex> g(lock_);
            if (n >= 1 && n <= static_cast<int>(blocks_.size()))
                blocks_[static_cast<std::size_t>(n - 1)].assign(frame.begin() + 7, frame.end() - 2);
        }
        return true;
    }

    int BlockCount() const {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<int>(blocks_.size());
    }

    void Run() {
        // The handshake: the acknowledgement, then the information request until it is answered.
        while (!stop_ && BlockCount() == 0) {
            Listen(Ms(20), [](const Bytes&) { return false; });
            if (infoDue_ && std::chrono::steady_clock::now() >= *infoDue_) {
                infoDue_.reset();
                pty_.write(Request(INFO));
            }
        }
        const int blocks = BlockCount();
        for (const Step& step : script_) {
            if (stop_) return;
            Listen(step.pause, [](const Bytes&) { return false; });
            pty_.write(Request(step.ask));
            if (step.ask == INFO) {
                Listen(Ms(1000), [](const Bytes& f) { return f.size() > 4 && f[4] == iap::IAP_CMD_FW_INFO; });
            } else if (step.ask >= 1 && step.ask <= blocks) {
                const int n = step.ask;
                Listen(Ms(1000), [n](const Bytes& f) {
                    return f.size() > 6 && f[4] == iap::IAP_CMD_DATA && (f[5] | (f[6] << 8)) == n;
                });
            }
        }
        finished_ = true;
        while (!stop_) Listen(Ms(100), [](const Bytes&) { return false; });
    }

    serial_test::PtyPair pty_;
    const std::vector<Step> script_;
    sim::HostFrameReader reader_;
    bool acknowledged_ = false;
    std::optional<std::chrono::steady_clock::time_point> infoDue_;
    mutable std::mutex lock_;
    std::vector<Bytes> blocks_;  // [n - 1]: block n as it came; sized by the information
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace testsupport
