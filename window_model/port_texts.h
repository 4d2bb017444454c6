// What a window says of a port that would not open, beyond the controller's own box
// ("串口被占用或者不存在!"): which port, what the system said, and what to do about it. UTF-8,
// names from outside escaped.
#pragma once

#include <string>

#include "serial_port.h"

namespace window_model {

// "串口: <port>\n原因: <the system's text>\n<what to do>", with "占用者: <holder>" before the
// advice when the port is in use and the holder is known (serial::PortHolder). "未选择串口…" when
// no port was selected.
std::string PortRefusalDetail(const std::string& port, const serial::PortError& error,
                              const std::string& holder = std::string());

}  // namespace window_model
