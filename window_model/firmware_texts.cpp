/*
 * Composes two multi-line texts about a firmware file from what the upgrade controller holds,
 * without changing it. Paths pass through safe_text::Printable, while the digest is inserted as
 * the caller hands it over.
 */
#include "firmware_texts.h"

#include "safe_text.h"

namespace window_model {

std::string RefusalDetail(const std::string& refusedPath, const upgrade::UpgradeController& controller) {
    // A refused load can leave an earlier image chosen, so the last line depends on ImageLoaded()
    // and not on the refusal.
    const std::string kept = controller.ImageLoaded()
                                 ? "仍选用: " + safe_text::Printable(controller.firmwarePath) + " (" +
                                       std::to_string(controller.image.size) + " 字节)"
                                 : std::string("未选用固件");
    // The image's own refusals in the window's words; what the system said stays its own text.
    std::string reason;
    switch (controller.lastLoadResult) {
        case upgrade::LoadResult::Empty: reason = "文件为空(0字节)"; break;
        case upgrade::LoadResult::TooLarge: reason = "超过65535块(每块512字节)"; break;
        case upgrade::LoadResult::NotAFile:
            // Matched by exact wording: any other NotAFile error is shown as its own escaped text.
            reason = controller.lastLoadError == "not a regular file" ? std::string("不是普通文件(管道、设备等)")
                                                                      : safe_text::Printable(controller.lastLoadError);
            break;
        default: reason = safe_text::Printable(controller.lastLoadError); break;
    }
    return "文件: " + safe_text::Printable(refusedPath) + "\n原因: " + reason + "\n" + kept;
}

std::string ImageDescription(const upgrade::UpgradeController& controller, const std::string& sha256) {
    // Without an image there is no path or size to describe, and the digest argument is ignored.
    if (!controller.ImageLoaded()) return std::string();
    return safe_text::Printable(controller.firmwarePath) + "\n大小: " + std::to_string(controller.image.size) +
           " 字节\n块数: " + std::to_string(controller.image.BlockCount()) + "\nSHA-256: " + sha256;
}

}  // namespace window_model
