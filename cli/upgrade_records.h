// The record each board's upgrade leaves (records/record.h), as the flasher and the station
// fill it in: what the run shares (machine, front end, version, image), what the port is, and
// how the board ended. One sink a process, shared by every board of the run; a record that
// cannot be kept is said once and changes nothing of how the upgrade ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board_report.h"
#include "record.h"
#include "record_store.h"

namespace cli {

// The front ends' names in the records.
inline constexpr const char* FRONT_END_FLASHER = "flasher";  // one board
inline constexpr const char* FRONT_END_STATION = "station";  // several ports, --watch, --watch-network

// This machine's host name (UTF-8); empty when the system does not tell it.
std::string HostName();

// What every record of a run has: a new id is given to each board, not here. `firmware` is
// the image file as given (the record keeps its file name), `image` its bytes and `blocks` its
// 512-byte blocks.
records::Record RunRecord(const std::string& frontEnd, const std::string& firmware,
                          const std::vector<std::uint8_t>& image, std::uint32_t blocks);

// The port's fields of `record` for `port` as given: a local port's USB identity (the device
// the name leads to, a /dev/serial/by-id link followed), or a network port's host; `service`
// and `host`, when the board was announced on the network, win over the address.
void DescribeRecordPort(records::Record& record, const std::string& port, const std::string& service = "",
                        const std::string& host = "", const std::string& sysfsRoot = "/sys",
                        const std::string& devRoot = "/dev");

// How the board ended, into `record`: the outcome's code, the exit status, the reason as the
// error stream says it (BoardReport::ReasonText), blocks, repeats, dropped frames, suspect.
// The attempts are the station's, set where the board starts.
void SetOutcome(records::Record& record, const BoardResult& result);

// The text that says the records cannot be kept, with SQLite's or the system's `reason`.
std::string RecordsFailedText(const std::string& reason);

// The run's sink. Open it once before any board starts; Write from any board's thread.
class RunRecords {
public:
    RunRecords() = default;
    // The sink tells this object of a failure: it stays where it is.
    RunRecords(const RunRecords&) = delete;
    RunRecords& operator=(const RunRecords&) = delete;
    // The sink for `settings`. False with the reason in `error` for settings that cannot work
    // (a line's database this build cannot write to).
    bool Open(const records::StoreSettings& settings, std::string& error);
    // Where the first write that fails is said (RecordsFailedText's text); set before the
    // first write. Runs on the writing board's thread.
    void SetFailureSay(std::function<void(const std::string& text)> say) { say_ = std::move(say); }
    // Where it is said that records cannot be sent to the line's database and wait (once an
    // outage, on the sender's thread); unset: said as a failure.
    void SetWaitingSay(std::function<void(const std::string& text)> say) { waitingSay_ = std::move(say); }
    // Records waiting for the line's database (0 without one).
    std::size_t Waiting() const noexcept { return sink_ ? sink_->WaitingCount() : 0; }
    // The run's end: what waits for the line's database gets its last, bounded chance.
    void Finish() noexcept {
        if (sink_) sink_->Finish();
    }
    // After Finish: the text that says how many records still wait, empty when none do.
    std::string WaitingAtEnd() const;
    // Keeps `record`; a failure is said once a run and returns false. Never throws.
    bool Write(const records::Record& record) noexcept;

private:
    std::unique_ptr<records::RecordSink> sink_;
    std::function<void(const std::string&)> say_;
    std::function<void(const std::string&)> waitingSay_;
};

}  // namespace cli
