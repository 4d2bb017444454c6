// What to do after an upgrade that ended the way it did, as a line of the log pane under the
// line that says how it ended; the same in both windows. UTF-8.
#pragma once

#include <string>

#include "upgrade_controller.h"

namespace window_model {

// The advice after the board reported failure code `deviceFailureCode` (1: writing the flash
// failed, 2: its check failed, 3: the board waited too long for data); empty for any other
// end, whose line in the pane already says what to check.
std::string UpgradeEndAdvice(upgrade::Outcome outcome, int deviceFailureCode);

}  // namespace window_model
