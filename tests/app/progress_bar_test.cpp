// The progress bar's text: the percentage, and the blocks sent once it counts an image's blocks.
#include <string>

#include <gtest/gtest.h>

#include "upgrade_progress_bar.h"

namespace {

struct TextCase {
    bool countsBlocks;
    int maximum;
    int value;
    const char* text;
};

TEST(UpgradeProgressBar, TextShowsPercentAndBlocks) {
    const TextCase cases[] = {
        {false, 100, 0, "0%"},              // the window's idle range, before any image
        {false, 100, 100, "100%"},
        {true, 8, 0, "0%  (0 / 6)"},        // 6 blocks: two steps before the first block
        {true, 8, 2, "25%  (0 / 6)"},       // query and firmware information done
        {true, 8, 5, "62%  (3 / 6)"},
        {true, 8, 8, "100%  (6 / 6)"},
        {true, 3, 3, "100%  (1 / 1)"},      // a single block
        {true, 2, 1, "50%"},                // no block to count
        {true, 0, 0, ""},                   // an empty range: no text
    };
    for (const TextCase& c : cases) {
        app::UpgradeProgressBar bar;
        bar.SetCountsBlocks(c.countsBlocks);
        bar.setRange(0, c.maximum);
        bar.setValue(c.value);
        EXPECT_EQ(bar.text().toStdString(), c.text) << "maximum " << c.maximum << ", value " << c.value;
    }
}

// While the device asks for one block again and again, the bar says which and how often; the
// firmware information when it asks for that.
TEST(UpgradeProgressBar, TextShowsARequestAskedAgainUntilCleared) {
    app::UpgradeProgressBar bar;
    bar.SetCountsBlocks(true);
    bar.setRange(0, 8);
    bar.setValue(4);
    bar.ShowRepeat(3, 5);
    EXPECT_EQ(bar.text().toStdString(), "50%  (2 / 6)  第3块重复请求5次");
    EXPECT_EQ(bar.RepeatedBlock(), 3);
    bar.ShowRepeat(0, 2);
    EXPECT_EQ(bar.text().toStdString(), "50%  (2 / 6)  固件信息重复请求2次");
    bar.ClearRepeat();
    EXPECT_EQ(bar.text().toStdString(), "50%  (2 / 6)");
    EXPECT_EQ(bar.RepeatedBlock(), -1);
}

}  // namespace
