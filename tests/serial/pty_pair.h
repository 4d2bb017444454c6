// A pseudo-terminal pair for the serial tests: the port under test opens the terminal side by
// its path; the test plays the other end through the master.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace serial_test {

class PtyPair {
public:
    PtyPair() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master < 0 || ::grantpt(master) < 0 || ::unlockpt(master) < 0) {
            throw std::runtime_error("posix_openpt failed");
        }
        char name[128];
        if (::ptsname_r(master, name, sizeof name) != 0) {
            throw std::runtime_error("ptsname_r failed");
        }
        path = name;
    }
    ~PtyPair() { closeMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Hangs the terminal side up, as pulling a USB adapter does.
    void closeMaster() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }

    void write(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                throw std::runtime_error("write to pty master failed");
            }
        }
    }

    // Reads until `count` bytes came or `timeout` passed; returns what came.
    std::vector<std::uint8_t> read(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::vector<std::uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buf[4096];
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                break;
            }
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            std::size_t want = count - out.size();
            if (want > sizeof buf) {
                want = sizeof buf;
            }
            const ssize_t n = ::read(master, buf, want);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // EIO while the terminal side is closed (between two opens): wait a little.
                ::usleep(2000);
            }
        }
        return out;
    }

    // Bytes written by the port and not yet read here.
    int unread() const {
        int n = 0;
        if (::ioctl(master, FIONREAD, &n) < 0) {
            return 0;
        }
        return n;
    }

    // The terminal side's settings, as the port left them (termios calls on the master act on
    // the terminal side).
    termios settings() const {
        termios t{};
        if (::tcgetattr(master, &t) < 0) {
            throw std::runtime_error("tcgetattr on pty master failed");
        }
        return t;
    }

    // The terminal side's output rate.
    speed_t rate() const {
        const termios t = settings();
        return ::cfgetospeed(&t);
    }

    int master = -1;
    std::string path;
};

// Polls `condition` until it holds or `timeout` passed.
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ::usleep(1000);
    }
    return true;
}

}  // namespace serial_test
