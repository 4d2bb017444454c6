// The main window's layout: every control with its position and size in dialog units, and
// the conversion of dialog units to pixels with the dialog font's metrics.
#pragma once

#include <QFont>
#include <QRect>
#include <array>

namespace app {

// Size of the dialog's client area, in dialog units.
inline constexpr int DIALOG_WIDTH_DU = 305;
inline constexpr int DIALOG_HEIGHT_DU = 257;

// Control identifiers (-1: a control that nothing refers to).
inline constexpr int IDOK_BROWSE = 1;
inline constexpr int IDCANCEL_PORT = 2;
inline constexpr int IDC_UPGRADE_BUTTON = 5;
inline constexpr int IDC_PORT_LIST = 1001;
inline constexpr int IDC_UPGRADE_HINT = 1004;
inline constexpr int IDC_PORT_HINT = 1005;
inline constexpr int IDC_PATH_BOX = 1007;
inline constexpr int IDC_LOG_PANE = 1008;
inline constexpr int IDC_PROGRESS_BAR = 1020;

enum class ControlKind {
    PushButton,
    ComboBox,    // editable drop-down; its height includes the dropped-down list
    GroupBox,
    Label,
    MultiLineEdit,
    LineEdit,
    ProgressBar,
};

struct DialogItem {
    const char* name;  // object name of the widget
    int id;
    ControlKind kind;
    const char* text;  // UTF-8; nullptr: none
    int x, y, cx, cy;  // dialog units
    bool tabStop;
};

// In template order, which is also the tab order of the controls that are tab stops.
inline constexpr std::array<DialogItem, 16> DIALOG_ITEMS = {{
    {"browseButton", IDOK_BROWSE, ControlKind::PushButton, "…", 174, 114, 13, 14, true},
    {"portList", IDC_PORT_LIST, ControlKind::ComboBox, nullptr, 31, 29, 45, 47, true},
    {"stepOneBox", -1, ControlKind::GroupBox, "第一步--打开串口", 1, 4, 189, 74, false},
    {"portLabel", -1, ControlKind::Label, "串口", 6, 30, 17, 8, false},
    {"stepTwoBox", -1, ControlKind::GroupBox, "第二步--选择固件", 2, 84, 189, 58, false},
    {"portButton", IDCANCEL_PORT, ControlKind::PushButton, "关闭串口", 7, 55, 61, 14, true},
    {"upgradeHintBox", IDC_UPGRADE_HINT, ControlKind::MultiLineEdit, nullptr, 10, 163, 176, 30, true},
    {"pathLabel", -1, ControlKind::Label, "请打开固件路径:", 9, 102, 63, 8, false},
    {"pathBox", IDC_PATH_BOX, ControlKind::LineEdit, nullptr, 10, 115, 162, 12, true},
    {"progressLabel", -1, ControlKind::Label, "升级进度:", 13, 200, 37, 8, false},
    {"upgradeButton", IDC_UPGRADE_BUTTON, ControlKind::PushButton, "升级", 9, 231, 55, 14, true},
    {"auxBox", -1, ControlKind::GroupBox, "辅助窗口", 192, 4, 111, 249, false},
    {"stepThreeBox", -1, ControlKind::GroupBox, "第三步--固件升级", 2, 148, 188, 105, false},
    {"logPane", IDC_LOG_PANE, ControlKind::MultiLineEdit, nullptr, 195, 11, 105, 239, true},
    {"progressBar", IDC_PROGRESS_BAR, ControlKind::ProgressBar, "Progress1", 10, 212, 175, 14, false},
    {"portHintBox", IDC_PORT_HINT, ControlKind::MultiLineEdit, nullptr, 80, 12, 104, 55, true},
}};

// Dialog base units of a font: x is the average width of the Latin letters, y the height
// of a line. One dialog unit is x / 4 pixels across and y / 8 pixels down.
struct DialogUnits {
    int baseX = 0;
    int baseY = 0;

    static DialogUnits FromFont(const QFont& font);

    int MapX(int du) const;
    int MapY(int du) const;
    // Both edges are mapped, so controls that touch in dialog units touch in pixels too.
    QRect MapRect(int x, int y, int cx, int cy) const;
};

// The dialog font: "WenQuanYi Micro Hei" 9 pt, or another installed font that covers
// Simplified Chinese, or the default font when none does.
QFont DialogFont();

}  // namespace app
