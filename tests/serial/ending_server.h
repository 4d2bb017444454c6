// A network port's server that ends connections the way ser2net does, for tests: it listens on
// 127.0.0.1 (a free port), serves one connection at a time on a thread of its own, and greets
// each with ser2net's own negotiation. Made with words for the open, it says them right after
// the greeting and ends the connection there ("Port already in use"); made without, it confirms
// every rate until End says what to say last and how to end.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "rfc2217.h"

namespace serial_test {

class EndingServer {
public:
    enum class Ending {
        Close,  // an orderly close (FIN)
        Reset,  // a reset (RST), as a server that closes with the client's bytes unread sends
    };
    struct Last {
        std::string words;
        Ending how;
    };

    // What ser2net 4 sends a new connection before anything else.
    static inline const std::vector<std::uint8_t> SER2NET_GREETING = {
        0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE, 0x01, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF,
        0xFD, 0x2C};

    EndingServer() { Listen(); }
    EndingServer(std::string wordsAtOpen, Ending how) : atOpen_(Last{std::move(wordsAtOpen), how}) { Listen(); }
    ~EndingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    EndingServer(const EndingServer&) = delete;
    EndingServer& operator=(const EndingServer&) = delete;

    bool Running() const { return listener_ >= 0; }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    // Rates confirmed so far, over all connections.
    int RatesConfirmed() const { return rates_; }

    // The connection being served (or the next one) gets `words` as data, then ends `how`.
    void End(std::string words, Ending how) {
        std::lock_guard<std::mutex> lock(lock_);
        end_ = Last{std::move(words), how};
    }

private:
    struct Requests : serial::rfc2217::Listener {
        std::vector<std::uint32_t> rates;
        void OnData(std::uint8_t) override {}
        void OnComPort(std::uint8_t command, const serial::rfc2217::Bytes& value) override {
            if (command == serial::rfc2217::CPC_SET_BAUDRATE) rates.push_back(serial::rfc2217::DecodeRate(value));
        }
    };

    void Listen() {
        std::uint16_t port = 0;
        listener_ = testsupport::ListenOnLoopback(&port);
        if (listener_ < 0) return;
        port_ = port;
        thread_ = std::thread([this] { Serve(); });
    }

    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Handle(fd);
        }
    }

    static bool SendAll(int fd, const std::uint8_t* data, std::size_t count) {
        while (count > 0) {
            const ssize_t w = ::send(fd, data, count, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            data += w;
            count -= static_cast<std::size_t>(w);
        }
        return true;
    }

    // Sends `first` and the last words in one write, then ends the connection.
    static void Finish(int fd, std::vector<std::uint8_t> first, const Last& last) {
        first.insert(first.end(), last.words.begin(), last.words.end());
        SendAll(fd, first.data(), first.size());
        if (last.how == Ending::Reset) {
            // The words on their way first: a reset throws away what the kernel has not sent
            // yet, and under load it may not have sent them (a loss no client could undo).
            for (int i = 0; i < 1000; ++i) {
                int unsent = 0;
                if (::ioctl(fd, TIOCOUTQ, &unsent) < 0 || unsent == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            // Nothing of the client's left unread, so that the close goes out as a FIN.
            std::uint8_t buf[4096];
            while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
    }

    void Handle(int fd) {
        using namespace serial::rfc2217;
        // As ser2net's tcp(nodelay): what is sent goes out at once, before a close can overtake it.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (atOpen_) {
            Finish(fd, SER2NET_GREETING, *atOpen_);
            return;
        }
        if (!SendAll(fd, SER2NET_GREETING.data(), SER2NET_GREETING.size())) {
            ::close(fd);
            return;
        }
        Decoder decoder;
        Requests requests;
        std::size_t answered = 0;
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lock(lock_);
                if (end_) {
                    Finish(fd, {}, *end_);
                    end_.reset();
                    return;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the client went away
            if (n < 0) continue;
            Bytes ignored;
            decoder.Feed(buf, static_cast<std::size_t>(n), requests, ignored);
            for (; answered < requests.rates.size(); ++answered) {
                const std::uint32_t rate = requests.rates[answered];
                const Bytes answer = ComPortCommand(
                    CPC_SET_BAUDRATE + SERVER_OFFSET, {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                                                       static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)});
                if (!SendAll(fd, answer.data(), answer.size())) break;
                ++rates_;
            }
        }
        ::close(fd);
    }

    const std::optional<Last> atOpen_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rates_{0};
    std::mutex lock_;
    std::optional<Last> end_;
};

}  // namespace serial_test
