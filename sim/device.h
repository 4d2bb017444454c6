// The flight controller's behaviour, free of I/O: its running firmware and its boot loader as
// a state machine that takes received bytes and the passing of time, and hands the frames it
// sends to a callback. The simulator feeds it from the pty.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_frame_reader.h"
#include "simulator.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// Formats trace lines ("[  0.352] dir  hex  meaning") and collects them until they are taken.
class Tracer {
public:
    Tracer(Clock::time_point start, bool enabled) : start_(start), enabled_(enabled) {}
    bool Enabled() const { return enabled_; }
    void Line(Clock::time_point now, const char* direction, const std::vector<std::uint8_t>& bytes,
              const std::string& meaning);
    // A line without bytes: `who` is "device" or "line".
    void Note(Clock::time_point now, const std::string& text, const char* who = "device");
    std::vector<std::string> Take();

private:
    Clock::time_point start_;
    bool enabled_;
    std::vector<std::string> lines_;
};

class Device {
public:
    // Hands one unescaped frame to the line, with what it means for the trace.
    using SendFn = std::function<void(const std::vector<std::uint8_t>& frame, const std::string& meaning)>;

    // Hands bytes that are no frame (the running firmware's telemetry) to the line.
    using RawFn = std::function<void(const std::vector<std::uint8_t>& bytes)>;

    Device(const SimOptions& options, Tracer& tracer, SendFn send, RawFn sendRaw);

    // Starts the running firmware.
    void PowerOn(Clock::time_point now);

    // The rate the device's UART runs at now.
    int ListenRate() const;

    // One character as the device's UART delivered it; `changed`: the line changed it on the
    // way (a fault injected by the simulator, which the device itself could not know).
    void OnByte(std::uint8_t b, Clock::time_point now, bool changed = false);
    // The line went quiet for now: reports the stray bytes gathered.
    void EndOfInput(Clock::time_point now);
    // Runs the timers that are due.
    void OnTime(Clock::time_point now);
    std::optional<Clock::time_point> NextDeadline() const;

    // With `once`: the upgrade ended (whole image or failure report).
    bool Finished() const { return finished_; }

    Phase CurrentPhase() const { return phase_; }
    // Counters and result; phase and line counters are the caller's to fill in.
    const Summary& Counts() const { return summary_; }
    Summary& MutableCounts() { return summary_; }

private:
    enum class Boot { WaitQuery, WaitInfo, Transfer, Done };

    void Send(std::vector<std::uint8_t> frame, const std::string& meaning, Clock::time_point now);
    void SendAck(Clock::time_point now);
    void SendInfoRequest(Clock::time_point now);
    void SendDataRequest(int block, Clock::time_point now);
    void SendError(int code, Clock::time_point now);

    void AppByte(std::uint8_t b, Clock::time_point now);
    bool FirmwareRuns() const;
    void SendTelemetry(Clock::time_point now);
    void EnterBootLoader(Clock::time_point now);
    void EnterRunningFirmware(Clock::time_point now);
    void BootFrame(const HostFrameReader::Event& e, Clock::time_point now);
    void TakeFrame(const HostFrameReader::Event& e, Clock::time_point now);
    void Drop(const std::vector<std::uint8_t>& wire, const std::string& reason, Clock::time_point now);
    void StartSession(Clock::time_point now);
    void OnQuery(const HostFrameReader::Event& e, Clock::time_point now);
    void OnFwInfo(const HostFrameReader::Event& e, Clock::time_point now);
    void OnData(const HostFrameReader::Event& e, Clock::time_point now);
    void AskNext(Clock::time_point now);
    void Complete(Clock::time_point now);
    void AbandonPartial(Clock::time_point now);
    void FlushStray(Clock::time_point now);

    const SimOptions& options_;
    Tracer& tracer_;
    SendFn send_;
    RawFn sendRaw_;
    Summary summary_;
    bool finished_ = false;

    Phase phase_ = Phase::Idle;
    std::optional<Clock::time_point> restartAt_;
    bool restartIntoBoot_ = true;
    bool appAcked_ = false;  // the running firmware acknowledged the request before restarting
    std::optional<Clock::time_point> telemetryAt_;
    unsigned telemetryCount_ = 0;

    std::array<std::uint8_t, 6> appWindow_{};
    int appFilled_ = 0;
    std::vector<std::uint8_t> appStray_;

    HostFrameReader reader_;
    Boot boot_ = Boot::WaitQuery;
    std::optional<Clock::time_point> infoAt_;
    int infoRequestsSent_ = 0;
    std::vector<std::uint8_t> takenInfo_;  // the firmware information frame taken
    int blockCount_ = 0;
    int nextBlock_ = 1;
    bool awaitingBlock_ = false;
    int requestsForBlock_ = 0;
    int blocksTaken_ = 0;      // data frames taken in this session, every pass
    bool restarted_ = false;   // started over from block 1 (SimOptions::restartAt)
    bool verifying_ = false;   // in the verify pass (SimOptions::verifyPass)
    std::optional<Clock::time_point> requestAt_;
    bool failFired_ = false;
    std::vector<std::uint8_t> image_;  // what the board holds, block 1 first
};

}  // namespace sim
