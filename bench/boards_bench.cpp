// Several boards in one brenvik-flash run against one board alone: N simulated boards with real
// line timing (brenvik-sim --line-rate, 10 ms to program a block) flashed with the same image,
// then one. Reports the wall time of each run, their ratio, and the host's CPU seconds per board.
// Usage: boards_bench [BOARDS] [SIZE_BYTES] [FLASH_MS]   (defaults: 4, 65536, 10)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process.h"

using namespace std::chrono_literals;

namespace {

FlashRun FlashBoards(int boards, const std::string& image, int flashMs, const std::vector<std::string>& flashArgs) {
    std::vector<std::unique_ptr<e2e::Process>> sims;
    std::vector<std::string> args = {BRENVIK_FLASH, "--quiet"};
    args.insert(args.end(), flashArgs.begin(), flashArgs.end());
    for (int i = 0; i < boards; ++i) {
        sims.push_back(std::make_unique<e2e::Process>(
            std::vector<std::string>{BRENVIK_SIM, "--once", "--line-rate", "--flash-ms", std::to_string(flashMs)}));
        const std::string port = sims.back()->ReadLine(10s);
        if (port.empty()) return {};
        args.insert(args.end(), {"--port", port});
    }
    args.push_back(image);
    const FlashRun run = TimedFlash(args);
    for (auto& sim : sims) sim->Wait(30s);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int boards = argc > 1 ? std::atoi(argv[1]) : 4;
    const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64 * 1024;
    const int flashMs = argc > 3 ? std::atoi(argv[3]) : 10;
    std::vector<std::string> flashArgs;
    for (int i = 4; i < argc; ++i) flashArgs.push_back(argv[i]);  // e.g. --paced

    const BenchImage bench(size);
    if (!bench.ok()) return 1;
    const std::string& image = bench.path();
    const FlashRun one = FlashBoards(1, image, flashMs, flashArgs);
    const FlashRun many = FlashBoards(boards, image, flashMs, flashArgs);
    if (one.status != 0 || many.status != 0) {
        std::fprintf(stderr, "a run failed: one board %d, %d boards %d\n", one.status, boards, many.status);
        return 1;
    }
    std::printf("%-8s %9s %14s\n", "boards", "seconds", "CPU s / board");
    std::printf("%-8d %9.2f %14.3f\n", 1, one.seconds, one.cpu);
    std::printf("%-8d %9.2f %14.3f\n", boards, many.seconds, many.cpu / boards);
    std::printf("wall time ratio %d boards / 1 board: %.3f\n", boards, many.seconds / one.seconds);
    return 0;
}
