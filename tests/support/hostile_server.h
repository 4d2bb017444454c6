// A network port's server that misbehaves on purpose (or, Polite, does not), for tests: it listens on 127.0.0.1 (a
// free port) on a thread of its own and treats each connection the way its Hostility says.
// It reads what the client sends throughout (so that the client is never held back by it)
// and counts those bytes, to show what a client sends back to a flood.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "rfc2217.h"

namespace testsupport {

enum class Hostility {
    DataFlood,              // data bytes as fast as the connection takes them; no rate answer
    IacFlood,               // IAC NOP as fast as the connection takes them
    NegotiationFlood,       // IAC WILL <unwanted option> for ever
    EndlessSubnegotiation,  // IAC SB COM-PORT 101 and never IAC SE
    WrongRate,              // every rate answered with 9600
    WrongRateLater,         // 19200 confirmed, every other rate answered with 9600
    NoRateAnswer,           // reads everything, answers nothing
    Trickle,                // one data byte every 300 ms; no rate answer
    CloseAtOnce,            // closes each connection as soon as it is made
    ResetAtOnce,            // resets each connection as soon as it is made
    CloseAfterRate,         // confirms the first rate, then closes
    FloodAfterRate,         // confirms every rate, and floods data from the first one on
    EscapedFloodAfterRate,  // the same with data bytes 0xFF, each doubled on the connection
    Polite,                 // confirms every rate and answers every purge; sends nothing else
    RatesOnly,              // confirms every rate; answers no purge and sends nothing else
};

class HostileServer {
public:
    explicit HostileServer(Hostility how) : how_(how) {
        std::uint16_t port = 0;
        listener_ = testsupport::ListenOnLoopback(&port);
        if (listener_ < 0) return;
        port_ = port;
        thread_ = std::thread([this] { Serve(); });
    }
    ~HostileServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    bool Running() const { return listener_ >= 0; }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    // Bytes received from clients so far.
    std::uint64_t BytesReceived() const { return received_; }
    int Connections() const { return connections_; }
    // PURGE-DATA commands received so far.
    int PurgeRequests() const { return purges_; }
    // Data bytes received so far (after the rate's answer went out, Polite).
    std::uint64_t DataReceived() const { return data_; }
    // How many reads of the connection brought data bytes (Polite, RatesOnly).
    int DataReads() const { return dataReads_; }

private:
    // What the client asked for: its rate requests.
    struct Requests : serial::rfc2217::Listener {
        std::vector<std::uint32_t> rates;
        int purges = 0;
        std::uint64_t data = 0;
        void OnData(std::uint8_t) override { ++data; }
        void OnComPort(std::uint8_t command, const serial::rfc2217::Bytes& value) override {
            if (command == serial::rfc2217::CPC_SET_BAUDRATE) rates.push_back(serial::rfc2217::DecodeRate(value));
            if (command == serial::rfc2217::CPC_PURGE_DATA) ++purges;
        }
    };

    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            ++connections_;
            Handle(fd);
            ::close(fd);
        }
    }

    // Sends what it can of `bytes` now; false when the connection is gone.
    static bool SendSome(int fd, const std::vector<std::uint8_t>& bytes) {
        const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return w >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    // Sends on from `*offset` in a stream that repeats `bytes` for ever; false when the
    // connection is gone.
    static bool SendOn(int fd, const std::vector<std::uint8_t>& bytes, std::size_t* offset) {
        const ssize_t w = ::send(fd, bytes.data() + *offset, bytes.size() - *offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) *offset = (*offset + static_cast<std::size_t>(w)) % bytes.size();
        return w >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    static std::vector<std::uint8_t> RateAnswer(std::uint32_t rate) {
        serial::rfc2217::Bytes value = {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                                        static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
        return serial::rfc2217::ComPortCommand(serial::rfc2217::CPC_SET_BAUDRATE + serial::rfc2217::SERVER_OFFSET,
                                               value);
    }

    void Handle(int fd) {
        using namespace serial::rfc2217;
        if (how_ == Hostility::CloseAtOnce) return;
        if (how_ == Hostility::ResetAtOnce) {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return;
        }
        std::vector<std::uint8_t> flood;
        switch (how_) {
            case Hostility::DataFlood:
            case Hostility::FloodAfterRate: flood.assign(64 * 1024, 0x55); break;
            case Hostility::EscapedFloodAfterRate: flood.assign(64 * 1024, IAC); break;
            case Hostility::IacFlood:
                for (int i = 0; i < 32 * 1024; ++i) flood.insert(flood.end(), {IAC, 241});
                break;
            case Hostility::NegotiationFlood:
                for (int i = 0; i < 16 * 1024; ++i) flood.insert(flood.end(), {IAC, WILL, 99});
                break;
            default: break;
        }
        if (how_ == Hostility::EndlessSubnegotiation) {
            // The opening once, then its body for ever.
            const std::vector<std::uint8_t> opening = {IAC, SB, OPT_COM_PORT, CPC_SET_BAUDRATE + SERVER_OFFSET};
            std::size_t sent = 0;
            while (sent < opening.size() && !stop_) {
                const ssize_t w = ::send(fd, opening.data() + sent, opening.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += static_cast<std::size_t>(w);
            }
            flood.assign(64 * 1024, 0x20);
        }
        Decoder decoder;
        Requests requests;
        std::size_t answered = 0;
        std::size_t floodOffset = 0;
        bool flooding = how_ != Hostility::FloodAfterRate && how_ != Hostility::EscapedFloodAfterRate;
        auto lastTrickle = std::chrono::steady_clock::now();
        while (!stop_) {
            pollfd p{fd, static_cast<short>(POLLIN | (flood.empty() || !flooding ? 0 : POLLOUT)), 0};
            ::poll(&p, 1, 20);
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return;  // the client closed
            if (n > 0) {
                received_ += static_cast<std::uint64_t>(n);
                Bytes ignored;
                const int purgesBefore = requests.purges;
                decoder.Feed(buf, static_cast<std::size_t>(n), requests, ignored);
                purges_ = requests.purges;
                if (requests.data != data_) ++dataReads_;
                data_ = requests.data;
                if (how_ == Hostility::Polite) {
                    for (int k = purgesBefore; k < requests.purges; ++k) {
                        if (!SendSome(fd, ComPortCommand(CPC_PURGE_DATA + SERVER_OFFSET, {PURGE_RECEIVE}))) return;
                    }
                }
            }
            for (; answered < requests.rates.size(); ++answered) {
                const std::uint32_t asked = requests.rates[answered];
                switch (how_) {
                    case Hostility::WrongRate:
                        if (!SendSome(fd, RateAnswer(9600))) return;
                        break;
                    case Hostility::WrongRateLater:
                        if (!SendSome(fd, RateAnswer(asked == 19200 ? asked : 9600))) return;
                        break;
                    case Hostility::CloseAfterRate:
                        // An orderly close: what the client sent is read first, so that the
                        // close is not a reset that could overtake the answer.
                        SendSome(fd, RateAnswer(asked));
                        ::shutdown(fd, SHUT_WR);
                        for (int i = 0; i < 100 && ::recv(fd, buf, sizeof buf, 0) != 0; ++i) ::poll(nullptr, 0, 10);
                        return;
                    case Hostility::FloodAfterRate:
                    case Hostility::EscapedFloodAfterRate:
                        if (!SendSome(fd, RateAnswer(asked))) return;
                        flooding = true;
                        break;
                    case Hostility::Polite:
                    case Hostility::RatesOnly:
                        if (!SendSome(fd, RateAnswer(asked))) return;
                        break;
                    default: break;
                }
            }
            if (flooding && !flood.empty() && (p.revents & POLLOUT) != 0 && !SendOn(fd, flood, &floodOffset)) return;
            if (how_ == Hostility::Trickle &&
                std::chrono::steady_clock::now() - lastTrickle >= std::chrono::milliseconds(300)) {
                lastTrickle = std::chrono::steady_clock::now();
                if (!SendSome(fd, {0x55})) return;
            }
        }
    }

    Hostility how_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> purges_{0};
    std::atomic<std::uint64_t> data_{0};
    std::atomic<int> dataReads_{0};
};

}  // namespace testsupport
