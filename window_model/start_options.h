// The window's command line, the same on every platform: ports to list, the firmware to choose
// at start, the reply mode, the log file, and the automation start switches. Free of any
// toolkit; each window prints its own usage text.
#pragma once

#include <string>
#include <vector>

namespace window_model {

struct StartOptions {
    std::vector<std::string> ports;  // --port PATH, in the order given
    bool simulate = false;           // --simulate
    bool paced = false;              // --paced: replies are parsed only at the timer's ticks
    bool noLogFile = false;          // --no-log-file
    bool showHelp = false;           // --help, -h
    bool showVersion = false;        // --version
    std::string firmwareFile;        // FIRMWARE: chosen once the window shows
    // The automation start switches, "Embedding" or "Automation" after '-' or '/'.
    bool embedding = false;
    bool automation = false;
    std::string error;  // a command line that could not be understood; empty when fine
};

// Reads the arguments after the program's name. Strict: an unknown option is an error. Not
// strict: unknown options are passed over (they may be a toolkit's own, before the toolkit has
// taken them out).
StartOptions ParseStartOptions(const std::vector<std::string>& arguments, bool strict);

// "-Embedding", "/automation", ...: a start switch `name` after '-' or '/', in any case.
bool IsStartSwitch(const std::string& argument, const char* name);

}  // namespace window_model
