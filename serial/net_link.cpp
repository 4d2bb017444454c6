#include "net_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace serial {

namespace {

constexpr const char* SCHEME = "rfc2217://";
using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 1000 ? 1000 : left);
}

}  // namespace

bool IsNetworkPortName(const std::string& name) { return name.rfind(SCHEME, 0) == 0; }

bool ParseNetworkPortName(const std::string& name, std::string* host, std::string* service) {
    if (!IsNetworkPortName(name)) return false;
    std::string rest = name.substr(std::strlen(SCHEME));
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::size_t colon;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        *host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        *host = rest.substr(0, colon);
    }
    *service = rest.substr(colon + 1);
    if (host->empty() || service->empty()) return false;
    for (char c : *service) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool NetworkLink::Connect(const std::string& name, std::chrono::milliseconds timeout, int* errorCode,
                          std::string* errorText) {
    Close();
    std::string host, service;
    if (!ParseNetworkPortName(name, &host, &service)) {
        *errorCode = EINVAL;
        *errorText = "a network port is named rfc2217://HOST:PORT";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        *errorCode = EHOSTUNREACH;
        *errorText = std::string("cannot resolve ") + host + ": " + ::gai_strerror(gai);
        return false;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    int lastError = ETIMEDOUT;
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = 0;
        while ((r = ::poll(&p, 1, MsUntil(deadline))) == 0 && Clock::now() < deadline) {
        }
        int soError = r > 0 ? 0 : ETIMEDOUT;
        socklen_t len = sizeof soError;
        if (r > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            lastError = soError;
            ::close(fd);
            continue;
        }
        fd_ = fd;
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        *errorCode = lastError;
        *errorText = std::strerror(lastError);
        return false;
    }
    // Requests and answers are small: send each at once.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    decoder_ = rfc2217::Decoder();
    data_.clear();
    confirmedRate_ = 0;
    if (!SendRaw(rfc2217::Greeting(), deadline + std::chrono::seconds(1), errorCode)) {
        *errorText = std::strerror(*errorCode);
        Close();
        return false;
    }
    return true;
}

void NetworkLink::OnComPort(std::uint8_t command, const rfc2217::Bytes& value) {
    if (command == rfc2217::CPC_SET_BAUDRATE + rfc2217::SERVER_OFFSET) {
        confirmedRate_ = rfc2217::DecodeRate(value);
        rateAnswered_ = true;
    }
}

bool NetworkLink::SendRaw(const rfc2217::Bytes& bytes, Clock::time_point deadline, int* errorCode) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= deadline) {
                *errorCode = ETIMEDOUT;
                return false;
            }
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, MsUntil(deadline));
            continue;
        }
        *errorCode = w == 0 ? EIO : errno;
        return false;
    }
    return true;
}

bool NetworkLink::Pump(int* errorCode) {
    if (fd_ < 0) {
        *errorCode = EBADF;
        return false;
    }
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            rfc2217::Bytes reply;
            decoder_.Feed(buf, static_cast<std::size_t>(n), *this, reply);
            if (!reply.empty() && !SendRaw(reply, Clock::now() + std::chrono::seconds(1), errorCode)) return false;
            continue;
        }
        if (n == 0) {
            *errorCode = ECONNRESET;  // the server closed the connection
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        *errorCode = errno;
        return false;
    }
}

template <class Done>
bool NetworkLink::WaitFor(Done done, Clock::time_point deadline, int* errorCode) {
    while (!done()) {
        if (!Pump(errorCode)) return false;
        if (done()) break;
        if (Clock::now() >= deadline) {
            *errorCode = ETIMEDOUT;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, MsUntil(deadline));
    }
    return true;
}

bool NetworkLink::Configure(std::uint32_t rate, char parity, std::uint32_t dataBits, std::uint32_t stopBits,
                            std::chrono::milliseconds timeout, int* errorCode) {
    const Clock::time_point deadline = Clock::now() + timeout;
    rfc2217::Bytes out = rfc2217::SetBaudRate(rate);
    for (const rfc2217::Bytes& part :
         {rfc2217::SetDataSize(static_cast<std::uint8_t>(dataBits)), rfc2217::SetParity(parity),
          rfc2217::SetStopSize(stopBits), rfc2217::SetControl(rfc2217::CONTROL_RTS_ON)}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    rateAnswered_ = false;
    if (!SendRaw(out, deadline, errorCode)) return false;
    // The first byte at the new rate waits for the server's answer to the rate. The answer to
    // RTS is not waited for: a server on a pseudo-terminal does not give one.
    if (!WaitFor([this] { return rateAnswered_; }, deadline, errorCode)) return false;
    if (confirmedRate_ != rate) {
        *errorCode = EINVAL;
        return false;
    }
    return true;
}

bool NetworkLink::PurgeInput(int* errorCode) {
    int ignored = 0;
    Pump(&ignored);
    data_.clear();
    return SendRaw(rfc2217::PurgeData(rfc2217::PURGE_RECEIVE), Clock::now() + std::chrono::seconds(1), errorCode);
}

bool NetworkLink::PopData(std::uint8_t* byte) {
    if (data_.empty()) return false;
    *byte = data_.front();
    data_.pop_front();
    return true;
}

bool NetworkLink::Write(const std::uint8_t* data, std::size_t count, Clock::time_point deadline, int* errorCode) {
    return SendRaw(rfc2217::EscapeData(data, count), deadline, errorCode);
}

void NetworkLink::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    data_.clear();
}

}  // namespace serial
