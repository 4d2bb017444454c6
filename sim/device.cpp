/*
 * Plays the device's side of a firmware upgrade, driven by received bytes through OnByte and by
 * the clock through OnTime. The running firmware looks for the upgrade request in the byte stream,
 * restarts into the boot loader after a delay, and the boot loader then asks for the firmware
 * information and for one block after another. Handlers for received frames mostly change state
 * and set a deadline; OnTime sends the requests when those deadlines fall due, so a caller has to
 * wake by NextDeadline. Counters, the result and the finished image gather in summary_, and what
 * happens is told to the Tracer. PowerOn has to come first, since an idle device ignores its
 * input.
 */
#include "device.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include "frame_tools.h"
#include "i18n.h"
#include "iap_frame.h"

namespace sim {

// ---------------------------------------------------------------------------------------------
// Trace

namespace {
// Seconds since the start with three decimals, padded to nine characters so the columns of the
// trace line up: 352 ms gives "[    0.352]".
std::string Stamp(Clock::time_point start, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start).count();
    char text[32];
    std::snprintf(text, sizeof text, "[%9.3f]", seconds);
    return text;
}
}  // namespace

void Tracer::Line(Clock::time_point now, const char* direction, const std::vector<std::uint8_t>& bytes,
                  const std::string& meaning) {
    if (!enabled_) return;
    lines_.push_back(Stamp(start_, now) + " " + direction + "  " + iap::HexBytes(bytes) + "  | " + meaning);
}

void Tracer::Note(Clock::time_point now, const std::string& text, const char* who) {
    if (!enabled_) return;
    // The tag is as wide as the direction column of Line: one space, nine characters and one space
    // make 11, the same as one space, "host>dev" and two spaces. A longer name is cut by snprintf
    // to fit the 16 bytes.
    char tag[16];
    std::snprintf(tag, sizeof tag, " %-9s ", who);
    lines_.push_back(Stamp(start_, now) + tag + text);
}

std::vector<std::string> Tracer::Take() {
    // Swapping hands over the collected lines without copying them and leaves lines_ empty, so no
    // line is handed out twice.
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Device

namespace {

constexpr const char* kHostToDevice = "host>dev";

// Wording for the trace only. Whether a code ends the upgrade is decided in AskNext.
const char* FailureText(int code) {
    switch (code) {
        case 1: return "flash programming failed";
        case 2: return "flash verification failed";
        case 3: return "timed out while receiving the firmware";
        case 4: return "did not receive the upgrade request";
        default: return "unknown failure";
    }
}

std::string Ms(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Writes the whole file next to its final name and renames it, so a reader never sees half.
std::string SaveImage(const std::string& path, const std::vector<std::uint8_t>& image) {
    // The temporary file lies in the same directory as the final one, which keeps the rename
    // within one file system.
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return i18n::Fill(_("cannot create {0}"), {temp});
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // The stream buffers, so a full disk may show only at the flush; the check has to come
        // after it.
        out.flush();
        if (!out) {
            ::unlink(temp.c_str());
            return i18n::Fill(_("cannot write {0}"), {temp});
        }
    }
    // The inner block has ended by now, so the stream is closed before the file gets its final
    // name.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which could overwrite errno.
        const std::string err = std::error_code(errno, std::generic_category()).message();
        ::unlink(temp.c_str());
        return i18n::Fill(_("cannot rename {0} to {1}: {2}"), {temp, path, err});
    }
    // An empty string means success; Complete tests for it.
    return {};
}

}  // namespace

// Options and tracer are held by reference and must outlive the device.
Device::Device(const SimOptions& options, Tracer& tracer, SendFn send, RawFn sendRaw)
    : options_(options), tracer_(tracer), send_(std::move(send)), sendRaw_(std::move(sendRaw)) {}

// Between the upgrade request and the restart the old firmware is still at work: it sends
// telemetry and reads requests. On the way back from the boot loader nothing runs yet.
bool Device::FirmwareRuns() const {
    return phase_ == Phase::RunningFirmware || (phase_ == Phase::Restarting && restartIntoBoot_);
}

// Needs telemetryAt_ to be set, because the next time is computed from it.
void Device::SendTelemetry(Clock::time_point now) {
    // Attitude and a line counter, in ASCII: never a byte that could begin a frame.
    ++telemetryCount_;
    // Roll stays within -30 to 30 and pitch within -20 to 20. The first line has count 1: 7 - 30 =
    // -23 and 13 - 20 = -7, giving "ATT 00001 -23 -07 003".
    const int roll = static_cast<int>(telemetryCount_ * 7 % 61) - 30;
    const int pitch = static_cast<int>(telemetryCount_ * 13 % 41) - 20;
    char line[48];
    const int n = std::snprintf(line, sizeof line, "ATT %05u %+03d %+03d %03u\r\n", telemetryCount_ % 100000,
                                roll, pitch, telemetryCount_ * 3 % 360);
    sendRaw_(std::vector<std::uint8_t>(line, line + n));
    // Counting from the planned time rather than from now keeps the period from drifting. If the
    // device was served so late that the next time has passed too, the missed lines are skipped
    // instead of sent in a burst.
    telemetryAt_ = *telemetryAt_ + options_.telemetryPeriod;
    if (*telemetryAt_ <= now) telemetryAt_ = now + options_.telemetryPeriod;
}

void Device::PowerOn(Clock::time_point now) { EnterRunningFirmware(now); }

// The rate changes only when the restart is over: while restarting, the device keeps the rate of
// the program it is leaving.
int Device::ListenRate() const {
    switch (phase_) {
        case Phase::BootLoader: return BOOT_RATE;
        case Phase::Restarting: return restartIntoBoot_ ? APP_RATE : BOOT_RATE;
        default: return APP_RATE;
    }
}

void Device::Send(std::vector<std::uint8_t> frame, const std::string& meaning, Clock::time_point) {
    send_(frame, meaning);
}

void Device::SendAck(Clock::time_point now) {
    Send(iap::MakeFrame({iap::IAP_RSP_ACK, iap::IAP_ACK_UPGRADE}), "IAP_RSP_ACK 0x0F (upgrade request acknowledged)", now);
}

// Sets its own deadline again, so the request is repeated every infoTimeout until OnFwInfo accepts
// an answer and clears infoAt_.
void Device::SendInfoRequest(Clock::time_point now) {
    if (infoRequestsSent_ > 0) {
        ++summary_.repeats;
        AbandonPartial(now);
    }
    ++infoRequestsSent_;
    Send(iap::MakeFrame({iap::IAP_RSP_INFO_REQUEST}),
         infoRequestsSent_ > 1 ? "IAP_RSP_INFO_REQUEST (asked again: no firmware information came)"
                               : "IAP_RSP_INFO_REQUEST",
         now);
    infoAt_ = now + options_.infoTimeout;
}

// The number after the last block is the signal that the upgrade is complete. The block number
// goes out low byte first: block 300 is 0x012C and is sent as 2C 01.
void Device::SendDataRequest(int block, Clock::time_point now) {
    std::string meaning = "IAP_RSP_DATA_REQUEST block " + std::to_string(block);
    if (block == blockCount_ + 1) {
        meaning += " (past the last block: the upgrade is complete)";
    } else {
        std::string notes;
        if (verifying_) notes = "verify pass";
        else if (restarted_) notes = "started over";
        if (requestsForBlock_ > 0) notes += notes.empty() ? "asked again" : ", asked again";
        if (!notes.empty()) meaning += " (" + notes + ")";
    }
    Send(iap::MakeFrame({iap::IAP_RSP_DATA_REQUEST, static_cast<std::uint8_t>(block & 0xFF),
                    static_cast<std::uint8_t>((block >> 8) & 0xFF)}),
         meaning, now);
}

void Device::SendError(int code, Clock::time_point now) {
    Send(iap::MakeFrame({iap::IAP_RSP_ERROR, static_cast<std::uint8_t>(code)}),
         "IAP_RSP_ERROR code " + std::to_string(code) + " (" + FailureText(code) + ")", now);
}

void Device::EnterRunningFirmware(Clock::time_point now) {
    // Must come before phase_ changes, because the text for stray bytes depends on the phase in
    // which they arrived.
    FlushStray(now);
    phase_ = Phase::RunningFirmware;
    appFilled_ = 0;
    appAcked_ = false;
    reader_.Reset();
    if (options_.telemetryPeriod.count() > 0) {
        // The first telemetry line comes one full period after the start, not at once.
        telemetryAt_ = now + options_.telemetryPeriod;
        tracer_.Note(now, "running firmware listening at 19200 bit/s, telemetry every " +
                              Ms(options_.telemetryPeriod));
    } else {
        telemetryAt_.reset();
        tracer_.Note(now, "running firmware listening at 19200 bit/s");
    }
}

// Clears the timers and reader state left from an earlier run, then waits for a query, unless the
// running firmware has already acknowledged the upgrade request.
void Device::EnterBootLoader(Clock::time_point now) {
    FlushStray(now);
    phase_ = Phase::BootLoader;
    telemetryAt_.reset();
    reader_.Reset();
    boot_ = Boot::WaitQuery;
    infoAt_.reset();
    requestAt_.reset();
    summary_.result = Result::Incomplete;
    tracer_.Note(now, "boot loader listening at 115200 bit/s");
    if (appAcked_) {
        // The running firmware has already acknowledged: the host waits for the information
        // request and sends nothing until it comes.
        appAcked_ = false;
        StartSession(now);
        // Overrides the settle time that StartSession has just set, so the order of the two
        // matters. OnTime looks at infoAt_ after the restart, so the request goes out in the same
        // call.
        infoAt_ = now;
    }
}

// Forgets everything about a transfer in progress, including the partial image and a pending data
// request. Blocks and bytes return to zero, while counters such as queries, repeats and dropped
// frames run on across sessions. Clearing failFired_ lets a configured failure strike again in the
// new session.
void Device::StartSession(Clock::time_point now) {
    summary_.result = Result::Incomplete;
    boot_ = Boot::WaitInfo;
    infoRequestsSent_ = 0;
    infoAt_ = now + options_.settleTime;
    requestAt_.reset();
    awaitingBlock_ = false;
    requestsForBlock_ = 0;
    takenInfo_.clear();
    blockCount_ = 0;
    nextBlock_ = 1;
    blocksTaken_ = 0;
    restarted_ = false;
    verifying_ = false;
    image_.clear();
    failFired_ = false;
    summary_.blocks = 0;
    summary_.bytes = 0;
}

void Device::OnByte(std::uint8_t b, Clock::time_point now, bool changed) {
    switch (phase_) {
        case Phase::RunningFirmware:
            AppByte(b, now);
            break;
        case Phase::Restarting:
            if (restartIntoBoot_) AppByte(b, now);  // the firmware still runs
            else appStray_.push_back(b);
            break;
        case Phase::BootLoader:
            if (auto e = reader_.Feed(b, changed)) {
                // Noise that came before the frame is reported first, which keeps the trace in the
                // order of arrival.
                FlushStray(now);
                BootFrame(*e, now);
            }
            break;
        case Phase::Idle:
        case Phase::Ended:
            break;
    }
}

// Every byte counts as stray at first; the six bytes of a recognised request are taken out again.
void Device::AppByte(std::uint8_t b, Clock::time_point now) {
    appStray_.push_back(b);
    if (appFilled_ < 6) {
        appWindow_[appFilled_++] = b;
    } else {
        // The window slides by one byte, so a request is found after noise too: with one noise
        // byte in front, the sixth byte fills the window without a match, and the seventh pushes
        // the noise out and matches.
        for (int i = 0; i < 5; ++i) appWindow_[i] = appWindow_[i + 1];
        appWindow_[5] = b;
    }
    if (appFilled_ < 6 || appWindow_ != iap::UPGRADE_REQUEST) return;

    // The six bytes of the request are no noise.
    appStray_.resize(appStray_.size() - 6);
    FlushStray(now);
    // An empty window means the next request needs six new bytes.
    appFilled_ = 0;
    ++summary_.upgradeRequests;
    const std::vector<std::uint8_t> request(iap::UPGRADE_REQUEST.begin(), iap::UPGRADE_REQUEST.end());
    if (phase_ == Phase::Restarting) {
        // Taken already; the restart is under way. Acknowledged again, as each request is.
        tracer_.Line(now, kHostToDevice, request, "UPGRADE_REQUEST (again: the restart is under way)");
        // restartAt_ stays as it is, so a host that keeps repeating the request does not put off
        // the restart.
        if (options_.ackFromApp) SendAck(now);
        return;
    }
    // The request has been counted, but it gets no acknowledgement and the firmware runs on.
    if (options_.noBoot) {
        tracer_.Line(now, kHostToDevice, request, "UPGRADE_REQUEST: ignored (the firmware does not hand over)");
        return;
    }
    tracer_.Line(now, kHostToDevice, request, "UPGRADE_REQUEST");
    if (options_.ackFromApp) {
        SendAck(now);
        // Tells EnterBootLoader to begin the session by itself instead of waiting for a query.
        appAcked_ = true;
    }
    phase_ = Phase::Restarting;
    restartIntoBoot_ = true;
    restartAt_ = now + options_.bootDelay;
    tracer_.Note(now, "running firmware restarts into the boot loader in " + Ms(options_.bootDelay));
}

void Device::EndOfInput(Clock::time_point now) { FlushStray(now); }

// Reports gathered bytes as one trace line per run rather than one per byte, and adds them to
// strayBytes. It reads the current phase for its wording, so callers flush before they change
// phase_.
void Device::FlushStray(Clock::time_point now) {
    if (!appStray_.empty()) {
        summary_.strayBytes += static_cast<int>(appStray_.size());
        tracer_.Line(now, kHostToDevice, appStray_,
                     FirmwareRuns() ? "ignored by the running firmware" : "ignored: the device is restarting");
        appStray_.clear();
    }
    if (reader_.HasStray()) {
        const std::vector<std::uint8_t> stray = reader_.TakeStray();
        summary_.strayBytes += static_cast<int>(stray.size());
        tracer_.Line(now, kHostToDevice, stray, "noise outside any frame: ignored");
    }
}

// Every refusal of a frame has to pass through here: BootFrame compares droppedFrames before and
// after to learn whether the frame was acted on.
void Device::Drop(const std::vector<std::uint8_t>& wire, const std::string& reason, Clock::time_point now) {
    ++summary_.droppedFrames;
    tracer_.Line(now, kHostToDevice, wire, "dropped: " + reason);
}

// Used before a request is repeated. A half-received frame is reported as dropped, so its bytes
// are not joined to the answer to the new request.
void Device::AbandonPartial(Clock::time_point now) {
    if (auto e = reader_.Abandon("incomplete: the request was repeated before the frame ended")) {
        Drop(e->wire, e->reason, now);
    }
    FlushStray(now);
}

void Device::BootFrame(const HostFrameReader::Event& e, Clock::time_point now) {
    const int droppedBefore = summary_.droppedFrames;
    TakeFrame(e, now);
    // Every frame the device does not drop is acted on. One that the line changed got through
    // every check of the link: what the device did with it rests on wrong bytes.
    if (e.good && e.changed && summary_.droppedFrames == droppedBefore) {
        ++summary_.undetectedCorruptions;
        tracer_.Note(now, "the frame above was changed on the line and passed every check: taken with wrong bytes");
    }
}

void Device::TakeFrame(const HostFrameReader::Event& e, Clock::time_point now) {
    if (!e.good) {
        Drop(e.wire, e.reason, now);
        return;
    }
    const int L = iap::FrameLength(e.frame.data());
    // The length counts from the start of the frame, and the command is the fifth byte. Without
    // this check e.frame[4] could be read from a frame that has no command.
    if (L < 5) {
        Drop(e.wire, "no command byte", now);
        return;
    }
    const std::uint8_t command = e.frame[4];
    switch (command) {
        case iap::IAP_CMD_QUERY:
            if (L != 5) {
                Drop(e.wire, "IAP_CMD_QUERY with length " + std::to_string(L) + ", expected 5", now);
                return;
            }
            OnQuery(e, now);
            return;
        case iap::IAP_CMD_FW_INFO:
            OnFwInfo(e, now);
            return;
        case iap::IAP_CMD_DATA:
            OnData(e, now);
            return;
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "unknown command 0x%02X", command);
            Drop(e.wire, text, now);
            return;
        }
    }
}

// A query is acknowledged in every state. It opens a new session, except while the information is
// awaited, where the session is already fresh.
void Device::OnQuery(const HostFrameReader::Event& e, Clock::time_point now) {
    ++summary_.queries;
    switch (boot_) {
        case Boot::WaitQuery:
        case Boot::Done:
            tracer_.Line(now, kHostToDevice, e.wire, "IAP_CMD_QUERY");
            SendAck(now);
            StartSession(now);
            break;
        case Boot::WaitInfo:
            // The host has not seen the acknowledgement yet: answer again and ask for the
            // information once it has had time to handle it.
            tracer_.Line(now, kHostToDevice, e.wire, "IAP_CMD_QUERY (again)");
            SendAck(now);
            // Moves the information request back. With a settle time of 50 ms, a query at 0 and
            // another at 10 ms put the request at 60 ms, not at 50.
            infoAt_ = now + options_.settleTime;
            break;
        case Boot::Transfer:
            tracer_.Line(now, kHostToDevice, e.wire, "IAP_CMD_QUERY during the transfer: the host started over");
            SendAck(now);
            // The blocks taken so far are thrown away; the new session begins again with the
            // information request.
            StartSession(now);
            break;
    }
}

void Device::OnFwInfo(const HostFrameReader::Event& e, Clock::time_point now) {
    const int L = iap::FrameLength(e.frame.data());
    if (L != 8) {
        Drop(e.wire, "IAP_CMD_FW_INFO with length " + std::to_string(L) + ", expected 8", now);
        return;
    }
    if (e.frame[7] != iap::FW_INFO_FLAG) {
        char text[80];
        std::snprintf(text, sizeof text, "IAP_CMD_FW_INFO with fourth byte 0x%02X, expected 0x01", e.frame[7]);
        Drop(e.wire, text, now);
        return;
    }
    // Low byte first: the bytes 2C 01 mean 300 blocks. A count of 0 is accepted; the first
    // request, for block 1, is then already the one past the end and completes an empty image.
    const int count = e.frame[5] | (e.frame[6] << 8);
    const std::string what = "IAP_CMD_FW_INFO " + std::to_string(count) + " blocks";
    switch (boot_) {
        case Boot::WaitQuery:
        case Boot::Done:
            Drop(e.wire, what + " before any query", now);
            return;
        case Boot::WaitInfo:
            // The session is open but the settle time has not run out, so no request has been sent
            // that this could answer.
            if (infoRequestsSent_ == 0) {
                Drop(e.wire, what + " before it was asked for", now);
                return;
            }
            break;
        case Boot::Transfer:
            // The same information again is harmless until the first block is taken. This branch
            // covers a copy that arrives before the first data request; the next one covers a copy
            // that arrives after it. Neither touches the timers or the state.
            if (e.frame == takenInfo_ && blocksTaken_ == 0 && !awaitingBlock_ && requestsForBlock_ == 0) {
                ++summary_.duplicateInfo;
                tracer_.Line(now, kHostToDevice, e.wire, what + " (the same again: taken silently)");
            } else if (e.frame == takenInfo_ && blocksTaken_ == 0) {
                ++summary_.duplicateInfo;
                tracer_.Line(now, kHostToDevice, e.wire, what + " (the same again, late: taken silently)");
            } else {
                // Other information, or the same after a block was taken, cannot change the
                // running transfer.
                Drop(e.wire, what + " during the transfer", now);
            }
            return;
    }
    tracer_.Line(now, kHostToDevice, e.wire, what);
    takenInfo_ = e.frame;
    blockCount_ = count;
    summary_.blockCount = count;
    summary_.blocks = 0;
    summary_.bytes = 0;
    image_.clear();
    // Reserving the whole size up front spares reallocation while blocks are appended. The largest
    // count, 65535, comes to just under 32 MiB.
    image_.reserve(static_cast<std::size_t>(count) * iap::BLOCK_SIZE);
    boot_ = Boot::Transfer;
    infoAt_.reset();
    nextBlock_ = 1;
    awaitingBlock_ = false;
    requestsForBlock_ = 0;
    blocksTaken_ = 0;
    restarted_ = false;
    verifying_ = false;
    // The first data request also waits for the settle time; OnTime sends it through AskNext.
    requestAt_ = now + options_.settleTime;
}

// Takes a block only if it is the one asked for and has a fitting length. A refused frame leaves
// awaitingBlock_ and requestAt_ alone, so the same block is asked for again when the block timeout
// runs out.
void Device::OnData(const HostFrameReader::Event& e, Clock::time_point now) {
    const int L = iap::FrameLength(e.frame.data());
    if (L < 7) {
        Drop(e.wire, "IAP_CMD_DATA without a block number", now);
        return;
    }
    const int block = e.frame[5] | (e.frame[6] << 8);
    // Seven bytes come before the data, so a full block of 512 bytes has a frame length of 519.
    const int length = L - 7;
    const std::string what = "IAP_CMD_DATA block " + std::to_string(block) + ", " + std::to_string(length) + " bytes";
    if (boot_ != Boot::Transfer) {
        Drop(e.wire, what + " before the firmware information", now);
        return;
    }
    // This also catches a second copy of a block just taken, since awaitingBlock_ stays false
    // until the next request goes out.
    if (!awaitingBlock_) {
        Drop(e.wire, what + " not asked for" +
                         (nextBlock_ <= blockCount_ ? " (block " + std::to_string(nextBlock_) + " is due next)"
                                                    : std::string()),
             now);
        return;
    }
    if (block != nextBlock_) {
        Drop(e.wire, what + ", but block " + std::to_string(nextBlock_) + " was asked for", now);
        return;
    }
    if (length < 1) {
        Drop(e.wire, what + ": no data", now);
        return;
    }
    // Offsets are computed from the block number, which works only if every block before the last
    // is full.
    if (block < blockCount_ && length != iap::BLOCK_SIZE) {
        Drop(e.wire, what + ", expected 512 (only the last block may be shorter)", now);
        return;
    }
    if (length > iap::BLOCK_SIZE) {
        Drop(e.wire, what + ", more than 512", now);
        return;
    }
    const auto data = e.frame.begin() + 7;
    // Block 3 starts at byte 1024. The number is at least 1 here, because it equals nextBlock_.
    const std::size_t offset = static_cast<std::size_t>(block - 1) * iap::BLOCK_SIZE;
    if (verifying_) {
        // The block is held already: compare, and program it again when it differs.
        const std::size_t held = std::min(image_.size() - offset, std::size_t{iap::BLOCK_SIZE});
        const bool same = held == static_cast<std::size_t>(length) &&
                          std::equal(data, data + length, image_.begin() + static_cast<std::ptrdiff_t>(offset));
        tracer_.Line(now, kHostToDevice, e.wire,
                     what + (same ? " (verify pass: the same as the block held)"
                                  : " (verify pass: differs from the block held, programmed again)"));
        if (!same) {
            ++summary_.verifyMismatches;
            // Only the last block may change its length (the others are 512 bytes both times).
            if (block == blockCount_) image_.resize(offset + static_cast<std::size_t>(length));
            std::copy(data, data + length, image_.begin() + static_cast<std::ptrdiff_t>(offset));
            summary_.bytes = image_.size();
        }
    } else {
        tracer_.Line(now, kHostToDevice, e.wire, what);
        // Appending is enough: on this pass blocks are taken strictly in order from 1, so the end
        // of the image is where this block belongs.
        image_.insert(image_.end(), data, data + length);
        ++summary_.blocks;
        summary_.bytes += static_cast<std::size_t>(length);
    }
    // Not set back when the transfer starts over, so OnFwInfo keeps refusing repeated information
    // after that.
    ++blocksTaken_;
    awaitingBlock_ = false;
    requestsForBlock_ = 0;
    // The next request waits as long as programming the block would take.
    requestAt_ = now + options_.flashTime;
    // Checked before the verify pass. If the restart is set at the last block, the transfer starts
    // over first and the verify pass follows the second run.
    if (!verifying_ && !restarted_ && block == options_.restartAt) {
        // Once in an upgrade: what was taken is thrown away and the transfer starts over.
        restarted_ = true;
        image_.clear();
        summary_.blocks = 0;
        summary_.bytes = 0;
        nextBlock_ = 1;
        tracer_.Note(now, "the first pass is thrown away after block " + std::to_string(block) +
                              ": starting over from block 1");
    } else if (!verifying_ && block == blockCount_ && options_.verifyPass) {
        // The image is kept for comparison. Differences found in this pass are corrected in place
        // and do not lead to another pass.
        verifying_ = true;
        nextBlock_ = 1;
        tracer_.Note(now, "all " + std::to_string(blockCount_) + " blocks programmed: verify pass from block 1");
    } else {
        // After the last block this gives blockCount_ + 1, which makes AskNext send the closing
        // request.
        ++nextBlock_;
    }
}

// Runs both when a block has been programmed and when an answer is overdue; requestsForBlock_
// tells the two apart, being above zero only if this block was requested or refused before.
void Device::AskNext(Clock::time_point now) {
    requestAt_.reset();
    const int block = nextBlock_;
    if (requestsForBlock_ > 0) {
        ++summary_.repeats;
        AbandonPartial(now);
    }
    // The configured failure replaces the request for its block, once per session.
    if (options_.fail && options_.fail->block == block && !failFired_) {
        failFired_ = true;
        ++requestsForBlock_;
        awaitingBlock_ = false;
        SendError(options_.fail->code, now);
        // Codes 1 to 3 end the session. requestAt_ was cleared above, so the boot loader stays
        // silent until a query comes.
        if (options_.fail->code >= 1 && options_.fail->code <= 3) {
            boot_ = Boot::Done;
            summary_.result = Result::DeviceFailed;
            tracer_.Note(now, "upgrade abandoned at block " + std::to_string(block) +
                                  "; the boot loader waits for a new query");
            if (options_.once) finished_ = true;
        } else {
            // With another code the session goes on: the same block is requested after the timeout
            // and counts as a repeat. Until then data is refused, as awaitingBlock_ is false.
            requestAt_ = now + options_.blockTimeout;
        }
        return;
    }
    SendDataRequest(block, now);
    // With three blocks, the requests run 1, 2, 3 and then 4. No answer to the last is awaited.
    if (block == blockCount_ + 1) {
        Complete(now);
        return;
    }
    ++requestsForBlock_;
    awaitingBlock_ = true;
    requestAt_ = now + options_.blockTimeout;
}

void Device::Complete(Clock::time_point now) {
    boot_ = Boot::Done;
    ++summary_.upgrades;
    // Stored before the attempt to save, so the image is at hand even if the file cannot be
    // written. The upgrade is counted in that case too.
    summary_.image = image_;
    std::string note = "image received whole: " + std::to_string(image_.size()) + " bytes in " +
                       std::to_string(blockCount_) + " blocks";
    summary_.result = Result::Completed;
    if (!options_.savePath.empty()) {
        const std::string error = SaveImage(options_.savePath, image_);
        if (error.empty()) {
            note += ", saved to " + options_.savePath;
        } else {
            summary_.result = Result::SaveFailed;
            summary_.error = error;
            note += ", NOT saved: " + error;
        }
    }
    tracer_.Note(now, note);
    if (options_.once) {
        // The phase stays BootLoader, but OnTime and NextDeadline pass over its timers once
        // finished_ is set.
        finished_ = true;
        return;
    }
    phase_ = Phase::Restarting;
    // Marks the way back to the firmware: until the restart the device keeps the boot loader's
    // rate and only gathers received bytes as strays.
    restartIntoBoot_ = false;
    restartAt_ = now + options_.bootDelay;
    tracer_.Note(now, "boot loader starts the new firmware in " + Ms(options_.bootDelay));
}

// The restart comes first, so timers that the new phase sets for now are served in the same call.
// Each timer fires at most once per call, however late the call is.
void Device::OnTime(Clock::time_point now) {
    if (restartAt_ && now >= *restartAt_) {
        restartAt_.reset();
        if (restartIntoBoot_) EnterBootLoader(now);
        else EnterRunningFirmware(now);
    }
    if (FirmwareRuns() && telemetryAt_ && now >= *telemetryAt_) SendTelemetry(now);
    if (phase_ != Phase::BootLoader || finished_) return;
    if (infoAt_ && now >= *infoAt_) SendInfoRequest(now);
    if (requestAt_ && now >= *requestAt_) AskNext(now);
}

// The conditions must match those in OnTime. A timer reported here but passed over there would
// stay in the past, and a caller that sleeps until the deadline would wake again and again. Empty
// means that only received bytes can change anything.
std::optional<Clock::time_point> Device::NextDeadline() const {
    std::optional<Clock::time_point> next = restartAt_;
    auto consider = [&next](const std::optional<Clock::time_point>& t) {
        if (t && (!next || *t < *next)) next = t;
    };
    if (FirmwareRuns()) consider(telemetryAt_);
    if (phase_ == Phase::BootLoader && !finished_) {
        consider(infoAt_);
        consider(requestAt_);
    }
    return next;
}

}  // namespace sim
