// Closing the window while an upgrade runs: an upgrade cut short can leave the board without
// firmware, so the user is asked first, unless the window is hidden or an automation client
// holds it (closing then only hides the window). The question runs a nested event loop: the
// upgrade goes on, and an upgrade that ends while it is open takes it away and the close goes
// ahead, as a close does whose port call sees the upgrade end: the end is shown as ever (a
// success's box "升级成功!" first, which the close waits for; a failure's line in the pane and
// the log file) and then the port is shut, the timer stopped, the image released and the
// window ends. A close asked for while the question is open is refused (it does not ask again).
#pragma once

namespace window_model {

// Asked before the window closes while an upgrade runs.
extern const char* const CLOSE_DURING_UPGRADE_TEXT;

// What the window is like when a close is asked for.
struct CloseContext {
    bool upgradeActive = false;
    bool visible = true;
    bool automationHeld = false;  // an automation client holds the window
};

enum class CloseStep {
    Close,   // close now (shut the port, stop the timer, release the image), then CloseEnd
    Ask,     // open the question (QuestionOpened), close when QuestionClosed says so
    Refuse,  // the question is already open: nothing happens
};

// After the close's own work: the window ends, or only hides while an automation client holds it.
enum class CloseEnd { EndWindow, HideOnly };

class CloseRule {
public:
    CloseStep OnCloseRequested(const CloseContext& context) const;

    void QuestionOpened() { questionOpen_ = true; }
    // The question has gone, answered "是" (`yes`) or not, with the upgrade then running or
    // not: true when the window closes. An upgrade that ended meanwhile has nothing left to cut
    // short: the window closes whatever the answer.
    bool QuestionClosed(bool yes, bool upgradeActive);
    bool QuestionOpen() const { return questionOpen_; }

    // The upgrade is seen running or not (it ended: the success box, the upgrade button enabled
    // again). True when an open question is to be taken away, as if answered "是".
    bool DismissQuestion(bool upgradeActive) const { return questionOpen_ && !upgradeActive; }

    static CloseEnd AfterClose(bool automationHeld) {
        return automationHeld ? CloseEnd::HideOnly : CloseEnd::EndWindow;
    }

private:
    bool questionOpen_ = false;
};

}  // namespace window_model
