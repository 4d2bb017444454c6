// CSerialPort: the parts that do not depend on the platform (the reopen wait, the write queue,
// shutdown, error texts). The backend is in serial_port_posix.cpp or serial_port_win.cpp.
#include "serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "i18n.h"

namespace serial {

namespace {

// Poll period of ShutdownPort and the destructor while they wait for the monitor thread.
constexpr auto EXIT_POLL = std::chrono::milliseconds(1);

}  // namespace

std::string FormatSerialError(const std::string& callName, int errorCode,
                              const std::string& portName) {
    return "WARNING:  " + callName + " Failed with the following error: \n" +
           SystemErrorText(errorCode) + "\nPort: " + portName + "\n";
}

std::string OpenErrorHint(const PortError& error) {
    switch (error.kind) {
    case PortError::Kind::AccessDenied:
#ifdef _WIN32
        return _("access denied: another program may hold the port, or it needs other rights");
#else
        return _("permission denied: add your user to the 'dialout' group "
                 "(sudo usermod -aG dialout $USER) and log in again");
#endif
    case PortError::Kind::InUse:
#ifdef _WIN32
        return _("the port is in use by another program: close it and try again");
#else
        return _("the port is in use by another program (ModemManager probes new ports for a "
                 "few seconds after they appear: wait and try again, or stop it)");
#endif
    case PortError::Kind::Absent:
    case PortError::Kind::Vanished:
        return _("no such port: check the cable and the port's name");
    case PortError::Kind::NotSerial:
        return _("not a serial port");
    case PortError::Kind::ServerFault:
        return _("the port's server did not set its serial port up as asked: check the server's "
                 "settings for that port (it must let clients set the rate, e.g. ser2net's "
                 "remctl) and that its serial port supports the rate");
    case PortError::Kind::HeldByOther:
        return _("not a fault of the board or its cable: another client of the port's server has "
                 "the port, and it is tried again when you ask (once that client has let it go)");
    case PortError::Kind::Unreachable:
        return _("the port's server did not take the connection: check the host and the port "
                 "number, and that ser2net (or another RFC 2217 server) runs there and listens "
                 "on that port");
    default:
        return {};
    }
}

CSerialPort::CSerialPort() : backend(NewBackend()) {}

CSerialPort::~CSerialPort() {
    // The owner is going away: no pumping. A monitor blocked in a delivery is released by the
    // owner refusing deliveries (see SerialOwner::deliver).
    if (EventsExist()) {
        std::unique_lock<std::mutex> lock(exitLock);
        while (monitorAlive.load(std::memory_order_acquire) != 0) {
            SignalShutdown();
            exitSignal.wait_for(lock, EXIT_POLL);
        }
    }
    JoinFinishedMonitor();
    {
        std::lock_guard<std::mutex> lock(portLock);
        CloseDevice();
    }
    DestroyEvents();
}

int CSerialPort::OpenPort(SerialOwner* newOwner, const std::string& path, std::uint32_t rate,
                          char parity, std::uint32_t dataBits, std::uint32_t stopBits,
                          std::uint32_t mask, std::uint32_t bufferSize) {
    // A monitor of the previous open still runs: ask it to end and give it 25 ms. It ends only
    // when it wakes up (a received byte or a write request).
    if (monitorAlive.load(std::memory_order_acquire) != 0) {
        monitorStop.store(true, std::memory_order_release);
        bool ended = false;
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (i < 4 && monitorAlive.load(std::memory_order_acquire) == 0) {
                ended = true;
                break;
            }
        }
        if (!ended) {
            lastOpenError = {PortError::Kind::InUse, 0,
                             "the port is still being closed: try again"};
            return 0;
        }
    }
    JoinFinishedMonitor();
    monitorStop.store(false, std::memory_order_release);

    int eventError = 0;
    if (!CreateEvents(&eventError)) {
        lastOpenError = PortError::FromSystem(eventError);
        return 0;
    }

    owner = newOwner;
    portPath = path;
    writeBufferSize = bufferSize;
    eventMask = mask;
    baudRate = rate;
    {
        // Whatever was handed over for the previous open is not written on this one.
        std::lock_guard<std::mutex> lock(queueLock);
        writeBuffer.clear();
        // Room for the largest frame (1,036 bytes escaped) whatever size the caller asked for.
        writeBuffer.reserve(bufferSize < 2048 ? 2048 : bufferSize);
    }

    const char* failedCall = nullptr;
    int failedError = 0;
    {
        std::lock_guard<std::mutex> lock(portLock);
        KeepForReopen(path);
        CloseDevice();
        int openError = 0;
        std::string openText;
        if (!OpenDevice(path, &openError, &openText)) {
            lastOpenError = PortError::FromSystem(openError);
            if (!openText.empty()) lastOpenError.text = openText;
            return 0;
        }
        lineHungUp = false;
        lossCause.store(LossCause::None, std::memory_order_release);
        outputAbandoned = false;
        PortError refused;
        failedCall = ConfigureLine(rate, parity, dataBits, stopBits, &failedError, &refused);
        if (refused.failed()) {
            CloseDevice();
            lastOpenError = refused;
            return 0;
        }
        Purge();
    }
    lastOpenError = {};
    // Reported after the lock is released: the owner's box may run a nested loop whose
    // handlers reopen this port.
    if (failedCall != nullptr) {
        ReportError(failedCall, failedError);
    }
    return 1;
}

int CSerialPort::StartMonitor() {
    if (monitorAlive.load(std::memory_order_acquire) != 0 || !EventsExist()) {
        return 0;
    }
    JoinFinishedMonitor();
    {
        // The purge at monitor start is made here, before the thread exists, rather than by
        // the thread: a byte that arrives after StartMonitor returned is always delivered.
        std::lock_guard<std::mutex> lock(portLock);
        Purge();
    }
    // Alive from before the thread starts, so that the caller sees it right after the return.
    monitorAlive.store(1, std::memory_order_release);
    try {
        monitorThread = std::thread(&CSerialPort::MonitorThreadProc, this);
    } catch (const std::system_error&) {
        monitorAlive.store(0, std::memory_order_release);
        return 0;
    }
    return 1;
}

void CSerialPort::MonitorThreadProc(CSerialPort* port) {
    port->MonitorLoop();
    {
        std::lock_guard<std::mutex> lock(port->exitLock);
        port->monitorAlive.store(0, std::memory_order_release);
    }
    port->exitSignal.notify_all();
}

int CSerialPort::SendBytes(const std::uint8_t* data, std::uint32_t count) {
    if (!EventsExist() || (data == nullptr && count != 0)) {
        return 0;
    }
    {
        // Appended whole under the queue's lock: a frame is never split, and frames handed over
        // while a write is under way follow it in order.
        std::lock_guard<std::mutex> lock(queueLock);
        if (writeBuffer.size() + count > MAX_QUEUED_BYTES) {
            return 0;
        }
        writeBuffer.insert(writeBuffer.end(), data, data + count);
    }
    SignalWrite();
    return 1;
}

void CSerialPort::StopMonitor() {
    if (EventsExist()) {
        // The monitor may be blocked in a delivery that completes only when this thread handles
        // the owner's messages: pump until it has ended.
        do {
            SignalShutdown();
            if (owner != nullptr) {
                owner->pumpMessages();
            }
            std::unique_lock<std::mutex> lock(exitLock);
            exitSignal.wait_for(lock, EXIT_POLL, [this] {
                return monitorAlive.load(std::memory_order_acquire) == 0;
            });
        } while (monitorAlive.load(std::memory_order_acquire) != 0);
    }
    JoinFinishedMonitor();
    if (EventsExist()) {
        ResetEvents();
    }
}

void CSerialPort::ShutdownPort() {
    StopMonitor();
    {
        std::lock_guard<std::mutex> lock(portLock);
        CloseDevice();
    }
    if (EventsExist()) {
        ResetEvents();
    }
}

bool CSerialPort::IsOpen() const {
    std::lock_guard<std::mutex> lock(portLock);
    return DeviceOpen();
}

void CSerialPort::JoinFinishedMonitor() {
    // Called on the owner's thread once monitorAlive is 0: the thread is at its very end.
    if (monitorThread.joinable() && monitorAlive.load(std::memory_order_acquire) == 0) {
        monitorThread.join();
    }
}

void CSerialPort::LineLost(int errorCode, LossCause cause) {
    if (lineHungUp) {
        return;
    }
    lineHungUp = true;
    lossCause.store(cause, std::memory_order_release);
    // Not an error box: the owner says in its own words that the port is gone.
    if (owner != nullptr) {
        owner->deliver(WM_SERIAL_LINE_LOST, static_cast<std::uintptr_t>(errorCode), 0);
    }
}

void CSerialPort::ReportError(const char* callName, int errorCode) {
    const std::string text = FormatSerialError(callName, errorCode, DisplayName());
    if (owner != nullptr) {
        owner->reportError(text);
    } else {
        std::fprintf(stderr, "Application Error: %s", text.c_str());
    }
}

}  // namespace serial
