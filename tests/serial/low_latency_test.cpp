// The driver's low-latency flag: set at open only when it was off, put back at close without
// touching the flags that changed meanwhile. A pseudo-terminal has no such flag, so the driver is
// a fake flag word.
#include <gtest/gtest.h>

#include "low_latency.h"

namespace {

constexpr int kLowLatency = 0x2000;
constexpr int kOther = 0x0040;

struct FakeDriver : serial::DriverFlagAccess {
    int flags = 0;
    bool knowsFlags = true;  // false: a port without the driver's flag word (a pty)
    bool refusesSet = false;
    int sets = 0;
    bool Get(int& out) override {
        if (!knowsFlags) return false;
        out = flags;
        return true;
    }
    bool Set(int in) override {
        if (!knowsFlags || refusesSet) return false;
        ++sets;
        flags = in;
        return true;
    }
};

struct Case {
    const char* name;
    int before;
    bool knowsFlags;
    bool refusesSet;
    int whileOpen;  // the flags while the port is open
    int after;      // the flags after close
};

TEST(LowLatencyFlag, PutBackAtCloseOnlyWhatWasChanged) {
    const Case cases[] = {
        {"flag off: set, then cleared", kOther, true, false, kOther | kLowLatency, kOther},
        {"flag already on: left on", kOther | kLowLatency, true, false, kOther | kLowLatency, kOther | kLowLatency},
        {"no flag word (pty): untouched", 0, false, false, 0, 0},
        {"driver refuses: untouched", kOther, true, true, kOther, kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver driver;
        driver.flags = c.before;
        driver.knowsFlags = c.knowsFlags;
        driver.refusesSet = c.refusesSet;
        serial::LowLatencyFlag flag;
        flag.Enable(driver, kLowLatency);
        EXPECT_EQ(driver.flags, c.whileOpen);
        flag.Restore(driver, kLowLatency);
        EXPECT_EQ(driver.flags, c.after);
        const int setsAfterClose = driver.sets;
        flag.Restore(driver, kLowLatency);  // a second close changes nothing
        EXPECT_EQ(driver.sets, setsAfterClose);
    }
}

// Flags another program changed while the port was open stay as they are.
TEST(LowLatencyFlag, RestoreKeepsOtherFlagsChangedMeanwhile) {
    FakeDriver driver;
    serial::LowLatencyFlag flag;
    flag.Enable(driver, kLowLatency);
    driver.flags |= kOther;
    flag.Restore(driver, kLowLatency);
    EXPECT_EQ(driver.flags, kOther);
}

}  // namespace
