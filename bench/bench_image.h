// A firmware image of random bytes in a temporary directory, for the end-to-end benchmarks;
// removed with the object.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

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
