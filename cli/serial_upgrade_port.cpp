#include "serial_upgrade_port.h"

namespace cli {

namespace {
constexpr std::uint32_t kEventMask = serial::EV_RXCHAR | serial::EV_RXFLAG;
constexpr std::uint32_t kWriteBufferSize = 1024;
}  // namespace

int SerialUpgradePort::OpenPort(const std::string& path, std::uint32_t baudRate) {
    // A reopen at the other rate ends the running monitor first. Left to itself the monitor
    // ends only when a byte arrives or a write is due, so on a quiet line (a boot loader that
    // waits to be asked) every reopen would find it still running and fail.
    if (port.MonitorAlive()) port.StopMonitor();
    const int opened = port.OpenPort(&owner, path, baudRate, 'N', 8, 1, kEventMask, kWriteBufferSize);
    if (opened) rate = baudRate;
    return opened;
}

void SerialUpgradePort::SendBytes(const std::uint8_t* data, std::size_t count) {
    if (trace) trace->Sent(data, count, rate);
    bytesSent += count;
    port.SendBytes(data, static_cast<std::uint32_t>(count));
}

}  // namespace cli
