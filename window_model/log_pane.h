// The log pane's text: the notice at its head, then the lines appended, starting again from
// the notice once LOG_LINES_PER_PAGE lines stand under it. Lines are stored ending in CR LF;
// a window shows PaneShownText and keeps the newest line in sight.
#pragma once

#include <string>

namespace window_model {

// The head of the log pane: shown at start and again after every LOG_LINES_PER_PAGE lines.
extern const char* const LOG_NOTICE;

// Lines appended under LOG_NOTICE before the pane starts again from it.
inline constexpr int LOG_LINES_PER_PAGE = 23;

class LogPane {
public:
    LogPane() : text_(LOG_NOTICE) {}

    // Adds one line (its control characters escaped, so that it stays one line in the pane); the
    // 24th line under the notice starts a new page: the notice, then this line.
    void Append(const std::string& line);
    // Adds a line that belongs to the one before it (the advice under a failure): when it
    // starts a new page, that line is carried over, so the two are read together.
    void AppendFollowing(const std::string& line);

    // The pane's text as stored (lines end in CR LF) and the lines under the notice.
    const std::string& Text() const { return text_; }
    int Lines() const { return lines_; }

private:
    std::string text_;
    std::string lastLine_;  // as stored, with its CR LF
    int lines_ = 0;
};

// The stored text with plain line breaks (LF), as a text control shows it.
std::string PaneShownText(const std::string& stored);

}  // namespace window_model
