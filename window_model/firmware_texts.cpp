/*
 * Builds multi-line texts from the controller's current state, passing paths and the load error
 * through safe_text::Printable before joining them with line breaks.
 */
#include "firmware_texts.h"

#include "safe_text.h"

namespace window_model {

std::string RefusalDetail(const std::string& refusedPath, const upgrade::UpgradeController& controller) {
    // The last line depends on whether an image is loaded now, so a refused file can be reported
    // beside the earlier choice that still stands.
    const std::string kept = controller.ImageLoaded()
                                 ? "仍选用: " + safe_text::Printable(controller.firmwarePath) + " (" +
                                       std::to_string(controller.image.size) + " 字节)"
                                 : std::string("未选用固件");
    return "文件: " + safe_text::Printable(refusedPath) + "\n原因: " + safe_text::Printable(controller.lastLoadError) +
           "\n" + kept;
}

std::string ImageDescription(const upgrade::UpgradeController& controller, const std::string& sha256) {
    if (!controller.ImageLoaded()) return std::string();
    return safe_text::Printable(controller.firmwarePath) + "\n大小: " + std::to_string(controller.image.size) +
           " 字节\n块数: " + std::to_string(controller.image.BlockCount()) + "\nSHA-256: " + sha256;
}

}  // namespace window_model
