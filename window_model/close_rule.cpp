/*
 * Decides from the window's state and one flag, set while the question is open, whether a close
 * goes ahead, asks or is refused.
 */
#include "close_rule.h"

namespace window_model {

const char* const CLOSE_DURING_UPGRADE_TEXT =
    "升级正在进行。现在关闭会中断升级，飞控可能因此没有可用的固件。\n\n确定要关闭吗？";

CloseStep CloseRule::OnCloseRequested(const CloseContext& context) const {
    if (!context.upgradeActive || context.automationHeld || !context.visible) return CloseStep::Close;
    return questionOpen_ ? CloseStep::Refuse : CloseStep::Ask;
}

bool CloseRule::QuestionClosed(bool yes, bool upgradeActive) {
    questionOpen_ = false;
    // A "no" keeps the window open only while the upgrade still runs.
    return yes || !upgradeActive;
}

}  // namespace window_model
