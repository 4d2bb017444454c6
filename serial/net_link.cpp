#include "net_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace serial {

namespace {

constexpr const char* SCHEME = "rfc2217://";
using Clock = std::chrono::steady_clock;
// The connection is read again only when the budget allows this much: a flood wakes the
// reader a few dozen times a second, not for every byte.
constexpr double READ_RESUME = 512;

int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 1000 ? 1000 : left);
}

std::mutex lookupLock;
NameLookup installedLookup;

NameLookup CurrentLookup() {
    std::lock_guard<std::mutex> lock(lookupLock);
    if (installedLookup) return installedLookup;
    return SystemNameLookup;
}

// A lookup under way on a thread of its own.
struct PendingLookup {
    std::mutex lock;
    std::condition_variable doneSignal;
    bool done = false;
    bool ok = false;
    std::vector<ResolvedAddress> found;
    std::string error;
};

// Runs the lookup on a thread of its own, so that a resolver that does not answer cannot
// hold the connection's set-up past its deadline; a lookup given up on ends in the
// background and its result is dropped. False with *timedOut set at the deadline.
bool LookUpWithin(const NameLookup& lookup, const std::string& host, const std::string& service,
                  Clock::time_point deadline, std::vector<ResolvedAddress>* found, std::string* error,
                  bool* timedOut) {
    *timedOut = false;
    auto pending = std::make_shared<PendingLookup>();
    try {
        std::thread([pending, lookup, host, service] {
            std::vector<ResolvedAddress> addresses;
            std::string why;
            const bool ok = lookup(host, service, &addresses, &why);
            std::lock_guard<std::mutex> lock(pending->lock);
            pending->ok = ok;
            pending->found = std::move(addresses);
            pending->error = std::move(why);
            pending->done = true;
            pending->doneSignal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return lookup(host, service, found, error);  // no thread to spare: look it up here
    }
    std::unique_lock<std::mutex> lock(pending->lock);
    if (!pending->doneSignal.wait_until(lock, deadline, [&] { return pending->done; })) {
        *timedOut = true;
        return false;
    }
    *found = std::move(pending->found);
    *error = std::move(pending->error);
    return pending->ok;
}

std::string RateText(std::uint32_t rate) { return std::to_string(rate) + " bit/s"; }

}  // namespace

bool SystemNameLookup(const std::string& host, const std::string& service, std::vector<ResolvedAddress>* found,
                      std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) {
        *error = gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai);
        return false;
    }
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress r;
        std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
        r.length = a->ai_addrlen;
        r.family = a->ai_family;
        found->push_back(r);
    }
    ::freeaddrinfo(list);
    if (found->empty()) {
        *error = "no address";
        return false;
    }
    return true;
}

void SetNameLookup(NameLookup lookup) {
    std::lock_guard<std::mutex> lock(lookupLock);
    installedLookup = std::move(lookup);
}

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
    if (host->empty() || service->empty() || service->size() > 5) return false;
    unsigned long number = 0;
    for (char c : *service) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number >= 1 && number <= 65535;
}

bool NetworkLink::Connect(const std::string& name, std::chrono::milliseconds timeout, int* errorCode,
                          std::string* errorText) {
    Close();
    std::string host, service;
    if (!ParseNetworkPortName(name, &host, &service)) {
        *errorCode = EINVAL;
        *errorText = NETWORK_PORT_USAGE;
        return false;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    std::vector<ResolvedAddress> found;
    std::string lookupError;
    bool lookupTimedOut = false;
    if (!LookUpWithin(CurrentLookup(), host, service, deadline, &found, &lookupError, &lookupTimedOut)) {
        *errorCode = lookupTimedOut ? ETIMEDOUT : EHOSTUNREACH;
        *errorText = lookupTimedOut ? "the lookup of the host " + host + " did not end in time"
                                    : "cannot find the host " + host + ": " + lookupError;
        return false;
    }
    int lastError = ETIMEDOUT;
    for (const ResolvedAddress& a : found) {
        if (fd_ >= 0) break;
        const int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0 && errno != EINPROGRESS) {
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
    if (fd_ < 0) {
        *errorCode = lastError;
        *errorText = std::strerror(lastError);
        return false;
    }
    // Requests and answers are small: send each at once.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    name_ = name;
    decoder_ = rfc2217::Decoder();
    data_.clear();
    droppedData_ = 0;
    confirmedRate_ = 0;
    budgetPerSecond_ = MIN_READ_BUDGET;
    budget_ = static_cast<double>(READ_BURST);
    budgetAt_ = Clock::now();
    if (!SendRaw(rfc2217::Greeting(), deadline + std::chrono::seconds(1), errorCode)) {
        *errorText = std::strerror(*errorCode);
        Close();
        return false;
    }
    return true;
}

void NetworkLink::OnData(std::uint8_t byte) {
    if (data_.size() >= MAX_BUFFERED_DATA) {
        ++droppedData_;
        return;
    }
    data_.push_back(byte);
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

std::size_t NetworkLink::Budget(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - budgetAt_).count();
    const double budget = budget_ + (seconds > 0 ? seconds : 0) * static_cast<double>(budgetPerSecond_);
    return static_cast<std::size_t>(std::min(budget, static_cast<double>(READ_BURST)));
}

int NetworkLink::ReadPauseMs() const {
    const double budget = static_cast<double>(Budget(Clock::now()));
    if (budget >= READ_RESUME) return 0;
    const double ms = (READ_RESUME - budget) * 1000.0 / static_cast<double>(budgetPerSecond_);
    return static_cast<int>(ms) + 1;
}

bool NetworkLink::Pump(int* errorCode) {
    if (fd_ < 0) {
        *errorCode = EBADF;
        return false;
    }
    const Clock::time_point now = Clock::now();
    budget_ = static_cast<double>(Budget(now));
    budgetAt_ = now;
    std::uint8_t buf[4096];
    while (budget_ >= 1) {
        const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(budget_));
        const ssize_t n = ::recv(fd_, buf, want, MSG_DONTWAIT);
        if (n > 0) {
            budget_ -= static_cast<double>(n);
            // Acknowledge at once rather than with a delay: a server with Nagle's algorithm on
            // sends its next small segment (the boot loader's next request) only then.
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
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
    return true;  // the budget is spent: the rest waits with TCP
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
        const int left = MsUntil(deadline);
        const int pause = ReadPauseMs();
        if (pause > 0) {
            ::poll(nullptr, 0, std::min(pause, left));
        } else {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, left);
        }
    }
    return true;
}

bool NetworkLink::Configure(std::uint32_t rate, char parity, std::uint32_t dataBits, std::uint32_t stopBits,
                            std::chrono::milliseconds timeout, int* errorCode, std::string* errorText) {
    const Clock::time_point deadline = Clock::now() + timeout;
    rfc2217::Bytes out = rfc2217::SetBaudRate(rate);
    for (const rfc2217::Bytes& part :
         {rfc2217::SetDataSize(static_cast<std::uint8_t>(dataBits)), rfc2217::SetParity(parity),
          rfc2217::SetStopSize(stopBits), rfc2217::SetControl(rfc2217::CONTROL_RTS_ON)}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    std::string why;
    rateAnswered_ = false;
    confirmedRate_ = 0;
    budget_ = static_cast<double>(Budget(Clock::now()));
    budgetAt_ = Clock::now();
    budgetPerSecond_ = ReadBudget(rate);
    // The first byte at the new rate waits for the server's answer to the rate. The answer to
    // RTS is not waited for: a server on a pseudo-terminal does not give one.
    if (!SendRaw(out, deadline, errorCode) || !WaitFor([this] { return rateAnswered_; }, deadline, errorCode)) {
        if (*errorCode == ETIMEDOUT) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            why = "the server at " + name_ + " did not answer the request for " + RateText(rate) + " within " +
                  std::to_string(seconds) + " s";
        } else {
            why = "the connection to " + name_ + " ended while the line was being set up: " +
                  std::strerror(*errorCode);
        }
    } else if (confirmedRate_ != rate) {
        *errorCode = EINVAL;
        why = "the server at " + name_ + " answered " + RateText(confirmedRate_) + " to the request for " +
              RateText(rate) + ": its port cannot be set to that rate, or it does not let clients set it";
    }
    if (!why.empty()) {
        if (errorText != nullptr) *errorText = why;
        return false;
    }
    return true;
}

bool NetworkLink::PurgeInput(int* errorCode) {
    DropReceived();
    return SendRaw(rfc2217::PurgeData(rfc2217::PURGE_RECEIVE), Clock::now() + std::chrono::seconds(1), errorCode);
}

void NetworkLink::DropReceived() {
    int ignored = 0;
    Pump(&ignored);  // a failure shows at the next read or write
    data_.clear();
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
    name_.clear();
}

}  // namespace serial
