/*
 * Builds the text of single log lines from the values passed in. The functions keep no state and
 * only return the line; none of them writes it anywhere.
 */
#include "session_lines.h"

#include <cstdio>

#include "safe_text.h"

namespace activity_log {

namespace {

const char* const SIMULATED = " (simulated board)";

}  // namespace

std::string SessionStartLine(const std::string& program, const std::string& version) {
    return "session start: " + program + " " + version;
}

std::string PortOpenedLine(std::uint32_t baudRate, bool simulated) {
    return "port opened at " + std::to_string(baudRate) + " bit/s" + (simulated ? SIMULATED : "");
}

// The std::string around the first literal is needed because two plain char pointers cannot be
// joined with +.
std::string PortClosedLine(bool simulated) { return std::string("port closed") + (simulated ? SIMULATED : ""); }

// The path goes through Printable, so a line break in a file name shows as \n and cannot split the
// record.
std::string FirmwareChosenLine(const std::string& path, std::int64_t bytes, int blocks, const std::string& sha256) {
    return "firmware chosen: " + safe_text::Printable(path) + ", " + std::to_string(bytes) + " bytes, " +
           std::to_string(blocks) + " blocks, SHA-256 " + sha256;
}

std::string UpgradeStartedLine(bool paced) {
    return std::string("upgrade started (") + (paced ? "paced" : "reply-driven") + ")";
}

std::string UpgradeEndedLine(const std::string& outcome, double seconds, int repeatedRequests) {
    char time[32];
    // A negative time is shown as 0.0, and 12.34 becomes "12.3".
    std::snprintf(time, sizeof time, "%.1f", seconds < 0 ? 0.0 : seconds);
    return "upgrade ended: " + outcome + " after " + time + " s, " + std::to_string(repeatedRequests) +
           " repeated request" + (repeatedRequests == 1 ? "" : "s");
}

}  // namespace activity_log
