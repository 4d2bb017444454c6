// A label too long for its box shown with its middle left out ("/dev/serial/by…0-port0"), so
// that both its start and its end stay in sight. The window measures (`fits` with its font and
// the box's width); the whole label goes into the tooltip. UTF-8, cut between characters.
#pragma once

#include <functional>
#include <string>

namespace window_model {

inline constexpr const char* ELISION = "…";

// `label` when it fits; else the most characters of its start and its end around "…" that
// fit, the end keeping the one more when their number is odd; "…" alone when nothing else does.
std::string ElideMiddle(const std::string& label, const std::function<bool(const std::string&)>& fits);

}  // namespace window_model
