// The session's own lines in the log file (never in the pane or on the terminal): which
// program and version ran, when a port was opened and closed and at which rate, which file
// was flashed (path, size, blocks, SHA-256), and when each upgrade started and how it ended.
// Both programs write them, in the same words, so that a log file shows what was flashed where.
#pragma once

#include <cstdint>
#include <string>

namespace activity_log {

// "session start: brenvik-flash 1.0.0.2"
std::string SessionStartLine(const std::string& program, const std::string& version);
// "port opened at 19200 bit/s" / "port opened at 19200 bit/s (simulated board)"
std::string PortOpenedLine(std::uint32_t baudRate, bool simulated);
// "port closed" / "port closed (simulated board)"
std::string PortClosedLine(bool simulated);
// "firmware chosen: /path/fw.selk, 65536 bytes, 128 blocks, SHA-256 <64 hex digits>"
std::string FirmwareChosenLine(const std::string& path, std::int64_t bytes, int blocks, const std::string& sha256);
// "upgrade started (reply-driven)" / "upgrade started (paced)"
std::string UpgradeStartedLine(bool paced);
// "upgrade ended: succeeded after 12.3 s, 4 repeated requests"
std::string UpgradeEndedLine(const std::string& outcome, double seconds, int repeatedRequests);

}  // namespace activity_log
