// What a flood costs the flasher: brenvik-flash against a board that never answers while its
// line is full of bytes, until the board's time-out ends the run. Each case is one whole run of
// brenvik-flash; the table gives its status, wall seconds, CPU seconds (user + system), the CPU
// share of one core over the run, the peak memory and, for a pty, the bytes a second its other
// side wrote.
//
//   net-flood    rfc2217:// to a server that confirms every rate and then sends data bytes
//                as fast as the connection takes them (tests/support/hostile_server.h)
//   net-quiet    the same server kind that confirms every rate and sends nothing
//   pty-flood    a pseudo-terminal whose other side writes 0x55 at 115200 bit/s
//                (11,520 bytes a second) throughout the run: what a local line that floods at
//                its own rate costs
//   pty-quiet    a pseudo-terminal that stays silent
//
// The network flood should cost about what the pty at line rate costs: the link reads a
// connection no faster than the line behind it could fill it.
//
// Usage: flood_bench [ROUNDS] [CASE...]   (all four cases when none is named)
// Built with the bench preset: cmake --preset bench && cmake --build --preset bench --target flood_bench
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "hostile_server.h"
#include "process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// 115200 bit/s, a start bit, 8 data bits and a stop bit.
constexpr double LINE_BYTES_PER_SECOND = 115200.0 / 10.0;

// A pseudo-terminal whose other side writes 0x55 at the line's byte rate (or nothing), and
// reads and drops whatever the flasher sends. The slave stays open here, raw, so that the
// flasher's closes and reopens do not hang the line up.
class PacedPty {
public:
    explicit PacedPty(bool flood) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name == nullptr) return;
        path_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) return;
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        thread_ = std::thread([this, flood] { Run(flood); });
    }
    ~PacedPty() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    PacedPty(const PacedPty&) = delete;
    PacedPty& operator=(const PacedPty&) = delete;

    bool ok() const { return thread_.joinable(); }
    const std::string& path() const { return path_; }
    std::uint64_t written() const { return written_; }

private:
    void Run(bool flood) {
        const auto start = Clock::now();
        std::vector<std::uint8_t> bytes(4096, 0x55);
        std::uint8_t in[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 5);
            while (::read(master_, in, sizeof in) > 0) {
            }
            if (!flood) continue;
            const double due = std::chrono::duration<double>(Clock::now() - start).count() * LINE_BYTES_PER_SECOND;
            while (static_cast<double>(written_) + 1 <= due) {
                const auto want = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(due - static_cast<double>(written_)));
                const ssize_t w = ::write(master_, bytes.data(), want);
                if (w <= 0) break;  // the terminal's buffer is full: the reader is behind
                written_ += static_cast<std::uint64_t>(w);
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> written_{0};
};

struct Result {
    FlashRun run;
    long peakKiB = 0;
    double lineBytesPerSecond = 0;  // what the pty's other side wrote (pty cases only)
};

Result Flash(const std::string& port, const std::string& image) {
    const auto start = Clock::now();
    e2e::Process flash({BRENVIK_FLASH, "--quiet", "--no-log-file", "--port", port, image});
    Result r;
    r.run.status = flash.Wait(120s);
    r.run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.run.cpu = flash.CpuSeconds();
    r.peakKiB = flash.PeakMemoryKiB();
    return r;
}

Result RunCase(const std::string& name, const std::string& image) {
    if (name == "net-flood" || name == "net-quiet") {
        testsupport::HostileServer server(name == "net-flood" ? testsupport::Hostility::FloodAfterRate
                                                              : testsupport::Hostility::RatesOnly);
        if (!server.Running()) return {};
        return Flash(server.Url(), image);
    }
    PacedPty pty(name == "pty-flood");
    if (!pty.ok()) return {};
    Result r = Flash(pty.path(), image);
    if (r.run.seconds > 0) r.lineBytesPerSecond = static_cast<double>(pty.written()) / r.run.seconds;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 1);
    std::vector<std::string> cases;
    for (int i = 2; i < argc; ++i) cases.emplace_back(argv[i]);
    if (cases.empty()) cases = {"net-flood", "pty-flood", "net-quiet", "pty-quiet"};
    const BenchImage image(4096);
    if (!image.ok()) return 1;
    std::printf("| case       | status | wall s | CPU s  | CPU %% of a core | peak KiB | pty wrote B/s |\n");
    std::printf("|------------|-------:|-------:|-------:|----------------:|---------:|--------------:|\n");
    for (int r = 0; r < rounds; ++r) {
        for (const std::string& c : cases) {
            const Result res = RunCase(c, image.path());
            std::printf("| %-10s | %6d | %6.1f | %6.2f | %15.1f | %8ld | %13.0f |\n", c.c_str(), res.run.status,
                        res.run.seconds, res.run.cpu, res.run.seconds > 0 ? 100.0 * res.run.cpu / res.run.seconds : 0.0,
                        res.peakKiB, res.lineBytesPerSecond);
            std::fflush(stdout);
        }
    }
    return 0;
}
