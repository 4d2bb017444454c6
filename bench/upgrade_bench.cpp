// Flashes a 256 KiB image into the simulated flight controller with real line timing
// (brenvik-sim --line-rate) and reports, per programming time of the device:
//   seconds from the press to success, timer ticks per block, the ratio of that time to the
//   time the host's bytes take on the wire at 115200 bit/s (10 bits a byte), and the host's
//   CPU seconds.
// Usage: upgrade_bench [SIZE_BYTES] [FLASH_MS ...]   (defaults: 262144, 0 and 10)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256 * 1024;
    std::vector<int> flashMs;
    for (int i = 2; i < argc; ++i) flashMs.push_back(std::atoi(argv[i]));
    if (flashMs.empty()) flashMs = {0, 10};

    char dir[] = "/tmp/brenvik-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string image = std::string(dir) + "/image.selk";
    {
        std::mt19937 rng(42);
        std::ofstream out(image, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(rng()));
    }

    std::printf("%-9s %9s %8s %12s %13s %10s %9s\n", "flash-ms", "seconds", "blocks", "ticks/block",
                "bytes on wire", "wire-ratio", "host CPU");
    int failures = 0;
    for (int ms : flashMs) {
        e2e::Process sim({BRENVIK_SIM, "--once", "--line-rate", "--flash-ms", std::to_string(ms)});
        const std::string port = sim.ReadLine(10s);
        if (port.empty()) {
            std::fprintf(stderr, "simulator did not start: %s\n", sim.Err().c_str());
            return 1;
        }
        e2e::Process flash({BRENVIK_FLASH, "--port", port, image});
        const int status = flash.Wait(1800s);
        sim.Wait(30s);
        // "flashed N blocks (B bytes) in T s: K timer ticks, R ticks per block, S bytes sent"
        std::smatch m;
        const std::string out = flash.AllOut();
        static const std::regex stats(
            R"(flashed (\d+) blocks \((\d+) bytes\) in ([0-9.]+) s: (\d+) timer ticks, ([0-9.]+) ticks per block, (\d+) bytes sent)");
        if (status != 0 || !std::regex_search(out, m, stats)) {
            std::fprintf(stderr, "flash-ms %d: upgrade failed (status %d)\n%s%s\n", ms, status,
                         out.c_str(), flash.Err().c_str());
            ++failures;
            continue;
        }
        const double seconds = std::stod(m[3]);
        const double wireSeconds = std::stod(m[6]) * 10.0 / 115200.0;
        std::printf("%-9d %9.2f %8s %12s %13s %10.2f %9.2f\n", ms, seconds, m[1].str().c_str(),
                    m[5].str().c_str(), m[6].str().c_str(), seconds / wireSeconds, flash.CpuSeconds());
    }
    std::remove(image.c_str());
    rmdir(dir);
    return failures ? 1 : 0;
}
