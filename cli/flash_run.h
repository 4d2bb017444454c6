// One run of brenvik-flash: choose the port, load the image, open the port, run the upgrade
// on the event loop with the 50 ms timer, and turn the outcome into an exit status.
#pragma once

#include <cstdio>
#include <string>

#include "exit_status.h"

namespace cli {

struct FlashOptions {
    std::string port;      // device path; empty: the only serial port of the machine
    std::string firmware;  // the image file
    bool simulate = false; // flash a simulated flight controller on a pseudo-terminal
    bool trace = false;    // every frame both ways, on `err`
    int simFlashMs = 5;    // --simulate: time the simulated device takes per block
    bool paced = false;    // replies parsed only at the timer's ticks (default: as they arrive)
};

// `out` gets the log lines, the progress and the result; `err` errors and the trace.
// Installs handlers for SIGINT and SIGTERM for the length of the run.
int RunFlash(const FlashOptions& options, std::FILE* out, std::FILE* err);

// Prints the serial ports of this machine, one a line; the status of --list-ports.
int ListPorts(std::FILE* out, std::FILE* err);

}  // namespace cli
