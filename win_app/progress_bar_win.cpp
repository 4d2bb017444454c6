#include "progress_bar_win.h"

#include <commctrl.h>

#include <algorithm>
#include <cwchar>

#include "bar_text.h"
#include "text_win.h"

namespace win_app {

namespace {

constexpr UINT_PTR SUBCLASS_ID = 1;
// Dark enough for white words on them, and the red for red words on white: 6.5 : 1 both.
constexpr COLORREF SUCCEEDED_COLOUR = RGB(0x17, 0x6b, 0x2f);
constexpr COLORREF FAILED_COLOUR = RGB(0xb9, 0x1c, 0x1c);
constexpr int FRAME_WIDTH = 2;
// Kept free on either side of the words inside the frame: a glyph's ink may reach a pixel
// past its advance.
constexpr int TEXT_MARGIN = 4;
// Progress bar states of common controls 6.
constexpr WPARAM STATE_NORMAL = 1;
constexpr WPARAM STATE_ERROR = 2;

}  // namespace

// The subclass holds a raw pointer to this object, so it must go before the object does. If the
// window was destroyed first, control_ is already null.
ProgressBar::~ProgressBar() {
    if (control_ != nullptr) ::RemoveWindowSubclass(control_, &ProgressBar::SubclassProc, SUBCLASS_ID);
}

// Range and position set earlier are in the members and reach the control here. The font is
// borrowed: it is never deleted here and must stay valid while the bar is painted.
void ProgressBar::Attach(HWND control, HFONT font) {
    control_ = control;
    font_ = font;
    ::SetWindowSubclass(control_, &ProgressBar::SubclassProc, SUBCLASS_ID, reinterpret_cast<DWORD_PTR>(this));
    ::SendMessageW(control_, PBM_SETRANGE32, 0, maximum_);
    ::SendMessageW(control_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
}

void ProgressBar::SetRange(int maximum) {
    // The maximum is made non-negative first, because std::clamp needs its lower bound not above
    // its upper. Position 80 under a new maximum of 50 becomes 50.
    maximum_ = std::max(0, maximum);
    position_ = std::clamp(position_, 0, maximum_);
    ::SendMessageW(control_, PBM_SETSTEP, 1, 0);
    ::SendMessageW(control_, PBM_SETRANGE32, 0, maximum_);
    ::SendMessageW(control_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
    Redraw();
}

void ProgressBar::SetPos(int position) {
    // Tested before clamping: a negative position also ends at 0 but keeps the repeat note.
    if (position == 0) status_.ClearRepeat();  // an upgrade starts
    position_ = std::clamp(position, 0, maximum_);
    ::SendMessageW(control_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
    Redraw();
}

void ProgressBar::Step() {
    // With a maximum of 3 the positions run 1, 2, 3, 0: the full bar is reached before it starts
    // over. A maximum of 0 stays at 0.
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

std::string ProgressBar::ShownText(HDC dc, int width) const {
    return window_model::FitBarText(Text(), [dc, width](const std::string& candidate) {
        const std::wstring wide = Wide(candidate);
        SIZE extent{};
        return ::GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &extent) != FALSE &&
               extent.cx <= width;
    });
}

void ProgressBar::ShowResultColour() {
    const Shown result = status_.Failed() ? Shown::Failed : status_.Succeeded() ? Shown::Succeeded : Shown::None;
    // Without a control the result is not recorded, so an Update after Attach still sees a change
    // and sends the state.
    if (result == shownResult_ || control_ == nullptr) return;
    shownResult_ = result;
    // For whoever reads the control's state (accessibility tools); the bar itself is drawn here.
    ::SendMessageW(control_, PBM_SETSTATE, result == Shown::Failed ? STATE_ERROR : STATE_NORMAL, 0);
}

void ProgressBar::Redraw() {
    if (control_ != nullptr) ::InvalidateRect(control_, nullptr, FALSE);
}

ProgressBar::Colours ProgressBar::ColoursNow() const {
    switch (shownResult_) {
        case Shown::Failed: return {FAILED_COLOUR, RGB(0xff, 0xff, 0xff), FAILED_COLOUR, FAILED_COLOUR};
        case Shown::Succeeded:
            return {SUCCEEDED_COLOUR, RGB(0xff, 0xff, 0xff), ::GetSysColor(COLOR_WINDOWTEXT),
                    ::GetSysColor(COLOR_BTNSHADOW)};
        case Shown::None: break;
    }
    return {::GetSysColor(COLOR_HIGHLIGHT), ::GetSysColor(COLOR_HIGHLIGHTTEXT), ::GetSysColor(COLOR_WINDOWTEXT),
            ::GetSysColor(COLOR_BTNSHADOW)};
}

void ProgressBar::Paint(HWND hwnd) {
    PAINTSTRUCT paint;
    HDC target = ::BeginPaint(hwnd, &paint);
    if (target == nullptr) return;
    RECT rect;
    ::GetClientRect(hwnd, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    // Drawn off screen and copied once: no flicker at every block.
    HDC dc = ::CreateCompatibleDC(target);
    HBITMAP bitmap = ::CreateCompatibleBitmap(target, std::max(width, 1), std::max(height, 1));
    HGDIOBJ oldBitmap = ::SelectObject(dc, bitmap);

    const Colours colours = ColoursNow();
    auto fill = [dc](const RECT& r, COLORREF colour) {
        HBRUSH brush = ::CreateSolidBrush(colour);
        ::FillRect(dc, &r, brush);
        ::DeleteObject(brush);
    };
    // The frame: two pixels of red after a failure (a failure at 0 % fills nothing), else one.
    fill(rect, colours.frame);
    RECT inner = rect;
    ::InflateRect(&inner, -FRAME_WIDTH, -FRAME_WIDTH);
    if (shownResult_ != Shown::Failed) {
        RECT window = rect;
        ::InflateRect(&window, -1, -1);
        fill(window, ::GetSysColor(COLOR_WINDOW));
    }
    RECT filled = inner, rest = inner;
    const int innerWidth = std::max(0, static_cast<int>(inner.right - inner.left));
    const int done = maximum_ > 0 ? static_cast<int>(static_cast<long long>(innerWidth) * position_ / maximum_) : 0;
    filled.right = inner.left + done;
    rest.left = filled.right;
    fill(rest, ::GetSysColor(COLOR_WINDOW));
    if (done > 0) fill(filled, colours.fill);

    // The words once in each part, each clipped to its part, in the colour that stands out on it;
    // as many of them as fit the bar on one line (window_model::FitBarText decides which go).
    HGDIOBJ oldFont = ::SelectObject(dc, font_ != nullptr ? static_cast<HGDIOBJ>(font_)
                                                          : ::GetStockObject(DEFAULT_GUI_FONT));
    shownText_ = ShownText(dc, innerWidth - 2 * TEXT_MARGIN);
    const std::wstring text = Wide(shownText_);
    if (!text.empty()) {
        ::SetBkMode(dc, TRANSPARENT);
        const struct {
            const RECT& part;
            COLORREF colour;
        } parts[] = {{filled, colours.textOnFill}, {rest, colours.textOnRest}};
        for (const auto& part : parts) {
            if (part.part.right <= part.part.left) continue;
            HRGN clip = ::CreateRectRgnIndirect(&part.part);
            ::SelectClipRgn(dc, clip);
            ::SetTextColor(dc, part.colour);
            RECT area = inner;
            ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area,
                        DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            ::SelectClipRgn(dc, nullptr);
            ::DeleteObject(clip);
        }
    }
    ::SelectObject(dc, oldFont);
    ::BitBlt(target, 0, 0, width, height, dc, 0, 0, SRCCOPY);
    ::SelectObject(dc, oldBitmap);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
    ::EndPaint(hwnd, &paint);
}

LRESULT CALLBACK ProgressBar::SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                           DWORD_PTR data) {
    auto* self = reinterpret_cast<ProgressBar*>(data);
    // The bar is drawn here, not by the control or the visual style: the colours of a result
    // and the words on them must stay legible whatever the system's style would fill with.
    if (message == WM_PAINT) {
        self->Paint(hwnd);
        return 0;
    }
    if (message == WM_ERASEBKGND) return 1;
    // The control's text is what the bar shows, as drawn last (for whoever reads it:
    // accessibility tools, a test).
    if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(Wide(self->shownText_).size());
    if (message == WM_GETTEXT) {
        if (wParam == 0) return 0;
        const std::wstring text = Wide(self->shownText_);
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(wParam) - 1);
        auto* buffer = reinterpret_cast<wchar_t*>(lParam);
        std::wmemcpy(buffer, text.data(), n);
        buffer[n] = L'\0';
        return static_cast<LRESULT>(n);
    }
    if (message == WM_NCDESTROY) {
        ::RemoveWindowSubclass(hwnd, &ProgressBar::SubclassProc, SUBCLASS_ID);
        self->control_ = nullptr;
    }
    return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace win_app
