// The operator's actions on the dashboard's page, as the station's input lines: "next" and
// "reflash" on a slot are the slot's label, "all" is "all", and "scan" is what the barcode
// scanner typed ("SERIAL" or "SLOT SERIAL"). Free of HTTP: the server hands it a request's
// body.
#pragma once

#include <optional>
#include <string>

namespace dashboard {

// The most an action's body may hold, in bytes.
inline constexpr std::size_t MAX_ACTION_BODY = 4096;

// The station's line for the JSON body {"action":"next"|"reflash"|"all"|"scan", "slot":"3",
// "text":"..."}; nothing, with why in `error`, for a body that is no such action (not JSON, an
// action not known, a slot or text missing, empty or holding a control character or a line
// end). Blanks around the slot and text are dropped, as the station's input drops them.
std::optional<std::string> ActionLine(const std::string& body, std::string& error);

}  // namespace dashboard
