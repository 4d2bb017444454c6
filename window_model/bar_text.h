// The progress bar's words on one line of the bar's width: when the whole text does not fit,
// parts are shortened or left out in a fixed order, and the percentage and the state always
// stay. The window only measures (a `fits` callback with its font and the bar's rectangle);
// what goes first is decided here, the same for both windows. The whole text stays in the
// bar's tooltip. UTF-8.
#pragma once

#include <functional>
#include <string>

namespace window_model {

// The parts of upgrade::UpgradeStatus::BarText, "13%  (16 / 128)  正在发送 0.7KB/s 剩余81秒
// 第16块重复请求3次": each empty where the text has none.
struct BarTextParts {
    std::string percent;   // "13%"
    std::string blocks;    // "(16 / 128)"
    std::string state;     // "正在发送", "等待飞控响应 12秒", "升级失败"
    std::string rate;      // "0.7KB/s"
    std::string timeLeft;  // "剩余81秒"
    std::string repeat;    // "第16块重复请求3次", "固件信息重复请求2次"
};

BarTextParts SplitBarText(const std::string& text);
// The parts put together again as BarText does: JoinBarText(SplitBarText(t)) == t.
std::string JoinBarText(const BarTextParts& parts);

// The repeat note shorter: "第16块重复请求3次" → "第16块重复3次" (`level` 1) → "重复3次" (2).
std::string ShortRepeat(const std::string& repeat, int level);

// The longest form of `text` that `fits`, trying in this order until one does:
//   1. the whole text;
//   2. the repeat note shortened ("第16块重复3次");
//   3. without the rate;
//   4. without the time left;
//   5. single blanks between the parts;
//   6. the repeat note shortest ("重复3次");
//   7. without the blocks "(16 / 128)";
//   8. without the repeat note: the percentage and the state alone, returned even when they do
//      not fit either.
std::string FitBarText(const std::string& text, const std::function<bool(const std::string&)>& fits);

}  // namespace window_model
