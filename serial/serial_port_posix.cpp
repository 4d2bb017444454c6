// CSerialPort on POSIX terminals (Linux): termios for the line, eventfd for the shutdown and
// write events, one poll() over [shutdown, write, line] in the monitor thread.
//
// Purges. The port's input is purged at open, when the monitor starts and before each write, so
// that stale received bytes (at the old rate, or left over from before a request) are thrown
// away. Output is purged only when a previous write did not finish (it timed out or was cut
// short by a shutdown). A write here is complete only when its bytes have left: after write()
// took them all, we wait for the output queue to empty and tcdrain. On a UART the output queue
// is therefore empty whenever a purge runs and flushing it would change nothing. On a
// pseudo-terminal, though, tcdrain does not wait for the reader and TCOFLUSH takes back bytes
// the other side has not read yet, so an unconditional output purge before the next write
// could drop a frame that was already handed over. Flushing input only keeps every frame whole
// and in order on both.
#include "serial_port.h"

#include <cerrno>
#include <chrono>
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

int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 1000 ? 1000 : static_cast<int>(left);
}

}  // namespace

// ---- events -------------------------------------------------------------------------------

bool CSerialPort::CreateEvents() {
    if (shutdownEvent >= 0) {
        ResetEvent(writeEvent);
        ResetEvent(shutdownEvent);
        return true;
    }
    const int w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w < 0) {
        return false;
    }
    const int s = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s < 0) {
        const int e = errno;
        ::close(w);
        errno = e;
        return false;
    }
    writeEvent = w;
    shutdownEvent = s;
    return true;
}

void CSerialPort::DestroyEvents() {
    if (shutdownEvent >= 0) {
        ::close(shutdownEvent);
        shutdownEvent = -1;
    }
    if (writeEvent >= 0) {
        ::close(writeEvent);
        writeEvent = -1;
    }
}

void CSerialPort::SetEvent(int fd) {
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is at its maximum: the event is set either way.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CSerialPort::ResetEvent(int fd) {
    std::uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool CSerialPort::EventIsSet(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// ---- open and line setup ------------------------------------------------------------------

int CSerialPort::OpenDevice(const std::string& path) {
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

void CSerialPort::CloseDevice() {
    if (portHandle < 0) {
        return;
    }
    if (outputAbandoned) {
        // Bytes of an unfinished write would make close() wait for them (up to 30 s on a UART
        // whose flow control holds them back).
        ::tcflush(portHandle, TCOFLUSH);
        outputAbandoned = false;
    }
    RestoreDriverFlags();
    ::ioctl(portHandle, TIOCNXCL);
    ::close(portHandle);
    portHandle = -1;
}

void CSerialPort::RestoreDriverFlags() {
    SerialStructAccess driver(portHandle);
    lowLatency.Restore(driver, ASYNC_LOW_LATENCY);
}

const char* CSerialPort::ConfigureLine(std::uint32_t rate, char parity, std::uint32_t dataBits,
                                       std::uint32_t stopBits) {
    termios t{};
    if (::tcgetattr(portHandle, &t) < 0) {
        return "GetCommState()";
    }
    speed_t speed;
    if (!RateToSpeed(rate, &speed)) {
        errno = EINVAL;
        return "SetCommState()";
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
        return "SetCommState()";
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
        return "SetCommState()";
    }
    if (::tcsetattr(portHandle, TCSANOW, &t) < 0) {
        return "SetCommState()";
    }
    // tcsetattr succeeds when any of the changes took: the rate is what matters.
    termios back{};
    if (::tcgetattr(portHandle, &back) < 0) {
        return "SetCommState()";
    }
    if (::cfgetospeed(&back) != speed) {
        errno = EINVAL;
        return "SetCommState()";
    }

    // RTS held on. A port without modem lines (a pseudo-terminal) refuses with ENOTTY or
    // EINVAL and is still a good port.
    int bits = TIOCM_RTS;
    if (::ioctl(portHandle, TIOCMBIS, &bits) < 0 && errno != ENOTTY && errno != EINVAL) {
        return "SetCommState()";
    }

    // Request/answer traffic: ask the driver not to hold received bytes back (USB adapters
    // with a latency timer). Only a hint; ports that do not know it are left as they are.
    // The flag outlives the open file, so it is put back at close (RestoreDriverFlags).
    SerialStructAccess driver(portHandle);
    lowLatency.Enable(driver, ASYNC_LOW_LATENCY);
    errno = 0;
    return nullptr;
}

void CSerialPort::Purge() {
    if (portHandle < 0) {
        return;
    }
    ::tcflush(portHandle, outputAbandoned ? TCIOFLUSH : TCIFLUSH);
    outputAbandoned = false;
}

// ---- monitor thread -----------------------------------------------------------------------

void CSerialPort::MonitorLoop() {
    // The purge at monitor start was made by StartMonitor.
    // Received bytes are waited for only when they are read: with EV_RXCHAR off they stay in
    // the port (as they would be left unread) and only a hang-up wakes the line's slot.
    const short lineEvents = (eventMask & EV_RXCHAR) != 0 ? POLLIN : 0;

    for (;;) {
        pollfd fds[3] = {
            {shutdownEvent, POLLIN, 0},
            {writeEvent, POLLIN, 0},
            {lineHungUp ? -1 : portHandle, lineEvents, 0},
        };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // poll itself failed (out of memory): nothing can be waited for any more.
            ReportError("WaitCommEvent()", errno);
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
            LineLost("WaitCommEvent()", EIO);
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

bool CSerialPort::ReadAvailable() {
    for (;;) {
        if (EventIsSet(shutdownEvent)) {
            return true;
        }
        int waiting = 0;
        int err = 0;
        {
            std::lock_guard<std::mutex> lock(portLock);
            if (::ioctl(portHandle, FIONREAD, &waiting) < 0) {
                err = errno;
            }
        }
        if (err != 0) {
            if (IsHangUp(err)) {
                LineLost("ReadFile()", err);
                return false;
            }
            ReportError("ReadFile()", err);
            return true;
        }
        if (waiting <= 0) {
            return true;
        }

        std::uint8_t byte = 0;
        ssize_t n;
        {
            std::lock_guard<std::mutex> lock(portLock);
            do {
                n = ::read(portHandle, &byte, 1);
            } while (n < 0 && errno == EINTR);
            err = (n < 0) ? errno : 0;
        }
        if (n == 0 || (n < 0 && IsHangUp(err))) {
            LineLost("ReadFile()", n == 0 ? EIO : err);
            return false;
        }
        if (n < 0) {
            if (err == EAGAIN) {
                return true;  // taken back by a purge meanwhile
            }
            ReportError("ReadFile()", err);
            return true;
        }
        if (owner != nullptr) {
            owner->deliver(WM_SERIAL_RXCHAR, byte, 0);
        }
    }
}

void CSerialPort::WriteQueued() {
    ResetEvent(writeEvent);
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
    {
        std::lock_guard<std::mutex> lock(portLock);
        if (portHandle < 0) {
            failedCall = "WriteFile()";
            err = EBADF;
        } else {
            Purge();
            const std::size_t count = writing.size();
            // The time allowed for a write of n bytes: 1000 ms per byte plus 1000 ms.
            const auto deadline = Clock::now() + std::chrono::milliseconds(1000) * (count + 1);
            bool cut = false;
            std::size_t done = 0;
            while (done < count && failedCall == nullptr && !cut) {
                const ssize_t w = ::write(portHandle, writing.data() + done, count - done);
                if (w > 0) {
                    done += static_cast<std::size_t>(w);
                    continue;
                }
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w < 0 && errno == EAGAIN) {
                    if (Clock::now() >= deadline) {
                        failedCall = "GetOverlappedResults() in WriteFile()";
                        err = ETIMEDOUT;
                        break;
                    }
                    pollfd fds[2] = {{portHandle, POLLOUT, 0}, {shutdownEvent, POLLIN, 0}};
                    if (::poll(fds, 2, RemainingMs(deadline)) > 0 && fds[1].revents != 0) {
                        cut = true;  // shutting down: the rest is not sent
                    }
                    continue;
                }
                failedCall = "WriteFile()";
                err = (w == 0) ? EIO : errno;
            }
            // Complete only when the bytes have left: the output queue empty, then tcdrain for
            // the transmitter. Polled, so that the time limit and a shutdown can end the wait.
            while (failedCall == nullptr && !cut) {
                int queued = 0;
                if (::ioctl(portHandle, TIOCOUTQ, &queued) < 0 || queued <= 0) {
                    break;
                }
                if (Clock::now() >= deadline) {
                    failedCall = "GetOverlappedResults() in WriteFile()";
                    err = ETIMEDOUT;
                    break;
                }
                pollfd s{shutdownEvent, POLLIN, 0};
                const int left = RemainingMs(deadline);
                if (::poll(&s, 1, left < 2 ? left : 2) > 0) {
                    cut = true;
                }
            }
            if (failedCall == nullptr && !cut) {
                int r;
                do {
                    r = ::tcdrain(portHandle);
                } while (r < 0 && errno == EINTR);
                if (r < 0) {
                    failedCall = "GetOverlappedResults() in WriteFile()";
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
            LineLost(failedCall, err);
        } else {
            ReportError(failedCall, err);
        }
    }
}

}  // namespace serial
