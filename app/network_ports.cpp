#include "network_ports.h"

#include <memory>
#include <utility>

#ifdef BRENVIK_HAVE_DISCOVERY
#include "service_browser.h"
#endif

namespace app {

#ifdef BRENVIK_HAVE_DISCOVERY

NetworkPortSource BrowseNetworkPorts(std::function<void(const std::string&)> notice) {
    // Shared by the copies of the source; the last one to go stops the browser.
    auto browser = std::make_shared<discovery::ServiceBrowser>();
    browser->Start();  // a failure to start is one of its notices; the list has no ports then
    return [browser, notice = std::move(notice)] {
        std::vector<window_model::NetworkPort> ports;
        for (const discovery::Service& service : browser->Present())
            ports.push_back({service.port, service.name, service.host});
        for (const std::string& line : browser->TakeNotices())
            if (notice) notice(line);
        return ports;
    };
}

#else

NetworkPortSource BrowseNetworkPorts(std::function<void(const std::string&)>) { return {}; }

#endif

}  // namespace app
