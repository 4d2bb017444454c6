// What a window says of the firmware file beyond the controller's own boxes: the details a
// refused file's box adds, and the chosen image's description (the path box's tooltip). UTF-8,
// names from outside escaped.
#pragma once

#include <string>

#include "upgrade_controller.h"

namespace window_model {

// "文件: <refused path>\n原因: <the system's reason>\n仍选用: <kept path> (<n> 字节)", or
// "未选用固件" as the last line when no image stays chosen.
std::string RefusalDetail(const std::string& refusedPath, const upgrade::UpgradeController& controller);

// "<path>\n大小: <n> 字节\n块数: <blocks>\nSHA-256: <hex>"; empty while no image is chosen.
std::string ImageDescription(const upgrade::UpgradeController& controller, const std::string& sha256);

}  // namespace window_model
