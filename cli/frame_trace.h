// Lines of the --trace output: every frame both ways, in hex, with a time stamp and its meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

class FrameTrace {
public:
    explicit FrameTrace(std::FILE* out) : out(out), start(std::chrono::steady_clock::now()) {}

    // Bytes the host hands to the port (escaped frames, or the upgrade request).
    void Sent(const std::uint8_t* data, std::size_t count, std::uint32_t baudRate);
    // A verified frame from the device (unescaped).
    void Received(const std::uint8_t* frame, int length);

private:
    void Line(const char* direction, const std::string& hex, const std::string& meaning);

    std::FILE* out;
    std::chrono::steady_clock::time_point start;
};

// What a host frame says, from its wire bytes ("query", "firmware information: 3 blocks", ...).
std::string DescribeHostBytes(const std::uint8_t* data, std::size_t count);
// What a device frame says ("block 7 requested", "failure code 1", ...).
std::string DescribeDeviceFrame(const std::uint8_t* frame, int length);

}  // namespace cli
