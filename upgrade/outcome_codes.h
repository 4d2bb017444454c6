// How each way an upgrade can end is named where programs read it (the flasher's --json, the
// records of upgrades) and the exit status the flasher gives it: the same for every front end,
// so that a record from the window and one from the station say the same thing the same way.
#pragma once

#include "upgrade_controller.h"

namespace upgrade {

// Exit statuses of the command-line flasher, one per outcome.
enum ExitStatus : int {
    EXIT_FLASHED = 0,         // the device took the whole image
    EXIT_INTERNAL = 1,        // an unexpected error of the program itself
    EXIT_BAD_ARGUMENTS = 2,   // wrong or missing arguments, no port to choose
    EXIT_PORT_UNAVAILABLE = 3,// the port could not be opened
    EXIT_FILE_UNREADABLE = 4, // the firmware file could not be read, or is too large
    EXIT_NO_RESPONSE = 5,     // the device did not answer in time
    EXIT_DEVICE_FAILED = 6,   // the device reported a failure (codes 1 to 3)
    EXIT_COMM_FAULT = 7,      // the port could not be reopened at the other rate, or vanished
    EXIT_LINE_UNRELIABLE = 8, // no progress: the device kept asking, but for no new block (a line losing data)
    EXIT_ENDED_EARLY = 9,     // the device asked past the image before every block was sent
    EXIT_SUSPECT_LINE = 10,   // --strict-line: flashed, but on a line that damaged data
    EXIT_RECORDS_UNREADABLE = 11,  // --records: the records could not be read, or not written out whole
    EXIT_INTERRUPTED = 130,   // Ctrl-C, SIGTERM or SIGHUP
};

// The exit status for `outcome`.
int StatusOf(Outcome outcome);
// The outcome's name, in English ("flashed", "no response", "device failure", ...): the code
// that JSON and records carry. Marked for translation: the terminal shows it translated.
const char* OutcomeName(Outcome outcome);

}  // namespace upgrade
