// The main window's layout in dialog units (window_model/dialog_layout.h), and the conversion
// of dialog units to pixels with the dialog font's metrics.
#pragma once

#include <QFont>
#include <QRect>

#include "dialog_layout.h"

namespace app {

// The layout itself (size, identifiers, controls) is shared with the Win32 window.
using window_model::ControlKind;
using window_model::DIALOG_HEIGHT_DU;
using window_model::DIALOG_ITEMS;
using window_model::DIALOG_WIDTH_DU;
using window_model::DialogItem;
using window_model::IDC_LOG_PANE;
using window_model::IDC_PATH_BOX;
using window_model::IDC_PORT_HINT;
using window_model::IDC_PORT_LIST;
using window_model::IDC_PROGRESS_BAR;
using window_model::IDC_UPGRADE_BUTTON;
using window_model::IDC_UPGRADE_HINT;
using window_model::IDCANCEL_PORT;
using window_model::IDOK_BROWSE;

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
