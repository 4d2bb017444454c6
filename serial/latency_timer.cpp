/*
 * Turns a device path into a tty name, looks in two places under sysfs for the driver's delay, and
 * words a log line around the number when it is above 1. A link that does not resolve, a missing
 * file or unreadable text leads to an empty result or a fallback, not an error.
 */
#include "latency_timer.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace serial {

namespace fs = std::filesystem;

namespace {

// The tty's name: the last part of the path its links lead to ("/dev/serial/by-id/usb-…" ->
// "ttyUSB0").
std::string TtyName(const std::string& devicePath) {
    std::error_code ec;
    // The error_code overload does not throw for a path that does not resolve; the last part of
    // the path as given then serves as the name.
    const fs::path real = fs::canonical(devicePath, ec);
    return (ec ? fs::path(devicePath) : real).filename().string();
}

std::optional<int> ReadMilliseconds(const fs::path& file) {
    std::ifstream in(file);
    int value = 0;
    // Text that is not a number, or a negative one, counts as absent, so the search goes on to the
    // next candidate.
    if (!(in >> value) || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<LatencyTimer> ReadLatencyTimer(const std::string& devicePath, const std::string& sysfsRoot) {
    const std::string name = TtyName(devicePath);
    if (name.empty()) return std::nullopt;
    const fs::path device = fs::path(sysfsRoot) / "class" / "tty" / name / "device";
    for (const fs::path& candidate : {device / "latency_timer", device / ".." / "latency_timer"}) {
        if (const std::optional<int> ms = ReadMilliseconds(candidate)) {
            std::error_code ec;
            // Folds the ".." of the second candidate away, so the note shows a plain path.
            const fs::path shown = fs::weakly_canonical(candidate, ec);
            return LatencyTimer{(ec ? candidate : shown).string(), *ms};
        }
    }
    return std::nullopt;
}

std::string LatencyTimerNote(const std::string& devicePath, const std::string& sysfsRoot) {
    const std::optional<LatencyTimer> timer = ReadLatencyTimer(devicePath, sysfsRoot);
    // A timer of 0 or 1 gives no note; 16 gives one that says 16 ms.
    if (!timer || timer->milliseconds <= 1) return {};
    return devicePath + ": the USB adapter holds received bytes back for up to " +
           std::to_string(timer->milliseconds) +
           " ms (latency timer), which slows the upgrade. Set it to 1 ms: echo 1 > " + timer->file +
           " (as root), or for good with a udev rule such as ACTION==\"add\", "
           "SUBSYSTEM==\"usb-serial\", ATTR{latency_timer}=\"1\".";
}

}  // namespace serial
