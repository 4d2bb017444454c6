// The latency timer of USB serial adapters (FTDI and alike): the driver holds received bytes
// back for up to that many milliseconds (16 by default), which slows every request/answer
// exchange. The port asks for low latency when it opens; some drivers still keep the timer.
#pragma once

#include <optional>
#include <string>

namespace serial {

struct LatencyTimer {
    std::string file;  // the sysfs attribute that holds it
    int milliseconds = 0;
};

// The latency timer of the driver behind `devicePath` (symbolic links followed to the tty
// name), read from <sysfsRoot>/class/tty/<name>/device/latency_timer or, where the driver keeps
// it one level up, <...>/device/../latency_timer. Nothing when the driver exposes none.
std::optional<LatencyTimer> ReadLatencyTimer(const std::string& devicePath,
                                             const std::string& sysfsRoot = "/sys");

// One line for the log when the latency timer is above 1 ms, naming the fix; empty otherwise.
std::string LatencyTimerNote(const std::string& devicePath, const std::string& sysfsRoot = "/sys");

}  // namespace serial
