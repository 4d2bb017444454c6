// What the end-to-end benchmarks share: a firmware image of random bytes in a temporary
// directory (removed with the object), and one timed run of brenvik-flash.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "process.h"

// How one run of brenvik-flash went: its exit status, wall seconds and CPU seconds.
struct FlashRun {
    int status = -1;
    double seconds = 0;
    double cpu = 0;
};

// Runs brenvik-flash with `args` (the program's path first) to its end.
inline FlashRun TimedFlash(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    e2e::Process flash(args);
    FlashRun run;
    run.status = flash.Wait(std::chrono::seconds(1800));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = flash.CpuSeconds();
    return run;
}

class BenchImage {
public:
    explicit BenchImage(std::size_t size) {
        char dir[] = "/tmp/brenvik-bench-XXXXXX";
        if (!::mkdtemp(dir)) return;
        dir_ = dir;
        path_ = dir_ + "/image.selk";
        std::mt19937 rng(42);
        std::ofstream out(path_, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(rng()));
    }
    ~BenchImage() {
        if (dir_.empty()) return;
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    BenchImage(const BenchImage&) = delete;
    BenchImage& operator=(const BenchImage&) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};
