/*
 * Turns the services found by a discovery browser into ports that appear and vanish between two
 * polls. The constructor starts the browser; each Poll compares its present services with the map
 * kept from the poll before, replaces that map and adds the browser's notices. The comparison
 * itself is a static function without state of its own, so it can run without a network.
 */
#include "network_watcher.h"

#include <algorithm>
#include <cctype>

#include "port_list.h"
#include "service_browser.h"

namespace cli {

namespace {

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool ServiceNameMatches(const std::vector<std::string>& patterns, const std::string& name) {
    // Without this, an empty list would match nothing, as any_of over no patterns is false.
    if (patterns.empty()) return true;
    // DNS names are compared without regard to case.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return WildcardMatch(Upper(p), Upper(name)); });
}

NetworkWatcher::NetworkWatcher(std::vector<std::string> servicePatterns)
    : patterns_(std::move(servicePatterns)), browser_(std::make_unique<discovery::ServiceBrowser>()) {
    browser_->Start();
}

// Defined here because the header only declares ServiceBrowser, and unique_ptr needs the complete
// type to delete it.
NetworkWatcher::~NetworkWatcher() = default;

PortSource::Change NetworkWatcher::Diff(const std::map<std::string, PortSource::Announced>& before,
                                        const std::vector<discovery::Service>& now,
                                        const std::vector<std::string>& patterns,
                                        std::map<std::string, PortSource::Announced>* present) {
    std::map<std::string, Announced> seen;
    for (const discovery::Service& s : now) {
        if (!ServiceNameMatches(patterns, s.name)) continue;
        // Two services at one address and port are one port: the first name counts.
        seen.emplace(s.port, Announced{s.name, s.host});
    }
    Change change;
    for (const auto& [port, announced] : seen) {
        // Only the port counts: a service renamed at the same address is neither appeared nor
        // vanished, though the map takes its new name.
        if (!before.count(port)) {
            change.appeared.push_back(port);
            change.announced[port] = announced;
        }
    }
    for (const auto& [port, announced] : before) {
        if (!seen.count(port)) change.vanished.push_back(port);
    }
    std::sort(change.appeared.begin(), change.appeared.end(), serial::NaturalLess);
    std::sort(change.vanished.begin(), change.vanished.end(), serial::NaturalLess);
    *present = std::move(seen);
    return change;
}

PortSource::Change NetworkWatcher::Poll() {
    // present_ is both the old state and the output. That works because Diff writes the output
    // only after its last read of `before`; an earlier write would hide every change.
    Change change = Diff(present_, browser_->Present(), patterns_, &present_);
    change.notices = browser_->TakeNotices();
    return change;
}

}  // namespace cli
