// After the board reports a failure, the pane says what to do next, by the failure's code.
#include <gtest/gtest.h>

#include <string>

#include "upgrade_advice.h"

namespace {

using upgrade::Outcome;

TEST(UpgradeEndAdvice, ADeviceFailureSaysWhatToDoByItsCode) {
    struct Case {
        Outcome outcome;
        int code;
        std::string advice;
    };
    const std::string again = "请重新升级；如果再次失败，请检查固件文件是否适用于该飞控!";
    const Case cases[] = {
        {Outcome::DeviceFailed, 1, again},  // writing the flash failed
        {Outcome::DeviceFailed, 2, again},  // its check failed
        {Outcome::DeviceFailed, 3, "请检查数据线和接头，然后重新升级；如果再次失败，请检查固件文件是否适用于该飞控!"},
        {Outcome::DeviceFailed, 0, "请重新升级!"},
        // The other ends' own lines say what to check; a success needs nothing.
        {Outcome::Succeeded, 0, ""},
        {Outcome::NoResponse, 0, ""},
        {Outcome::PortLost, 0, ""},
        {Outcome::Interrupted, 0, ""},
        {Outcome::None, 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_model::UpgradeEndAdvice(c.outcome, c.code), c.advice) << static_cast<int>(c.outcome) << "/" << c.code;
}

}  // namespace
