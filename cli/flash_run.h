// One run of brenvik-flash: choose the port, load the image, open the port, run the upgrade
// on the event loop with the 50 ms timer, and turn the outcome into an exit status.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "port_list.h"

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

// The port to flash when none was named: the only USB serial port (an adapter or a board's
// own USB port). A PC's built-in ports (ttyS0) are never chosen on their own: there is rarely a
// board behind them. With none or several, says why on `err`, lists the candidates, and
// returns nothing.
std::optional<std::string> ChoosePort(const serial::SerialPortList& list, std::FILE* err);

// Prints the serial ports of this machine, one a line: the path first, then what the machine
// knows of it (USB vendor:product, manufacturer and product, serial number, the stable
// /dev/serial/by-id name), fields two blanks apart. The status of --list-ports.
int ListPorts(std::FILE* out, std::FILE* err, const std::string& sysfsRoot = "/sys",
              const std::string& devRoot = "/dev");

// One line of ListPorts.
std::string DescribePortLine(const serial::SerialPortDetails& details);

}  // namespace cli
