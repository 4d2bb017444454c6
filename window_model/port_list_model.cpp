/*
 * Merges the ports from several sources into one ordered list and works out which entry is
 * selected after each read. Start sets the remembered list and Refresh compares later reads with
 * it, replacing it only when something changed. Entry texts are looked up in the network ports
 * remembered by the same two calls, so they match the list last returned.
 */
#include "port_list_model.h"

#include <algorithm>
#include <utility>

#include "safe_text.h"

namespace window_model {

const char* const SIMULATED_PORT_LABEL = " (模拟飞控)";
const char* const PORT_SEARCH_FAILED_TEXT = "搜索串口失败，原因是注册表无法读!";

namespace {

int IndexOf(const std::vector<std::string>& paths, const std::string& path) {
    const auto found = std::find(paths.begin(), paths.end(), path);
    return found == paths.end() ? -1 : static_cast<int>(found - paths.begin());
}

}  // namespace

PortListModel::PortListModel(std::string simulatorPort, std::vector<std::string> extraPorts, std::string devRoot)
    : simulatorPort_(std::move(simulatorPort)), extraPorts_(std::move(extraPorts)), devRoot_(std::move(devRoot)) {}

std::vector<NetworkPort> PortListModel::NetworkPortsToList(const FoundPorts& found) const {
    std::vector<NetworkPort> listed;
    for (const NetworkPort& port : found.network) {
        const auto samePath = [&port](const NetworkPort& p) { return p.path == port.path; };
        // The path alone decides what is a duplicate: among network ports the first announcement
        // wins, and a path also given as an extra port keeps its later place in the list.
        const bool taken = IsSimulator(port.path) || IndexOf(found.paths, port.path) >= 0 ||
                           IndexOf(extraPorts_, port.path) >= 0 ||
                           std::any_of(listed.begin(), listed.end(), samePath);
        if (!taken) listed.push_back(port);
    }
    return listed;
}

std::vector<std::string> PortListModel::PortsToList(const FoundPorts& found) const {
    std::vector<std::string> paths;
    if (!simulatorPort_.empty()) paths.push_back(simulatorPort_);
    paths.insert(paths.end(), found.paths.begin(), found.paths.end());
    for (const NetworkPort& port : NetworkPortsToList(found)) paths.push_back(port.path);
    paths.insert(paths.end(), extraPorts_.begin(), extraPorts_.end());
    return paths;
}

const NetworkPort* PortListModel::NetworkPortAt(const std::string& path) const {
    const auto port =
        std::find_if(network_.begin(), network_.end(), [&path](const NetworkPort& p) { return p.path == path; });
    // The pointer leads into network_, so it must not be kept across the next Start or Refresh.
    return port == network_.end() ? nullptr : &*port;
}

std::string PortListModel::EntryText(const std::string& path) const {
    if (const NetworkPort* port = NetworkPortAt(path); port != nullptr && !port->name.empty())
        return safe_text::Printable(port->host.empty() ? port->name : port->name + " (" + port->host + ")");
    const std::string devPrefix = devRoot_ + "/";
    std::string shown = path;
    // The strict size test keeps a path equal to the prefix from being shown as an empty name.
    // With "/dev" as the root, "/dev/ttyUSB0" becomes "ttyUSB0".
    if (path.size() > devPrefix.size() && path.compare(0, devPrefix.size(), devPrefix) == 0)
        shown = path.substr(devPrefix.size());
    if (IsSimulator(path)) shown += SIMULATED_PORT_LABEL;
    return safe_text::Printable(shown);
}

PortListShown PortListModel::Start(const FoundPorts& found) {
    PortListShown shown;
    shown.paths = PortsToList(found);
    // An empty list gives 0 - 1 = -1, which means no selection.
    shown.selected = simulatorPort_.empty() ? static_cast<int>(shown.paths.size()) - 1 : 0;
    listed_ = shown.paths;
    network_ = NetworkPortsToList(found);
    vanishedSelection_.clear();
    return shown;
}

std::optional<PortListShown> PortListModel::Refresh(const FoundPorts& found, const std::string& selectedPath) {
    if (!found.complete) return std::nullopt;  // a list read in part would drop ports still there
    PortListShown shown;
    shown.paths = PortsToList(found);
    std::vector<NetworkPort> network = NetworkPortsToList(found);
    // The network ports are compared as well because a changed name or host alters an entry's text
    // while its path stays the same.
    if (shown.paths == listed_ && network == network_) return std::nullopt;

    int selected = IndexOf(shown.paths, selectedPath);
    if (selected < 0) {
        // If B was selected and only A remains, B is remembered and nothing is selected. When B
        // and a new C then appear, B is chosen before C. An empty selection leaves the remembered
        // path alone, so it survives further refreshes.
        if (!selectedPath.empty()) vanishedSelection_ = selectedPath;
        selected = IndexOf(shown.paths, vanishedSelection_);
        // Searches from the end for a path missing from the previous list, so listed_ must still
        // hold the old entries here.
        for (int i = static_cast<int>(shown.paths.size()) - 1; selected < 0 && i >= 0; --i)
            if (IndexOf(listed_, shown.paths[static_cast<std::size_t>(i)]) < 0) selected = i;
    }
    if (selected >= 0) vanishedSelection_.clear();
    shown.selected = selected;
    shown.keepTypedText = selected < 0 && selectedPath.empty();
    listed_ = shown.paths;
    network_ = std::move(network);
    return shown;
}

}  // namespace window_model
