// The progress bar's text: the percentage, and the blocks sent once it counts an image's blocks.
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cmath>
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

// The relative luminance of a colour (WCAG 2), and the contrast ratio of two.
double Luminance(QRgb c) {
    auto linear = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}
double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Within the columns `from` .. `to` of the text's rows: the background (the colour most pixels
// have) and the contrast of the glyphs' cores (the pixels farthest from it) against it.
double TextContrastIn(const QImage& image, int from, int to) {
    std::map<QRgb, int> counts;
    const int top = image.height() / 4, bottom = image.height() * 3 / 4;
    for (int y = top; y < bottom; ++y)
        for (int x = from; x < to; ++x) ++counts[image.pixel(x, y)];
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    double best = 1.0;
    for (const auto& [colour, n] : counts) best = std::max(best, Contrast(colour, background));
    return best;
}

// After a failure the words are legible on the red fill and on the part not filled, and after a
// success on the green fill: a contrast of at least 4.5 : 1, measured on the bar as drawn.
TEST(UpgradeProgressBar, TheWordsAreLegibleOnEveryFill) {
    struct Case {
        app::ProgressResult result;
        upgrade::Outcome outcome;
    };
    for (const Case& c : {Case{app::ProgressResult::Failed, upgrade::Outcome::NoResponse},
                          Case{app::ProgressResult::Succeeded, upgrade::Outcome::Succeeded}}) {
        SCOPED_TRACE(c.result == app::ProgressResult::Failed ? "failed" : "succeeded");
        app::UpgradeProgressBar bar;
        bar.resize(600, 24);
        bar.SetCountsBlocks(true);
        bar.setRange(0, 130);
        bar.setValue(65);  // half filled: the words lie across both parts
        bar.UpdateStatus({true, upgrade::UPG_SENDING, upgrade::Outcome::None, 128, 63, 1.0});
        bar.UpdateStatus({false, upgrade::UPG_REQUESTING, c.outcome, 128, 63, 2.0});
        ASSERT_EQ(bar.ShownResult(), c.result);
        const QImage image = bar.grab().toImage();
        const int middle = image.width() / 2;
        // The words are centred: their left half on the fill, their right half on the rest.
        const double onFill = TextContrastIn(image, middle - 80, middle - 4);
        const double onRest = TextContrastIn(image, middle + 4, middle + 80);
        EXPECT_GE(onFill, 4.5) << bar.text().toStdString();
        EXPECT_GE(onRest, 4.5) << bar.text().toStdString();
        std::printf("%s: %.2f : 1 on the fill, %.2f : 1 beside it\n",
                    c.result == app::ProgressResult::Failed ? "failed" : "succeeded", onFill, onRest);
    }
}

}  // namespace
