// The upgrade's progress bar on the Win32 progress control: the control keeps the range and
// the position, and the bar is drawn here, with the percentage, the blocks sent and what the
// upgrade is doing now on it (upgrade::UpgradeStatus decides the words, as in the Qt window).
// After a failed upgrade the bar is dark red and framed in red, also at 0 %; after a success it
// is dark green; the words are white on the fill and dark (red after a failure) beside it.
#pragma once

#include "serial_port.h"  // before <windows.h>: the communication event names

#include <windows.h>

#include <string>

#include "upgrade_status.h"

namespace win_app {

class ProgressBar {
public:
    ProgressBar() = default;
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Takes over the dialog's progress control: its painting gains the text.
    void Attach(HWND control, HFONT font);

    void SetRange(int maximum);  // 0 .. maximum, step 1; the position stays within it
    void SetPos(int position);   // outside the range: its nearest end
    void Step();                 // past the end: starts over
    // On once the range is an image's blocks.
    void SetCountsBlocks(bool counts);

    void Update(const upgrade::StatusSnapshot& snapshot);
    void ShowRepeat(int block, int inARow);
    void ClearRepeat();
    int RepeatedBlock() const { return status_.RepeatedBlock(); }
    // The whole text, and what of it the bar shows: as much as fits `width` pixels on one line
    // in `dc`'s font (the control's WM_GETTEXT gives what it showed last).
    std::string Text() const;
    std::string ShownText(HDC dc, int width) const;

private:
    static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                         DWORD_PTR data);
    struct Colours {
        COLORREF fill, textOnFill, textOnRest, frame;
    };
    Colours ColoursNow() const;
    void Paint(HWND hwnd);
    void ShowResultColour();
    void Redraw();

    HWND control_ = nullptr;
    HFONT font_ = nullptr;
    upgrade::UpgradeStatus status_;
    int maximum_ = 100;
    int position_ = 0;
    bool countsBlocks_ = false;
    std::string shownText_;  // drawn last
    enum class Shown { None, Succeeded, Failed };
    Shown shownResult_ = Shown::None;
};

}  // namespace win_app
