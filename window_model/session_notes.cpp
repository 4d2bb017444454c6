/*
 * Turns repeated button updates into single log lines by comparing each with the state last noted;
 * an update that changes nothing returns nullopt. The start time is kept when an upgrade begins,
 * and a box shown at its end can fix the end time before the button is enabled.
 */
#include "session_notes.h"

#include "session_lines.h"
#include "upgrade_controller.h"

namespace window_model {

const char* const PORT_OPEN_BUTTON_TEXT = "关闭串口";
const char* const PORT_CLOSED_BUTTON_TEXT = "打开串口";

std::optional<std::string> SessionNotes::OnPortButtonText(const std::string& text, bool simulated) {
    if (text == PORT_OPEN_BUTTON_TEXT && !portShownOpen_) {
        portShownOpen_ = true;
        return activity_log::PortOpenedLine(upgrade::APP_BAUD, simulated);
    }
    if (text == PORT_CLOSED_BUTTON_TEXT && portShownOpen_) {
        portShownOpen_ = false;
        return activity_log::PortClosedLine(simulated);
    }
    return std::nullopt;
}

std::optional<std::string> SessionNotes::OnUpgradeButton(bool enabled, double seconds, const std::string& outcome,
                                                         int repeatedRequests) {
    if (!enabled && !upgradeRunning_) {
        upgradeRunning_ = true;
        upgradeStart_ = seconds;
        // Clears the previous upgrade's end, which would otherwise give this one a wrong duration.
        upgradeEnd_.reset();
        return activity_log::UpgradeStartedLine(paced_);
    }
    if (enabled && upgradeRunning_) {
        upgradeRunning_ = false;
        // Started at 10, box at 70, button enabled at 95: the line reports 60 seconds, not 85.
        return activity_log::UpgradeEndedLine(outcome, upgradeEnd_.value_or(seconds) - upgradeStart_, repeatedRequests);
    }
    return std::nullopt;
}

void SessionNotes::OnBoxShown(double seconds, bool upgradeOver) {
    if (upgradeRunning_ && upgradeOver && !upgradeEnd_) upgradeEnd_ = seconds;
}

}  // namespace window_model
