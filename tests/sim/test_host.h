// A scripted host for the simulator tests: raw reads and writes on the terminal side of the
// pty with termios set here, frames built with the link library's frame helpers only.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// A host frame as it goes on the wire (escaped).
Bytes HostFrame(const Bytes& payload);
// A device frame (never escaped).
Bytes DeviceFrame(const Bytes& payload);
Bytes DataFrame(int block, const Bytes& data);
Bytes FwInfoFrame(int blocks);
Bytes QueryFrame();
Bytes UpgradeRequest();
std::string Hex(const Bytes& bytes);

class TestHost {
public:
    TestHost() = default;
    explicit TestHost(const std::string& path, int rate) { Open(path, rate); }
    ~TestHost() { Close(); }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Opens the terminal side raw at `rate` (both directions).
    void Open(const std::string& path, int rate);
    void Close();
    // Closes and opens again at another rate, as the product's serial layer switches rates.
    void Reopen(int rate);
    bool IsOpen() const { return fd_ >= 0; }
    void SetRates(int inRate, int outRate);

    // Writes every byte. With purge, discards unread input and unsent output first, as the
    // product's serial layer does before each write.
    void Write(const Bytes& bytes, bool purge = false);

    // The next well-formed device frame (header, length, checksum, terminator), waiting at most
    // `timeout`. Bytes that begin no valid frame are skipped and kept in Skipped().
    std::optional<Bytes> ReadFrame(milliseconds timeout);
    // Every byte that arrives within `duration`.
    Bytes ReadFor(milliseconds duration);
    const Bytes& Skipped() const { return skipped_; }
    // True when the line hung up (read gave 0 or EIO) while reading.
    bool HungUp() const { return hungUp_; }

private:
    bool Fill(milliseconds timeout);
    std::optional<Bytes> Extract();

    int fd_ = -1;
    std::string path_;
    Bytes pending_;
    Bytes skipped_;
    bool hungUp_ = false;
};

// What a scripted upgrade saw.
struct FlashOutcome {
    bool acknowledged = false;
    bool infoRequested = false;
    bool success = false;          // the device asked for a block past the last one
    int errorCode = 0;             // IAP_RSP_ERROR received (0: none)
    std::vector<int> requests;     // block numbers asked for, in order
    std::vector<int> errorCodes;   // every IAP_RSP_ERROR code, in order
    Bytes ackBytes;                // the acknowledgement frame as received
};

struct FlashScript {
    bool ackAtAppRate = false;     // expect the acknowledgement before switching
    bool forgetToSwitch = false;   // stay at 19200 for the boot loader
    bool stopAtFirstError = true;  // end at an IAP_RSP_ERROR with code 1 to 3
    milliseconds deadline{10000};  // the whole upgrade
};

// Plays the host's side of an upgrade, on the schedule of the product's controller in
// milliseconds: the upgrade request at 0, 150, 300 and 450 at 19200 bit/s; at 600 a reopen at
// 115200 bit/s and a query every 200 ms until the acknowledgement; the firmware information
// sent twice 3 ms apart on each request for it; each asked block sent; a purge before every
// write. Ends at success, at a failure code 1 to 3, or at the deadline.
FlashOutcome Flash(TestHost& host, const std::string& path, const Bytes& image, const FlashScript& script = {});

Bytes RandomImage(std::size_t size, unsigned seed);

}  // namespace simtest
