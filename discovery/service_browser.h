// Boards announced on the local network by DNS-SD, found through the Avahi daemon
// (libavahi-client on its threaded poll). Linux only.
//
// The browser looks for every type of BROWSED_TYPES on every interface, resolves each service
// it sees and keeps those that IsRfc2217Service accepts. What it found is read from any thread
// with Present(); what it has to say (the daemon is not running, went away, came back) is
// collected for TakeNotices(). Nothing of it ever fails the program: without a daemon the
// browser finds nothing and says so once.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace discovery {

// A board announced on the network.
struct Service {
    std::string name;    // the service's instance name, as announced ("bench1-a")
    std::string type;    // "_iostream._tcp", "_rfc2217._tcp"
    std::string domain;  // "local"
    std::string host;    // the announcing host ("bench1.local")
    std::string port;    // the port to open: PortName of its preferred address
};

class ServiceBrowser {
public:
    ServiceBrowser();
    ~ServiceBrowser();  // stops the poll thread, then frees every Avahi object
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    // Starts browsing on a thread of Avahi's. False when it cannot even start (no memory for the
    // poll, the client refused at once): a notice says why, and Present() stays empty.
    bool Start();

    // The boards announced and resolved now, one per service (name, type, domain), in the order
    // of their names.
    std::vector<Service> Present() const;

    // What happened to the daemon since the last call, one line each, oldest first.
    std::vector<std::string> TakeNotices();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace discovery
