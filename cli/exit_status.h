// Exit statuses of brenvik-flash, one per outcome (upgrade/outcome_codes.h, shared with the
// windows' records).
#pragma once

#include "outcome_codes.h"

namespace cli {

using upgrade::ExitStatus;
using enum upgrade::ExitStatus;

}  // namespace cli
