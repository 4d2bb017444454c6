// CSerialPort on Windows: the Win32 communications interface. The port is named by its number
// ("COM%d" below 10, "\\.\COM%d" from 10 on) and opened exclusively for overlapped I/O; the
// monitor thread waits on [shutdown, write, communications event] with WaitForMultipleObjects
// and reads what ClearCommError says is waiting in one ReadFile, then hands it over in order,
// up to MAX_DELIVERY_BYTES in one call (each byte one WM_SERIAL_RXCHAR). An owner that answers
// each request as it comes (KeepInputOnWrite) has a monitor that waits by a pending one-byte
// read instead of the communications event (MonitorByRead).
//
// Each kind of overlapped operation has its own OVERLAPPED record and event: the wait for a
// port event may still be pending while a write runs, and one record shared by two operations
// in flight would be completed by whichever ends first.
//
// A completion of WaitCommEvent is only a reason to look at cbInQue, never proof that a byte
// came: some drivers (Wine's on a pseudo-terminal, for one) complete it now and then with an
// empty event mask. Wakes that find nothing are counted, and after a few in a row the wait is
// re-armed only after a short pause, so such a driver cannot make the thread spin.
//
// Every wait for an overlapped operation has a limit (Settle): a write its time-out, 1000 ms per
// byte plus 1000 ms, also where the driver does not keep it; a read that of one byte; and each
// ends early for a shutdown. What is still in flight then is cancelled. A driver that does not
// even give a cancelled operation back loses the port (WM_SERIAL_LINE_LOST), and the record is
// left to it. So a close returns within about a second whatever the line does.
//
// Purges follow the POSIX backend: input is purged at open, at monitor start and before each
// write (not before a write with KeepInputOnWrite); output only when a previous write did not
// finish, so a purge never takes back a frame that was handed over whole.
//
// A network port (rfc2217://HOST:PORT) is a NetworkLink over Winsock, kept open through a
// reopen at another rate like on POSIX. Its monitor waits on [shutdown, write, socket event]:
// the socket's FD_READ and FD_CLOSE set an event of its own through WSAEventSelect, in the
// place of the communications event.
#include "serial_port.h"

#include "net_link.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>  // before <windows.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace serial {
namespace {

// All five COMMTIMEOUTS values: a read may wait 1000 ms between two bytes, a write of n bytes
// may take 1000 × n + 1000 ms.
constexpr DWORD PORT_TIMEOUT_MS = 1000;
// The driver's "special" character, signalled by EV_RXFLAG.
constexpr char EVENT_CHAR = 0x71;
// Pause before re-arming the wait after wakes that found no byte, growing with each one in a
// row up to the cap.
constexpr DWORD EMPTY_WAKE_PAUSE_STEP_MS = 1;
constexpr DWORD EMPTY_WAKE_PAUSE_MAX_MS = 10;
constexpr int EMPTY_WAKES_BEFORE_PAUSE = 2;

DWORD EmptyWakePause(int wakesInARow) {
    const DWORD pause = static_cast<DWORD>(wakesInARow) * EMPTY_WAKE_PAUSE_STEP_MS;
    return pause < EMPTY_WAKE_PAUSE_MAX_MS ? pause : EMPTY_WAKE_PAUSE_MAX_MS;
}

// How long a cancelled operation is given to complete. A driver that works completes it at
// once; one that has not after this never will, and the port is given up (see Settle). It bounds
// how long a close can take while a read, a write or a wait for a port event is in flight.
constexpr DWORD CANCEL_WAIT_MS = 1000;

// The most one read takes from the port; more waiting is read by the next.
constexpr DWORD MAX_READ_BYTES = 4096;
// The most bytes handed to the owner in one call. A write requested meanwhile waits for the
// call to end, so it waits behind as many as this, however slow the owner; and a call holds
// several of the board's frames (9 bytes or fewer), each of which would otherwise cost two
// switches between threads.
constexpr std::size_t MAX_DELIVERY_BYTES = 64;

constexpr DWORD PURGE_INPUT = PURGE_RXABORT | PURGE_RXCLEAR;
constexpr DWORD PURGE_OUTPUT = PURGE_TXABORT | PURGE_TXCLEAR;

// Errors after which the port is gone for good (a USB adapter pulled, the device removed; Wine
// says "not ready" when the other end of its pseudo-terminal has closed).
bool IsVanished(DWORD code) {
    return code == ERROR_GEN_FAILURE || code == ERROR_DEVICE_REMOVED || code == ERROR_NOT_READY ||
           code == ERROR_BAD_COMMAND || code == ERROR_DEV_NOT_EXIST ||
           code == ERROR_INVALID_HANDLE || code == ERROR_BROKEN_PIPE;
}

// "COM7", "com12", "\\.\COM12" → 7, 12, 12; 0 for anything else.
unsigned PortNumberOf(const std::string& name) {
    std::string s = name;
    if (s.rfind("\\\\.\\", 0) == 0) {
        s = s.substr(4);
    }
    if (s.size() < 4 || std::toupper(static_cast<unsigned char>(s[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(s[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(s[2])) != 'M') {
        return 0;
    }
    unsigned long n = 0;
    for (std::size_t i = 3; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])) || n > 100000) {
            return 0;
        }
        n = n * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return static_cast<unsigned>(n);
}

// The device name for a port number: "COM%d" below 10, "\\.\COM%d" from 10 on.
std::string DeviceNameOf(unsigned number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, number < 10 ? "COM%u" : "\\\\.\\COM%u", number);
    return buf;
}

// A network port: the connection, and the server's answer to the line settings (as on POSIX).
constexpr auto NETWORK_CONNECT_TIME = std::chrono::seconds(5);
constexpr auto NETWORK_ANSWER_TIME = std::chrono::seconds(3);

// Socket errors after which the connection is gone for good.
bool IsConnectionGone(int code) {
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN ||
           code == WSAENOTCONN || code == WSAENETRESET || code == WSAENOTSOCK;
}

// Texts for the socket codes that a system without them in its message table (Wine's) would
// give only as numbers.
const char* SocketErrorText(int code) {
    switch (code) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEINVAL: return "Invalid argument";
    case WSAHOST_NOT_FOUND: return "Host not found";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_DATA: return "No address associated with the name";
    default: return nullptr;
    }
}

HANDLE NewManualResetEvent() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// How a wait for an overlapped operation ended.
enum class IoEnd {
    Completed,  // on its own, successfully or not (*code says)
    TimedOut,   // its time was up: cancelled
    Cut,        // the shutdown event was set: cancelled
    Stuck,      // cancelled, but the cancellation did not complete either
};

// Waits for the overlapped operation `o` on `h` to end: at most `limitMs`, and no longer than
// until `shutdown` (when given) is set. An operation still in flight then is cancelled and the
// cancellation waited for, at most CANCEL_WAIT_MS. *transferred gets the bytes it moved (also
// those of an operation cut short), *code the system's code of an operation that failed on its
// own (0 when it succeeded). After Stuck the driver may still write into `o` and its buffer.
IoEnd Settle(HANDLE h, OVERLAPPED* o, DWORD limitMs, HANDLE shutdown, DWORD* transferred, DWORD* code) {
    *transferred = 0;
    *code = 0;
    const HANDLE events[2] = {o->hEvent, shutdown};
    const DWORD r = ::WaitForMultipleObjects(shutdown != nullptr ? 2 : 1, events, FALSE, limitMs);
    IoEnd end = IoEnd::Completed;
    if (r != WAIT_OBJECT_0) {
        end = r == WAIT_OBJECT_0 + 1 ? IoEnd::Cut : IoEnd::TimedOut;
        ::CancelIoEx(h, o);
        if (::WaitForSingleObject(o->hEvent, CANCEL_WAIT_MS) != WAIT_OBJECT_0) {
            return IoEnd::Stuck;
        }
    }
    if (!::GetOverlappedResult(h, o, transferred, FALSE)) {
        const DWORD err = ::GetLastError();
        if (end == IoEnd::Completed) {
            *code = err;
        }
    } else if (end != IoEnd::Completed) {
        end = IoEnd::Completed;  // it completed just before the cancellation
    }
    return end;
}

// A named object that exists while this program holds port `number` open, in any of its
// processes. Share mode 0 keeps every other opener out on Windows; some drivers (Wine's) do
// not enforce it, and this keeps a second brenvik out there too. nullptr with *errorCode set
// when the port is already held.
HANDLE ClaimPort(unsigned number, int* errorCode) {
    char name[64];
    std::snprintf(name, sizeof name, "Local\\brenvik-serial-COM%u", number);
    const HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, name);
    if (h == nullptr) {
        *errorCode = static_cast<int>(::GetLastError());
        return nullptr;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        *errorCode = ERROR_SHARING_VIOLATION;
        return nullptr;
    }
    return h;
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------

std::string SystemErrorText(int code) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                     nullptr, static_cast<DWORD>(code),
                                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                     reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s;
    if (n != 0 && text != nullptr) {
        s.assign(text, n);
    } else if (const char* own = SocketErrorText(code)) {
        s = own;
    } else {
        char buf[48];
        std::snprintf(buf, sizeof buf, "Unknown error %d", code);
        s = buf;
    }
    if (text != nullptr) {
        ::LocalFree(text);
    }
    return s;
}

PortError PortError::FromSystem(int code) {
    PortError e;
    e.code = code;
    switch (static_cast<DWORD>(code)) {
    case ERROR_SUCCESS: return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: e.kind = Kind::Absent; break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: e.kind = Kind::InUse; break;
    // A COM port held by another program is refused with this code too.
    case ERROR_ACCESS_DENIED: e.kind = Kind::AccessDenied; break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: e.kind = Kind::NotSerial; break;
    case ERROR_INVALID_PARAMETER:
    case WSAEINVAL: e.kind = Kind::SetupFailed; break;
    // A network port's server that refused, did not answer or was not found.
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAHOST_NOT_FOUND:
    case WSATRY_AGAIN:
    case WSANO_DATA: e.kind = Kind::Unreachable; break;
    default: e.kind = IsVanished(static_cast<DWORD>(code)) ? Kind::Vanished : Kind::Other; break;
    }
    e.text = SystemErrorText(code);
    // The system's texts end with a line break; this one is used inside a line.
    while (!e.text.empty() && (e.text.back() == '\n' || e.text.back() == '\r')) {
        e.text.pop_back();
    }
    return e;
}

// ---- events -------------------------------------------------------------------------------

// One overlapped operation's record, with the bytes it reads or writes. A record whose
// operation could not even be cancelled is left to the driver for good (never freed, never
// used again): the driver may still write into it.
struct IoRecord {
    OVERLAPPED overlapped{};
    std::vector<std::uint8_t> data;  // what a read reads into, or a write writes
};

struct CSerialPort::Backend {
    ~Backend() {
        delete wait;
        delete read;
        delete write;
    }
    // Gives `record` up to an operation that is stuck in the driver and takes a fresh one.
    static void Abandon(IoRecord*& record) { record = new IoRecord; }

    HANDLE shutdownEvent = nullptr;  // index 0 of the wait
    HANDLE writeEvent = nullptr;     // index 1 of the wait
    HANDLE commEvent = nullptr;      // index 2: completion of WaitCommEvent
    HANDLE readEvent = nullptr;      // completion of the one-byte reads
    HANDLE writeDone = nullptr;      // completion of the writes
    HANDLE portHandle = INVALID_HANDLE_VALUE;
    HANDLE portClaim = nullptr;      // ClaimPort's object while the port is open
    unsigned portNumber = 0;
    IoRecord* wait = new IoRecord;   // WaitCommEvent
    IoRecord* read = new IoRecord;   // the reads
    IoRecord* write = new IoRecord;  // the writes
    DWORD eventsSeen = 0;            // WaitCommEvent's output; not looked at
    bool drainCut = false;           // monitor thread: a write request stopped ReadAvailable
    // Bytes read and not yet delivered, from `received[receivedNext]` on (portLock): a read
    // takes what the port holds, the deliveries hand it over one at a time.
    std::vector<std::uint8_t> received;
    std::size_t receivedNext = 0;
    // A network port (rfc2217://HOST:PORT) instead of a COM port: its connection, and whether
    // the next close keeps it for a reopen of the same port at another rate (portLock).
    std::unique_ptr<NetworkLink> net;
    std::string netName;
    bool keepNet = false;
    HANDLE socketEvent = nullptr;    // index 2 for a network port: FD_READ, FD_CLOSE
};

CSerialPort::Backend* CSerialPort::NewBackend() { return new Backend; }

void CSerialPort::BackendDeleter::operator()(Backend* b) const { delete b; }

bool CSerialPort::CreateEvents(int* errorCode) {
    Backend& b = *backend;
    if (b.shutdownEvent != nullptr) {
        ::ResetEvent(b.commEvent);
        ResetEvents();
        return true;
    }
    HANDLE* all[] = {&b.commEvent, &b.writeEvent, &b.shutdownEvent, &b.readEvent, &b.writeDone,
                     &b.socketEvent};
    for (HANDLE* h : all) {
        *h = NewManualResetEvent();
        if (*h == nullptr) {
            *errorCode = static_cast<int>(::GetLastError());
            DestroyEvents();
            return false;
        }
    }
    return true;
}

void CSerialPort::DestroyEvents() {
    Backend& b = *backend;
    HANDLE* all[] = {&b.shutdownEvent, &b.commEvent, &b.writeEvent, &b.readEvent, &b.writeDone,
                     &b.socketEvent};
    for (HANDLE* h : all) {
        if (*h != nullptr) {
            ::CloseHandle(*h);
            *h = nullptr;
        }
    }
}

bool CSerialPort::EventsExist() const {
    return backend->shutdownEvent != nullptr && backend->writeEvent != nullptr;
}
void CSerialPort::SignalShutdown() { ::SetEvent(backend->shutdownEvent); }
void CSerialPort::SignalWrite() { ::SetEvent(backend->writeEvent); }
void CSerialPort::ResetEvents() {
    ::ResetEvent(backend->shutdownEvent);
    ::ResetEvent(backend->writeEvent);
    if (backend->commEvent != nullptr) {
        ::ResetEvent(backend->commEvent);
    }
}
bool CSerialPort::ShutdownRequested() const {
    return ::WaitForSingleObject(backend->shutdownEvent, 0) == WAIT_OBJECT_0;
}
bool CSerialPort::DeviceOpen() const {
    return backend->portHandle != INVALID_HANDLE_VALUE || (backend->net && backend->net->Connected());
}

std::string CSerialPort::DisplayName() const {
    return backend->portNumber != 0 ? std::to_string(backend->portNumber) : portPath;
}

// ---- open and line setup ------------------------------------------------------------------

bool CSerialPort::OpenDevice(const std::string& path, int* errorCode, std::string* errorText) {
    if (IsNetworkPortName(path)) {
        backend->portNumber = 0;
        if (backend->net && backend->net->Connected() && backend->netName == path) {
            return true;  // kept through the reopen: the rate changes in place
        }
        auto link = std::make_unique<NetworkLink>();
        if (!link->Connect(path, NETWORK_CONNECT_TIME, errorCode, errorText)) {
            return false;
        }
        backend->net = std::move(link);
        backend->netName = path;
        return true;
    }
    const unsigned number = PortNumberOf(path);
    backend->portNumber = number;
    if (number == 0) {
        *errorCode = ERROR_INVALID_NAME;
        return false;
    }
    const HANDLE claim = ClaimPort(number, errorCode);
    if (claim == nullptr) {
        return false;
    }
    const HANDLE h = ::CreateFileA(DeviceNameOf(number).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   0 /* exclusive */, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR) {
        *errorCode = h == INVALID_HANDLE_VALUE ? static_cast<int>(::GetLastError())
                                               : ERROR_INVALID_FUNCTION;
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
        }
        ::CloseHandle(claim);
        return false;
    }
    backend->portHandle = h;
    backend->portClaim = claim;
    return true;
}

// A COM port is always opened anew; a network port's connection is kept for the same name.
void CSerialPort::KeepForReopen(const std::string& path) {
    backend->keepNet = backend->net && backend->netName == path;
}

void CSerialPort::CloseDevice() {
    if (backend->net) {
        if (!backend->keepNet || !backend->net->Connected()) {
            backend->net.reset();
            backend->netName.clear();
        }
        backend->keepNet = false;
    }
    if (backend->portHandle == INVALID_HANDLE_VALUE) {
        return;
    }
    if (outputAbandoned) {
        ::PurgeComm(backend->portHandle, PURGE_OUTPUT);
        outputAbandoned = false;
    }
    ::CloseHandle(backend->portHandle);
    backend->portHandle = INVALID_HANDLE_VALUE;
    ::CloseHandle(backend->portClaim);
    backend->portClaim = nullptr;
}

const char* CSerialPort::ConfigureLine(std::uint32_t rate, char parity, std::uint32_t dataBits,
                                       std::uint32_t stopBits, int* errorCode, PortError* refused) {
    if (backend->net) {
        // The server sets its port and confirms the rate before anything is sent at it; a
        // server that does not is no port to send at.
        std::string why;
        if (!backend->net->Configure(rate, parity, dataBits, stopBits, NETWORK_ANSWER_TIME, errorCode, &why)) {
            refused->kind = backend->net->ServerNotice() != rfc2217::CloseNotice::None ? PortError::Kind::HeldByOther
                                                                                      : PortError::Kind::ServerFault;
            refused->code = *errorCode;
            refused->text = why;
            return nullptr;
        }
        *errorCode = 0;
        return nullptr;
    }
    const HANDLE h = backend->portHandle;
    *errorCode = 0;
    auto failed = [errorCode](const char* call) {
        *errorCode = static_cast<int>(::GetLastError());
        return call;
    };

    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = PORT_TIMEOUT_MS;
    timeouts.ReadTotalTimeoutMultiplier = PORT_TIMEOUT_MS;
    timeouts.ReadTotalTimeoutConstant = PORT_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutMultiplier = PORT_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutConstant = PORT_TIMEOUT_MS;
    if (!::SetCommTimeouts(h, &timeouts)) {
        return failed("SetCommTimeouts()");
    }
    if (!::SetCommMask(h, eventMask)) {
        return failed("SetCommMask()");
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        return failed("GetCommState()");
    }
    dcb.BaudRate = rate;
    dcb.ByteSize = static_cast<BYTE>(dataBits);
    switch (parity) {
    case 'O': dcb.Parity = ODDPARITY; break;
    case 'E': dcb.Parity = EVENPARITY; break;
    case 'M': dcb.Parity = MARKPARITY; break;
    case 'S': dcb.Parity = SPACEPARITY; break;
    default: dcb.Parity = NOPARITY; break;
    }
    // Other codes keep the setting as read.
    if (stopBits == 1) {
        dcb.StopBits = ONESTOPBIT;
    } else if (stopBits == 2) {
        dcb.StopBits = TWOSTOPBITS;
    } else if (stopBits == 3) {
        dcb.StopBits = ONE5STOPBITS;
    }
    dcb.EvtChar = EVENT_CHAR;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!::SetCommState(h, &dcb)) {
        return failed("SetCommState()");
    }
    return nullptr;
}

void CSerialPort::Purge(bool keepInput) {
    if (backend->net) {
        if (!keepInput) {
            int ignored = 0;
            backend->net->PurgeInput(&ignored);  // a failure shows at the next read or write
        }
        outputAbandoned = false;
        return;
    }
    if (backend->portHandle == INVALID_HANDLE_VALUE) {
        return;
    }
    if (!keepInput) {
        // Read from the port but not yet handed over: received and not read, as far as the
        // owner can tell.
        backend->received.clear();
        backend->receivedNext = 0;
    }
    const DWORD flags = (keepInput ? 0 : PURGE_INPUT) | (outputAbandoned ? PURGE_OUTPUT : 0);
    if (flags != 0) {
        ::PurgeComm(backend->portHandle, flags);
    }
    outputAbandoned = false;
}

// ---- monitor thread -----------------------------------------------------------------------

// What the monitor does first with a wake of its wait on [shutdown, write, ...]: a shutdown, or
// a reopen meanwhile, stops it; a write request is written here; anything else is the caller's.
CSerialPort::MonitorWake CSerialPort::AfterMonitorWake(unsigned long waitResult) {
    if (monitorStop.load(std::memory_order_acquire) || waitResult == WAIT_OBJECT_0) {
        return MonitorWake::Stop;  // reopened meanwhile: end without handling what woke us
    }
    if (waitResult == WAIT_OBJECT_0 + 1) {
        WriteQueued();
        return MonitorWake::Wrote;
    }
    return MonitorWake::Other;
}

// The notifications after a port event: the bits of the mask are tested, not the events that
// occurred.
void CSerialPort::DeliverMaskBits() {
    static constexpr struct {
        std::uint32_t bit;
        unsigned message;
    } NOTIFICATIONS[] = {
        {EV_CTS, WM_SERIAL_CTS},   {EV_RXFLAG, WM_SERIAL_RXFLAG}, {EV_BREAK, WM_SERIAL_BREAK},
        {EV_ERR, WM_SERIAL_ERR},   {EV_RING, WM_SERIAL_RING},
    };
    for (const auto& n : NOTIFICATIONS) {
        if ((eventMask & n.bit) != 0 && owner != nullptr) {
            owner->deliver(n.message, 0, 0);
        }
    }
}

void CSerialPort::MonitorLoop() {
    Backend& b = *backend;
    if (b.net) {
        MonitorNetwork();
        return;
    }
    const HANDLE h = b.portHandle;
    // Received bytes are waited for only when they are read: with EV_RXCHAR off they stay in
    // the port and only the other bits of the mask wake the thread.
    const bool readBytes = (eventMask & EV_RXCHAR) != 0;
    if (readBytes && keepInputOnWrite.load(std::memory_order_acquire)) {
        MonitorByRead();
        return;
    }
    bool waitPending = false;  // a WaitCommEvent is in flight on b.wait
    int emptyWakes = 0;        // communications wakes in a row that found no byte
    bool pauseOver = false;    // the pause after empty wakes has passed: arm the wait again
    b.drainCut = false;

    for (;;) {
        DWORD timeout = INFINITE;
        if (b.drainCut) {
            // A write request cut the drain short: shutdown and writes first, then the rest of
            // the waiting bytes, without waiting for a new port event (none may come for
            // bytes that are already there).
            timeout = 0;
        } else if (!waitPending && !lineHungUp && h != INVALID_HANDLE_VALUE) {
            if (emptyWakes >= EMPTY_WAKES_BEFORE_PAUSE && !pauseOver) {
                // Waited for shutdown and writes only; the port is looked at again after it.
                timeout = EmptyWakePause(emptyWakes);
            } else {
                pauseOver = false;
                b.wait->overlapped = OVERLAPPED{};
                b.wait->overlapped.hEvent = b.commEvent;
                ::ResetEvent(b.commEvent);
                if (::WaitCommEvent(h, &b.eventsSeen, &b.wait->overlapped)) {
                    ::SetEvent(b.commEvent);  // an event had already occurred
                } else {
                    const DWORD err = ::GetLastError();
                    if (err == ERROR_IO_PENDING) {
                        waitPending = true;
                    } else if (IsVanished(err) || err == ERROR_ACCESS_DENIED) {
                        LineLost(static_cast<int>(err), LossCause::Hangup);
                    } else {
                        if (err != ERROR_INVALID_PARAMETER) {
                            ReportError("WaitCommEvent()", static_cast<int>(err));
                        }
                        ++emptyWakes;  // not re-armed at once: a failing call must not spin
                    }
                }
            }
        }

        const HANDLE events[3] = {b.shutdownEvent, b.writeEvent, b.commEvent};
        const bool commArmed =
            !b.drainCut &&
            (waitPending || ::WaitForSingleObject(b.commEvent, 0) == WAIT_OBJECT_0);
        DWORD r = ::WaitForMultipleObjects(commArmed ? 3 : 2, events, FALSE,
                                           commArmed ? INFINITE : timeout);
        const MonitorWake wake = AfterMonitorWake(r);
        if (wake == MonitorWake::Stop) {
            break;
        }
        if (wake == MonitorWake::Wrote) {
            continue;
        }
        bool fromPort = r == WAIT_OBJECT_0 + 2;
        if (r == WAIT_TIMEOUT) {
            if (!b.drainCut) {
                pauseOver = true;  // re-arm now; the next empty wake pauses longer
                continue;
            }
            fromPort = true;
        }
        if (!fromPort) {
            // The wait itself failed: nothing can be waited for any more.
            ReportError("WaitCommEvent()", static_cast<int>(::GetLastError()));
            break;
        }

        // The port: a completion is a reason to look at cbInQue, not proof of a byte.
        if (!b.drainCut) {
            ::ResetEvent(b.commEvent);
            if (waitPending) {
                DWORD unused = 0;
                waitPending = false;
                if (!::GetOverlappedResult(h, &b.wait->overlapped, &unused, FALSE)) {
                    const DWORD err = ::GetLastError();
                    if (IsVanished(err) || err == ERROR_ACCESS_DENIED) {
                        LineLost(static_cast<int>(err), LossCause::Hangup);
                        continue;
                    }
                }
            }
        }
        b.drainCut = false;
        bool gotBytes = false;
        if (readBytes) {
            const auto before = bytesDelivered;
            if (!ReadAvailable()) {
                continue;  // the line is gone; shutdown and writes are still waited for
            }
            gotBytes = bytesDelivered != before;
            if (b.drainCut) {
                continue;  // the write first; the notifications follow the whole drain
            }
        }
        emptyWakes = gotBytes ? 0 : emptyWakes + 1;

        DeliverMaskBits();
    }

    if (waitPending) {
        // The record lives on in the backend, but the wait must not complete into the next
        // monitor's: cancel it and wait for the cancellation, for a bounded time. A wait the
        // driver does not give back keeps its record, and the next monitor takes a new one.
        DWORD unused = 0;
        DWORD code = 0;
        if (Settle(h, &b.wait->overlapped, 0, nullptr, &unused, &code) == IoEnd::Stuck) {
            Backend::Abandon(b.wait);
        }
    }
}

// The monitor of an owner that answers each request as it comes (KeepInputOnWrite): instead
// of a WaitCommEvent, whose completion is only a reason to look (and which some drivers
// complete again and again with nothing, so that it has to pause), a one-byte read stays
// pending, and it completes when a byte has come. That byte is handed over, then what the port
// holds by then is read in one ReadFile, as after a port event. The waits are [shutdown,
// write, read]; a write goes out while the read is pending. The read has the port's time-outs
// (1000 ms plus 1000 ms per byte): over a silent line it completes empty every two seconds or
// so and is posted again. The bits of the mask are told after each read, as after each port
// event in MonitorLoop.
void CSerialPort::MonitorByRead() {
    Backend& b = *backend;
    const HANDLE h = b.portHandle;
    bool readPending = false;  // the one-byte read is in flight on b.read
    int emptyReads = 0;        // reads in a row that completed with nothing
    bool pauseOver = false;    // the pause after empty reads has passed: post the read again
    b.drainCut = false;

    for (;;) {
        DWORD timeout = INFINITE;
        if (b.drainCut) {
            timeout = 0;  // the write first, then the rest of the waiting bytes
        } else if (!readPending && !lineHungUp && h != INVALID_HANDLE_VALUE) {
            if (emptyReads >= EMPTY_WAKES_BEFORE_PAUSE && !pauseOver) {
                timeout = EmptyWakePause(emptyReads);
            } else {
                pauseOver = false;
                DWORD err = 0;
                {
                    std::lock_guard<std::mutex> lock(portLock);
                    IoRecord& r = *b.read;
                    r.data.resize(1);
                    r.overlapped = OVERLAPPED{};
                    r.overlapped.hEvent = b.readEvent;
                    DWORD got = 0;
                    // Completed at once or pending, its event tells (set either way).
                    if (::ReadFile(h, r.data.data(), 1, &got, &r.overlapped)) {
                        readPending = true;
                    } else {
                        err = ::GetLastError();
                        readPending = err == ERROR_IO_PENDING;
                    }
                }
                if (err != 0 && !readPending) {
                    if (IsVanished(err) || err == ERROR_ACCESS_DENIED) {
                        LineLost(static_cast<int>(err), LossCause::Hangup);
                    } else {
                        ReportError("ReadFile()", static_cast<int>(err));
                        ++emptyReads;  // not posted again at once: a failing call must not spin
                    }
                }
            }
        }

        const HANDLE events[3] = {b.shutdownEvent, b.writeEvent, b.readEvent};
        const bool readArmed = !b.drainCut && readPending;
        const DWORD r = ::WaitForMultipleObjects(readArmed ? 3 : 2, events, FALSE,
                                                 readArmed ? INFINITE : timeout);
        const MonitorWake wake = AfterMonitorWake(r);
        if (wake == MonitorWake::Stop) {
            break;
        }
        if (wake == MonitorWake::Wrote) {
            continue;
        }
        if (r == WAIT_TIMEOUT && !b.drainCut) {
            pauseOver = true;
            continue;
        }
        if (r != WAIT_TIMEOUT && r != WAIT_OBJECT_0 + 2) {
            ReportError("WaitForMultipleObjects()", static_cast<int>(::GetLastError()));
            break;
        }

        if (!b.drainCut) {
            // The one-byte read completed: its byte goes first, then what the port holds.
            readPending = false;
            DWORD got = 0;
            DWORD err = 0;
            {
                std::lock_guard<std::mutex> lock(portLock);
                if (!::GetOverlappedResult(h, &b.read->overlapped, &got, FALSE)) {
                    err = ::GetLastError();
                    got = 0;
                } else if (got == 1) {
                    b.received.assign(1, b.read->data[0]);
                    b.receivedNext = 0;
                }
            }
            if (err != 0) {
                if (IsVanished(err) || err == ERROR_ACCESS_DENIED) {
                    LineLost(static_cast<int>(err), LossCause::Hangup);
                    continue;
                }
                // Its time-out over a silent line is no failure: Windows completes the read
                // with nothing, Wine with ERROR_TIMEOUT. A cancellation is none either.
                if (err != ERROR_OPERATION_ABORTED && err != ERROR_TIMEOUT) {
                    ReportError("GetOverlappedResults() in ReadFile()", static_cast<int>(err));
                }
            }
            if (got == 0) {
                ++emptyReads;  // the read's time-out over a silent line, or a cancellation
                continue;
            }
            emptyReads = 0;
        }
        b.drainCut = false;
        if (!ReadAvailable()) {
            continue;  // the line is gone; shutdown and writes are still waited for
        }
        if (b.drainCut) {
            continue;
        }
        DeliverMaskBits();
    }

    if (readPending) {
        // Cancelled and waited for, for a bounded time; a read the driver does not give back
        // keeps its record, and the next monitor takes a new one.
        DWORD unused = 0;
        DWORD code = 0;
        if (Settle(h, &b.read->overlapped, 0, nullptr, &unused, &code) == IoEnd::Stuck) {
            Backend::Abandon(b.read);
        }
    }
}

LossCause CSerialPort::NetworkLossCause() {
    std::lock_guard<std::mutex> lock(portLock);
    return backend->net->EndCause();
}

// The monitor of a network port: [shutdown, write, socket event] in the order of a COM port's.
// The socket event is waited for only while the read budget allows a read (otherwise the wait
// ends when it does); FD_CLOSE is told once, so after it the socket is read until it says how
// it ended.
void CSerialPort::MonitorNetwork() {
    Backend& b = *backend;
    const bool readBytes = (eventMask & EV_RXCHAR) != 0;
    SOCKET socket = INVALID_SOCKET;
    {
        std::lock_guard<std::mutex> lock(portLock);
        socket = static_cast<SOCKET>(b.net->Fd());
    }
    ::ResetEvent(b.socketEvent);
    if (::WSAEventSelect(socket, b.socketEvent, readBytes ? FD_READ | FD_CLOSE : FD_CLOSE) != 0) {
        ReportError("WSAEventSelect()", ::WSAGetLastError());
        return;
    }
    bool closeSeen = false;
    b.drainCut = false;
    for (;;) {
        bool watchLine = !lineHungUp && !closeSeen;
        DWORD timeout = INFINITE;
        if (!lineHungUp && readBytes) {
            std::lock_guard<std::mutex> lock(portLock);
            const int pause = b.net->ReadPauseMs();
            if (pause > 0) {
                // A server that sends more than its budget waits, and so does its socket.
                watchLine = false;
                timeout = static_cast<DWORD>(pause);
            } else if (closeSeen) {
                timeout = 0;
            }
        }
        const HANDLE events[3] = {b.shutdownEvent, b.writeEvent, b.socketEvent};
        const DWORD r = ::WaitForMultipleObjects(watchLine ? 3 : 2, events, FALSE, timeout);
        const MonitorWake wake = AfterMonitorWake(r);
        if (wake == MonitorWake::Stop) {
            break;
        }
        if (wake == MonitorWake::Wrote) {
            if (!b.drainCut) {
                continue;
            }
            // A drain cut short for this write goes on now: what the link has buffered
            // already would not wake the socket's event again.
            b.drainCut = false;
        } else if (r == WAIT_OBJECT_0 + 2) {
            WSANETWORKEVENTS seen{};
            ::WSAEnumNetworkEvents(socket, b.socketEvent, &seen);  // resets the event
            closeSeen = closeSeen || (seen.lNetworkEvents & FD_CLOSE) != 0;
        } else if (r != WAIT_TIMEOUT) {
            // The wait itself failed: nothing can be waited for any more.
            ReportError("WaitForMultipleObjects()", static_cast<int>(::GetLastError()));
            break;
        }
        if (lineHungUp) {
            continue;
        }
        bool alive = true;
        if (readBytes) {
            const auto before = bytesDelivered;
            alive = ReadAvailable();
            if (alive && closeSeen && bytesDelivered == before && !b.drainCut && !ShutdownRequested()) {
                // Closed, and nothing more to read nor an error to say so: gone all the same
                // (and never looked at again without a wait).
                LineLost(WSAECONNRESET, NetworkLossCause());
                alive = false;
            }
        } else if (closeSeen) {
            LineLost(WSAECONNRESET, NetworkLossCause());
            alive = false;
        }
        if (!alive) {
            continue;  // the line is no longer waited for; shutdown and writes still are
        }
        DeliverMaskBits();
    }
    // The connection may outlive this monitor (a reopen at another rate): no event of ours
    // stays tied to it.
    ::WSAEventSelect(socket, nullptr, 0);
}

bool CSerialPort::ReadNetwork() {
    for (;;) {
        if (ShutdownRequested()) {
            return true;
        }
        // As on a COM port, a write request is not kept waiting behind a stream of received
        // bytes (a server that floods, a backlog of them): the drain goes on after the write.
        if (::WaitForSingleObject(backend->writeEvent, 0) == WAIT_OBJECT_0) {
            backend->drainCut = true;
            return true;
        }
        std::uint8_t bytes[MAX_DELIVERY_BYTES];
        std::size_t got = 0;
        bool connected = true;
        int err = 0;
        LossCause cause = LossCause::None;
        {
            std::lock_guard<std::mutex> lock(portLock);
            if (backend->net->DataWaiting() == 0) {
                connected = backend->net->Pump(&err);
            }
            got = backend->net->TakeData(bytes, sizeof bytes);
            if (got == 0 && !connected) {
                cause = backend->net->EndCause();
            }
        }
        if (got == 0) {
            if (!connected) {
                LineLost(err != 0 ? err : WSAECONNRESET, cause);  // the server went away
                return false;
            }
            return true;
        }
        bytesDelivered += got;
        if (owner != nullptr) {
            owner->deliverBytes(bytes, got);
        }
    }
}

bool CSerialPort::ReadAvailable() {
    Backend& b = *backend;
    if (b.net) {
        return ReadNetwork();
    }
    for (;;) {
        if (ShutdownRequested()) {
            return true;
        }
        // A write request is not kept waiting behind a steady stream of received bytes: the
        // drain stops here and goes on after the write (see MonitorLoop); bytes already read
        // are handed over then, in order.
        if (::WaitForSingleObject(b.writeEvent, 0) == WAIT_OBJECT_0) {
            b.drainCut = true;
            return true;
        }
        std::vector<std::uint8_t> bytes;
        {
            std::lock_guard<std::mutex> lock(portLock);
            if (b.receivedNext < b.received.size()) {
                const std::size_t n = std::min(b.received.size() - b.receivedNext, MAX_DELIVERY_BYTES);
                const auto from = b.received.begin() + static_cast<std::ptrdiff_t>(b.receivedNext);
                bytes.assign(from, from + static_cast<std::ptrdiff_t>(n));
                b.receivedNext += n;
            }
        }
        if (!bytes.empty()) {
            bytesDelivered += bytes.size();
            if (owner != nullptr) {
                owner->deliverBytes(bytes.data(), bytes.size());
            }
            continue;
        }

        COMSTAT status{};
        DWORD lineErrors = 0;
        DWORD err = 0;
        {
            std::lock_guard<std::mutex> lock(portLock);
            if (!::ClearCommError(b.portHandle, &lineErrors, &status)) {
                err = ::GetLastError();
            }
        }
        if (err != 0) {
            if (IsVanished(err) || err == ERROR_ACCESS_DENIED) {
                LineLost(static_cast<int>(err), LossCause::Hangup);
                return false;
            }
            ReportError("ReadFile()", static_cast<int>(err));
            return true;
        }
        if (status.cbInQue == 0) {
            return true;
        }

        // What the port holds, in one read (up to MAX_READ_BYTES).
        const DWORD want = status.cbInQue < MAX_READ_BYTES ? status.cbInQue : MAX_READ_BYTES;
        DWORD got = 0;
        const char* failedCall = nullptr;
        IoEnd end = IoEnd::Completed;
        {
            std::lock_guard<std::mutex> lock(portLock);
            IoRecord& r = *b.read;
            r.data.resize(want);
            r.overlapped = OVERLAPPED{};
            r.overlapped.hEvent = b.readEvent;
            if (!::ReadFile(b.portHandle, r.data.data(), want, &got, &r.overlapped)) {
                err = ::GetLastError();
                if (err != ERROR_IO_PENDING) {
                    failedCall = "ReadFile()";
                } else {
                    // The read time-out, 1000 ms per byte plus 1000 ms, in case the driver does
                    // not keep it; a shutdown does not wait for it.
                    end = Settle(b.portHandle, &r.overlapped, PORT_TIMEOUT_MS * (want + 1), b.shutdownEvent, &got,
                                 &err);
                    if (end == IoEnd::Stuck) {
                        Backend::Abandon(b.read);
                        got = 0;
                    } else if (end == IoEnd::Completed && err != 0) {
                        failedCall = "GetOverlappedResults() in ReadFile()";
                    }
                }
            }
            if (end != IoEnd::Stuck && failedCall == nullptr && got > 0) {
                b.received.assign(b.read->data.begin(), b.read->data.begin() + got);
                b.receivedNext = 0;
            }
        }
        if (end == IoEnd::Stuck) {
            // Not even a cancellation comes back: nothing more can be read from this port.
            LineLost(ERROR_TIMEOUT, LossCause::Hangup);
            return false;
        }
        if (failedCall != nullptr) {
            if (IsVanished(err) || err == ERROR_ACCESS_DENIED) {
                LineLost(static_cast<int>(err), LossCause::Hangup);
                return false;
            }
            if (err == ERROR_OPERATION_ABORTED) {
                return true;  // cancelled by a purge meanwhile
            }
            ReportError(failedCall, static_cast<int>(err));
            return true;
        }
        if (got == 0) {
            // Counted as waiting but none came within the read time-out (or a shutdown cut the
            // read short): nothing to deliver now; the next wake looks again.
            return true;
        }
    }
}

void CSerialPort::WriteQueued() {
    Backend& b = *backend;
    ::ResetEvent(b.writeEvent);
    writing.clear();
    {
        std::lock_guard<std::mutex> lock(queueLock);
        writing.swap(writeBuffer);
    }
    if (writing.empty()) {
        return;
    }
    if (lineHungUp) {
        writing.clear();  // the loss of the line was reported once; nothing more to say
        return;
    }

    const char* failedCall = nullptr;
    DWORD err = 0;
    bool connectionGone = false;
    bool cut = false;         // a shutdown cut the write short
    bool writeStuck = false;  // not even its cancellation came back
    LossCause cause = LossCause::Hangup;
    {
        std::lock_guard<std::mutex> lock(portLock);
        const bool keepInput = keepInputOnWrite.load(std::memory_order_acquire);
        if (b.net) {
            if (!keepInput) {
                b.net->DropReceived();
            }
            outputAbandoned = false;
            // The time allowed for a write of n bytes: 1000 ms per byte plus 1000 ms.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(PORT_TIMEOUT_MS) * (writing.size() + 1);
            int code = 0;
            if (!b.net->Write(writing.data(), writing.size(), deadline, &code)) {
                failedCall = "send()";
                err = static_cast<DWORD>(code);
                connectionGone = IsConnectionGone(code);  // the server went away
                if (connectionGone) cause = b.net->EndCause();
            }
        } else if (b.portHandle == INVALID_HANDLE_VALUE) {
            failedCall = "WriteFile()";
            err = ERROR_INVALID_HANDLE;
        } else {
            Purge(keepInput);
            const DWORD count = static_cast<DWORD>(writing.size());
            DWORD written = 0;
            IoRecord& w = *b.write;
            w.data.swap(writing);
            w.overlapped = OVERLAPPED{};
            w.overlapped.hEvent = b.writeDone;
            if (!::WriteFile(b.portHandle, w.data.data(), count, &written, &w.overlapped)) {
                err = ::GetLastError();
                if (err != ERROR_IO_PENDING) {
                    failedCall = "WriteFile()";
                } else {
                    // The write time-out, 1000 ms per byte plus 1000 ms, also where the driver
                    // does not keep it (Wine's on a pseudo-terminal waits for room for ever);
                    // a shutdown cuts the write short.
                    const DWORD limit = PORT_TIMEOUT_MS * (count + 1);
                    const IoEnd end = Settle(b.portHandle, &w.overlapped, limit, b.shutdownEvent, &written, &err);
                    if (end == IoEnd::Stuck) {
                        Backend::Abandon(b.write);
                        failedCall = "GetOverlappedResults() in WriteFile()";
                        err = ERROR_TIMEOUT;
                        writeStuck = true;  // nothing more can be written to this port
                    } else if (end == IoEnd::Cut) {
                        cut = true;
                    } else if (end == IoEnd::Completed && err != 0) {
                        failedCall = "GetOverlappedResults() in WriteFile()";
                    }
                }
            }
            b.write->data.clear();
            if (cut) {
                outputAbandoned = true;  // not an error: the rest is not sent
            } else if (failedCall == nullptr && written < count) {
                // The write time-out ended it: the rest of the frame did not go out.
                failedCall = "GetOverlappedResults() in WriteFile()";
                err = ERROR_TIMEOUT;
            }
            if (failedCall != nullptr) {
                outputAbandoned = true;
            }
        }
    }
    writing.clear();
    if (failedCall != nullptr) {
        if (connectionGone || (!b.net && IsVanished(err))) {
            LineLost(static_cast<int>(err), cause);
        } else if (writeStuck || err == ERROR_TIMEOUT || err == WSAETIMEDOUT) {
            // Nothing of it taken for its whole time-out (or not even its cancellation came
            // back): the next write would fare no better.
            LineLost(static_cast<int>(err), LossCause::WriteStalled);
        } else {
            ReportError(failedCall, static_cast<int>(err));
        }
    }
}

}  // namespace serial
