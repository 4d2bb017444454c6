/*
 * Turns traffic between host and device into trace lines holding the time, the direction, the
 * bytes in hex and a short reading of them. Sent and Received pair the hex with a description and
 * pass both to Line, which writes them out. The describing functions keep no state.
 */
#include "frame_trace.h"

#include <algorithm>

#include "frame_tools.h"
#include "iap_frame.h"

namespace cli {

std::string DescribeHostBytes(const std::uint8_t* data, std::size_t count) {
    // The request is matched as raw bytes, before any unescaping; testing the size first keeps
    // std::equal from reading past data.
    if (count == iap::UPGRADE_REQUEST.size() &&
        std::equal(data, data + count, iap::UPGRADE_REQUEST.begin())) {
        return "upgrade request";
    }
    // Undo the escaping to read the command and its fields.
    const iap::Bytes frame = iap::UnescapeFrame(data, count);
    if (frame.size() < 7) return "?";
    const std::uint8_t code = frame[4];
    const int field = frame.size() >= 7 ? frame[5] | (frame[6] << 8) : 0;
    switch (code) {
        case iap::IAP_CMD_QUERY: return "query";
        case iap::IAP_CMD_FW_INFO: return "firmware information: " + std::to_string(field) + " blocks";
        case iap::IAP_CMD_DATA:
            return "block " + std::to_string(field) + ", " + std::to_string(frame.size() - 9) + " bytes";
        default: return "command 0x" + iap::HexBytes(&code, 1);
    }
}

std::string DescribeDeviceFrame(const std::uint8_t* frame, int length) {
    if (length < 7) return "?";
    const std::uint8_t code = frame[4];
    switch (code) {
        case iap::IAP_RSP_INFO_REQUEST: return "firmware information requested";
        case iap::IAP_RSP_DATA_REQUEST:
            // The block number comes low byte first: 0x2C 0x01 reads as 300.
            return length >= 9 ? "block " + std::to_string(frame[5] | (frame[6] << 8)) + " requested"
                               : "block request (short)";
        case iap::IAP_RSP_ERROR:
            // A 7-byte frame passes the first check but still counts as short here.
            return length >= 8 ? "failure code " + std::to_string(frame[5]) : "failure (short)";
        case iap::IAP_RSP_ACK:
            return length >= 8 ? "acknowledgement 0x" + iap::HexBytes(frame + 5, 1) : "acknowledgement (short)";
        default: return "reply 0x" + iap::HexBytes(&code, 1);
    }
}

void FrameTrace::Sent(const std::uint8_t* data, std::size_t count, std::uint32_t baudRate) {
    Line("host  ->", iap::HexBytes(data, count),
         DescribeHostBytes(data, count) + " @ " + std::to_string(baudRate));
}

void FrameTrace::Received(const std::uint8_t* frame, int length) {
    // length must not be negative: the cast would turn -1 into a huge count.
    Line("device<-", iap::HexBytes(frame, static_cast<std::size_t>(length)), DescribeDeviceFrame(frame, length));
}

void FrameTrace::Line(const char* direction, const std::string& hex, const std::string& meaning) {
    // Seconds since this FrameTrace was constructed; setting the system clock does not disturb
    // them.
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(out, "[%9.3f] %s %s  (%s)\n", t, direction, hex.c_str(), meaning.c_str());
    // Flushed line by line, so a crash loses no earlier line.
    std::fflush(out);
}

}  // namespace cli
