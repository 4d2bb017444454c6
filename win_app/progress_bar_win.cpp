#include "progress_bar_win.h"

#include <commctrl.h>

#include <algorithm>

#include "text_win.h"

namespace win_app {

namespace {

constexpr UINT_PTR SUBCLASS_ID = 1;
constexpr COLORREF SUCCEEDED_COLOUR = RGB(0x2e, 0xa0, 0x43);
constexpr COLORREF FAILED_COLOUR = RGB(0xcf, 0x22, 0x2e);
// Progress bar states of common controls 6.
constexpr WPARAM STATE_NORMAL = 1;
constexpr WPARAM STATE_ERROR = 2;

}  // namespace

ProgressBar::~ProgressBar() {
    if (control_ != nullptr) ::RemoveWindowSubclass(control_, &ProgressBar::SubclassProc, SUBCLASS_ID);
}

void ProgressBar::Attach(HWND control, HFONT font) {
    control_ = control;
    font_ = font;
    ::SetWindowSubclass(control_, &ProgressBar::SubclassProc, SUBCLASS_ID, reinterpret_cast<DWORD_PTR>(this));
    ::SendMessageW(control_, PBM_SETRANGE32, 0, maximum_);
    ::SendMessageW(control_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
}

void ProgressBar::SetRange(int maximum) {
    maximum_ = std::max(0, maximum);
    position_ = std::clamp(position_, 0, maximum_);
    ::SendMessageW(control_, PBM_SETSTEP, 1, 0);
    ::SendMessageW(control_, PBM_SETRANGE32, 0, maximum_);
    ::SendMessageW(control_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
    Redraw();
}

void ProgressBar::SetPos(int position) {
    if (position == 0) status_.ClearRepeat();  // an upgrade starts
    position_ = std::clamp(position, 0, maximum_);
    ::SendMessageW(control_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
    Redraw();
}

void ProgressBar::Step() {
    position_ = position_ + 1 > maximum_ ? 0 : position_ + 1;
    ::SendMessageW(control_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
    Redraw();
}

void ProgressBar::SetCountsBlocks(bool counts) {
    countsBlocks_ = counts;
    Redraw();
}

void ProgressBar::Update(const upgrade::StatusSnapshot& snapshot) {
    status_.Update(snapshot);
    ShowResultColour();
    Redraw();
}

void ProgressBar::ShowRepeat(int block, int inARow) {
    status_.ShowRepeat(block, inARow);
    Redraw();
}

void ProgressBar::ClearRepeat() {
    if (status_.RepeatedBlock() < 0) return;
    status_.ClearRepeat();
    Redraw();
}

std::string ProgressBar::Text() const { return status_.BarText(0, maximum_, position_, countsBlocks_); }

void ProgressBar::ShowResultColour() {
    const Shown result = status_.Failed() ? Shown::Failed : status_.Succeeded() ? Shown::Succeeded : Shown::None;
    if (result == shownResult_ || control_ == nullptr) return;
    shownResult_ = result;
    // With visual styles the state picks the colour (red for an error); without them the bar
    // colour does.
    ::SendMessageW(control_, PBM_SETSTATE, result == Shown::Failed ? STATE_ERROR : STATE_NORMAL, 0);
    const COLORREF colour = result == Shown::Failed      ? FAILED_COLOUR
                            : result == Shown::Succeeded ? SUCCEEDED_COLOUR
                                                         : CLR_DEFAULT;
    ::SendMessageW(control_, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(colour));
}

void ProgressBar::Redraw() {
    if (control_ != nullptr) ::InvalidateRect(control_, nullptr, TRUE);
}

void ProgressBar::PaintText(HWND hwnd) {
    const std::wstring text = Wide(Text());
    HDC dc = ::GetDC(hwnd);
    if (dc == nullptr) return;
    RECT rect;
    ::GetClientRect(hwnd, &rect);
    if (shownResult_ == Shown::Failed) {
        // A red frame: a failure at 0 % fills nothing.
        HBRUSH frame = ::CreateSolidBrush(FAILED_COLOUR);
        ::FrameRect(dc, &rect, frame);
        RECT inner = rect;
        ::InflateRect(&inner, -1, -1);
        ::FrameRect(dc, &inner, frame);
        ::DeleteObject(frame);
    }
    if (!text.empty()) {
        HGDIOBJ oldFont = ::SelectObject(dc, font_ != nullptr ? static_cast<HGDIOBJ>(font_)
                                                              : ::GetStockObject(DEFAULT_GUI_FONT));
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, shownResult_ == Shown::Failed ? FAILED_COLOUR : ::GetSysColor(COLOR_WINDOWTEXT));
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect,
                    DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        ::SelectObject(dc, oldFont);
    }
    ::ReleaseDC(hwnd, dc);
}

LRESULT CALLBACK ProgressBar::SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                           DWORD_PTR data) {
    auto* self = reinterpret_cast<ProgressBar*>(data);
    if (message == WM_PAINT) {
        // The control paints its bar; the text goes over it.
        const LRESULT result = ::DefSubclassProc(hwnd, message, wParam, lParam);
        self->PaintText(hwnd);
        return result;
    }
    if (message == WM_NCDESTROY) {
        ::RemoveWindowSubclass(hwnd, &ProgressBar::SubclassProc, SUBCLASS_ID);
        self->control_ = nullptr;
    }
    return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace win_app
