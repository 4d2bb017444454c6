// The farm station's eyes: boards announced on the network by DNS-SD (ser2net with
// `mdns: true`), as ports rfc2217://ADDRESS:PORT that appear and vanish with their
// announcements. Built where Avahi's client library is (BRENVIK_HAVE_DISCOVERY).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "port_watcher.h"

namespace discovery {
class ServiceBrowser;
struct Service;
}  // namespace discovery

namespace cli {

// True when an announced service's name matches one of `patterns` (`*` and `?`, any case);
// every name matches when there are none.
bool ServiceNameMatches(const std::vector<std::string>& patterns, const std::string& name);

class NetworkWatcher : public PortSource {
public:
    // Starts browsing. Unlike device files, every board announced counts as appearing, those
    // announced before the start too: the browser learns of them only after it.
    explicit NetworkWatcher(std::vector<std::string> servicePatterns);
    ~NetworkWatcher() override;

    // A port appears when a service that matches the patterns is announced and resolved, and
    // vanishes with its announcement (or when it resolves to another address: the old port
    // vanishes, the new one appears).
    Change Poll() override;

    // The diff of two looks, for the tests: `before` and `now` by port.
    static Change Diff(const std::map<std::string, PortSource::Announced>& before,
                       const std::vector<discovery::Service>& now, const std::vector<std::string>& patterns,
                       std::map<std::string, PortSource::Announced>* present);

private:
    std::vector<std::string> patterns_;
    std::unique_ptr<discovery::ServiceBrowser> browser_;
    std::map<std::string, Announced> present_;  // by port
};

}  // namespace cli
