// When the window writes the session's own lines to the log file: the port opened or closed
// (the port button changed what it offers), an upgrade started or ended (the upgrade button was
// disabled or enabled again). The controller sets the buttons more often than that (the same
// text again, a refused press that disables nothing); only a change makes a line.
#pragma once

#include <optional>
#include <string>

namespace window_model {

// The port button's texts, by which a window tells an open port from a closed one.
extern const char* const PORT_OPEN_BUTTON_TEXT;    // "关闭串口": the port is open
extern const char* const PORT_CLOSED_BUTTON_TEXT;  // "打开串口"

class SessionNotes {
public:
    explicit SessionNotes(bool paced) : paced_(paced) {}

    // The port button now reads `text`: "port opened at 19200 bit/s" when it turned to offer
    // closing, "port closed" when it turned back; `simulated`: the port is the simulator's.
    std::optional<std::string> OnPortButtonText(const std::string& text, bool simulated);
    // The upgrade button was disabled (an upgrade starts) or enabled (it ended) at `seconds` on
    // the window's monotonic clock; `outcome` and `repeatedRequests` describe the ended upgrade.
    // The end's line comes here only when OnUpgradeEnded has not given it (a press whose port
    // would not reopen ends without the controller's end).
    std::optional<std::string> OnUpgradeButton(bool enabled, double seconds, const std::string& outcome,
                                               int repeatedRequests);
    // The controller ended the upgrade at `seconds`: its line, at once. `boxFollows`: the success
    // box comes next, and the line is kept for OnBoxShown, so that it follows the box's text.
    std::optional<std::string> OnUpgradeEnded(double seconds, const std::string& outcome, int repeatedRequests,
                                              bool boxFollows = false);
    // A message box's text has gone to the log file, and the box opens: the end's line kept for
    // it, if any — written before the box, which may stay open for long, so that a window
    // killed meanwhile has written it.
    std::optional<std::string> OnBoxShown();

    bool PortShownOpen() const { return portShownOpen_; }
    bool UpgradeRunning() const { return upgradeRunning_; }

private:
    bool paced_;
    bool portShownOpen_ = false;
    bool upgradeRunning_ = false;
    double upgradeStart_ = 0;
    std::optional<std::string> endLine_;  // kept for the success box
};

}  // namespace window_model
