/*
 * Keeps the pane's text as one string that grows line by line and is cut back to the notice when a
 * page is full.
 */
#include "log_pane.h"

#include "safe_text.h"

namespace window_model {

const char* const LOG_NOTICE =
    "注意：\r\n"
    "    1)飞控一般在3s内响应升级。\r\n"
    "    2)在软件提示升级结束前请不要拔掉数据线！\r\n"
    "    3)如果提示升级失败，请按照提示检查原因，然后重新按照以上步骤操作。\r\n";

void LogPane::Append(const std::string& line) {
    if (lines_ > LOG_LINES_PER_PAGE - 1) {
        lines_ = 0;
        text_ = LOG_NOTICE;
    }
    lastLine_ = safe_text::Printable(line);  // a notice may name a port: one line in the pane
    lastLine_ += "\r\n";
    text_ += lastLine_;
    ++lines_;
}

void LogPane::AppendFollowing(const std::string& line) {
    if (lines_ > LOG_LINES_PER_PAGE - 1 && !lastLine_.empty()) {
        lines_ = 1;
        text_ = LOG_NOTICE + lastLine_;
    }
    Append(line);
}

std::string PaneShownText(const std::string& stored) {
    std::string shown;
    shown.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Only a CR directly before an LF is dropped.
        if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n') continue;
        shown += stored[i];
    }
    return shown;
}

}  // namespace window_model
