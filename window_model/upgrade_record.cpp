#include "upgrade_record.h"

#include <utility>

#include "net_link.h"
#include "outcome_codes.h"
#include "safe_text.h"

namespace window_model {

const char* const RECORD_WRITE_FAILED_TEXT = "升级记录保存失败: ";
const char* const RECORD_REMOTE_REFUSED_TEXT = "记录数据库不可用，升级记录只保存在本机: ";
const char* const RECORD_WAITING_TEXT = "记录数据库无响应，升级记录暂存在本机: ";

PortFacts PortFactsOf(const std::string& path, const serial::SerialPortDetails& details,
                      const NetworkPort* announced) {
    PortFacts facts;
    facts.port = path;
    facts.usbId = details.usbId;
    facts.manufacturer = details.manufacturer;
    facts.product = details.product;
    facts.serialNumber = details.serialNumber;
    facts.byId = details.byId;
    facts.usbPath = details.usbPath;
    if (announced != nullptr) {
        facts.networkService = announced->name;
        facts.networkHost = announced->host;
    } else {
        std::string host;
        std::string service;
        if (serial::ParseNetworkPortName(path, &host, &service)) facts.networkHost = host;
    }
    return facts;
}

ImageFacts ImageFactsOf(const upgrade::UpgradeController& controller, const std::string& sha256) {
    ImageFacts facts;
    const std::string& path = controller.firmwarePath;
    const std::size_t slash = path.find_last_of("/\\");
    facts.name = slash == std::string::npos ? path : path.substr(slash + 1);
    facts.size = static_cast<std::uint64_t>(controller.image.size);
    facts.blocks = static_cast<std::uint32_t>(controller.image.BlockCount());
    facts.sha256 = sha256;
    return facts;
}

UpgradeEnd UpgradeEndOf(const upgrade::UpgradeController& controller) {
    const upgrade::LineDamage damage = controller.Damage();
    UpgradeEnd end;
    end.outcome = controller.outcome;
    end.blocksSent = static_cast<std::uint32_t>(controller.BlocksSent());
    end.repeats = static_cast<std::uint32_t>(controller.RepeatedRequests());
    end.droppedFrames = static_cast<std::uint32_t>(damage.droppedFrames);
    end.suspect = damage.Suspect();
    if (controller.outcome != upgrade::Outcome::Succeeded) end.text = safe_text::Printable(controller.failureText);
    return end;
}

std::string WithoutPasswords(const std::string& text) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t scheme = text.find("://", from);
        if (scheme == std::string::npos) break;
        const std::size_t authority = scheme + 3;
        // The authority ends at the path, the query, the fragment or a blank.
        std::size_t end = text.find_first_of("/?# \t\r\n", authority);
        if (end == std::string::npos) end = text.size();
        const std::size_t at = text.rfind('@', end);
        const std::size_t colon = text.find(':', authority);
        if (at != std::string::npos && at >= authority && colon != std::string::npos && colon < at) {
            out.append(text, from, colon - from);
            from = at;  // the user stays, the password goes
        } else {
            out.append(text, from, end - from);
            from = end;
        }
        if (from >= text.size()) break;
    }
    if (from < text.size()) out.append(text, from, std::string::npos);
    return out;
}

UpgradeRecorder::UpgradeRecorder(records::RecordSink* sink, std::string version, std::string machine, Clock clock)
    : sink_(sink), version_(std::move(version)), machine_(std::move(machine)), clock_(std::move(clock)) {}

void UpgradeRecorder::Started(const PortFacts& port, const ImageFacts& image) {
    if (running_) return;
    running_ = true;
    record_ = records::Record{};
    record_.id = records::NewRecordId();
    record_.startedUtc = clock_();
    record_.machine = machine_;
    record_.frontEnd = "window";
    record_.frontEndVersion = version_;
    record_.port = port.port;
    record_.usbId = port.usbId;
    record_.manufacturer = port.manufacturer;
    record_.product = port.product;
    record_.serialNumber = port.serialNumber;
    record_.byId = port.byId;
    record_.usbPath = port.usbPath;
    record_.networkService = port.networkService;
    record_.networkHost = port.networkHost;
    record_.imageName = image.name;
    record_.imageSize = image.size;
    record_.imageBlocks = image.blocks;
    record_.imageSha256 = image.sha256;
}

bool UpgradeRecorder::Ended(const UpgradeEnd& end) {
    if (!running_) return false;
    running_ = false;
    record_.endedUtc = clock_();
    record_.outcome = upgrade::OutcomeName(end.outcome);  // the code, never translated
    record_.exitStatus = upgrade::StatusOf(end.outcome);
    record_.reason = end.text;
    record_.blocksSent = end.blocksSent;
    record_.repeats = end.repeats;
    record_.droppedFrames = end.droppedFrames;
    record_.suspect = end.suspect;
    if (sink_ != nullptr) sink_->Write(record_);
    return true;
}

std::optional<std::string> UpgradeRecorder::WriteFailed(const std::string& reason) {
    if (writeFailureSaid_) return std::nullopt;
    writeFailureSaid_ = true;
    return RECORD_WRITE_FAILED_TEXT + WithoutPasswords(reason);
}

std::optional<std::string> UpgradeRecorder::RemoteRefused(const std::string& error) {
    if (remoteRefusalSaid_) return std::nullopt;
    remoteRefusalSaid_ = true;
    return RECORD_REMOTE_REFUSED_TEXT + WithoutPasswords(error);
}

std::string UpgradeRecorder::RecordsWaiting(const std::string& text) const {
    return RECORD_WAITING_TEXT + WithoutPasswords(text);
}

}  // namespace window_model
