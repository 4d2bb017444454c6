// Flashes an image (256 KiB by default) into the simulated flight controller with real line
// timing (brenvik-sim --line-rate), brenvik-flash and brenvik-sim each in a process of its own,
// in both reply modes, and reports per programming time of the device:
//   seconds     from the press to success (the flasher's own figure)
//   start       from the press to the first block sent: the request schedule (query from tick
//               12), the boot loader's start and its pauses before asking
//   bound       the physical limit of the transfer: host bytes × 10 / 115200 + blocks × (flash
//               time + the device's 9-byte block request on the wire)
//   time/bound  seconds / bound; xfer/bound: (seconds − start) / bound
//   CPU         the flasher's user + system CPU seconds, and as a share of the transfer time
//   peak        the flasher's peak resident memory, and how far it is above the image size
// Usage: upgrade_bench [SIZE_BYTES] [FLASH_MS ...]   (defaults: 262144, 0 10 20)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

constexpr double kBootRate = 115200.0;
constexpr double kBitsPerByte = 10.0;
constexpr double kBlockRequestBytes = 9.0;  // AA 55 07 00 C1 lo hi sum FF

struct Mode {
    const char* name;
    std::vector<std::string> flags;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256 * 1024;
    std::vector<int> flashMs;
    for (int i = 2; i < argc; ++i) flashMs.push_back(std::atoi(argv[i]));
    if (flashMs.empty()) flashMs = {0, 10, 20};
    const Mode modes[] = {{"reply", {}}, {"paced", {"--paced"}}};

    const BenchImage bench(size);
    if (!bench.ok()) return 1;
    const std::string& image = bench.path();

    std::printf("| mode  | flash ms | seconds | start s | bound s | time/bound | xfer/bound | CPU s | CPU %% | peak MiB | peak − image MiB |\n");
    std::printf("|-------|---------:|--------:|--------:|--------:|-----------:|-----------:|------:|------:|---------:|-----------------:|\n");
    int failures = 0;
    for (int ms : flashMs) {
        for (const Mode& mode : modes) {
            e2e::Process sim({BRENVIK_SIM, "--once", "--line-rate", "--flash-ms", std::to_string(ms)});
            const std::string port = sim.ReadLine(10s);
            if (port.empty()) {
                std::fprintf(stderr, "simulator did not start: %s\n", sim.Err().c_str());
                return 1;
            }
            std::vector<std::string> args = {BRENVIK_FLASH, "--verbose", "--port", port};
            args.insert(args.end(), mode.flags.begin(), mode.flags.end());
            args.push_back(image);
            e2e::Process flash(args);
            const int status = flash.Wait(1800s);
            sim.Wait(30s);
            // "flashed N blocks (B bytes) in T s", then with --verbose "timing: T s, first block
            // after S s, K timer ticks, R ticks per block, H bytes sent"
            std::smatch m;
            const std::string out = flash.AllOut();
            static const std::regex stats(
                R"(flashed (\d+) blocks \((\d+) bytes\) in [0-9.]+ s\ntiming: ([0-9.]+) s, first block after ([0-9.]+) s, (\d+) timer ticks, ([0-9.]+) ticks per block, (\d+) bytes sent)");
            if (status != 0 || !std::regex_search(out, m, stats)) {
                std::fprintf(stderr, "%s, flash-ms %d: upgrade failed (status %d)\n%s%s\n", mode.name, ms, status,
                             out.c_str(), flash.Err().c_str());
                ++failures;
                continue;
            }
            const double blocks = std::stod(m[1]);
            const double seconds = std::stod(m[3]);
            const double start = std::stod(m[4]);
            const double hostBytes = std::stod(m[7]);
            const double bound = hostBytes * kBitsPerByte / kBootRate +
                                 blocks * (ms / 1000.0 + kBlockRequestBytes * kBitsPerByte / kBootRate);
            const double cpu = flash.CpuSeconds();
            const double peakMiB = static_cast<double>(flash.PeakMemoryKiB()) / 1024.0;
            std::printf("| %-5s | %8d | %7.2f | %7.2f | %7.2f | %10.3f | %10.3f | %5.2f | %5.2f | %8.1f | %16.1f |\n",
                        mode.name, ms, seconds, start, bound, seconds / bound, (seconds - start) / bound, cpu,
                        100.0 * cpu / (seconds - start), peakMiB, peakMiB - static_cast<double>(size) / (1024.0 * 1024.0));
            std::fflush(stdout);
        }
    }
    return failures ? 1 : 0;
}
