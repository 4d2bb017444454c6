// The controller's port, over a CSerialPort owned by an event-loop owner.
#pragma once

#include <cstdint>
#include <string>

#include "frame_trace.h"
#include "serial_port.h"
#include "upgrade_controller.h"

namespace cli {

class SerialUpgradePort : public upgrade::UpgradePort {
public:
    SerialUpgradePort(serial::CSerialPort& port, serial::SerialOwner& owner)
        : port(port), owner(owner) {}

    int OpenPort(const std::string& path, std::uint32_t baudRate) override;
    int StartMonitor() override { return port.StartMonitor(); }
    void ShutdownPort() override { port.ShutdownPort(); }
    void SendBytes(const std::uint8_t* data, std::size_t count) override;

    void SetTrace(FrameTrace* t) { trace = t; }
    std::uint32_t Rate() const { return rate; }
    // Bytes handed to the port since the start, escaped frames as they go on the wire.
    std::uint64_t BytesSent() const { return bytesSent; }

private:
    serial::CSerialPort& port;
    serial::SerialOwner& owner;
    FrameTrace* trace = nullptr;
    std::uint32_t rate = 0;
    std::uint64_t bytesSent = 0;
};

}  // namespace cli
