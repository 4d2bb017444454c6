// The upgrade controller's port, over the real serial port. Every open uses the line settings
// of the link: no parity, 8 data bits, 1 stop bit, EV_RXCHAR | EV_RXFLAG, a 1024-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serial_port.h"
#include "upgrade_controller.h"

namespace app {

inline constexpr char LINE_PARITY = 'N';
inline constexpr std::uint32_t LINE_DATA_BITS = 8;
inline constexpr std::uint32_t LINE_STOP_BITS = 1;  // stop-bit code: one
inline constexpr std::uint32_t LINE_EVENT_MASK = serial::EV_RXCHAR | serial::EV_RXFLAG;
inline constexpr std::uint32_t LINE_WRITE_BUFFER = 1024;

class SerialUpgradePort : public upgrade::UpgradePort {
public:
    explicit SerialUpgradePort(serial::SerialOwner& owner) : owner_(owner) {}

    // A reopen at another rate ends the running monitor first. Left to itself, a monitor ends
    // only when a byte arrives or a write is due, so on a quiet line (a boot loader that waits
    // to be asked) every reopen would find it still running and fail.
    int OpenPort(const std::string& path, std::uint32_t baudRate) override {
        if (port.MonitorAlive()) port.StopMonitor();
        return port.OpenPort(&owner_, path, baudRate, LINE_PARITY, LINE_DATA_BITS, LINE_STOP_BITS,
                             LINE_EVENT_MASK, LINE_WRITE_BUFFER);
    }
    int StartMonitor() override { return port.StartMonitor(); }
    void ShutdownPort() override { port.ShutdownPort(); }
    void SendBytes(const std::uint8_t* data, std::size_t count) override {
        port.SendBytes(data, static_cast<std::uint32_t>(count));
    }

    serial::CSerialPort port;

private:
    serial::SerialOwner& owner_;
};

}  // namespace app
