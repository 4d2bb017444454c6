#include "net_link.h"

#include "i18n.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

// Its length is cut off a name that IsNetworkPortName has accepted, so both must agree on the
// prefix.
constexpr const char* SCHEME = "rfc2217://";
using Clock = std::chrono::steady_clock;
// The connection is read again only when the budget allows this much: a flood wakes the
// reader a few dozen times a second, not for every byte.
constexpr double READ_RESUME = 512;

// The result lies between 0 and 1000, so long waits are made in slices by callers that loop: with
// 2500 ms left it gives 1000, and the caller asks again. Less than 1 ms left gives 0, a wait that
// only looks.
int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 1000 ? 1000 : left);
}


// ---- the socket shim: the few calls that differ between POSIX sockets and Winsock ----------
#ifdef _WIN32
static_assert(net_error::BAD_NAME == WSAEINVAL && net_error::NO_HOST == WSAEHOSTUNREACH &&
              net_error::TIMED_OUT == WSAETIMEDOUT && net_error::CLOSED == WSAECONNRESET &&
              net_error::NOT_CONNECTED == WSAENOTSOCK && NO_SOCKET == INVALID_SOCKET);
// Addresses are copied in as raw bytes and cast back to sockaddr, so the storage must hold the
// largest one the system defines.
static_assert(sizeof(ResolvedAddress::address) >= sizeof(sockaddr_storage));
int LastSocketError() { return ::WSAGetLastError(); }
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK; }
bool Interrupted(int code) { return code == WSAEINTR; }
// Winsock is started once per process and never stopped: the process's end frees it.
int StartSockets() {
    // A static initialiser runs once even when several threads arrive together. The code it got, a
    // failure included, is what later calls return.
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return started;
}
void CloseSocket(SocketHandle s) { ::closesocket(s); }
// A non-blocking TCP socket that child processes do not inherit, or NO_SOCKET with the code.
SocketHandle NewSocket(int family, int* errorCode) {
    const SocketHandle s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    u_long on = 1;
    if (s == INVALID_SOCKET) {
        *errorCode = LastSocketError();
        return NO_SOCKET;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // A blocking socket would hold connect, send and recv past the deadlines that the callers
    // keep.
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        *errorCode = LastSocketError();
        ::closesocket(s);
        return NO_SOCKET;
    }
    return s;
}
// Whether the connection is under way (or made) after connect().
bool ConnectStarted(SocketHandle s, const ResolvedAddress& a, int* errorCode) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) return true;
    *errorCode = LastSocketError();
    // This code means the attempt goes on in the background; with another one the caller moves to
    // the next address.
    return *errorCode == WSAEWOULDBLOCK;
}
// Waits up to `ms` for the socket to be readable (or writable): true when it is, or when it
// failed (a refused connection, a reset; the next call says which).
bool WaitSocket(SocketHandle s, bool forWriting, int ms) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // Winsock reports a failed connect in this set and not in the writable one; without it a
    // refusal would look like silence until the time ran out.
    FD_SET(s, &failed);
    // 250 ms becomes 0 s and 250000 µs; 1000 ms becomes 1 s and 0 µs.
    timeval t{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &t) > 0;
}
long SendSome(SocketHandle s, const std::uint8_t* data, std::size_t count) {
    // Winsock takes the length as an int, so a larger count is cut to INT_MAX; SendRaw loops over
    // the rest.
    return ::send(s, reinterpret_cast<const char*>(data), static_cast<int>(std::min<std::size_t>(count, INT_MAX)), 0);
}
long ReceiveSome(SocketHandle s, std::uint8_t* data, std::size_t count) {
    return ::recv(s, reinterpret_cast<char*>(data), static_cast<int>(std::min<std::size_t>(count, INT_MAX)), 0);
}
void Pause(int ms) { ::Sleep(static_cast<DWORD>(ms)); }
void SetOption(SocketHandle s, int level, int name, int value) {
    ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}
int PendingError(SocketHandle s) {
    int code = 0;
    int len = sizeof code;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len) != 0) return LastSocketError();
    return code;
}
#else
int LastSocketError() { return errno; }
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool Interrupted(int code) { return code == EINTR; }
int StartSockets() { return 0; }
void CloseSocket(SocketHandle s) { ::close(s); }
SocketHandle NewSocket(int family, int* errorCode) {
    // Setting both flags in the call itself leaves no moment in which a child started by another
    // thread could inherit the socket.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) *errorCode = errno;
    return fd < 0 ? NO_SOCKET : fd;
}
bool ConnectStarted(SocketHandle s, const ResolvedAddress& a, int* errorCode) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) return true;
    *errorCode = errno;
    // The attempt goes on in the background; its outcome shows once the socket is writable, and
    // PendingError then tells success from failure.
    return errno == EINPROGRESS;
}
bool WaitSocket(SocketHandle s, bool forWriting, int ms) {
    pollfd p{s, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    // poll reports errors and hang-ups without being asked, so a failed connection ends the wait
    // too. An interrupted poll gives false like a time-out, which is why callers check the clock
    // themselves.
    return ::poll(&p, 1, ms) > 0;
}
long SendSome(SocketHandle s, const std::uint8_t* data, std::size_t count) {
    // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default; this way it is an ordinary error code.
    return static_cast<long>(::send(s, data, count, MSG_NOSIGNAL));
}
long ReceiveSome(SocketHandle s, std::uint8_t* data, std::size_t count) {
    return static_cast<long>(::recv(s, data, count, MSG_DONTWAIT));
}
// With no descriptors poll is a plain sleep. A signal may cut it short; WaitFor then works out the
// pause anew.
void Pause(int ms) { ::poll(nullptr, 0, ms); }
void SetOption(SocketHandle s, int level, int name, int value) { ::setsockopt(s, level, name, &value, sizeof value); }
// 0 means that the connection was made. Reading SO_ERROR also clears it, so the caller has to keep
// the value.
int PendingError(SocketHandle s) {
    int code = 0;
    socklen_t len = sizeof code;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &code, &len);
    return code;
}
#endif

// The system's text for a socket code, within a line.
std::string ErrorText(int code) {
    std::string text = SystemErrorText(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Guards installedLookup, which SetNameLookup may replace while another thread connects.
std::mutex lookupLock;
NameLookup installedLookup;

// Hands out a copy, so the lookup runs without the lock and a later SetNameLookup does not disturb
// it. An empty installed function selects the system's lookup, so installing an empty one restores
// the default.
NameLookup CurrentLookup() {
    std::lock_guard<std::mutex> lock(lookupLock);
    if (installedLookup) return installedLookup;
    return SystemNameLookup;
}

// A lookup under way on a thread of its own.
struct PendingLookup {
    // Guards the result below; the waiting side takes it only after it has seen done set.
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
    // Shared by the waiter and the thread, and freed by whichever lets go last: a lookup that
    // outlasts the deadline still writes to live memory. The thread copies the function and both
    // strings for the same reason.
    auto pending = std::make_shared<PendingLookup>();
    try {
        std::thread([pending, lookup, host, service] {
            std::vector<ResolvedAddress> addresses;
            std::string why;
            // Runs before the lock is taken. With the lock held, the waiter could not get it back
            // at the deadline and would be stuck until the resolver returned.
            const bool ok = lookup(host, service, &addresses, &why);
            std::lock_guard<std::mutex> lock(pending->lock);
            pending->ok = ok;
            pending->found = std::move(addresses);
            pending->error = std::move(why);
            pending->done = true;
            pending->doneSignal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // timedOut stays false on this path, so a failure is reported with the lookup's own text.
        return lookup(host, service, found, error);  // no thread to spare: look it up here
    }
    std::unique_lock<std::mutex> lock(pending->lock);
    // The predicate covers a wake-up without cause and also a lookup that finished before the wait
    // began.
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
    // Winsock refuses getaddrinfo until it has been started.
    if (const int code = StartSockets(); code != 0) {
        *error = ErrorText(code);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // The service has to be a number, which ParseNetworkPortName has made sure of, so no table of
    // service names is consulted.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0) {
#ifdef EAI_SYSTEM
        *error = gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai);
#else
        *error = ErrorText(gai);  // Winsock's EAI_ codes are its WSA codes
#endif
        return false;
    }
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // Skipping an oversized address keeps the copy below within its storage.
        if (a->ai_addrlen > sizeof(ResolvedAddress::address)) continue;
        ResolvedAddress r;
        std::memcpy(&r.address, a->ai_addr, a->ai_addrlen);
        r.length = static_cast<decltype(r.length)>(a->ai_addrlen);
        r.family = a->ai_family;
        // Keeps the resolver's order, which is the order in which Connect tries the addresses.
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
        // A bracketed host must be followed directly by a colon; "[::1]" without a port is
        // refused.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        *host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        *host = rest.substr(0, colon);
    }
    *service = rest.substr(colon + 1);
    // Five characters at most also keep the sum below from overflowing: it cannot pass 99999,
    // which the range check then refuses.
    if (host->empty() || service->empty() || service->size() > 5) return false;
    unsigned long number = 0;
    for (char c : *service) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    // Port 0 is refused; leading zeros pass, so "00080" counts as 80.
    return number >= 1 && number <= 65535;
}

bool NetworkLink::Connect(const std::string& name, std::chrono::milliseconds timeout, int* errorCode,
                          std::string* errorText) {
    Close();
    std::string host, service;
    if (!ParseNetworkPortName(name, &host, &service)) {
        *errorCode = net_error::BAD_NAME;
        *errorText = NETWORK_PORT_USAGE;
        return false;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    std::vector<ResolvedAddress> found;
    std::string lookupError;
    bool lookupTimedOut = false;
    if (!LookUpWithin(CurrentLookup(), host, service, deadline, &found, &lookupError, &lookupTimedOut)) {
        *errorCode = lookupTimedOut ? net_error::TIMED_OUT : net_error::NO_HOST;
        *errorText = lookupTimedOut ? i18n::Fill(_("the lookup of the host {0} did not end in time"), {host})
                                    : i18n::Fill(_("cannot find the host {0}: {1}"), {host, lookupError});
        return false;
    }
    if (const int code = StartSockets(); code != 0) {
        *errorCode = code;
        *errorText = ErrorText(code);
        return false;
    }
    int lastError = net_error::TIMED_OUT;
    for (const ResolvedAddress& a : found) {
        if (fd_ != NO_SOCKET) break;
        const SocketHandle fd = NewSocket(a.family, &lastError);
        if (fd == NO_SOCKET) continue;
        if (!ConnectStarted(fd, a, &lastError)) {
            CloseSocket(fd);
            continue;
        }
        bool ready = false;
        while (!(ready = WaitSocket(fd, true, MsUntil(deadline))) && Clock::now() < deadline) {
        }
        const int soError = ready ? PendingError(fd) : net_error::TIMED_OUT;
        // A reset is no failure to connect: the server took the connection and ended it before
        // we looked, and what it said before that may be waiting to be read (see below).
        if (soError != 0 && soError != net_error::CLOSED) {
            lastError = soError;
            CloseSocket(fd);
            continue;
        }
        fd_ = fd;
    }
    if (fd_ == NO_SOCKET) {
        *errorCode = lastError;
        *errorText = ErrorText(lastError);
        return false;
    }
    // Requests and answers are small: send each at once.
    SetOption(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
    name_ = name;
    decoder_ = rfc2217::Decoder();
    data_.clear();
    droppedData_ = 0;
    tailSize_ = 0;
    notice_ = rfc2217::CloseNotice::None;
    confirmedRate_ = 0;
    budgetPerSecond_ = MIN_READ_BUDGET;
    budget_ = static_cast<double>(READ_BURST);
    budgetAt_ = Clock::now();
    if (!SendRaw(rfc2217::Greeting(), deadline + std::chrono::seconds(1), errorCode)) {
        // A server that turns a new client away says so and ends the connection at once, and
        // the end can come before our greeting goes: what it said is read, all of it. Then the
        // connection stands as ended with the server's words, and the line's setup that follows
        // tells the refusal as when the rate's request cannot go.
        int ignored = 0;
        Pump(&ignored, true);
        if (notice_ == rfc2217::CloseNotice::None) Ended();
        if (notice_ != rfc2217::CloseNotice::None) return true;
        *errorText = ErrorText(*errorCode);
        Close();
        return false;
    }
    return true;
}

void NetworkLink::OnData(std::uint8_t byte) {
    ++decodedData_;
    if (tailSize_ == tail_.size()) {
        // Keep the newer half: a move every CLOSE_NOTICE_TAIL bytes, not one a byte.
        std::memmove(tail_.data(), tail_.data() + (tail_.size() - rfc2217::CLOSE_NOTICE_TAIL),
                     rfc2217::CLOSE_NOTICE_TAIL);
        tailSize_ = rfc2217::CLOSE_NOTICE_TAIL;
    }
    tail_[tailSize_++] = byte;
    if (data_.size() >= MAX_BUFFERED_DATA) {
        ++droppedData_;
        return;
    }
    data_.push_back(byte);
}

// The server answers a command with its code plus SERVER_OFFSET; answers to anything but the rate
// are ignored. A different rate still counts as an answer, and Configure compares it with the one
// asked for.
void NetworkLink::OnComPort(std::uint8_t command, const rfc2217::Bytes& value) {
    if (command == rfc2217::CPC_SET_BAUDRATE + rfc2217::SERVER_OFFSET) {
        confirmedRate_ = rfc2217::DecodeRate(value);
        rateAnswered_ = true;
    }
}

// Sends all the bytes or fails, in which case some may already have gone out. The deadline is
// looked at only when the socket takes no more, so a short message can succeed even after it.
bool NetworkLink::SendRaw(const rfc2217::Bytes& bytes, Clock::time_point deadline, int* errorCode) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long w = SendSome(fd_, bytes.data() + done, bytes.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        const int code = w < 0 ? LastSocketError() : 0;
        if (w < 0 && Interrupted(code)) continue;
        if (w < 0 && WouldBlock(code)) {
            if (Clock::now() >= deadline) {
                *errorCode = net_error::TIMED_OUT;
                return false;
            }
            // The result does not matter: the next send shows whether there is room or an error.
            WaitSocket(fd_, true, MsUntil(deadline));
            continue;
        }
#ifdef _WIN32
        *errorCode = w == 0 ? net_error::CLOSED : code;
#else
        *errorCode = w == 0 ? EIO : code;
#endif
        return false;
    }
    return true;
}

// The budget stored at budgetAt_ plus what has accrued since, capped at READ_BURST. With 100
// stored and 1000 a second, half a second later gives 600 if the cap allows it. Nothing is stored
// here; callers that do store it must move budgetAt_ along, or the same time is credited twice.
std::size_t NetworkLink::Budget(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - budgetAt_).count();
    const double budget = budget_ + (seconds > 0 ? seconds : 0) * static_cast<double>(budgetPerSecond_);
    return static_cast<std::size_t>(std::min(budget, static_cast<double>(READ_BURST)));
}

int NetworkLink::ReadPauseMs() const {
    const double budget = static_cast<double>(Budget(Clock::now()));
    if (budget >= READ_RESUME) return 0;
    const double ms = (READ_RESUME - budget) * 1000.0 / static_cast<double>(budgetPerSecond_);
    // Rounded up, so that the budget has reached READ_RESUME after the pause: with 112 in hand and
    // 1000 a second, 400 ms are missing and 401 is returned.
    return static_cast<int>(ms) + 1;
}

bool NetworkLink::Pump(int* errorCode, bool toTheEnd) {
    if (fd_ == NO_SOCKET) {
        *errorCode = net_error::NOT_CONNECTED;
        return false;
    }
    const Clock::time_point now = Clock::now();
    budget_ = static_cast<double>(Budget(now));
    budgetAt_ = now;
    std::uint8_t buf[4096];
    while (budget_ >= 1 || toTheEnd) {
        const std::size_t want = toTheEnd ? sizeof buf : std::min(sizeof buf, static_cast<std::size_t>(budget_));
        const long n = ReceiveSome(fd_, buf, want);
        if (n > 0) {
#ifdef TCP_QUICKACK
            // Acknowledge at once rather than with a delay: a server with Nagle's algorithm on
            // sends its next small segment (the boot loader's next request) only then.
            SetOption(fd_, IPPROTO_TCP, TCP_QUICKACK, 1);
#endif
            rfc2217::Bytes reply;
            const std::uint64_t decodedBefore = decodedData_;
            decoder_.Feed(buf, static_cast<std::size_t>(n), *this, reply);
            // Never more than was read (at most `want`): the budget does not go below 0.
            budget_ -= std::max(static_cast<double>(decodedData_ - decodedBefore), static_cast<double>(n) / 2);
            if (!reply.empty() && !SendRaw(reply, Clock::now() + std::chrono::seconds(1), errorCode)) {
                Ended();  // the answer could not go: what the server said last is in
                return false;
            }
            continue;
        }
        if (n == 0) {
            *errorCode = net_error::CLOSED;  // the server closed the connection
            Ended();
            return false;
        }
        const int code = LastSocketError();
        if (Interrupted(code)) continue;
        if (WouldBlock(code)) return true;
        *errorCode = code;
        Ended();
        return false;
    }
    return true;  // the budget is spent: the rest waits with TCP
}

void NetworkLink::Ended() { notice_ = rfc2217::CloseNoticeOf(tail_.data(), tailSize_); }

LossCause NetworkLink::EndCause() {
    if (notice_ == rfc2217::CloseNotice::None) {
        int ignored = 0;
        Pump(&ignored, true);
    }
    return notice_ == rfc2217::CloseNotice::KickedOff ? LossCause::TakenByOther : LossCause::ServerClosed;
}

// Pumps until done() holds. A condition that holds already succeeds even after the deadline and
// without touching the socket.
template <class Done>
bool NetworkLink::WaitFor(Done done, Clock::time_point deadline, int* errorCode) {
    while (!done()) {
        if (!Pump(errorCode)) return false;
        // Asked again before the clock is, so an answer taken in by the last Pump is not reported
        // as a time-out.
        if (done()) break;
        if (Clock::now() >= deadline) {
            *errorCode = net_error::TIMED_OUT;
            return false;
        }
        const int left = MsUntil(deadline);
        const int pause = ReadPauseMs();
        // With little budget left, unread bytes may keep the socket readable; waiting on it would
        // return at once and spin, so the thread sleeps until the budget has grown.
        if (pause > 0) {
            Pause(std::min(pause, left));
        } else {
            WaitSocket(fd_, false, left);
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
        if (*errorCode == net_error::TIMED_OUT) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            why = i18n::Fill(_("the server at {0} did not answer the request for {1} within {2} s"),
                             {name_, RateText(rate), std::to_string(seconds)});
        } else {
            // A send fails as soon as the close is known: what the server said before it may
            // still wait to be read, all of it, whatever the read budget of the line's rate.
            int ignored = 0;
            Pump(&ignored, true);
            if (notice_ == rfc2217::CloseNotice::None) Ended();  // a send that failed closed the socket
            if (notice_ != rfc2217::CloseNotice::None) {
                why = i18n::Fill(_("the port is held by another client of the server at {0} (another station?)"), {name_});
            } else {
                why = i18n::Fill(_("the connection to {0} ended while the line was being set up: {1}"),
                                 {name_, ErrorText(*errorCode)});
            }
        }
    } else if (confirmedRate_ != rate) {
        *errorCode = net_error::BAD_NAME;
        why = i18n::Fill(_("the server at {0} answered {1} to the request for {2}: its port cannot be set to that "
                           "rate, or it does not let clients set it"),
                         {name_, RateText(confirmedRate_), RateText(rate)});
    }
    if (!why.empty()) {
        if (errorText != nullptr) *errorText = why;
        return false;
    }
    return true;
}

// Empties this side first, then asks the server to drop what it holds. The server's answer is not
// waited for.
bool NetworkLink::PurgeInput(int* errorCode) {
    DropReceived();
    return SendRaw(rfc2217::PurgeData(rfc2217::PURGE_RECEIVE), Clock::now() + std::chrono::seconds(1), errorCode);
}

void NetworkLink::DropReceived() {
    int ignored = 0;
    // Brings bytes waiting in the socket into the buffer, as far as the budget allows, so they are
    // cleared with it. They pass through the decoder, so commands among them still take effect.
    Pump(&ignored);  // a failure shows at the next read or write
    data_.clear();
}

// Takes from the buffer only and does not read the socket, so Pump has to run for new bytes to
// appear. On false, byte is left untouched.
bool NetworkLink::PopData(std::uint8_t* byte) {
    if (data_.empty()) return false;
    *byte = data_.front();
    data_.pop_front();
    return true;
}

std::size_t NetworkLink::TakeData(std::uint8_t* out, std::size_t max) {
    const std::size_t n = std::min(max, data_.size());
    std::copy_n(data_.begin(), n, out);
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// Data is escaped so that the server does not take it for protocol commands. True means the system
// has accepted the bytes, not that the remote port has sent them.
bool NetworkLink::Write(const std::uint8_t* data, std::size_t count, Clock::time_point deadline, int* errorCode) {
    return SendRaw(rfc2217::EscapeData(data, count), deadline, errorCode);
}

// May be called again on a closed link. Received bytes not yet popped are lost, while the drop
// count and the confirmed rate stay readable until the next Connect gets through.
void NetworkLink::Close() {
    if (fd_ != NO_SOCKET) {
        CloseSocket(fd_);
        fd_ = NO_SOCKET;
    }
    data_.clear();
    name_.clear();
}

}  // namespace serial
