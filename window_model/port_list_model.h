// The port list's entries and selection, as the machine's ports come and go. The window reads
// the machine's ports (at start, after a change of the device directory, at a poll) and hands
// them here with the path it has selected now; it shows what comes back. Which entry the user
// picks in between is the window's: the model is told the selection at each refresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace window_model {

// Shown after the simulated flight controller's port in the port list.
extern const char* const SIMULATED_PORT_LABEL;
// Shown at start when the machine's serial ports cannot be listed.
extern const char* const PORT_SEARCH_FAILED_TEXT;

// What the machine's port list read gave: the ports, whether it was read whole, and whether its
// source (the registry's key, the device class directory) could be opened at all.
struct FoundPorts {
    std::vector<std::string> paths;
    bool complete = true;
    bool opened = true;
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
    // or lists the same ports. Else new ports come in their place and
    // vanished ones go; the selection stays while its port is listed. With nothing selected (at
    // start, or after the selected port vanished) a port that appears is selected: the one that
    // vanished when it is back (while nothing else has been selected), else the last new one.
    std::optional<PortListShown> Refresh(const FoundPorts& found, const std::string& selectedPath);

    // The ports to list, in order: the simulator's, the machine's, the command line's.
    std::vector<std::string> PortsToList(const std::vector<std::string>& found) const;
    // An entry's text: the name under the device directory ("ttyUSB0", "pts/3"), the
    // simulator's followed by SIMULATED_PORT_LABEL, control characters escaped.
    std::string EntryText(const std::string& path) const;
    bool IsSimulator(const std::string& path) const { return !simulatorPort_.empty() && path == simulatorPort_; }

    const std::vector<std::string>& Listed() const { return listed_; }

private:
    std::string simulatorPort_;
    std::vector<std::string> extraPorts_;
    std::string devRoot_;
    std::vector<std::string> listed_;
    // The selected port that vanished, selected again when it comes back.
    std::string vanishedSelection_;
};

}  // namespace window_model
