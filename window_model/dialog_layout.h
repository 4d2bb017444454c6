// The main window's layout as a dialog template: the dialog's caption, styles, font and size,
// and every control with its identifier, class, text, position, size and window style. Both
// windows are built from it: the Qt window places its widgets by it (app/dialog_template.h),
// and the Win32 window's resource script (win_app/resources/brenvik.rc) holds the same values,
// which tests/windows/resource_test.cpp compares with this table.
#pragma once

#include <array>
#include <cstdint>

namespace window_model {

// The dialog template's resource number, and the language of the program's resources:
// Chinese (PRC), 0x0804.
inline constexpr int IDD_MAIN_DIALOG = 102;
inline constexpr std::uint16_t RESOURCE_LANGUAGE = 0x0804;
// The icon: the window's big and small icon.
inline constexpr int IDI_APP_ICON = 128;
// The string shown when the platform's object support cannot start.
inline constexpr int IDS_OLE_INIT_FAILED = 100;
inline constexpr const char* OLE_INIT_FAILED_TEXT = "OLE 程序初始化失败。请确认 OLE 库程序是正确的版本。";

// Size of the dialog's client area, in dialog units.
inline constexpr int DIALOG_WIDTH_DU = 305;
inline constexpr int DIALOG_HEIGHT_DU = 257;

// The dialog itself. Position 0, 0 without DS_CENTER: the window is centred when it opens.
struct DialogHeader {
    const char* caption;  // UTF-8
    std::uint32_t style;
    std::uint32_t exStyle;
    int x, y, cx, cy;     // dialog units
    const char* fontFace;  // UTF-8
    int fontPointSize;
    int fontWeight;
    bool fontItalic;
    int fontCharset;
};

// WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT; WS_EX_APPWINDOW.
// The font is SimSun, 9 points, DEFAULT_CHARSET.
inline constexpr DialogHeader DIALOG = {
    "SELK固件升级软件", 0x90C800C0u, 0x00040000u, 0, 0, DIALOG_WIDTH_DU, DIALOG_HEIGHT_DU, "宋体", 9, 0, false, 1,
};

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

// A control's window class in a dialog template: one of the predefined classes by its
// ordinal, or a class by name (ordinal 0).
inline constexpr std::uint16_t CLASS_BUTTON = 0x0080;
inline constexpr std::uint16_t CLASS_EDIT = 0x0081;
inline constexpr std::uint16_t CLASS_STATIC = 0x0082;
inline constexpr std::uint16_t CLASS_COMBOBOX = 0x0085;
inline constexpr const char* CLASS_PROGRESS = "msctls_progress32";

// Window styles that the table's style words are made of, for the checks of the table.
inline constexpr std::uint32_t WS_CHILD_STYLE = 0x40000000u;
inline constexpr std::uint32_t WS_VISIBLE_STYLE = 0x10000000u;
inline constexpr std::uint32_t WS_TABSTOP_STYLE = 0x00010000u;

struct DialogItem {
    const char* name;  // object name of the widget
    int id;
    ControlKind kind;
    const char* text;  // UTF-8; nullptr: none (an empty text in the template)
    int x, y, cx, cy;  // dialog units
    bool tabStop;
    std::uint32_t style;        // the whole window style, WS_CHILD and WS_VISIBLE included
    std::uint16_t classOrdinal;  // CLASS_*; 0: the class is className
    const char* className;      // nullptr unless classOrdinal is 0
};

// A group box's title is one line of the dialog font at the box's top edge: 8 dialog units
// high (a line is the font's height, 8 units by definition). A control under the title starts
// at least GROUP_TITLE_CLEARANCE_DU below it, clear of the frame that Win32 draws through the
// title's middle and Qt's styles draw under it.
inline constexpr int GROUP_TITLE_HEIGHT_DU = 8;
inline constexpr int GROUP_TITLE_CLEARANCE_DU = 2;
// How wide a title is in dialog units: 4 a character of ASCII (the average Latin letter is 4
// units), 8 any other (CJK characters are about twice as wide), after an indent of 4.
inline constexpr int GROUP_TITLE_INDENT_DU = 4;

// In template order, which is also the tab order of the controls that are tab stops.
inline constexpr std::array<DialogItem, 16> DIALOG_ITEMS = {{
    // BS_DEFPUSHBUTTON | WS_TABSTOP
    {"browseButton", IDOK_BROWSE, ControlKind::PushButton, "…", 174, 114, 13, 14, true, 0x50010001u, CLASS_BUTTON, nullptr},
    // CBS_DROPDOWN | CBS_NOINTEGRALHEIGHT | CBS_DISABLENOSCROLL | WS_VSCROLL | WS_TABSTOP
    {"portList", IDC_PORT_LIST, ControlKind::ComboBox, nullptr, 31, 29, 45, 47, true, 0x50210C02u, CLASS_COMBOBOX, nullptr},
    // BS_GROUPBOX
    {"stepOneBox", -1, ControlKind::GroupBox, "第一步--打开串口", 1, 4, 189, 74, false, 0x50000007u, CLASS_BUTTON, nullptr},
    // SS_LEFT | WS_GROUP
    {"portLabel", -1, ControlKind::Label, "串口", 6, 30, 17, 8, false, 0x50020000u, CLASS_STATIC, nullptr},
    {"stepTwoBox", -1, ControlKind::GroupBox, "第二步--选择固件", 2, 84, 189, 58, false, 0x50000007u, CLASS_BUTTON, nullptr},
    {"portButton", IDCANCEL_PORT, ControlKind::PushButton, "关闭串口", 7, 55, 61, 14, true, 0x50010001u, CLASS_BUTTON, nullptr},
    // ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | ES_NUMBER | WS_BORDER | WS_TABSTOP
    {"upgradeHintBox", IDC_UPGRADE_HINT, ControlKind::MultiLineEdit, nullptr, 10, 163, 176, 30, true, 0x50812844u, CLASS_EDIT, nullptr},
    {"pathLabel", -1, ControlKind::Label, "请打开固件路径:", 9, 102, 63, 8, false, 0x50020000u, CLASS_STATIC, nullptr},
    // ES_AUTOHSCROLL | ES_READONLY | ES_NUMBER | WS_BORDER | WS_TABSTOP
    {"pathBox", IDC_PATH_BOX, ControlKind::LineEdit, nullptr, 10, 115, 162, 12, true, 0x50812880u, CLASS_EDIT, nullptr},
    {"progressLabel", -1, ControlKind::Label, "升级进度:", 13, 200, 37, 8, false, 0x50020000u, CLASS_STATIC, nullptr},
    {"upgradeButton", IDC_UPGRADE_BUTTON, ControlKind::PushButton, "升级", 9, 231, 55, 14, true, 0x50010001u, CLASS_BUTTON, nullptr},
    {"auxBox", -1, ControlKind::GroupBox, "辅助窗口", 192, 4, 111, 249, false, 0x50000007u, CLASS_BUTTON, nullptr},
    {"stepThreeBox", -1, ControlKind::GroupBox, "第三步--固件升级", 2, 148, 188, 105, false, 0x50000007u, CLASS_BUTTON, nullptr},
    // ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_BORDER | WS_TABSTOP: no scroll bar. Under
    // its box's title: the title is a line of the dialog font (8 units) from the box's top, and
    // the pane's border starts 2 units below it (see GROUP_TITLE_HEIGHT_DU).
    {"logPane", IDC_LOG_PANE, ControlKind::MultiLineEdit, nullptr, 195, 14, 105, 236, true, 0x50810844u, CLASS_EDIT, nullptr},
    {"progressBar", IDC_PROGRESS_BAR, ControlKind::ProgressBar, "Progress1", 10, 212, 175, 14, false, 0x50000000u, 0, CLASS_PROGRESS},
    {"portHintBox", IDC_PORT_HINT, ControlKind::MultiLineEdit, nullptr, 80, 12, 104, 55, true, 0x50812844u, CLASS_EDIT, nullptr},
}};

}  // namespace window_model
