// The record a window leaves of each upgrade it ran: told that an upgrade started (the port and
// what identifies it, the image) and that it ended (the controller's outcome and counts, the
// end's text), it writes one records::Record to the sink. One record for every upgrade that
// started, whichever way it ended (a success, a failure, the window closed, the port pulled);
// none for a press that started nothing. A store that fails is said in the pane once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "port_list.h"
#include "port_list_model.h"
#include "record.h"
#include "upgrade_controller.h"

namespace window_model {

// The port an upgrade runs on: the path the window opened, and what the machine or the
// network's announcement says of it (empty: unknown).
struct PortFacts {
    std::string port;
    std::string usbId;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string byId;
    std::string usbPath;  // the USB path of the physical socket
    std::string networkService;
    std::string networkHost;
};

// The image an upgrade sends.
struct ImageFacts {
    std::string name;  // the file's name, without its directory
    std::uint64_t size = 0;
    std::uint32_t blocks = 0;
    std::string sha256;
};

// How an upgrade ended.
struct UpgradeEnd {
    upgrade::Outcome outcome = upgrade::Outcome::None;
    std::uint32_t blocksSent = 0;
    std::uint32_t repeats = 0;
    std::uint32_t droppedFrames = 0;
    bool suspect = false;
    std::string text;  // the failure's line as the pane shows it; empty after a success
};

// `path` and what `details` (the machine's port) or `announced` (a port announced on the
// network; null: none) tell of it. A network port that was not announced has its host from
// its name.
PortFacts PortFactsOf(const std::string& path, const serial::SerialPortDetails& details,
                      const NetworkPort* announced);
// The controller's loaded image, with its SHA-256 (64 hex digits) as the window computed it.
ImageFacts ImageFactsOf(const upgrade::UpgradeController& controller, const std::string& sha256);
// The controller's last upgrade as it ended.
UpgradeEnd UpgradeEndOf(const upgrade::UpgradeController& controller);

// Said in the pane (and so in the log file) when a record could not be kept, and when the
// line's database named by the environment cannot be used (records stay on this machine).
extern const char* const RECORD_WRITE_FAILED_TEXT;    // "升级记录保存失败: " + the reason
extern const char* const RECORD_REMOTE_REFUSED_TEXT;  // "记录数据库不可用，升级记录只保存在本机: " + why
// Said when the line's database stops answering: the records are kept here and wait.
extern const char* const RECORD_WAITING_TEXT;  // "记录数据库无响应，升级记录暂存在本机: " + why

// `text` with the password of any address in it ("scheme://user:password@host") left out.
std::string WithoutPasswords(const std::string& text);

class UpgradeRecorder {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `sink` (not owned; null: none) gets the records; `version` and `machine` go into each.
    UpgradeRecorder(records::RecordSink* sink, std::string version, std::string machine,
                    Clock clock = [] { return std::chrono::system_clock::now(); });

    // An upgrade started on `port` with `image`. While one runs, another start changes nothing.
    void Started(const PortFacts& port, const ImageFacts& image);
    // The upgrade that runs ended: its record is written. False (and nothing written) when none
    // runs: an end comes once per start.
    bool Ended(const UpgradeEnd& end);
    bool Running() const { return running_; }

    // The store told that a write failed (`reason`), or the line's database was refused at the
    // start: the pane's line, the first time only; later ones are not said again.
    std::optional<std::string> WriteFailed(const std::string& reason);
    std::optional<std::string> RemoteRefused(const std::string& error);
    // The line's database stopped answering (told once an outage): the pane's line.
    std::string RecordsWaiting(const std::string& text) const;

private:
    records::RecordSink* sink_;
    const std::string version_;
    const std::string machine_;
    const Clock clock_;
    bool running_ = false;
    records::Record record_;  // of the upgrade that runs
    bool writeFailureSaid_ = false;
    bool remoteRefusalSaid_ = false;
};

}  // namespace window_model
