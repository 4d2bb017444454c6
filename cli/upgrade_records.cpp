#include "upgrade_records.h"

#include <climits>
#include <cstdlib>

// Before <windows.h>: its EV_* macros would rename serial_port.h's constants.
#include "net_link.h"

#include "i18n.h"
#include "json_record.h"
#include "port_list.h"
#include "sha256.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace cli {

std::string HostName() {
#ifdef _WIN32
    wchar_t name[256];
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return "";
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), text.data(), bytes, nullptr, nullptr);
    return text;
#else
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
#endif
}

records::Record RunRecord(const std::string& frontEnd, const std::string& firmware,
                          const std::vector<std::uint8_t>& image, std::uint32_t blocks) {
    records::Record record;
    record.machine = HostName();
    record.frontEnd = frontEnd;
    record.frontEndVersion = ProgramVersion();
    // The file's own name, whichever directory it was given from (both separators on Windows).
    std::string name = firmware;
#ifdef _WIN32
    const std::size_t slash = name.find_last_of("/\\");
#else
    const std::size_t slash = name.find_last_of('/');
#endif
    if (slash != std::string::npos) name.erase(0, slash + 1);
    record.imageName = name;
    record.imageSize = image.size();
    record.imageBlocks = blocks;
    record.imageSha256 = upgrade::Sha256Hex(image.data(), image.size());
    return record;
}

void DescribeRecordPort(records::Record& record, const std::string& port, const std::string& service,
                        const std::string& host, const std::string& sysfsRoot, const std::string& devRoot) {
    record.port = port;
    if (serial::IsNetworkPortName(port)) {
        std::string address, tcpPort;
        if (serial::ParseNetworkPortName(port, &address, &tcpPort)) record.networkHost = address;
    } else {
#ifdef _WIN32
        (void)sysfsRoot;
        (void)devRoot;
#else
        // A stable name or another link: the tty it leads to is what sysfs knows.
        std::string device = port;
        char resolved[PATH_MAX];
        if (::realpath(port.c_str(), resolved) != nullptr) device = resolved;
        const serial::SerialPortDetails details = serial::DescribeSerialPort(device, sysfsRoot, devRoot);
        record.usbId = details.usbId;
        record.manufacturer = details.manufacturer;
        record.product = details.product;
        record.serialNumber = details.serialNumber;
        record.byId = details.byId;
        record.usbPath = details.usbPath;
#endif
    }
    if (!service.empty()) {
        record.networkService = service;
        record.networkHost = host;
    }
}

void SetOutcome(records::Record& record, const BoardResult& result) {
    record.outcome = result.outcome;
    record.exitStatus = result.status;
    record.reason = BoardReport::ReasonText(result);
    record.blocksSent = static_cast<std::uint32_t>(result.blocks > 0 ? result.blocks : 0);
    record.repeats = static_cast<std::uint32_t>(result.repeats > 0 ? result.repeats : 0);
    record.droppedFrames = static_cast<std::uint32_t>(result.dropped > 0 ? result.dropped : 0);
    record.suspect = result.LineSuspect();
}

std::string RecordsFailedText(const std::string& reason) {
    return i18n::Fill(_("the records of upgrades cannot be kept: {0}; the upgrades go on, and this is said only once"),
                      {reason});
}

bool RunRecords::Open(const records::StoreSettings& settings, std::string& error) {
    sink_ = records::OpenRecordSink(
        settings,
        [this](const std::string& reason) {
            if (say_) say_(RecordsFailedText(reason));
        },
        error,
        [this](const std::string& text) {
            if (waitingSay_) waitingSay_(text);
            else if (say_) say_(RecordsFailedText(text));
        });
    return sink_ != nullptr;
}

std::string RunRecords::WaitingAtEnd() const {
    const std::size_t waiting = Waiting();
    if (waiting == 0) return "";
    return i18n::Fill(i18n::NText("{0} record waits for the line's database: the next run sends it",
                                  "{0} records wait for the line's database: the next run sends them",
                                  static_cast<unsigned long>(waiting)),
                      {std::to_string(waiting)});
}

bool RunRecords::Write(const records::Record& record) noexcept {
    return sink_ && sink_->Write(record);
}

}  // namespace cli
