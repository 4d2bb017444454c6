// One run of brenvik-flash: choose the port, load the image, open the port, run the upgrade
// on the event loop with the 50 ms timer, and turn the outcome into an exit status.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "port_list.h"

#include "exit_status.h"

namespace cli {

struct FlashOptions {
    std::string port;      // device path; empty: the only USB serial port of the machine
    std::vector<std::string> ports;  // several boards at once (RunBoards)
    bool watch = false;              // the station: flash each port that appears
    bool watchNetwork = false;       // the farm station: flash each board announced on the network
    // What the station watches (default: USB and ACM ports); with watchNetwork, patterns of the
    // announced services' names (default: every one).
    std::vector<std::string> watchGlobs;
    int count = 0;                   // the station ends after this many boards (0: at Ctrl-C)
    bool json = false;               // JSON Lines on the output
    bool quiet = false;              // only the result line of each board
    std::string firmware;  // the image file
    bool simulate = false; // flash a simulated flight controller on a pseudo-terminal
    bool trace = false;    // every frame both ways, on `err`
    bool verbose = false;  // the timing's figures at the end of one board's run
    int simFlashMs = 5;    // --simulate: time the simulated device takes per block
    bool paced = false;    // replies parsed only at the timer's ticks (default: as they arrive)
    std::string logFile;   // the log file; empty: the default (activity_log::DefaultLogPath)
    bool noLogFile = false;  // no log file at all
    // A success on a line that damaged anything (the image may differ) exits with
    // EXIT_SUSPECT_LINE instead of EXIT_FLASHED.
    bool strictLine = false;
    // The station's dashboard: "[ADDRESS:]PORT" to serve it on (empty: none), and a file that
    // holds its token (empty: a new one).
    std::string dashboard;
    std::string dashboardTokenFile;
    // The board's serial for its record (one board: RunFlash, or RunBoards with one port).
    std::string boardSerial;
    std::string recordsFile;  // the local records' file; empty: records::DefaultRecordsPath
    std::string recordsTo;    // a line's database; empty: BRENVIK_RECORDS, if set
};

// `out` gets the log lines, the progress and the result; `err` errors and the trace.
// Installs handlers for SIGINT and SIGTERM for the length of the run (on Windows: for Ctrl-C,
// Ctrl-Break and the console's close).
int RunFlash(const FlashOptions& options, std::FILE* out, std::FILE* err);

// The port to flash when none was named: the only USB serial port (an adapter or a board's
// own USB port). A PC's built-in ports (ttyS0) are never chosen on their own: there is rarely a
// board behind them. With none or several, says why on `err`, lists the candidates, and
// returns nothing.
std::optional<std::string> ChoosePort(const serial::SerialPortList& list, std::FILE* err);

// Several boards side by side (options.ports, and with options.watch every port that appears,
// with options.watchNetwork every board announced on the network),
// each in its own thread with its own port, controller and loop, sharing one report on `out`.
// The status is 0 when every board was flashed, otherwise the most serious of the boards'
// statuses (see CombinedStatus). Ctrl-C stops every board and ends the station.
int RunBoards(const FlashOptions& options, std::FILE* out, std::FILE* err);

// Prints the serial ports of this machine, one a line: the path first, then what the machine
// knows of it (USB vendor:product, manufacturer and product, serial number, the stable
// /dev/serial/by-id name), fields two blanks apart. The status of --list-ports.
int ListPorts(std::FILE* out, std::FILE* err, const std::string& sysfsRoot = "/sys",
              const std::string& devRoot = "/dev");

// One line of ListPorts.
std::string DescribePortLine(const serial::SerialPortDetails& details);

}  // namespace cli
