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

}  // namespace
