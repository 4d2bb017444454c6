// A board on another machine against the same board on this one: an image into brenvik-sim
// (with and without its line-rate pacing), once on its pseudo-terminal, once through ser2net
// with the README's configuration and once through a second RFC 2217 server
// (python3-serial's PortManager, tests/support/rfc2217_server.py), all on 127.0.0.1. Each case runs
// ROUNDS times, interleaved, so that a busy moment of the machine does not fall on one port
// only; the table gives the median seconds and the ratio to the pseudo-terminal.
// Usage: network_bench [SIZE_BYTES] [ROUNDS] [FLASH_MS] [both|none|line-rate]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process.h"
#include "pyserial_server.h"
#include "ser2net_server.h"

using namespace std::chrono_literals;

namespace {

enum class Server { None, Ser2net, PySerial };

const char* Name(Server s) {
    switch (s) {
        case Server::None: return "pseudo-terminal";
        case Server::Ser2net: return "ser2net";
        case Server::PySerial: return "python3-serial";
    }
    return "?";
}

FlashRun Flash(Server server, bool lineRate, const std::string& image, int flashMs) {
    std::vector<std::string> simArgs = {BRENVIK_SIM, "--once", "--flash-ms", std::to_string(flashMs)};
    if (lineRate) simArgs.push_back("--line-rate");
    e2e::Process sim(simArgs);
    const std::string pty = sim.ReadLine(10s);
    if (pty.empty()) return {};
    std::unique_ptr<testsupport::Ser2netServer> ser2net;
    std::unique_ptr<testsupport::PySerialServer> pyserial;
    std::string port = pty;
    if (server == Server::Ser2net) {
        ser2net = std::make_unique<testsupport::Ser2netServer>(pty);
        if (!ser2net->Running()) return {};
        port = ser2net->Url();
    } else if (server == Server::PySerial) {
        pyserial = std::make_unique<testsupport::PySerialServer>(pty);
        if (!pyserial->Running()) return {};
        port = pyserial->Url();
    }
    const FlashRun run = TimedFlash({BRENVIK_FLASH, "--quiet", "--no-log-file", "--port", port, image});
    sim.Wait(30s);
    return run;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256 * 1024;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    const int flashMs = argc > 3 ? std::atoi(argv[3]) : 0;
    const std::string pacing = argc > 4 ? argv[4] : "both";
    const BenchImage bench(size);
    if (!bench.ok()) return 1;
    const Server servers[] = {Server::None, Server::Ser2net, Server::PySerial};
    std::printf("%zu bytes, %d rounds, simulated flash time %d ms; median seconds\n\n", size, rounds, flashMs);
    std::printf("| pacing    | port            | seconds | min s  | max s  | host CPU s | ratio to pty |\n");
    std::printf("|-----------|-----------------|--------:|-------:|-------:|-----------:|-------------:|\n");
    int failed = 0;
    for (const bool lineRate : {false, true}) {
        if (pacing != "both" && pacing != (lineRate ? "line-rate" : "none")) continue;
        std::vector<double> seconds[3], cpu[3];
        for (int r = 0; r < rounds; ++r) {
            for (int s = 0; s < 3; ++s) {
                const FlashRun run = Flash(servers[s], lineRate, bench.path(), flashMs);
                if (run.status != 0) {
                    std::fprintf(stderr, "%s, %s: status %d\n", Name(servers[s]), lineRate ? "line rate" : "no pacing",
                                 run.status);
                    ++failed;
                    continue;
                }
                seconds[s].push_back(run.seconds);
                cpu[s].push_back(run.cpu);
            }
        }
        if (seconds[0].empty()) continue;
        const double local = Median(seconds[0]);
        for (int s = 0; s < 3; ++s) {
            if (seconds[s].empty()) continue;
            const auto [lo, hi] = std::minmax_element(seconds[s].begin(), seconds[s].end());
            std::printf("| %-9s | %-15s | %7.2f | %6.2f | %6.2f | %10.3f | %12.3f |\n", lineRate ? "line rate" : "none",
                        Name(servers[s]), Median(seconds[s]), *lo, *hi, Median(cpu[s]), Median(seconds[s]) / local);
        }
    }
    return failed == 0 ? 0 : 1;
}
