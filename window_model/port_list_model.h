// The port list's entries and selection, as the machine's ports and the ports announced on the
// network come and go. The window reads them (at start, after a change of the device directory,
// at a poll) and hands them here with the path it has selected now; it shows what comes back.
// Which entry the user picks in between is the window's: the model is told the selection at
// each refresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace window_model {

// Shown after the simulated flight controller's port in the port list.
extern const char* const SIMULATED_PORT_LABEL;
// Shown at start when the machine's serial ports cannot be listed.
extern const char* const PORT_SEARCH_FAILED_TEXT;

// A port that a board announces on the network: the path to open (rfc2217://ADDRESS:PORT) and
// the announcement's service name and host, which the list shows instead of the path.
struct NetworkPort {
    std::string path;
    std::string name;  // "bench1-a"
    std::string host;  // "bench1.local"

    bool operator==(const NetworkPort&) const = default;
};

// What the machine's port list read gave: the ports, whether it was read whole, and whether its
// source (the registry's key, the device class directory) could be opened at all; and the
// ports announced on the network at the time.
struct FoundPorts {
    std::vector<std::string> paths;
    bool complete = true;
    bool opened = true;
    std::vector<NetworkPort> network{};
};

// The entries to show and which one is selected (-1: none).
struct PortListShown {
    std::vector<std::string> paths;
    int selected = -1;
    // With nothing selected: the text typed into the list's field stays (true) or the field is
    // emptied (false, the selected port vanished).
    bool keepTypedText = false;
};

class PortListModel {
public:
    // `simulatorPort`: listed first (empty: none); `extraPorts`: the paths given on the command
    // line, listed last in their order; `devRoot`: the device directory, left out of the names.
    PortListModel(std::string simulatorPort, std::vector<std::string> extraPorts, std::string devRoot);

    // The list at start: the simulator's port selected when there is one, else the last port.
    PortListShown Start(const FoundPorts& found);
    // True when the start's list could not be read at all, its source not opened
    // (PORT_SEARCH_FAILED_TEXT is shown); a list that failed after that keeps the ports read
    // before the failure, none at all for a failure at the first, and shows nothing.
    static bool StartFailed(const FoundPorts& found) { return !found.opened; }

    // A later read, with the path selected now (empty: none). Nothing changes (nullopt) when the
    // list was not read whole (its source not opened included: nothing is shown then either)
    // or lists the same ports with the same texts. Else new ports come in their place and
    // vanished ones go; the selection stays while its port is listed. With nothing selected (at
    // start, or after the selected port vanished) a port that appears is selected: the one that
    // vanished when it is back (while nothing else has been selected), else the last new one.
    std::optional<PortListShown> Refresh(const FoundPorts& found, const std::string& selectedPath);

    // The ports to list, in order: the simulator's, the machine's, those announced on the
    // network, the command line's. A network port already listed otherwise is left out there.
    std::vector<std::string> PortsToList(const FoundPorts& found) const;
    // An entry's text: the name under the device directory ("ttyUSB0", "pts/3"), the
    // simulator's followed by SIMULATED_PORT_LABEL; a network port listed last by its service
    // name and host ("bench1-a (bench1.local)"); control characters escaped.
    std::string EntryText(const std::string& path) const;
    bool IsSimulator(const std::string& path) const { return !simulatorPort_.empty() && path == simulatorPort_; }
    // The network port listed last at `path`, or none.
    const NetworkPort* NetworkPortAt(const std::string& path) const;

    const std::vector<std::string>& Listed() const { return listed_; }

private:
    // The network ports that PortsToList lists, in order: those not listed otherwise, each once.
    std::vector<NetworkPort> NetworkPortsToList(const FoundPorts& found) const;

    std::string simulatorPort_;
    std::vector<std::string> extraPorts_;
    std::string devRoot_;
    std::vector<std::string> listed_;
    std::vector<NetworkPort> network_;  // the network ports listed, in their order
    // The selected port that vanished, selected again when it comes back.
    std::string vanishedSelection_;
};

}  // namespace window_model
