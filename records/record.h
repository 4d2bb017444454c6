// What is kept of one upgrade, whichever front end ran it: which board, which image, when, on
// which machine, port and slot, and how it ended. A record is written once, when the upgrade
// has ended, to a RecordSink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace records {

// An empty text is unknown or not given; so is a zero count where a count cannot be zero.
struct Record {
    // Random, 128 bits, as text (NewRecordId): the same upgrade written twice is one record.
    std::string id;
    // UTC, kept to the millisecond.
    std::chrono::system_clock::time_point startedUtc{};
    std::chrono::system_clock::time_point endedUtc{};
    std::string machine;          // the machine's host name
    std::string frontEnd;         // "window", "flasher", "station"
    std::string frontEndVersion;  // the program's version

    // The port as the user gave it, and what the machine knows of it.
    std::string port;
    std::string usbId;           // "0403:6001": USB vendor and product, in hex
    std::string manufacturer;    // the USB device's own strings
    std::string product;
    std::string serialNumber;
    std::string byId;            // the stable /dev/serial/by-id/... name
    std::string usbPath;         // the USB path of the physical socket
    std::string networkService;  // a board reached over the network: the service and host
    std::string networkHost;

    std::string slotLabel;    // the station's slot
    std::string boardSerial;  // entered or scanned

    std::string imageName;    // the image file's name
    std::uint64_t imageSize = 0;
    std::uint32_t imageBlocks = 0;
    std::string imageSha256;  // 64 lowercase hex digits

    std::string outcome;      // the outcome's code
    int exitStatus = 0;
    std::string reason;       // the reason in the user's words

    std::uint32_t blocksSent = 0;
    std::uint32_t repeats = 0;
    std::uint32_t droppedFrames = 0;
    bool suspect = false;
    std::uint32_t attempts = 1;  // a slot that reflashed the same board counts each try

    bool operator==(const Record&) const = default;
};

// A new random id: 128 bits from the system's random source in the layout of a version-4
// UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lowercase hex). Different in every process
// and every call.
std::string NewRecordId();

// Where records go. An upgrade has ended when it writes; a record that cannot be kept must not
// change how the upgrade ended nor keep it waiting for long.
class RecordSink {
public:
    // Told once, on the first write that fails, why (any thread that writes; it must not write).
    using FailureHandler = std::function<void(const std::string& reason)>;

    virtual ~RecordSink() = default;
    // Any thread. True when the record is kept (or was already, by its id); false for a record
    // without an id. Never throws.
    virtual bool Write(const Record& record) noexcept = 0;
    // Any thread. How many records are kept here but still wait to reach a line's database
    // (a station shows it); 0 for a sink that sends nowhere else. Never throws.
    virtual std::size_t WaitingCount() const noexcept { return 0; }
    // The process is ending: what waits gets its last, bounded chance to be sent, and
    // WaitingCount() then says what is left (kept for the next process). Writes after it are
    // only kept here. Once; the destructor does it when nobody did.
    virtual void Finish() noexcept {}
};

}  // namespace records
