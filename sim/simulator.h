// A simulated flight controller on a pseudo-terminal.
//
// The simulator owns the master side of a pty; hosts open the terminal side (the path that
// Start() returns) exactly as they would open a USB serial adapter. A background thread plays
// the device:
//
//   running firmware   listens at 19200 bit/s and reacts only to the six bytes of the upgrade
//                      request; after a delay it restarts into its boot loader
//   boot loader        listens at 115200 bit/s: acknowledges the query, asks for the firmware
//                      information, then for block 1 .. N, then for block N + 1, and keeps the
//                      image (and writes it to a file when asked to); when told to, it also
//                      reads blocks again by design: it starts over from block 1 once (restartAt)
//                      or reads 1 .. N a second time to verify them (verifyPass)
//
// Every byte the host sends is checked strictly (un-escaping, length, checksum, terminator,
// command, block number, data length); a bad frame is dropped and counted, and the request is
// repeated after a time-out. The rate the host set on its side of the pty is read before every
// byte: bytes sent while host and device use different rates arrive garbled, as a UART receiver
// sampling at the wrong rate would deliver them.
//
// Usable in-process (start on a background thread, flash it, stop) or as the program
// brenvik-sim.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr int APP_RATE = 19200;    // the running firmware
inline constexpr int BOOT_RATE = 115200;  // the boot loader

// Report IAP_RSP_ERROR with `code` (1 .. 4) instead of asking for block `block` (1 .. 65535).
// Codes 1 to 3 end the upgrade; after code 4 the block is asked again after the block time-out.
struct FailAt {
    int code = 0;
    int block = 0;
};

// "CODE@BLOCK", e.g. "1@3". Returns nothing when the text is not of that form or out of range.
std::optional<FailAt> ParseFailAt(std::string_view text);

// Which way a byte travels on the line.
enum class Direction { HostToDevice, DeviceToHost };

// One byte changed on purpose: byte number `index` (0 is the first) of those travelling in
// `direction`, before any other fault, is XORed with `mask` on the line. Replays a given
// corruption exactly, where --corrupt draws them at random.
struct LineFlip {
    Direction direction = Direction::HostToDevice;
    std::uint64_t index = 0;
    std::uint8_t mask = 0;
};

// "host:N:MASK" or "dev:N:MASK", N from 0, MASK 1 .. 255 (decimal, or hex with 0x). Returns
// nothing when the text is not of that form or out of range.
std::optional<LineFlip> ParseLineFlip(std::string_view text);

// Receives one line of trace at a time (no trailing newline). Called on the device thread,
// outside the simulator's lock; it may call GetSummary but not Stop or WaitForEnd.
using TraceSink = std::function<void(const std::string& line)>;

struct SimOptions {
    // Time from the upgrade request to the boot loader listening at BOOT_RATE. Until then the
    // running firmware goes on running (and sending its telemetry).
    std::chrono::milliseconds bootDelay{1000};
    // The running firmware sends a short ASCII status line at APP_RATE this often (0: never), as
    // a flight controller streams its telemetry. The bytes keep the host's line busy: a serial
    // layer that notices a request to reopen the port only when a byte arrives needs them to
    // switch rates while the firmware still runs.
    std::chrono::milliseconds telemetryPeriod{20};
    // The running firmware acknowledges the upgrade request (0xFE 0x0F) at APP_RATE first.
    bool ackFromApp = false;
    // Time to "program" one block before the next one is asked for.
    std::chrono::milliseconds flashTime{5};
    // Bytes take 10 bit times at the current rate in both directions.
    bool lineRate = false;
    std::optional<FailAt> fail;
    // After taking block N (the last) the boot loader asks for blocks 1 .. N once more, a verify
    // pass, before it asks for N + 1. Each block of that pass is checked against the one held;
    // one that differs is counted (verifyMismatches) and programmed again, so the board holds
    // what the host sent last.
    bool verifyPass = false;
    // Once in each upgrade, right after taking block restartAt (1 .. 65535; 0: never) the boot
    // loader throws away what it took and starts over from block 1; it goes on to N (and the
    // verify pass) and N + 1 as usual. A number past the last block never fires.
    int restartAt = 0;
    // Never sends anything (the bytes it receives are still checked and traced).
    bool silent = false;
    // The running firmware ignores the upgrade request.
    bool noBoot = false;
    // Probability per byte, both directions, of losing the byte / flipping one of its bits.
    double dropProbability = 0.0;
    double corruptProbability = 0.0;
    // Bytes changed on purpose (see LineFlip); they count as corrupted bytes.
    std::vector<LineFlip> flips;
    // Seeds every random choice (faults, garbling), so runs repeat.
    std::uint64_t seed = 1;
    // Every frame both ways, with a time stamp and its meaning; empty: no trace.
    TraceSink trace;
    // Where the boot loader writes a whole received image; empty: kept in memory only.
    std::string savePath;
    // End after one upgrade (a whole image received, or a failure reported).
    bool once = false;
    // The boot loader asks again for the firmware information when none came within this time.
    std::chrono::milliseconds infoTimeout{1000};
    // The boot loader asks again for a block that did not arrive whole and valid within this time.
    std::chrono::milliseconds blockTimeout{1000};
    // Pause after the acknowledgement before the first information request, and after the
    // firmware information before the first block request: the host empties its receive ring
    // after handling those replies and sends the information twice, so a request sent at once
    // would be lost.
    std::chrono::milliseconds settleTime{100};
    // Symbolic link made to the terminal side; it may only replace a link this program made
    // (one that points into /dev/pts). Empty: no link.
    std::string linkPath;
};

enum class Phase {
    Idle,            // not started
    RunningFirmware, // listening at APP_RATE
    Restarting,      // upgrade request taken, the boot loader starts after bootDelay; or the
                     // image taken, the new firmware starts after bootDelay
    BootLoader,      // listening at BOOT_RATE
    Ended,           // the device thread has finished
};

enum class Result {
    NoUpgrade,     // the boot loader never started
    Incomplete,    // the boot loader started, the image did not arrive whole
    Completed,     // a whole image was received (and saved, when a path was given)
    DeviceFailed,  // the boot loader reported a failure code 1 .. 3 (--fail)
    SaveFailed,    // a whole image was received but could not be written
};

const char* PhaseName(Phase phase);
const char* ResultName(Result result);

struct Summary {
    Result result = Result::NoUpgrade;
    Phase phase = Phase::Idle;
    int upgradeRequests = 0;   // exact upgrade requests the running firmware saw
    int queries = 0;           // queries the boot loader answered
    int blockCount = 0;        // N from the last firmware information taken
    int blocks = 0;            // blocks the board holds from the last upgrade
    std::size_t bytes = 0;     // image bytes the board holds from the last upgrade
    int repeats = 0;           // requests asked again after a time-out (information and blocks)
    int droppedFrames = 0;     // frames from the host that failed a check
    int duplicateInfo = 0;     // repeated firmware information taken silently
    int verifyMismatches = 0;  // blocks of a verify pass that differed from the block held
    int strayBytes = 0;        // bytes outside any frame (noise, requests at the wrong rate)
    int garbledBytes = 0;      // bytes from the host that arrived at a mismatched rate (as sent)
    int garbledToHost = 0;     // bytes to the host sent at a mismatched rate (as sent)
    int lostBytes = 0;         // bytes removed by --drop
    int corruptedBytes = 0;    // bytes changed by --corrupt (and by flips)
    // Frames from the host that the device took although the line had changed a byte of them:
    // the change kept escaping, length, checksum and terminator valid, and the device acted on
    // wrong bytes (a wrong block in the image, a wrong block count). The link cannot see these.
    int undetectedCorruptions = 0;
    // Replies the line changed that still form a valid frame with a right checksum: a host
    // takes them as sent (a request for the wrong block, a false failure code, ...).
    int changedRepliesValid = 0;
    int upgrades = 0;          // whole images received
    std::vector<std::uint8_t> image;  // the last whole image received
    std::string error;         // what went wrong outside the line (saving, the pty)
};

// Several lines of text, one item a line, for the end of a run.
std::string FormatSummary(const Summary& summary);

class Simulator {
public:
    explicit Simulator(SimOptions options = {});
    ~Simulator();  // Stop()
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the pty (the master stays here), makes the link if asked, starts the device thread
    // and returns the terminal-side path. Throws std::system_error or std::runtime_error when
    // the pty or the link can't be made. Call once.
    std::string Start();

    // The terminal-side path (empty before Start).
    std::string TerminalPath() const;

    // Ends the device thread, closes the master (the terminal side sees a hang-up) and removes
    // the link. Safe to call more than once and from any thread but the device thread.
    void Stop();

    // Waits until the device thread ends by itself (with `once`: after one upgrade) or Stop()
    // was called. Returns false when the time-out passed first.
    bool WaitForEnd(std::chrono::milliseconds timeout);
    void WaitForEnd();
    bool Ended() const;

    // A snapshot; may be taken at any time.
    Summary GetSummary() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
