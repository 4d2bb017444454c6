// A real ser2net in front of a serial device, for tests, with the README's configuration: its own
// temporary directory, an RFC 2217 accepter on 127.0.0.1 and a free port, run in the foreground and
// stopped with the object.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

class Ser2netServer {
public:
    // Serves `device` (a pty's terminal side, or a link to it) as rfc2217://127.0.0.1:<Port()>.
    // With `kickOldUser` false a second client is turned away while one holds the port.
    explicit Ser2netServer(const std::string& device, bool kickOldUser = true) {
        char tmpl[] = "/tmp/brenvik-ser2net-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        port_ = FreePort();
        std::ofstream(dir_ / "ser2net.yaml") << "%YAML 1.1\n---\n"
                                             << "connection: &board\n"
                                             << "    accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << port_ << "\n"
                                             << "    connector: serialdev," << device << ",19200n81,local\n"
                                             << "    options:\n"
                                             << "      kickolduser: " << (kickOldUser ? "true" : "false") << "\n"
                                             << "      chardelay: false\n"
                                             << "      mdns: false\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string config = (dir_ / "ser2net.yaml").string();
            const std::string pidFile = (dir_ / "ser2net.pid").string();
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0 && !std::getenv("BRENVIK_SER2NET_LOG")) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execlp("ser2net", "ser2net", "-n", "-d", "-c", config.c_str(), "-P", pidFile.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once it accepts connections.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && !Listening()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Ser2netServer() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Ser2netServer(const Ser2netServer&) = delete;
    Ser2netServer& operator=(const Ser2netServer&) = delete;

    bool Running() const { return pid_ > 0 && ready_; }
    int Port() const { return port_; }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    // Ends the server (its connections close).
    void Stop() {
        // Reaping the child and resetting pid_ makes a second call do nothing, so a reused process
        // number is never signalled.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // A port that nothing listens on now.
    static int FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the kernel pick one at bind; getsockname then reads it
        // back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }

private:
    bool Listening() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        // Once true it stays true, whatever a later probe finds.
        ready_ = ready_ || ok;
        return ok;
    }

    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace testsupport
