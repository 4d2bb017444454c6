// CSerialPort on POSIX terminals (Linux): termios for the line, eventfd for the shutdown and
// write events, one poll() over [shutdown, write, line] in the monitor thread.
//
// Purges. The port's input is purged at open, when the monitor starts and before each write, so
// that stale received bytes (at the old rate, or left over from before a request) are thrown
// away; a network port asks its server to purge only at open and at the monitor's start, and
// before a write drops what has arrived (NetworkLink::DropReceived). With KeepInputOnWrite the
// write's purge leaves received bytes alone (a request that came while the answer was being
// handed over is delivered after it). Output is purged only when a previous write did not
// finish (it timed out or was cut short by a shutdown). A write here is complete only when its bytes have left: after write()
// took them all, we wait for the output queue to empty and tcdrain. On a UART the output queue
// is therefore empty whenever a purge runs and flushing it would change nothing. On a
// pseudo-terminal, though, tcdrain does not wait for the reader and TCOFLUSH takes back bytes
// the other side has not read yet, so an unconditional output purge before the next write
// could drop a frame that was already handed over. Flushing input only keeps every frame whole
// and in order on both.
#include "serial_port.h"

#include "net_link.h"
#include "low_latency.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace serial {

namespace {

using Clock = std::chrono::steady_clock;

struct RateEntry {
    std::uint32_t rate;
    speed_t speed;
};

constexpr RateEntry RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool RateToSpeed(std::uint32_t rate, speed_t* speed) {
    for (const RateEntry& e : RATES) {
        if (e.rate == rate) {
            *speed = e.speed;
            return true;
        }
    }
    return false;
}

// Errors after which the line is gone for good: the other end of a pty closed, a USB adapter
// was pulled.
bool IsHangUp(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// The driver's flag word through TIOCGSERIAL / TIOCSSERIAL.
class SerialStructAccess : public DriverFlagAccess {
public:
    explicit SerialStructAccess(int fd) : fd_(fd) {}
    bool Get(int& flags) override {
        serial_struct ss{};
        if (::ioctl(fd_, TIOCGSERIAL, &ss) != 0) return false;
        flags = ss.flags;
        return true;
    }
    bool Set(int flags) override {
        serial_struct ss{};
        if (::ioctl(fd_, TIOCGSERIAL, &ss) != 0) return false;
        ss.flags = flags;
        return ::ioctl(fd_, TIOCSSERIAL, &ss) == 0;
    }

private:
    int fd_;
};

// The most one read takes from the port; more waiting is read by the next.
constexpr std::size_t MAX_READ_BYTES = 4096;

// A network port: the connection, and the server's answer to the line settings.
constexpr auto NETWORK_CONNECT_TIME = std::chrono::seconds(5);
constexpr auto NETWORK_ANSWER_TIME = std::chrono::seconds(3);

int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 1000 ? 1000 : static_cast<int>(left);
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------

std::string SystemErrorText(int code) {
    char buf[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(code, buf, sizeof buf);
#else
    if (strerror_r(code, buf, sizeof buf) != 0) {
        std::snprintf(buf, sizeof buf, "Unknown error %d", code);
    }
    return buf;
#endif
}

PortError PortError::FromSystem(int code) {
    PortError e;
    e.code = code;
    switch (code) {
    case 0: return {};
    case ENOENT:
    case ENODEV:
    case ENXIO: e.kind = Kind::Absent; break;
    case EBUSY:
    case EAGAIN: e.kind = Kind::InUse; break;
    case EACCES:
    case EPERM: e.kind = Kind::AccessDenied; break;
    case ENOTTY: e.kind = Kind::NotSerial; break;
    case EIO: e.kind = Kind::Vanished; break;
    case EINVAL: e.kind = Kind::SetupFailed; break;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET: e.kind = Kind::Unreachable; break;
    default: e.kind = Kind::Other; break;
    }
    e.text = SystemErrorText(code);
    return e;
}

// ---- events -------------------------------------------------------------------------------

struct CSerialPort::Backend {
    int shutdownEvent = -1;  // eventfd, index 0 of the wait
    int writeEvent = -1;     // eventfd, index 1 of the wait
    int portHandle = -1;     // the open device, -1 when closed
    // The driver's low-latency flag, set by ConfigureLine and put back at close (portLock).
    LowLatencyFlag lowLatency;
    // A network port (rfc2217://HOST:PORT) instead of a device: its connection, and whether
    // the next close keeps it for a reopen of the same port at another rate (portLock).
    std::unique_ptr<NetworkLink> net;
    std::string netName;
    bool keepNet = false;

    // What the monitor waits on for received bytes.
    int LineFd() const { return net ? net->Fd() : portHandle; }
};

CSerialPort::Backend* CSerialPort::NewBackend() { return new Backend; }

void CSerialPort::BackendDeleter::operator()(Backend* b) const { delete b; }

namespace {

void SetEventFd(int fd) {
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is at its maximum: the event is set either way.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ResetEventFd(int fd) {
    std::uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool EventFdIsSet(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

bool CSerialPort::CreateEvents(int* errorCode) {
    if (backend->shutdownEvent >= 0) {
        ResetEvents();
        return true;
    }
    const int w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w < 0) {
        *errorCode = errno;
        return false;
    }
    const int s = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s < 0) {
        *errorCode = errno;
        ::close(w);
        return false;
    }
    backend->writeEvent = w;
    backend->shutdownEvent = s;
    return true;
}

void CSerialPort::DestroyEvents() {
    if (backend->shutdownEvent >= 0) {
        ::close(backend->shutdownEvent);
        backend->shutdownEvent = -1;
    }
    if (backend->writeEvent >= 0) {
        ::close(backend->writeEvent);
        backend->writeEvent = -1;
    }
}

bool CSerialPort::EventsExist() const { return backend->shutdownEvent >= 0; }
void CSerialPort::SignalShutdown() { SetEventFd(backend->shutdownEvent); }
void CSerialPort::SignalWrite() { SetEventFd(backend->writeEvent); }
void CSerialPort::ResetEvents() {
    ResetEventFd(backend->shutdownEvent);
    ResetEventFd(backend->writeEvent);
}
bool CSerialPort::ShutdownRequested() const { return EventFdIsSet(backend->shutdownEvent); }
bool CSerialPort::DeviceOpen() const { return backend->portHandle >= 0 || (backend->net && backend->net->Connected()); }
std::string CSerialPort::DisplayName() const { return portPath; }

// ---- open and line setup ------------------------------------------------------------------

namespace {

// The device opened exclusively, or -1 with errno set.
int OpenExclusive(const std::string& path) {
    // Only character devices are opened at all: opening other files can have side effects, and
    // a regular file, a directory or a pipe fails like an absent port.
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0) {
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        errno = ENOTTY;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        errno = ENOTTY;
        return -1;
    }
    // Exclusive: flock keeps out every other opener that locks (this program included, and
    // root, whom TIOCEXCL does not stop); TIOCEXCL keeps out other non-root openers.
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        const int e = (errno == EWOULDBLOCK) ? EBUSY : errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);
    return fd;
}

}  // namespace

bool CSerialPort::OpenDevice(const std::string& path, int* errorCode, std::string* errorText) {
    if (IsNetworkPortName(path)) {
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
    const int fd = OpenExclusive(path);
    if (fd < 0) {
        *errorCode = errno;
        return false;
    }
    backend->portHandle = fd;
    return true;
}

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
    if (backend->portHandle < 0) {
        return;
    }
    if (outputAbandoned) {
        // Bytes of an unfinished write would make close() wait for them (up to 30 s on a UART
        // whose flow control holds them back).
        ::tcflush(backend->portHandle, TCOFLUSH);
        outputAbandoned = false;
    }
    SerialStructAccess driver(backend->portHandle);
    backend->lowLatency.Restore(driver, ASYNC_LOW_LATENCY);
    ::ioctl(backend->portHandle, TIOCNXCL);
    ::close(backend->portHandle);
    backend->portHandle = -1;
}

namespace {

// Raw line setup of `portHandle`; on failure the call name to report, with errno set.
const char* SetUpTerminal(int portHandle, std::uint32_t rate, char parity, std::uint32_t dataBits,
                          std::uint32_t stopBits) {
    termios t{};
    if (::tcgetattr(portHandle, &t) < 0) {
        return "tcgetattr()";
    }
    speed_t speed;
    if (!RateToSpeed(rate, &speed)) {
        errno = EINVAL;
        return "cfsetospeed()";
    }

    // Raw bytes. Flow control (CRTSCTS, IXOFF) and the remaining settings stay as read.
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;

    t.c_cflag &= ~CSIZE;
    switch (dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default:
        errno = EINVAL;
        return "tcsetattr()";
    }

    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    case 'M': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 'S': t.c_cflag |= PARENB | CMSPAR; break;
    default: break;  // 'N' and any other letter: no parity
    }

    // 1: one stop bit; 2: two; 3 (one and a half): CSTOPB, which a UART turns into 1.5 stop
    // bits with 5 data bits and into 2 otherwise. Other codes keep the setting as read.
    if (stopBits == 1) {
        t.c_cflag &= ~CSTOPB;
    } else if (stopBits == 2 || stopBits == 3) {
        t.c_cflag |= CSTOPB;
    }

    if (::cfsetispeed(&t, speed) < 0 || ::cfsetospeed(&t, speed) < 0) {
        return "cfsetospeed()";
    }
    if (::tcsetattr(portHandle, TCSANOW, &t) < 0) {
        return "tcsetattr()";
    }
    // tcsetattr succeeds when any of the changes took: the rate is what matters.
    termios back{};
    if (::tcgetattr(portHandle, &back) < 0) {
        return "tcgetattr()";
    }
    if (::cfgetospeed(&back) != speed) {
        errno = EINVAL;
        return "tcsetattr()";
    }

    // RTS held on. A port without modem lines (a pseudo-terminal) refuses with ENOTTY or
    // EINVAL and is still a good port.
    int bits = TIOCM_RTS;
    if (::ioctl(portHandle, TIOCMBIS, &bits) < 0 && errno != ENOTTY && errno != EINVAL) {
        return "ioctl(TIOCMBIS)";
    }

    errno = 0;
    return nullptr;
}

}  // namespace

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
    const char* failed = SetUpTerminal(backend->portHandle, rate, parity, dataBits, stopBits);
    if (failed != nullptr) {
        *errorCode = errno;
        return failed;
    }
    // Request/answer traffic: ask the driver not to hold received bytes back (USB adapters
    // with a latency timer). Only a hint; ports that do not know it are left as they are.
    // The flag outlives the open file, so it is put back at close (CloseDevice).
    SerialStructAccess driver(backend->portHandle);
    backend->lowLatency.Enable(driver, ASYNC_LOW_LATENCY);
    *errorCode = 0;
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
    if (backend->portHandle < 0) {
        return;
    }
    if (keepInput) {
        if (outputAbandoned) {
            ::tcflush(backend->portHandle, TCOFLUSH);
        }
    } else {
        ::tcflush(backend->portHandle, outputAbandoned ? TCIOFLUSH : TCIFLUSH);
    }
    outputAbandoned = false;
}

// ---- monitor thread -----------------------------------------------------------------------

void CSerialPort::MonitorLoop() {
    // The purge at monitor start was made by StartMonitor.
    // Received bytes are waited for only when they are read: with EV_RXCHAR off they stay in
    // the port (as they would be left unread) and only a hang-up wakes the line's slot.
    const short lineEvents = (eventMask & EV_RXCHAR) != 0 ? POLLIN : 0;

    for (;;) {
        int lineFd = lineHungUp ? -1 : backend->LineFd();
        int timeout = -1;
        if (lineFd >= 0 && lineEvents != 0 && backend->net) {
            // A server that sends more than its budget waits, and so does its socket.
            std::lock_guard<std::mutex> lock(portLock);
            const int pause = backend->net->ReadPauseMs();
            if (pause > 0) {
                lineFd = -1;
                timeout = pause;
            }
        }
        pollfd fds[3] = {
            {backend->shutdownEvent, POLLIN, 0},
            {backend->writeEvent, POLLIN, 0},
            {lineFd, lineEvents, 0},
        };
        if (::poll(fds, 3, timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // poll itself failed (out of memory): nothing can be waited for any more.
            ReportError("poll()", errno);
            break;
        }
        if (monitorStop.load(std::memory_order_acquire)) {
            break;  // reopened meanwhile: end without handling what woke us
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents != 0) {
            WriteQueued();
            continue;
        }
        const short rev = fds[2].revents;
        if (rev == 0) {
            continue;
        }
        bool alive = true;
        if ((eventMask & EV_RXCHAR) != 0) {
            alive = ReadAvailable();
        }
        if (alive && (rev & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            LineLost(EIO, backend->net ? NetworkLossCause() : LossCause::Hangup);
            alive = false;
        }
        if (!alive) {
            continue;  // the line is no longer polled; shutdown and writes still are
        }
        // The bits of the mask are tested, not the events that occurred.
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
}

LossCause CSerialPort::NetworkLossCause() {
    std::lock_guard<std::mutex> lock(portLock);
    return backend->net->EndCause();
}

bool CSerialPort::ReadNetwork() {
    for (;;) {
        if (ShutdownRequested()) {
            return true;
        }
        std::uint8_t bytes[MAX_READ_BYTES];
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
                LineLost(err != 0 ? err : EIO, cause);  // the server went away
                return false;
            }
            return true;
        }
        if (owner != nullptr) {
            owner->deliverBytes(bytes, got);
        }
    }
}

bool CSerialPort::ReadAvailable() {
    if (backend->net) {
        return ReadNetwork();
    }
    for (;;) {
        if (ShutdownRequested()) {
            return true;
        }
        int waiting = 0;
        int err = 0;
        {
            std::lock_guard<std::mutex> lock(portLock);
            if (::ioctl(backend->portHandle, FIONREAD, &waiting) < 0) {
                err = errno;
            }
        }
        if (err != 0) {
            if (IsHangUp(err)) {
                LineLost(err, LossCause::Hangup);
                return false;
            }
            ReportError("ioctl(FIONREAD)", err);
            return true;
        }
        if (waiting <= 0) {
            return true;
        }

        // What the port holds, in one read (up to MAX_READ_BYTES).
        std::uint8_t bytes[MAX_READ_BYTES];
        const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(waiting), sizeof bytes);
        ssize_t n;
        {
            std::lock_guard<std::mutex> lock(portLock);
            do {
                n = ::read(backend->portHandle, bytes, want);
            } while (n < 0 && errno == EINTR);
            err = (n < 0) ? errno : 0;
        }
        if (n == 0 || (n < 0 && IsHangUp(err))) {
            LineLost(n == 0 ? EIO : err, LossCause::Hangup);
            return false;
        }
        if (n < 0) {
            if (err == EAGAIN) {
                return true;  // taken back by a purge meanwhile
            }
            ReportError("read()", err);
            return true;
        }
        if (owner != nullptr) {
            owner->deliverBytes(bytes, static_cast<std::size_t>(n));
        }
    }
}

void CSerialPort::WriteQueued() {
    ResetEventFd(backend->writeEvent);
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
    int err = 0;
    LossCause cause = LossCause::Hangup;
    {
        std::lock_guard<std::mutex> lock(portLock);
        const bool keepInput = keepInputOnWrite.load(std::memory_order_acquire);
        if (backend->net) {
            if (!keepInput) {
                backend->net->DropReceived();
            }
            outputAbandoned = false;
            // The time allowed for a write of n bytes: 1000 ms per byte plus 1000 ms.
            const auto deadline = Clock::now() + std::chrono::milliseconds(1000) * (writing.size() + 1);
            if (!backend->net->Write(writing.data(), writing.size(), deadline, &err)) {
                failedCall = "send()";
                if (err == EPIPE || err == ECONNRESET) err = EIO;  // the server went away
                if (IsHangUp(err)) cause = backend->net->EndCause();
            }
        } else if (backend->portHandle < 0) {
            failedCall = "write()";
            err = EBADF;
        } else {
            Purge(keepInput);
            const std::size_t count = writing.size();
            // The time allowed for a write of n bytes: 1000 ms per byte plus 1000 ms.
            const auto deadline = Clock::now() + std::chrono::milliseconds(1000) * (count + 1);
            bool cut = false;
            std::size_t done = 0;
            while (done < count && failedCall == nullptr && !cut) {
                const ssize_t w = ::write(backend->portHandle, writing.data() + done, count - done);
                if (w > 0) {
                    done += static_cast<std::size_t>(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w < 0 && errno == EAGAIN) {
                    if (Clock::now() >= deadline) {
                        failedCall = "write()";
                        err = ETIMEDOUT;
                        break;
                    }
                    pollfd fds[2] = {{backend->portHandle, POLLOUT, 0}, {backend->shutdownEvent, POLLIN, 0}};
                    if (::poll(fds, 2, RemainingMs(deadline)) > 0 && fds[1].revents != 0) {
                        cut = true;  // shutting down: the rest is not sent
                    }
                    continue;
                }
                failedCall = "write()";
                err = (w == 0) ? EIO : errno;
            }
            // Complete only when the bytes have left: the output queue empty, then tcdrain for
            // the transmitter. Polled, so that the time limit and a shutdown can end the wait.
            while (failedCall == nullptr && !cut) {
                int queued = 0;
                if (::ioctl(backend->portHandle, TIOCOUTQ, &queued) < 0 || queued <= 0) {
                    break;
                }
                if (Clock::now() >= deadline) {
                    failedCall = "tcdrain()";
                    err = ETIMEDOUT;
                    break;
                }
                pollfd s{backend->shutdownEvent, POLLIN, 0};
                const int left = RemainingMs(deadline);
                if (::poll(&s, 1, left < 2 ? left : 2) > 0) {
                    cut = true;
                }
            }
            if (failedCall == nullptr && !cut) {
                int r;
                do {
                    r = ::tcdrain(backend->portHandle);
                } while (r < 0 && errno == EINTR);
                if (r < 0) {
                    failedCall = "tcdrain()";
                    err = errno;
                }
            }
            if (failedCall != nullptr || cut) {
                outputAbandoned = true;
            }
        }
    }
    writing.clear();
    if (failedCall != nullptr) {
        if (IsHangUp(err)) {
            LineLost(err, cause);
        } else if (err == ETIMEDOUT) {
            // Nothing of it taken for its whole time-out: the next write would fare no better.
            LineLost(err, LossCause::WriteStalled);
        } else {
            ReportError(failedCall, err);
        }
    }
}

}  // namespace serial
