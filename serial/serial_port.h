// One serial port with its monitor thread.
//
// CSerialPort opens a serial device by its path, sets the line up as raw bytes at a given rate,
// and runs a monitor thread that
//   - reads what the port holds and hands each byte, in order, to the owner as one
//     WM_SERIAL_RXCHAR delivery (the bytes of one read in one deliverBytes call), waiting until
//     the owner has handled them before reading more;
//   - performs the writes queued by SendBytes, whole and in order;
//   - ends when ShutdownPort (or the destructor, or a reopen) asks it to.
//
// The owner is reached through SerialOwner, never directly: the Qt window and the command-line
// loop each implement it. Operations other than the deliveries run on the owner's thread.
//
// The platform backend (open, line setup, waits, reads, writes) lives in a file of its own,
// serial_port_posix.cpp or serial_port_win.cpp, which the build picks; its handles are kept in
// a private Backend that this header does not show. serial_port.cpp holds what does not depend
// on the platform.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serial {

// Deliveries to the owner, in the order in which the event-mask bits are tested.
// wParam: the received byte (0..255) for WM_SERIAL_RXCHAR, the system's code for
// WM_SERIAL_LINE_LOST, 0 for the others.
// lParam: always 0. A port is named by its path here, not by a number; the owner knows which
// port it owns.
inline constexpr unsigned WM_SERIAL_RXCHAR = 0x670;
inline constexpr unsigned WM_SERIAL_CTS = 0x66B;
inline constexpr unsigned WM_SERIAL_RXFLAG = 0x671;
inline constexpr unsigned WM_SERIAL_BREAK = 0x66A;
inline constexpr unsigned WM_SERIAL_ERR = 0x66D;
inline constexpr unsigned WM_SERIAL_RING = 0x66E;
// The line is gone (adapter unplugged, the other end of a pty closed, a network server gone),
// or it took nothing of a write for the write's whole time-out (given up as gone): delivered
// once, whatever the event mask, with the system's code in wParam; no error box is
// shown for it. CSerialPort::LastLossCause says which of these it was. The port is no longer
// read; ShutdownPort still works (not from inside this delivery: post it).
inline constexpr unsigned WM_SERIAL_LINE_LOST = 0x672;

// Bits of the event mask given to OpenPort, with the values of the Win32 communications API
// (on Windows, include this header before <windows.h>, whose macros have these names). The
// monitor tests the bits of the mask, not the events that occurred: with EV_RXFLAG set,
// WM_SERIAL_RXFLAG follows every drain of the input.
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_RXFLAG = 0x0002;
inline constexpr std::uint32_t EV_CTS = 0x0008;
inline constexpr std::uint32_t EV_BREAK = 0x0040;
inline constexpr std::uint32_t EV_ERR = 0x0080;
inline constexpr std::uint32_t EV_RING = 0x0100;

// The rates the line runs at: the flight controller's firmware and its boot loader.
inline constexpr std::uint32_t APP_BAUD = 19200;
inline constexpr std::uint32_t BOOT_BAUD = 115200;

// What a port needs from its owner.
class SerialOwner {
public:
    virtual ~SerialOwner() = default;

    // Called on the monitor thread for each message of the table above. Must run the handling
    // on the owner's thread and return only when it has been handled (the monitor reads
    // nothing meanwhile). An owner that is going away may return at once without handling.
    virtual void deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) = 0;

    // Called on the monitor thread with bytes as they were read, in order: each is one
    // WM_SERIAL_RXCHAR (wParam the byte), handled as deliver handles it, and the call returns
    // when all of them have been. The default hands them over one at a time; an owner whose
    // every hand-over costs two switches between threads takes them in one.
    virtual void deliverBytes(const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            deliver(WM_SERIAL_RXCHAR, bytes[i], 0);
        }
    }

    // Called by ShutdownPort on the owner's thread while it waits for the monitor thread:
    // handles the deliveries (and anything else, such as timer ticks) waiting for the owner,
    // without blocking when nothing waits.
    virtual void pumpMessages() = 0;

    // The "Application Error" box. Called on the monitor thread (the owner shows it on its own
    // thread while the caller waits until it has been closed) or on the owner's own thread
    // (failures of OpenPort's line setup; shown directly).
    virtual void reportError(const std::string& text) = 0;
};

// Why a port could not be opened, or what went wrong with it, the same for every backend.
// Each backend maps its system's codes (errno, GetLastError) to a kind once; `code` and `text`
// keep what the system said.
struct PortError {
    enum class Kind {
        None,          // no failure
        Absent,        // no such port (never there, or unplugged)
        InUse,         // held by another program, or by this port's previous monitor
        AccessDenied,  // no permission
        NotSerial,     // the name is not a serial port
        SetupFailed,   // the line could not be set up
        Vanished,      // the line went away while open
        Unreachable,   // a network port whose server refused, did not answer or was not found
        ServerFault,   // a network port whose server did not set the line up as asked
        HeldByOther,   // a network port whose server serves another client on it
        Other,
    };
    Kind kind = Kind::None;
    int code = 0;      // the system's code: errno on POSIX, GetLastError() on Windows
    std::string text;  // the system's text for `code`

    bool failed() const { return kind != Kind::None; }
    // From a system code of this platform (errno, or GetLastError() on Windows); 0 is no
    // failure.
    static PortError FromSystem(int code);
};

// Why a line was lost (WM_SERIAL_LINE_LOST), for the owner to say.
enum class LossCause {
    None,          // not lost since the port was opened
    Hangup,        // a local device hung up: unplugged or powered off, the other end of a pty closed
    // A network port's server closed the connection: stopped or restarted, say, or it gave the
    // port to another client without saying so (ser2net 4.3 with kickolduser).
    ServerClosed,
    TakenByOther,  // a network port's server said it gave the port to another client
    // The line took nothing of a write for the write's whole time-out (1000 ms a byte and
    // 1000 ms): a port whose other side stopped reading, flow control held off for good, an
    // adapter that hangs, a server that stopped taking data. Not waited on any more.
    WriteStalled,
};

// Whether `name` names a network port (rfc2217://HOST:PORT) rather than a device.
inline bool IsNetworkPortName(const std::string& name) { return name.rfind("rfc2217://", 0) == 0; }

// The system's text for a code of this platform (strerror, FormatMessageA).
std::string SystemErrorText(int code);

// "WARNING:  <call> Failed with the following error: \n<system text>\nPort: <port>\n"; <port>
// is the device path, or the port's number on Windows.
std::string FormatSerialError(const std::string& callName, int errorCode,
                              const std::string& portName);

// A short hint for the user on why an open failed: the dialout group (access denied), another
// program holding the port (in use), the cable and the port's name (absent), not a serial port,
// another client of the port's server (held by another). Empty when there is nothing to add.
std::string OpenErrorHint(const PortError& error);

class CSerialPort {
public:
    CSerialPort();
    // Ends a monitor thread that still runs (without pumping the owner's messages: the owner
    // must no longer block deliveries, see SerialOwner::deliver) and closes the port.
    virtual ~CSerialPort();

    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // Opens `path` exclusively (on Windows: "COM7", "com12" or "\\.\COM12"; the port is named
    // by its number) and sets the line up: raw bytes, `baudRate` (a standard rate),
    // `parity` 'N' 'O' 'E' 'M' 'S' (any other letter: none), `dataBits` 5..8, `stopBits` code
    // 1 (one), 2 (two) or 3 (one and a half; two on this platform), RTS held on.
    // Returns 1 when the port is open afterwards, 0 when not; a return of 0 shows nothing
    // (LastOpenError tells why).
    // When the monitor of the previous open still runs, asks it to end and waits at most
    // 25 ms; if it has not ended, returns 0 without changing anything (LastOpenError: in use)
    // and the monitor ends at its next wake-up (a received byte or a write request).
    // A failure of the line setup is reported through the owner and the result is still 1.
    // Does not start the monitor: call StartMonitor after a return of 1.
    int OpenPort(SerialOwner* owner, const std::string& path, std::uint32_t baudRate, char parity,
                 std::uint32_t dataBits, std::uint32_t stopBits, std::uint32_t eventMask,
                 std::uint32_t writeBufferSize);

    // Starts the monitor thread. 1 when it runs afterwards, 0 when it could not be started (a
    // monitor of this port still runs, or no events exist because no open was ever made).
    int StartMonitor();

    // Copies `count` bytes and asks the monitor thread to write them; does not wait. Frames
    // handed over while a write is under way are written after it, whole and in order.
    // 1 when queued, 0 when refused (no open was ever made, or more than MAX_QUEUED_BYTES
    // would be waiting).
    int SendBytes(const std::uint8_t* data, std::uint32_t count);

    // Stops the monitor thread, handling the owner's messages (pumpMessages) while it waits,
    // and closes the port. Harmless when nothing is open or running. Not to be called from
    // inside the handling of one of this port's deliveries or error reports: the monitor
    // waits for that handling to finish.
    void ShutdownPort();

    // Stops the monitor thread as ShutdownPort does, but leaves the port open: the way to
    // change the rate with the next OpenPort of the same path. A network port then keeps its
    // connection and changes the rate in place.
    void StopMonitor();

    // What a write does with received bytes the monitor has not read yet: by default they are
    // purged first, as stale; with `keep` they stay and are delivered after the write, in
    // order. An owner that answers each request as soon as it arrives keeps them: the other
    // side may already be asking for the next thing (the firmware information goes out twice,
    // 3 ms apart, and the request for block 1 can come in between). The purges at open and at
    // the monitor's start are made either way. Takes effect at the next write.
    void KeepInputOnWrite(bool keep) { keepInputOnWrite.store(keep, std::memory_order_release); }
    bool KeepsInputOnWrite() const { return keepInputOnWrite.load(std::memory_order_acquire); }

    // Why the last OpenPort returned 0; no failure after a successful one.
    const PortError& LastOpenError() const { return lastOpenError; }
    // Why the line was lost: set before WM_SERIAL_LINE_LOST is delivered and kept until the
    // next open; None while the line is not lost.
    LossCause LastLossCause() const { return lossCause.load(std::memory_order_acquire); }
    // The path given to the last OpenPort.
    const std::string& PortPath() const { return portPath; }
    bool IsOpen() const;
    bool MonitorAlive() const { return monitorAlive.load(std::memory_order_acquire) != 0; }

    static constexpr std::uint32_t MAX_QUEUED_BYTES = 1u << 20;

private:
    static void MonitorThreadProc(CSerialPort* port);
    void MonitorLoop();
    // Reads the waiting bytes one at a time and delivers each. False when the line hung up.
    bool ReadAvailable();
    bool ReadNetwork();  // the same for a network port
    void MonitorNetwork();  // MonitorLoop for a network port (Windows backend)
    void MonitorByRead();   // MonitorLoop with KeepInputOnWrite (Windows backend)
    void DeliverMaskBits();  // the notifications after a port event (Windows backend)
    enum class MonitorWake { Stop, Wrote, Other };
    MonitorWake AfterMonitorWake(unsigned long waitResult);  // (Windows backend)
    LossCause NetworkLossCause();  // why a network port's connection ended (takes portLock)
    void WriteQueued();
    // Shows the "Application Error" box for `callName` with the text of `errorCode`.
    void ReportError(const char* callName, int errorCode);

    // Backend (serial_port_posix.cpp, serial_port_win.cpp); the handles live in `backend`.
    struct Backend;
    struct BackendDeleter {
        void operator()(Backend* b) const;
    };
    static Backend* NewBackend();
    bool CreateEvents(int* errorCode);                // creates or resets the events
    void DestroyEvents();
    bool EventsExist() const;
    void SignalShutdown();
    void SignalWrite();
    void ResetEvents();                               // shutdown and write events
    bool ShutdownRequested() const;                   // shutdown event set (no wait)
    // Opens `path` into the backend's handle; false with the system's code on failure, and a
    // text of the backend's own when it knows better than the code (else left empty).
    bool OpenDevice(const std::string& path, int* errorCode, std::string* errorText);
    void CloseDevice();                               // closes the handle if open
    // Before OpenPort closes the device to open `path`: a backend that can change the line in
    // place on the open device (a network port, same path) keeps it through that close.
    void KeepForReopen(const std::string& path);
    bool DeviceOpen() const;
    // Line setup; on failure returns the call name to report and sets *errorCode. When the
    // failure means that the port cannot be used at all (a network port whose server did not
    // confirm the rate), *refused says why instead and the port does not open.
    const char* ConfigureLine(std::uint32_t baudRate, char parity, std::uint32_t dataBits,
                              std::uint32_t stopBits, int* errorCode, PortError* refused);
    // Under portLock. Received bytes are kept when `keepInput` (a write's purge in the
    // keep-input mode); output is purged only after a write that did not finish.
    void Purge(bool keepInput = false);
    // The name of the port in error texts: the path, or the number on Windows.
    std::string DisplayName() const;

    void JoinFinishedMonitor();
    // Marks the line as gone for `cause` and tells the owner (WM_SERIAL_LINE_LOST), the first
    // time only.
    void LineLost(int errorCode, LossCause cause);

    std::thread monitorThread;
    mutable std::mutex portLock;          // guards portHandle around setup, each read, each write
    std::atomic<int> monitorAlive{0};     // 1 while the monitor thread runs
    std::atomic<bool> monitorStop{false}; // this port's monitor ends at its next wake-up
    // The platform's handles: the shutdown and write events, the device (owner's thread while
    // no monitor runs; the device under portLock).
    std::unique_ptr<Backend, BackendDeleter> backend;
    bool lineHungUp = false;              // monitor thread only, reset by OpenPort
    std::atomic<LossCause> lossCause{LossCause::None};  // set with lineHungUp
    bool outputAbandoned = false;         // a write did not finish; the next purge clears output
    std::atomic<bool> keepInputOnWrite{false};  // see KeepInputOnWrite
    std::uint64_t bytesDelivered = 0;     // monitor thread only
    SerialOwner* owner = nullptr;
    std::string portPath;
    std::uint32_t eventMask = 0;
    std::uint32_t writeBufferSize = 0;
    std::uint32_t baudRate = 0;
    PortError lastOpenError;

    // Bytes handed over by SendBytes and not yet taken by the monitor (queueLock), and the
    // bytes of the write in progress (monitor thread only).
    std::mutex queueLock;
    std::vector<std::uint8_t> writeBuffer;
    std::vector<std::uint8_t> writing;

    // Signalled when the monitor thread ends, so ShutdownPort can wait between pumps.
    std::mutex exitLock;
    std::condition_variable exitSignal;
};

}  // namespace serial
