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
    std::optional<std::string> OnUpgradeButton(bool enabled, double seconds, const std::string& outcome,
                                               int repeatedRequests);
    // A message box opens at `seconds`; `upgradeOver`: the controller has ended the upgrade
    // already (the success box, which comes before the upgrade button is enabled). The
    // upgrade's time ends there, not when the user closes the box.
    void OnBoxShown(double seconds, bool upgradeOver);

    bool PortShownOpen() const { return portShownOpen_; }
    bool UpgradeRunning() const { return upgradeRunning_; }

private:
    bool paced_;
    bool portShownOpen_ = false;
    bool upgradeRunning_ = false;
    double upgradeStart_ = 0;
    std::optional<double> upgradeEnd_;  // the end's box opened then
};

}  // namespace window_model
