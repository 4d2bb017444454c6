// The upgrade controller's port over a real serial port: the one adapter between `upgrade`
// and `serial` that the window and the command-line flasher both use.
//
// One object owns one CSerialPort, so a board's port, controller and view can live together in
// one object and several boards can run side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serial_port.h"
#include "upgrade_controller.h"

namespace upgrade_serial {

// Line settings of every open the controller makes.
inline constexpr char LINE_PARITY = 'N';
inline constexpr std::uint32_t LINE_DATA_BITS = 8;
inline constexpr std::uint32_t LINE_STOP_BITS = 1;  // stop-bit code: one
inline constexpr std::uint32_t LINE_EVENT_MASK = serial::EV_RXCHAR | serial::EV_RXFLAG;
inline constexpr std::uint32_t LINE_WRITE_BUFFER = 1024;

// Sees what goes through the adapter (the flasher's trace). Every call comes on the owner's
// thread; the defaults do nothing.
class PortObserver {
public:
    virtual ~PortObserver() = default;
    // Bytes handed to the port: escaped frames or the upgrade request, as they go on the wire.
    virtual void OnSent(const std::uint8_t* /*data*/, std::size_t /*count*/, std::uint32_t /*baudRate*/) {}
    // Something about the port the user should know once (a slow USB latency timer).
    virtual void OnNotice(const std::string& /*text*/) {}
};

class SerialUpgradePort : public upgrade::UpgradePort {
public:
    // `owner` receives the port's deliveries; it must outlive this object.
    explicit SerialUpgradePort(serial::SerialOwner& owner) : owner_(owner) {
        SetReplyMode(upgrade::ReplyMode::ReplyDriven);  // until a controller says its own
    }

    // A reopen at another rate ends the running monitor first. Left to itself, a monitor ends
    // only when a byte arrives or a write is due, so on a quiet line (a boot loader that waits
    // to be asked) every reopen would find it still running and fail.
    int OpenPort(const std::string& path, std::uint32_t baudRate) override;
    int StartMonitor() override { return port_.StartMonitor(); }
    void ShutdownPort() override { port_.ShutdownPort(); }
    void SendBytes(const std::uint8_t* data, std::size_t count) override;

    // The controller's reply mode. Reply-driven, a write keeps what has been received and not
    // yet read: the board may already be asking for the next thing. Paced, a write first purges
    // it, as the tick-only schedule has it.
    void SetReplyMode(upgrade::ReplyMode mode) override {
        port_.KeepInputOnWrite(mode == upgrade::ReplyMode::ReplyDriven);
    }

    bool LineStalled() const override { return port_.LastLossCause() == serial::LossCause::WriteStalled; }

    // Not owned; null for none.
    void SetObserver(PortObserver* observer) { observer_ = observer; }
    // Where the latency timer is looked up (tests give a fake tree).
    void SetSysfsRoot(std::string root) { sysfsRoot_ = std::move(root); }

    serial::CSerialPort& Serial() { return port_; }
    const serial::CSerialPort& Serial() const { return port_; }
    // The rate of the last successful open, 0 before it.
    std::uint32_t Rate() const { return rate_; }
    // Bytes handed to the port since it was made.
    std::uint64_t BytesSent() const { return bytesSent_; }

private:
    serial::CSerialPort port_;
    serial::SerialOwner& owner_;
    PortObserver* observer_ = nullptr;
    std::string sysfsRoot_ = "/sys";
    std::string latencyCheckedPath_;  // the latency timer is looked at once per port path
    std::uint32_t rate_ = 0;
    std::uint64_t bytesSent_ = 0;
};

}  // namespace upgrade_serial
