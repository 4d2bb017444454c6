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
        return activity_log::UpgradeStartedLine(paced_);
    }
    if (enabled) {
        if (endLine_) return OnBoxShown();  // no box came after all
        return OnUpgradeEnded(seconds, outcome, repeatedRequests);
    }
    return std::nullopt;
}

std::optional<std::string> SessionNotes::OnUpgradeEnded(double seconds, const std::string& outcome,
                                                        int repeatedRequests, bool boxFollows) {
    if (!upgradeRunning_) return std::nullopt;
    upgradeRunning_ = false;
    std::string line = activity_log::UpgradeEndedLine(outcome, seconds - upgradeStart_, repeatedRequests);
    if (!boxFollows) return line;
    endLine_ = std::move(line);
    return std::nullopt;
}

std::optional<std::string> SessionNotes::OnBoxShown() {
    std::optional<std::string> line = std::move(endLine_);
    endLine_.reset();
    return line;
}

}  // namespace window_model
