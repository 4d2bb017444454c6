// A second RFC 2217 server, written by other hands than ser2net: python3-serial's PortManager
// (tests/support/rfc2217_server.py) in front of a serial device on 127.0.0.1 and a free port,
// stopped with the object. BRENVIK_RFC2217_SERVER names the script.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "process.h"
#include "ser2net_server.h"

namespace testsupport {

class PySerialServer {
public:
    explicit PySerialServer(const std::string& device)
        : port_(Ser2netServer::FreePort()),
          process_({"/usr/bin/python3", BRENVIK_RFC2217_SERVER, device, std::to_string(port_)}) {
        ready_ = process_.ReadLine(std::chrono::seconds(10)) == "listening";
    }
    ~PySerialServer() { process_.Signal(SIGTERM); }
    PySerialServer(const PySerialServer&) = delete;
    PySerialServer& operator=(const PySerialServer&) = delete;

    bool Running() const { return ready_; }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    std::string Err() { return process_.Err(); }

private:
    int port_;
    e2e::Process process_;
    bool ready_ = false;
};

}  // namespace testsupport
