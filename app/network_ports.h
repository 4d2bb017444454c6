// The ports that boards announce on the network by DNS-SD, for the window's port list. Where the
// program is built without discovery (no Avahi client library, not Linux) there are none.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "port_list_model.h"

namespace app {

// The ports announced now; called at each refresh of the port list, on the GUI thread.
using NetworkPortSource = std::function<std::vector<window_model::NetworkPort>()>;

// A source that browses from now on; each call also hands what the browser has had to say since
// the last (no daemon, the daemon came back) to `notice`, a line at a time. Empty where the
// program is built without discovery.
NetworkPortSource BrowseNetworkPorts(std::function<void(const std::string&)> notice);

}  // namespace app
