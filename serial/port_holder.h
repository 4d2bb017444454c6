// Which program holds a serial port open, where the system lets it be seen: for a port that
// would not open because it is in use, the user learns what to close (ModemManager probing a
// new adapter, a terminal program, another flasher).
#pragma once

#include <string>

namespace serial {

// The name of a process (other than this one) that has the device `devicePath` open, with its
// process id: "ModemManager (pid 812)". Found through <procRoot>/<pid>/fd on Linux; only the
// processes whose descriptors this user may read are seen. Empty when none is found, for a
// network port, and on Windows.
std::string PortHolder(const std::string& devicePath, const std::string& procRoot = "/proc");

}  // namespace serial
