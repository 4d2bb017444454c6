// A board on another machine against the same board on this one: 256 KiB into
// brenvik-sim --line-rate --flash-ms 10, once on its pseudo-terminal and once through ser2net
// (RFC 2217) on 127.0.0.1. Reports the seconds of each, their ratio and the host's CPU seconds.
// Usage: network_bench [SIZE_BYTES] [FLASH_MS] [brenvik-flash options...]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process.h"
#include "ser2net_server.h"

using namespace std::chrono_literals;

namespace {

FlashRun Flash(bool network, const std::string& image, int flashMs, const std::vector<std::string>& extra) {
    e2e::Process sim({BRENVIK_SIM, "--once", "--line-rate", "--flash-ms", std::to_string(flashMs)});
    const std::string pty = sim.ReadLine(10s);
    if (pty.empty()) return {};
    std::unique_ptr<testsupport::Ser2netServer> server;
    std::string port = pty;
    if (network) {
        server = std::make_unique<testsupport::Ser2netServer>(pty);
        if (!server->Running()) return {};
        port = server->Url();
    }
    std::vector<std::string> args = {BRENVIK_FLASH, "--quiet", "--port", port};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(image);
    const FlashRun run = TimedFlash(args);
    sim.Wait(30s);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256 * 1024;
    const int flashMs = argc > 2 ? std::atoi(argv[2]) : 10;
    std::vector<std::string> extra;
    for (int i = 3; i < argc; ++i) extra.push_back(argv[i]);
    const BenchImage bench(size);
    if (!bench.ok()) return 1;
    const std::string& image = bench.path();
    const FlashRun local = Flash(false, image, flashMs, extra);
    const FlashRun remote = Flash(true, image, flashMs, extra);
    if (local.status != 0 || remote.status != 0) {
        std::fprintf(stderr, "a run failed: local %d, network %d\n", local.status, remote.status);
        return 1;
    }
    std::printf("%-22s %9s %9s\n", "port", "seconds", "host CPU");
    std::printf("%-22s %9.2f %9.3f\n", "pseudo-terminal", local.seconds, local.cpu);
    std::printf("%-22s %9.2f %9.3f\n", "ser2net on 127.0.0.1", remote.seconds, remote.cpu);
    std::printf("time ratio network / local: %.3f\n", remote.seconds / local.seconds);
    return 0;
}
