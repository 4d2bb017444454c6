// A serial port on another machine: a TCP connection to an RFC 2217 server (ser2net, say)
// that carries the data and the line settings. POSIX sockets; the caller polls Fd().
//
// The rate is changed in place on the same connection (a server may hand its port to someone
// else between two connections), and the first byte at a new rate goes out only after the
// server has answered the rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "rfc2217.h"

namespace serial {

// "rfc2217://HOST:PORT" (HOST may be [v6-address]).
bool IsNetworkPortName(const std::string& name);
bool ParseNetworkPortName(const std::string& name, std::string* host, std::string* service);

class NetworkLink : private rfc2217::Listener {
public:
    NetworkLink() = default;
    ~NetworkLink() { Close(); }
    NetworkLink(const NetworkLink&) = delete;
    NetworkLink& operator=(const NetworkLink&) = delete;

    // Resolves the name with the system resolver, connects within `timeout`, and negotiates.
    // False with an errno value (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ...; EINVAL for a name
    // that is not rfc2217://HOST:PORT, EHOSTUNREACH for a host that does not resolve) and a text.
    bool Connect(const std::string& name, std::chrono::milliseconds timeout, int* errorCode, std::string* errorText);
    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Sets the line up (rate, data bits, parity, stop bits, RTS on) and waits up to `timeout`
    // for the server's answer to the rate. False (errno set) when the connection failed or the
    // server did not confirm the rate. A server that does not answer modem-line changes (on a
    // pseudo-terminal) is not waited for.
    bool Configure(std::uint32_t rate, char parity, std::uint32_t dataBits, std::uint32_t stopBits,
                   std::chrono::milliseconds timeout, int* errorCode);
    // Asks the server to throw away what it received from the line and has not sent yet; the
    // data already here is dropped too.
    bool PurgeInput(int* errorCode);

    // Reads what the connection holds without waiting and decodes it. False when the
    // connection is gone (closed by the server, or an error; errno in *errorCode).
    bool Pump(int* errorCode);
    std::size_t DataWaiting() const { return data_.size(); }
    // The oldest received data byte; false when none waits.
    bool PopData(std::uint8_t* byte);

    // Sends `count` data bytes (0xFF doubled) whole, waiting for the connection to take them
    // until `deadline`. False with errno (ETIMEDOUT at the deadline).
    bool Write(const std::uint8_t* data, std::size_t count, std::chrono::steady_clock::time_point deadline,
               int* errorCode);

    void Close();

    // The rate the server last confirmed (0 before).
    std::uint32_t ConfirmedRate() const { return confirmedRate_; }

private:
    void OnData(std::uint8_t byte) override { data_.push_back(byte); }
    void OnComPort(std::uint8_t command, const rfc2217::Bytes& value) override;
    bool SendRaw(const rfc2217::Bytes& bytes, std::chrono::steady_clock::time_point deadline, int* errorCode);
    // Pumps until `done` or the deadline; false on a failure or the deadline (ETIMEDOUT).
    template <class Done>
    bool WaitFor(Done done, std::chrono::steady_clock::time_point deadline, int* errorCode);

    int fd_ = -1;
    rfc2217::Decoder decoder_;
    std::deque<std::uint8_t> data_;
    std::uint32_t confirmedRate_ = 0;
    bool rateAnswered_ = false;
};

}  // namespace serial
