// The bar's words on one line: what is shortened or left out first when the bar is too
// narrow, measured by a stand-in font (one column for ASCII, two for any other character).
#include <gtest/gtest.h>

#include <string>

#include "bar_text.h"
#include "label_elide.h"
#include "upgrade_status.h"

namespace {

int Columns(const std::string& text) {
    int columns = 0;
    for (unsigned char c : text) {
        if (c < 0x80) columns += 1;
        else if ((c & 0xC0) != 0x80) columns += 2;  // the first byte of a wide character
    }
    return columns;
}

auto FitsIn(int columns) {
    return [columns](const std::string& text) { return Columns(text) <= columns; };
}

const std::string LONGEST = "13%  (16 / 128)  正在发送 0.7KB/s 剩余81秒  第16块重复请求3次";

TEST(BarText, SplitAndJoinGiveBackEveryFormOfTheText) {
    struct Case {
        std::string text;
        window_model::BarTextParts parts;
    };
    const Case cases[] = {
        {LONGEST, {"13%", "(16 / 128)", "正在发送", "0.7KB/s", "剩余81秒", "第16块重复请求3次"}},
        {"42%  (13 / 31)  正在发送", {"42%", "(13 / 31)", "正在发送", "", "", ""}},
        {"0%  (0 / 6)  等待飞控响应 12秒", {"0%", "(0 / 6)", "等待飞控响应 12秒", "", "", ""}},
        {"28%  (34 / 128)  升级失败  第34块重复请求30次", {"28%", "(34 / 128)", "升级失败", "", "", "第34块重复请求30次"}},
        {"1%  (0 / 128)  已发送固件信息，等待数据请求  固件信息重复请求2次",
         {"1%", "(0 / 128)", "已发送固件信息，等待数据请求", "", "", "固件信息重复请求2次"}},
        {"50%  (2 / 6)", {"50%", "(2 / 6)", "", "", "", ""}},
        {"50%", {"50%", "", "", "", "", ""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const window_model::BarTextParts p = window_model::SplitBarText(c.text);
        EXPECT_EQ(p.percent, c.parts.percent) << c.text;
        EXPECT_EQ(p.blocks, c.parts.blocks) << c.text;
        EXPECT_EQ(p.state, c.parts.state) << c.text;
        EXPECT_EQ(p.rate, c.parts.rate) << c.text;
        EXPECT_EQ(p.timeLeft, c.parts.timeLeft) << c.text;
        EXPECT_EQ(p.repeat, c.parts.repeat) << c.text;
        EXPECT_EQ(window_model::JoinBarText(p), c.text);
    }
}

// The parts are found in the bar's own text: sending slowly with a block asked for again, then
// failed with it.
TEST(BarText, SplitFindsThePartsOfTheStatusText) {
    upgrade::UpgradeStatus status;
    status.Update({true, upgrade::UPG_REQUESTING, upgrade::Outcome::None, 128, 0, 0.0});
    for (int k = 1; k <= 16; ++k) status.Update({true, upgrade::UPG_SENDING, upgrade::Outcome::None, 128, k, 1.0 + 0.7 * k});
    status.ShowRepeat(16, 3);
    const std::string sending = status.BarText(0, 130, 18, true);
    window_model::BarTextParts p = window_model::SplitBarText(sending);
    EXPECT_EQ(p.percent, "13%") << sending;
    EXPECT_EQ(p.blocks, "(16 / 128)") << sending;
    EXPECT_EQ(p.state, "正在发送") << sending;
    EXPECT_EQ(p.rate, "0.7KB/s") << sending;
    EXPECT_EQ(p.timeLeft.rfind("剩余", 0), 0u) << sending;
    EXPECT_EQ(p.repeat, "第16块重复请求3次") << sending;
    EXPECT_EQ(window_model::JoinBarText(p), sending);

    status.Update({false, upgrade::UPG_REQUESTING, upgrade::Outcome::LineUnreliable, 128, 16, 30.0});
    const std::string failed = status.BarText(0, 130, 18, true);
    p = window_model::SplitBarText(failed);
    EXPECT_EQ(p.state, "升级失败") << failed;
    EXPECT_EQ(p.repeat, "第16块重复请求3次") << failed;
    EXPECT_TRUE(p.rate.empty() && p.timeLeft.empty()) << failed;
    EXPECT_EQ(window_model::JoinBarText(p), failed);
}

// Narrower and narrower: the repeat note shortened, then the rate, the time left, the blanks,
// the repeat note shortest, the blocks, the note; the percentage and the state always stay.
TEST(BarText, PartsGoInTheirOrderAsTheBarNarrows) {
    struct Case {
        int columns;
        std::string shown;
    };
    const Case cases[] = {
        {200, LONGEST},
        {Columns(LONGEST), LONGEST},
        {Columns(LONGEST) - 1, "13%  (16 / 128)  正在发送 0.7KB/s 剩余81秒  第16块重复3次"},
        {50, "13%  (16 / 128)  正在发送 剩余81秒  第16块重复3次"},
        {42, "13%  (16 / 128)  正在发送  第16块重复3次"},
        {39, "13% (16 / 128) 正在发送 第16块重复3次"},
        {33, "13% (16 / 128) 正在发送 重复3次"},
        {22, "13% 正在发送 重复3次"},
        {12, "13% 正在发送"},
        {3, "13% 正在发送"},  // nothing shorter: what must stay, even when it does not fit
    };
    for (const Case& c : cases) {
        const std::string shown = window_model::FitBarText(LONGEST, FitsIn(c.columns));
        EXPECT_EQ(shown, c.shown) << c.columns << " columns";
        if (c.columns >= 12) {
            EXPECT_LE(Columns(shown), c.columns) << shown;
        }
    }
}

TEST(BarText, OtherPhasesKeepTheirStateWhole) {
    struct Case {
        std::string text;
        int columns;
        std::string shown;
    };
    const Case cases[] = {
        {"0%  (0 / 128)  等待飞控响应 12秒", 20, "0% 等待飞控响应 12秒"},
        {"28%  (34 / 128)  升级失败  第34块重复请求30次", 32, "28% (34 / 128) 升级失败 重复30次"},
        {"1%  (0 / 128)  已发送固件信息，等待数据请求  固件信息重复请求2次", 60,
         "1%  (0 / 128)  已发送固件信息，等待数据请求  固件信息重复2次"},
        {"100%  (128 / 128)  升级成功", 12, "100% 升级成功"},
        {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(window_model::FitBarText(c.text, FitsIn(c.columns)), c.shown) << c.text;
}

TEST(ElideMiddle, KeepsTheStartAndTheEndOfALongLabel) {
    struct Case {
        std::string label;
        int columns;
        std::string shown;
    };
    const Case cases[] = {
        {"pts/1 (模拟飞控)", 40, "pts/1 (模拟飞控)"},   // fits: whole
        {"pts/1 (模拟飞控)", 15, "pts/…模拟飞控)"},      // 2 + 1 + 3 wide + 1: the end stays
        {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", 21, "/dev/seri…if00-port0"},
        {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0", 20, "/dev/seri…f00-port0"},  // the end keeps the odd one,
        {"/dev/ttyUSB0", 8, "/de…SB0"},
        {"ttyUSB0", 2, "…"},                            // nothing else fits
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        const std::string shown = window_model::ElideMiddle(c.label, FitsIn(c.columns));
        EXPECT_EQ(shown, c.shown) << c.label << " in " << c.columns;
    }
}

}  // namespace
