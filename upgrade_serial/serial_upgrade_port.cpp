/*
 * Opens and writes a real serial port for the upgrade controller, tells an observer what passes
 * through, and counts the bytes handed over.
 */
#include "serial_upgrade_port.h"

#include "latency_timer.h"

namespace upgrade_serial {

int SerialUpgradePort::OpenPort(const std::string& path, std::uint32_t baudRate) {
    if (port_.MonitorAlive()) port_.StopMonitor();
    const int opened = port_.OpenPort(&owner_, path, baudRate, LINE_PARITY, LINE_DATA_BITS, LINE_STOP_BITS,
                                      LINE_EVENT_MASK, LINE_WRITE_BUFFER);
    // A failed open leaves the last good rate in place.
    if (!opened) return 0;
    rate_ = baudRate;
    // Reopening the same path at another rate does not repeat the notice.
    if (path != latencyCheckedPath_) {
        latencyCheckedPath_ = path;
        const std::string note = serial::LatencyTimerNote(path, sysfsRoot_);
        if (!note.empty() && observer_) observer_->OnNotice(note);
    }
    return opened;
}

void SerialUpgradePort::SendBytes(const std::uint8_t* data, std::size_t count) {
    if (observer_) observer_->OnSent(data, count, rate_);
    bytesSent_ += count;
    port_.SendBytes(data, static_cast<std::uint32_t>(count));
}

}  // namespace upgrade_serial
