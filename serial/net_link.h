// A serial port on another machine: a TCP connection to an RFC 2217 server (ser2net, say)
// that carries the data and the line settings. POSIX sockets, or Winsock on Windows (the same
// code through a small shim in net_link.cpp); the caller waits on Socket() (poll, or
// WSAEventSelect on Windows).
//
// The rate is changed in place on the same connection (a server may hand its port to someone
// else between two connections), and the first byte at a new rate goes out only after the
// server has answered the rate.
//
// What the server sends is bounded two ways, so that a server that floods (data, or Telnet
// commands) costs neither memory nor much time: at most MAX_BUFFERED_DATA data bytes wait for
// the owner (more are dropped, like a UART's overrun), and the connection is read no faster
// than a line at the rate set could fill it (ReadBudget; the rest stays with TCP, which holds
// the server back). Every wait is counted in time, whatever arrives meanwhile.
#pragma once

// No Winsock header here: its macros would clash with names of this library's headers.
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "rfc2217.h"
#include "serial_port.h"

namespace serial {

// A connected socket: a file descriptor, or a SOCKET on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle NO_SOCKET = ~SocketHandle{0};  // INVALID_SOCKET
#else
using SocketHandle = int;
inline constexpr SocketHandle NO_SOCKET = -1;
#endif

// The link's own failures, in the platform's socket codes (errno, or WSAGetLastError() on
// Windows), which PortError::FromSystem maps like the system's.
namespace net_error {
#ifdef _WIN32
inline constexpr int BAD_NAME = 10022;       // WSAEINVAL: not rfc2217://HOST:PORT; a rate refused
inline constexpr int NO_HOST = 10065;        // WSAEHOSTUNREACH
inline constexpr int TIMED_OUT = 10060;      // WSAETIMEDOUT
inline constexpr int CLOSED = 10054;         // WSAECONNRESET: the server closed the connection
inline constexpr int NOT_CONNECTED = 10038;  // WSAENOTSOCK
#else
inline constexpr int BAD_NAME = EINVAL;
inline constexpr int NO_HOST = EHOSTUNREACH;
inline constexpr int TIMED_OUT = ETIMEDOUT;
inline constexpr int CLOSED = ECONNRESET;
inline constexpr int NOT_CONNECTED = EBADF;
#endif
}  // namespace net_error

// "rfc2217://HOST:PORT" (HOST may be [v6-address]; PORT 1 to 65535). IsNetworkPortName is in
// serial_port.h.
bool ParseNetworkPortName(const std::string& name, std::string* host, std::string* service);
// How a network port is named, for messages about a name that is not one.
inline constexpr const char* NETWORK_PORT_USAGE =
    "a network port is named rfc2217://HOST:PORT (HOST a name, an IPv4 address or [an IPv6 "
    "address], PORT 1 to 65535), e.g. rfc2217://127.0.0.1:2000";

// One address a name stands for.
struct ResolvedAddress {
#ifdef _WIN32
    alignas(8) unsigned char address[128]{};  // a SOCKADDR_STORAGE
    int length = 0;
#else
    sockaddr_storage address{};
    socklen_t length = 0;
#endif
    int family = 0;
};
// Looks up HOST and PORT: the addresses in the order to try, or false with the resolver's own
// words for why not.
using NameLookup = std::function<bool(const std::string& host, const std::string& service,
                                      std::vector<ResolvedAddress>* found, std::string* error)>;
// The system's resolver (getaddrinfo).
bool SystemNameLookup(const std::string& host, const std::string& service, std::vector<ResolvedAddress>* found,
                      std::string* error);
// The lookup every NetworkLink uses from now on (an empty function: the system's again).
// For tests, which must not ask the system's resolver about names it would send elsewhere.
void SetNameLookup(NameLookup lookup);

// Data bytes kept for the owner at most. The monitor hands every byte on as soon as it has
// read it, so they pile up only while the line is being set up (the rate's answer is waited
// for) or while nobody reads: 4096 bytes are more than 0.35 s of a line at 115200 bit/s, more
// than any frame of the link, and what a UART driver's own receive buffer holds.
inline constexpr std::size_t MAX_BUFFERED_DATA = 4096;
// What the read budget allows a second at `rate` bit/s, in the line's bytes: what a line
// carries, rate / 10 bytes (a start bit, 8 data bits, a stop bit), and a sixteenth more for a
// line whose clock runs a little fast. A read is charged its data bytes, or half its connection
// bytes when that is more: a data byte 0xFF comes doubled, so a line full of them fills the
// connection twice over, and the bytes of Telnet commands, which the owner never sees, cost
// half a byte each. Only a server that sends more than its line can carry is held back, and
// then the owner handles (one delivery a byte) about what a local line full at the same rate
// brings. Never below MIN_READ_BUDGET, which also applies before the line is set up.
inline constexpr std::size_t MIN_READ_BUDGET = 4096;
constexpr std::size_t ReadBudget(std::uint32_t rate) {
    const std::size_t line = rate / 10;
    return line + line / 16 > MIN_READ_BUDGET ? line + line / 16 : MIN_READ_BUDGET;
}
// The most read at once, and the burst the budget allows after a quiet spell (a server may
// pass on what its port received in one go).
inline constexpr std::size_t READ_BURST = 8 * 1024;

class NetworkLink : private rfc2217::Listener {
public:
    NetworkLink() = default;
    ~NetworkLink() { Close(); }
    NetworkLink(const NetworkLink&) = delete;
    NetworkLink& operator=(const NetworkLink&) = delete;

    // Looks the name up, connects within `timeout` (lookup, connection and greeting together),
    // and negotiates. False with a socket code (errno, WSAGetLastError()) and a text for the
    // user: EINVAL and NETWORK_PORT_USAGE for a name that is not rfc2217://HOST:PORT;
    // EHOSTUNREACH and the resolver's words for a host that is not found; ECONNREFUSED,
    // ETIMEDOUT, ... otherwise (the WSAE... codes of the same names on Windows).
    bool Connect(const std::string& name, std::chrono::milliseconds timeout, int* errorCode, std::string* errorText);
    bool Connected() const { return fd_ != NO_SOCKET; }
    SocketHandle Fd() const { return fd_; }

    // Sets the line up (rate, data bits, parity, stop bits, RTS on) and waits up to `timeout`
    // for the server's answer to the rate. False when the connection failed or the server did
    // not confirm the rate (another rate, or no answer in time), with a socket code in *errorCode and
    // a text that names the server and what it answered. A server that does not answer
    // modem-line changes (on a pseudo-terminal) is not waited for.
    bool Configure(std::uint32_t rate, char parity, std::uint32_t dataBits, std::uint32_t stopBits,
                   std::chrono::milliseconds timeout, int* errorCode, std::string* errorText = nullptr);
    // Asks the server to throw away what it received from the line and has not sent yet; the
    // data already here is dropped too.
    bool PurgeInput(int* errorCode);
    // Drops the data that has arrived here, without asking the server: the purge before each
    // write. The server passes on what its port receives at once, so what it still holds is on
    // its way; asking it costs an answer per write, which a server with Nagle's algorithm on
    // (ser2net's default) holds back with the next data until our acknowledgement comes.
    void DropReceived();

    // Reads what the connection holds, as far as the read budget allows (`toTheEnd`: all of it,
    // for a connection that has ended), without waiting, and decodes it. False when the
    // connection is gone (closed by the server, or an error; its code in *errorCode).
    bool Pump(int* errorCode, bool toTheEnd = false);
    // 0 when the connection may be read now; otherwise the milliseconds until the read budget
    // allows it again (the caller waits that long instead of polling the socket).
    int ReadPauseMs() const;
    std::size_t DataWaiting() const { return data_.size(); }
    // The oldest received data byte; false when none waits.
    bool PopData(std::uint8_t* byte);
    // The oldest received data bytes, up to `max`, into `out`; how many.
    std::size_t TakeData(std::uint8_t* out, std::size_t max);
    // Data bytes dropped because MAX_BUFFERED_DATA were waiting.
    std::uint64_t DroppedData() const { return droppedData_; }

    // Sends `count` data bytes (0xFF doubled) whole, waiting for the connection to take them
    // until `deadline`. False with a socket code (ETIMEDOUT at the deadline).
    bool Write(const std::uint8_t* data, std::size_t count, std::chrono::steady_clock::time_point deadline,
               int* errorCode);

    void Close();

    // What the server said right before it closed the connection (rfc2217::CloseNoticeOf the
    // last data bytes), once a read has met the close; None before, and when it said nothing.
    rfc2217::CloseNotice ServerNotice() const { return notice_; }
    // Why the connection ended, for the owner of the line: TakenByOther when the server said it
    // gave the port to another client, else ServerClosed. What is left is read first: a failed
    // write may tell of the close before the server's last words have been read.
    LossCause EndCause();

    // The rate the server last confirmed (0 before).
    std::uint32_t ConfirmedRate() const { return confirmedRate_; }
    // The name connected to.
    const std::string& Name() const { return name_; }

private:
    using Clock = std::chrono::steady_clock;
    void OnData(std::uint8_t byte) override;
    void OnComPort(std::uint8_t command, const rfc2217::Bytes& value) override;
    bool SendRaw(const rfc2217::Bytes& bytes, Clock::time_point deadline, int* errorCode);
    // Pumps until `done` or the deadline; false on a failure or the deadline (ETIMEDOUT).
    template <class Done>
    bool WaitFor(Done done, Clock::time_point deadline, int* errorCode);
    // Bytes the read budget allows now.
    std::size_t Budget(Clock::time_point now) const;
    // A read met the close (or a reset): what the server said last is known now.
    void Ended();

    SocketHandle fd_ = NO_SOCKET;
    std::string name_;
    rfc2217::Decoder decoder_;
    std::deque<std::uint8_t> data_;
    std::uint64_t droppedData_ = 0;
    std::uint64_t decodedData_ = 0;  // data bytes decoded, kept or dropped: what a read is charged
    // The last data bytes received (the newest CLOSE_NOTICE_TAIL at least, kept or dropped
    // alike), for what the server says before it closes.
    std::array<std::uint8_t, 2 * rfc2217::CLOSE_NOTICE_TAIL> tail_{};
    std::size_t tailSize_ = 0;
    rfc2217::CloseNotice notice_ = rfc2217::CloseNotice::None;
    std::uint32_t confirmedRate_ = 0;
    bool rateAnswered_ = false;
    // The read budget: line bytes allowed at `budgetAt`, growing by budgetPerSecond_ up to
    // READ_BURST.
    std::size_t budgetPerSecond_ = MIN_READ_BUDGET;
    double budget_ = static_cast<double>(READ_BURST);
    Clock::time_point budgetAt_{};
};

}  // namespace serial
