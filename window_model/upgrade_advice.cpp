#include "upgrade_advice.h"

#include "iap_frame.h"

namespace window_model {

std::string UpgradeEndAdvice(upgrade::Outcome outcome, int deviceFailureCode) {
    if (outcome != upgrade::Outcome::DeviceFailed) return std::string();
    // As the flasher advises: once more, and then the image. A board that waited too long for
    // data points at the line first.
    switch (deviceFailureCode) {
        case iap::IAP_ERR_FLASH_WRITE:
        case iap::IAP_ERR_FLASH_VERIFY:
            return "请重新升级；如果再次失败，请检查固件文件是否适用于该飞控!";
        case iap::IAP_ERR_RECEIVE_TIMEOUT:
            return "请检查数据线和接头，然后重新升级；如果再次失败，请检查固件文件是否适用于该飞控!";
        default: return "请重新升级!";
    }
}

}  // namespace window_model
