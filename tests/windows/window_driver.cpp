// window_driver.exe: works brenvik.exe's main window from another process, as a user would, for
// window_test.py. It finds the window and its message boxes among the desktop's top-level
// windows and acts through window messages: a press is a BM_CLICK posted to the button (a
// disabled or hidden control is refused, as the mouse would be), the close box is
// WM_SYSCOMMAND SC_CLOSE, texts are read with WM_GETTEXT. Posted, so that a handler that opens
// a modal box does not hold the driver up.
//
// Steps come as command-line arguments (one argument a step) or, without arguments, one a line
// on standard input. Each step is answered with one UTF-8 line: "ok [RESULT]" or "fail REASON".
// Texts in results are escaped: backslash "\\", CR "\r", LF "\n". Times are in milliseconds.
//   wait-window MS             the main window ("#32770", "SELK固件升级软件") appears:
//                              "ok HWND"; its process is held for wait-exit
//   wait-start-box MS TITLE... a message box with that title of a program whose main window
//                              is still being made (not shown yet): "ok TEXT"; the box is held
//                              as by wait-box, the main window and its process as by wait-window
//   text ID                    a control's text: "ok TEXT"
//   wait-text ID MS TEXT...    until the control's text contains TEXT: "ok TEXT" (the whole text)
//   enabled ID                 "ok 1" or "ok 0"
//   wait-enabled ID 0|1 MS     until the control is (1) or is not (0) enabled
//   ports                      the port list: "ok SELECTED ITEM..." (SELECTED -1 for none)
//   wait-port NAME 0|1 MS      until the port list holds (1) or does not hold (0) NAME
//   select-port NAME           selects NAME in the port list, with CBN_SELCHANGE to the window
//   click ID                   presses the button ID
//   progress                   "ok POS LOW HIGH"
//   wait-progress POS MS       until the progress bar's position is POS or more: "ok POS"
//   wait-box MS TITLE...       a message box of the window's process with that title:
//                              "ok TEXT" then held for answer-box and box-buttons
//   box-buttons                the held box's button IDs: "ok ID..."
//   answer-box ID              presses button ID of the held box and waits until it has gone
//   boxes                      the window's open boxes: "ok N", then N lines "TITLE\tTEXT"
//   close                      the close box of the window's caption
//   device-change              posts WM_DEVICECHANGE (DBT_DEVNODES_CHANGED), as the system
//                              does to top-level windows when a device comes or goes
//   add-port DEVICE NAME       the value DEVICE = NAME in the registry's SERIALCOMM key, made
//                              (volatile, as the system makes it) when missing: "ok", or
//                              "fail CODE"
//   wait-gone MS               until the main window has been hidden or destroyed
//   wait-exit MS               until the window's process ends: "ok EXITCODE"
//   main-windows               the visible main windows of every process: "ok N PID..."
//   wait-new-window MS [PID...] a visible main window of a process that this driver has not
//                              held before and that is none of the PIDs: "ok PID"; held as
//                              by wait-window
//   wait-any-box MS TITLE...   a message box with that title of any process, where no main
//                              window is: "ok TEXT"; the box is held as by wait-box and its
//                              process for wait-exit
//   box-icon                   which of the system's icons the held box shows, compared pixel
//                              by pixel on the screen: "ok warning|error|information|question"
//   screenshot-ready           the window in front, painted: "ok X Y WIDTH HEIGHT" (screen)
//   enter-in ID                the focus to control ID (as a click into it would put it), then
//                              the Enter key, through the window's message loop
//   cancel-boxes               IDCANCEL to every open box of the window's process (a file
//                              chooser too): "ok N"
//   bar-contrast               the progress bar as drawn on the screen, its filled part and the
//                              rest measured apart: the contrast of the words against each
//                              part's colour (WCAG 2, as "4.50"), "-" for a part without words
//                              or narrower than 8 pixels: "ok FILL REST"
//   bar-ink                    where the words' ink lies on the progress bar as drawn on the
//                              screen (the pixels inside its frame that differ from their
//                              part's colour), with the bar's text (WM_GETTEXT: the words it
//                              shows) measured in the dialog's font (宋体, 9 points): "ok WIDTH
//                              HEIGHT LEFT RIGHT TOP BOTTOM LINE_HEIGHT TEXT_WIDTH" in pixels,
//                              ink "-1" when none
//   rect ID|TEXT               a control's rectangle in the window's client area, the control
//                              named by its ID or by its text (a group box): "ok L T R B"
//   port-widths                the port list's dropped-down width, the widest of its entries in
//                              the dialog's font and the box's width: "ok DROPPED WIDEST BOX"
//   hover-port MS              the mouse over the port list's field until a tooltip of the
//                              window's process shows (at most MS): "ok TEXT"
//   font-line                  the height of a line of the dialog's font (宋体, 9 points): "ok N"
//   missing-glyphs FACE TEXT   how many characters of TEXT the font FACE (at 9 points, as the
//                              window's dialog font) has no glyph for: "ok N"
//   sleep MS
//   quit
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commctrl.h>
#include <dbt.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const wchar_t* MAIN_CAPTION = L"SELK\u56FA\u4EF6\u5347\u7EA7\u8F6F\u4EF6";  // SELK固件升级软件
const int BOX_TEXT_ID = 0xFFFF;
const int PORT_LIST_ID = 1001;
const int PROGRESS_ID = 1020;
const UINT SEND_TIMEOUT_MS = 5000;

HWND g_main = nullptr;
DWORD g_pid = 0;
HANDLE g_process = nullptr;
HWND g_box = nullptr;
std::vector<DWORD> g_seen;  // the processes whose main window this driver has held

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Escape(const std::wstring& text) {
    std::string out;
    for (char c : Utf8(text)) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void Say(const std::string& line) {
    std::string out = line + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()),
                &written, nullptr);
}

bool Send(HWND window, UINT message, WPARAM w, LPARAM l, LRESULT* result) {
    DWORD_PTR r = 0;
    if (!::SendMessageTimeoutW(window, message, w, l, SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS, &r))
        return false;
    if (result) *result = static_cast<LRESULT>(r);
    return true;
}

bool TextOf(HWND window, std::wstring* text) {
    LRESULT length = 0;
    if (!Send(window, WM_GETTEXTLENGTH, 0, 0, &length)) return false;
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1, L'\0');
    LRESULT got = 0;
    if (!Send(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), &got))
        return false;
    text->assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    return name;
}

std::wstring CaptionOf(HWND window) {
    std::wstring text;
    TextOf(window, &text);
    return text;
}

// Polls until `done` holds or `ms` have passed; true when it held.
template <class F> bool Until(long ms, F done) {
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(ms < 0 ? 0 : ms);
    for (;;) {
        if (done()) return true;
        if (::GetTickCount64() >= end) return false;
        ::Sleep(50);
    }
}

// Holds `main` as the main window, and its process for wait-exit.
void HoldProcess(DWORD pid) {
    g_pid = pid;
    if (g_process) ::CloseHandle(g_process);
    g_process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, g_pid);
    bool seen = false;
    for (DWORD p : g_seen) seen = seen || p == pid;
    if (!seen) g_seen.push_back(pid);
}

void HoldMain(HWND main) {
    g_main = main;
    DWORD pid = 0;
    ::GetWindowThreadProcessId(main, &pid);
    HoldProcess(pid);
}

// The visible main windows of every process.
std::vector<HWND> MainWindows() {
    std::vector<HWND> found;
    for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", MAIN_CAPTION); w;
         w = ::FindWindowExW(nullptr, w, L"#32770", MAIN_CAPTION))
        if (::IsWindowVisible(w)) found.push_back(w);
    return found;
}

DWORD ProcessOf(HWND window) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    return pid;
}

// The pixels of a screen rectangle, or of `icon` drawn on `background` in a bitmap of that size.
std::vector<DWORD> Pixels(int width, int height, const RECT* screen, HICON icon, DWORD background) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screenDc = ::GetDC(nullptr);
    HDC dc = ::CreateCompatibleDC(screenDc);
    HBITMAP bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(dc, bitmap);
    std::vector<DWORD> pixels(static_cast<std::size_t>(width) * height);
    if (screen != nullptr) {
        ::BitBlt(dc, 0, 0, width, height, screenDc, screen->left, screen->top, SRCCOPY);
    } else {
        HBRUSH brush = ::CreateSolidBrush(RGB(GetBValue(background), GetGValue(background), GetRValue(background)));
        RECT all{0, 0, width, height};
        ::FillRect(dc, &all, brush);
        ::DeleteObject(brush);
        ::DrawIconEx(dc, 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
    }
    ::GdiFlush();
    const DWORD* p = static_cast<const DWORD*>(bits);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = p[i] & 0xFFFFFF;
    ::SelectObject(dc, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
    ::ReleaseDC(nullptr, screenDc);
    return pixels;
}

// The system icon (by name) whose drawing matches the held box's icon control on the screen.
std::string BoxIcon() {
    HWND icon = nullptr;
    for (HWND c = ::GetWindow(g_box, GW_CHILD); c && !icon; c = ::GetWindow(c, GW_HWNDNEXT))
        if (ClassOf(c) == L"Static" && (::GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
            ::IsWindowVisible(c))
            icon = c;
    if (!icon) return "fail no icon";
    ::SetForegroundWindow(g_box);
    ::RedrawWindow(g_box, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    ::Sleep(300);
    RECT r{};
    ::GetWindowRect(icon, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return "fail an empty icon control";
    const std::vector<DWORD> shown = Pixels(w, h, &r, nullptr, 0);
    // IDI_WARNING, IDI_ERROR, IDI_INFORMATION, IDI_QUESTION.
    const struct { const char* name; WORD id; } candidates[] = {
        {"warning", 32515}, {"error", 32513}, {"information", 32516}, {"question", 32514}};
    std::string best = "none";
    std::size_t fewest = shown.size();
    for (const auto& candidate : candidates) {
        // The corner is the control's background: the icons are transparent there.
        const std::vector<DWORD> drawn = Pixels(w, h, nullptr, ::LoadIconW(nullptr, MAKEINTRESOURCEW(candidate.id)), shown[0]);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < shown.size(); ++i) differ += shown[i] != drawn[i];
        if (differ < fewest) {
            fewest = differ;
            best = candidate.name;
        }
    }
    // Nothing close: another picture, or the box was not in sight.
    if (fewest * 20 > shown.size()) return "fail no system icon matches (" + std::to_string(fewest) + " pixels differ)";
    return "ok " + best;
}

HWND FindMain() {
    HWND found = nullptr;
    for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", MAIN_CAPTION); w && !found;
         w = ::FindWindowExW(nullptr, w, L"#32770", MAIN_CAPTION)) {
        if (::IsWindowVisible(w)) found = w;
    }
    return found;
}

// The visible dialog windows of the main window's process other than the main window: its
// message boxes (owned by it, or without owner like the serial layer's error box).
std::vector<HWND> Boxes() {
    struct Ctx { std::vector<HWND> boxes; } ctx;
    ::EnumWindows([](HWND w, LPARAM l) -> BOOL {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        if (pid == g_pid && w != g_main && ::IsWindowVisible(w) && ClassOf(w) == L"#32770")
            reinterpret_cast<Ctx*>(l)->boxes.push_back(w);
        return TRUE;
    }, reinterpret_cast<LPARAM>(&ctx));
    return ctx.boxes;
}

std::wstring BoxText(HWND box) {
    std::wstring text;
    if (HWND s = ::GetDlgItem(box, BOX_TEXT_ID)) TextOf(s, &text);
    return text;
}

// The box with this title of the held main window's process, or none.
HWND BoxTitled(const std::wstring& title) {
    for (HWND b : Boxes())
        if (CaptionOf(b) == title) return b;
    return nullptr;
}

// Holds `box` for answer-box and box-buttons and says its text.
void HoldBox(HWND box) {
    g_box = box;
    // The text is set while the box is built; give it a moment to be there.
    std::wstring text;
    Until(1000, [&] { return !(text = BoxText(box)).empty(); });
    Say("ok " + Escape(text));
}

HWND Control(int id) { return g_main ? ::GetDlgItem(g_main, id) : nullptr; }

std::vector<std::wstring> PortItems(LRESULT* selected) {
    std::vector<std::wstring> items;
    HWND list = Control(PORT_LIST_ID);
    LRESULT count = 0;
    if (!list || !Send(list, CB_GETCOUNT, 0, 0, &count)) return items;
    for (LRESULT i = 0; i < count; ++i) {
        LRESULT length = 0;
        Send(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0, &length);
        std::vector<wchar_t> buffer(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
        Send(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer.data()),
             nullptr);
        items.emplace_back(buffer.data());
    }
    if (selected) Send(list, CB_GETCURSEL, 0, 0, selected);
    return items;
}

bool Holds(const std::vector<std::wstring>& items, const std::wstring& name) {
    for (const auto& item : items)
        if (item == name) return true;
    return false;
}

// Splits off the first word of `rest`.
std::string Word(std::string& rest) {
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string::npos) { rest.clear(); return {}; }
    std::size_t end = rest.find_first_of(" \t", start);
    std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    std::size_t next = rest.find_first_not_of(" \t");
    rest = next == std::string::npos ? std::string() : rest.substr(next);
    return word;
}

long Number(const std::string& word) { return std::strtol(word.c_str(), nullptr, 0); }

double Luminance(DWORD rgb) {
    auto linear = [](int v) {
        const double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear((rgb >> 16) & 0xFF) + 0.7152 * linear((rgb >> 8) & 0xFF) + 0.0722 * linear(rgb & 0xFF);
}

double Contrast(DWORD a, DWORD b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Within columns from .. to (exclusive) of the middle half of the rows: the part's colour (the
// one most pixels have) and the contrast of the glyphs' cores (the pixels farthest from it)
// against it; "-" when the part is too narrow or nothing differs from its colour.
std::string TextContrast(const std::vector<DWORD>& pixels, int width, int height, int from, int to) {
    if (to - from < 8) return "-";
    std::map<DWORD, int> counts;
    for (int y = height / 4; y < height * 3 / 4; ++y)
        for (int x = from; x < to; ++x) ++counts[pixels[static_cast<std::size_t>(y) * width + x]];
    const DWORD background =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    double best = 1.0;
    for (const auto& entry : counts) best = std::max(best, Contrast(entry.first, background));
    if (best < 1.05) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", best);
    return text;
}

// The progress bar drawn afresh in front: its rectangle on the screen, its position and range.
struct BarOnScreen {
    HWND bar = nullptr;
    RECT r{};
    int width = 0, height = 0;
    LRESULT pos = 0, high = 0;
};

// Empty when the bar can be measured, else the answer that says why not.
std::string ShowBar(BarOnScreen* b, DWORD settleMs) {
    b->bar = Control(PROGRESS_ID);
    if (!b->bar) return "fail no such control";
    ::SetForegroundWindow(g_main);
    ::BringWindowToTop(g_main);
    ::RedrawWindow(g_main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    ::Sleep(settleMs);
    ::GetWindowRect(b->bar, &b->r);
    b->width = b->r.right - b->r.left;
    b->height = b->r.bottom - b->r.top;
    if (b->width < 20 || b->height < 8) return "fail the bar is too small to measure";
    Send(b->bar, PBM_GETPOS, 0, 0, &b->pos);
    Send(b->bar, PBM_GETRANGE, FALSE, 0, &b->high);
    return "";
}

std::string BarContrast() {
    BarOnScreen b;
    if (std::string why = ShowBar(&b, 500); !why.empty()) return why;
    RECT r = b.r;
    const int width = b.width, height = b.height;
    const LRESULT pos = b.pos, high = b.high;
    const std::vector<DWORD> pixels = Pixels(width, height, &r, nullptr, 0);
    // Inside a frame of two pixels; the edge of the fill where the position puts it, kept clear
    // by a few columns on both sides.
    const int left = 2, right = width - 2;
    const int edge = high > 0 ? left + static_cast<int>(static_cast<long long>(right - left) * pos / high) : left;
    return "ok " + TextContrast(pixels, width, height, left, edge - 2) + " " +
           TextContrast(pixels, width, height, edge + 2, right);
}

// The colour most pixels of columns from .. to (exclusive) of rows top .. bottom have.
DWORD CommonColour(const std::vector<DWORD>& pixels, int width, int from, int to, int top, int bottom) {
    std::map<DWORD, int> counts;
    for (int y = top; y < bottom; ++y)
        for (int x = from; x < to; ++x) ++counts[pixels[static_cast<std::size_t>(y) * width + x]];
    if (counts.empty()) return 0;
    return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// The window's dialog font: 宋体 at 9 points.
HFONT DialogFont(HDC dc, const std::wstring& face) {
    const int height = -::MulDiv(9, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
    return ::CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face.c_str());
}

std::string BarInk() {
    BarOnScreen b;
    if (std::string why = ShowBar(&b, 300); !why.empty()) return why;
    HWND bar = b.bar;
    RECT r = b.r;
    const int width = b.width, height = b.height;
    const LRESULT pos = b.pos, high = b.high;
    std::wstring text;
    if (!TextOf(bar, &text)) return "fail WM_GETTEXT";
    const std::vector<DWORD> pixels = Pixels(width, height, &r, nullptr, 0);
    // Inside the frame of two pixels: the filled part and the rest, each with its colour; the
    // columns next to the fill's edge belong to neither.
    const int left = 2, right = width - 2, top = 2, bottom = height - 2;
    const int edge = high > 0 ? left + static_cast<int>(static_cast<long long>(right - left) * pos / high) : left;
    const DWORD fill = CommonColour(pixels, width, left, std::max(left, edge - 1), top, bottom);
    const DWORD rest = CommonColour(pixels, width, std::min(right, edge + 1), right, top, bottom);
    int inkLeft = -1, inkRight = -1, inkTop = -1, inkBottom = -1;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            if (x >= edge - 1 && x <= edge) continue;
            const DWORD background = x < edge ? fill : rest;
            if (pixels[static_cast<std::size_t>(y) * width + x] == background) continue;
            inkLeft = inkLeft < 0 ? x : std::min(inkLeft, x);
            inkRight = std::max(inkRight, x);
            inkTop = inkTop < 0 ? y : std::min(inkTop, y);
            inkBottom = std::max(inkBottom, y);
        }
    HDC screen = ::GetDC(nullptr);
    HFONT font = DialogFont(screen, L"\u5B8B\u4F53");  // 宋体
    HGDIOBJ old = ::SelectObject(screen, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(screen, &metrics);
    SIZE extent{};
    ::GetTextExtentPoint32W(screen, text.c_str(), static_cast<int>(text.size()), &extent);
    ::SelectObject(screen, old);
    ::DeleteObject(font);
    ::ReleaseDC(nullptr, screen);
    return "ok " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(inkLeft) + " " +
           std::to_string(inkRight) + " " + std::to_string(inkTop) + " " + std::to_string(inkBottom) + " " +
           std::to_string(metrics.tmHeight) + " " + std::to_string(extent.cx);
}

// The control with this ID, or else the child of the window with this text.
HWND ControlNamed(const std::string& name) {
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) != 0) return Control(static_cast<int>(Number(name)));
    const std::wstring text = Wide(name);
    for (HWND c = ::GetWindow(g_main, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) {
        std::wstring got;
        if (TextOf(c, &got) && got == text) return c;
    }
    return nullptr;
}

std::string ControlRect(const std::string& name) {
    HWND control = ControlNamed(name);
    if (!control) return "fail no such control";
    RECT r{};
    ::GetWindowRect(control, &r);
    POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
    ::MapWindowPoints(nullptr, g_main, corners, 2);
    return "ok " + std::to_string(corners[0].x) + " " + std::to_string(corners[0].y) + " " +
           std::to_string(corners[1].x) + " " + std::to_string(corners[1].y);
}

std::string PortWidths() {
    HWND list = Control(PORT_LIST_ID);
    if (!list) return "fail no such control";
    LRESULT dropped = 0;
    if (!Send(list, CB_GETDROPPEDWIDTH, 0, 0, &dropped)) return "fail CB_GETDROPPEDWIDTH";
    LRESULT selected = 0;
    HDC screen = ::GetDC(nullptr);
    HFONT font = DialogFont(screen, L"\u5B8B\u4F53");  // 宋体
    HGDIOBJ old = ::SelectObject(screen, font);
    int widest = 0;
    for (const std::wstring& item : PortItems(&selected)) {
        SIZE extent{};
        ::GetTextExtentPoint32W(screen, item.c_str(), static_cast<int>(item.size()), &extent);
        widest = std::max(widest, static_cast<int>(extent.cx));
    }
    ::SelectObject(screen, old);
    ::DeleteObject(font);
    ::ReleaseDC(nullptr, screen);
    RECT box{};
    ::GetWindowRect(list, &box);
    return "ok " + std::to_string(dropped) + " " + std::to_string(widest) + " " + std::to_string(box.right - box.left);
}

std::string HoverPort(DWORD ms) {
    HWND list = Control(PORT_LIST_ID);
    HWND field = list ? ::FindWindowExW(list, nullptr, L"Edit", nullptr) : nullptr;
    if (!field) return "fail no port field";
    ::SetForegroundWindow(g_main);
    RECT r{};
    ::GetWindowRect(field, &r);
    // Moved there in two steps: a tool's tip starts with the mouse moving over it.
    ::SetCursorPos(r.left + 2, r.top + 2);
    ::Sleep(50);
    ::SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    const DWORD start = ::GetTickCount();
    do {
        for (HWND w = ::FindWindowExW(nullptr, nullptr, L"tooltips_class32", nullptr); w;
             w = ::FindWindowExW(nullptr, w, L"tooltips_class32", nullptr)) {
            if (ProcessOf(w) != g_pid || !::IsWindowVisible(w)) continue;
            std::wstring text;
            if (TextOf(w, &text) && !text.empty()) return "ok " + Escape(text);
        }
        ::Sleep(50);
    } while (::GetTickCount() - start < ms);
    return "fail no tooltip";
}

std::string FontLine() {
    HDC screen = ::GetDC(nullptr);
    HFONT font = DialogFont(screen, L"\u5B8B\u4F53");  // 宋体
    HGDIOBJ old = ::SelectObject(screen, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(screen, &metrics);
    ::SelectObject(screen, old);
    ::DeleteObject(font);
    ::ReleaseDC(nullptr, screen);
    return "ok " + std::to_string(metrics.tmHeight);
}

std::string MissingGlyphs(const std::wstring& face, const std::wstring& text) {
    HDC screen = ::GetDC(nullptr);
    const int height = -::MulDiv(9, ::GetDeviceCaps(screen, LOGPIXELSY), 72);
    HFONT font = ::CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face.c_str());
    HGDIOBJ old = ::SelectObject(screen, font);
    std::vector<WORD> glyphs(text.size());
    const DWORD got = ::GetGlyphIndicesW(screen, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                                         GGI_MARK_NONEXISTING_GLYPHS);
    ::SelectObject(screen, old);
    ::DeleteObject(font);
    ::ReleaseDC(nullptr, screen);
    if (got == GDI_ERROR) return "fail GetGlyphIndicesW";
    int missing = 0;
    for (WORD g : glyphs) missing += g == 0xFFFF ? 1 : 0;
    return "ok " + std::to_string(missing);
}

// Runs one step; false ends the driver.
bool Step(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    std::string rest = line;
    const std::string command = Word(rest);
    if (command.empty()) return true;
    const bool needsWindow = command != "wait-window" && command != "wait-start-box" &&
                             command != "add-port" && command != "sleep" && command != "quit" &&
                             command != "main-windows" && command != "wait-new-window" &&
                             command != "wait-any-box" && command != "missing-glyphs";
    // What a box found by wait-any-box allows without a main window.
    const bool boxOnly = command == "box-buttons" || command == "answer-box" || command == "box-icon" ||
                         command == "wait-exit";
    if (needsWindow && !g_main && !(boxOnly && g_process)) {
        Say("fail no window (wait-window first)");
        return true;
    }

    if (command == "wait-window") {
        HWND w = nullptr;
        if (!Until(Number(Word(rest)), [&] { return (w = FindMain()) != nullptr; })) {
            Say("fail no window");
            return true;
        }
        HoldMain(w);
        Say("ok " + std::to_string(reinterpret_cast<std::uintptr_t>(w)));
    } else if (command == "wait-start-box") {
        const long ms = Number(Word(rest));
        const std::wstring title = Wide(rest);
        HWND found = nullptr;
        // The main dialog exists, hidden, from its creation: its boxes are looked for.
        Until(ms, [&] {
            for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", MAIN_CAPTION); w && !found;
                 w = ::FindWindowExW(nullptr, w, L"#32770", MAIN_CAPTION)) {
                if (::IsWindowVisible(w)) continue;
                HoldMain(w);
                found = BoxTitled(title);
            }
            return found != nullptr;
        });
        if (!found) { Say("fail no box"); return true; }
        HoldBox(found);
    } else if (command == "text") {
        std::wstring text;
        HWND c = Control(static_cast<int>(Number(Word(rest))));
        if (!c || !TextOf(c, &text)) Say("fail no such control");
        else Say("ok " + Escape(text));
    } else if (command == "wait-text") {
        HWND c = Control(static_cast<int>(Number(Word(rest))));
        const long ms = Number(Word(rest));
        const std::wstring wanted = Wide(rest);
        std::wstring text;
        if (!c) Say("fail no such control");
        else if (Until(ms, [&] { return TextOf(c, &text) && text.find(wanted) != std::wstring::npos; }))
            Say("ok " + Escape(text));
        else Say("fail timeout, text: " + Escape(text));
    } else if (command == "enabled") {
        HWND c = Control(static_cast<int>(Number(Word(rest))));
        if (!c) Say("fail no such control");
        else Say(::IsWindowEnabled(c) ? "ok 1" : "ok 0");
    } else if (command == "wait-enabled") {
        HWND c = Control(static_cast<int>(Number(Word(rest))));
        const bool wanted = Number(Word(rest)) != 0;
        const long ms = Number(Word(rest));
        if (!c) Say("fail no such control");
        else if (Until(ms, [&] { return (::IsWindowEnabled(c) != FALSE) == wanted; })) Say("ok");
        else Say("fail timeout");
    } else if (command == "ports") {
        LRESULT selected = -1;
        std::string out = "ok ";
        const auto items = PortItems(&selected);
        out += std::to_string(static_cast<long long>(selected));
        for (const auto& item : items) out += " " + Escape(item);
        Say(out);
    } else if (command == "wait-port") {
        const std::wstring name = Wide(Word(rest));
        const bool wanted = Number(Word(rest)) != 0;
        const long ms = Number(Word(rest));
        if (Until(ms, [&] { return Holds(PortItems(nullptr), name) == wanted; })) Say("ok");
        else Say("fail timeout");
    } else if (command == "select-port") {
        const std::wstring name = Wide(Word(rest));
        HWND list = Control(PORT_LIST_ID);
        LRESULT index = CB_ERR;
        if (!list || !Send(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                           reinterpret_cast<LPARAM>(name.c_str()), &index) || index == CB_ERR) {
            Say("fail not in the list");
        } else {
            Send(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0, nullptr);
            ::PostMessageW(g_main, WM_COMMAND, MAKEWPARAM(PORT_LIST_ID, CBN_SELCHANGE),
                           reinterpret_cast<LPARAM>(list));
            Say("ok " + std::to_string(static_cast<long long>(index)));
        }
    } else if (command == "click") {
        HWND c = Control(static_cast<int>(Number(Word(rest))));
        if (!c) Say("fail no such control");
        else if (!::IsWindowVisible(c)) Say("fail hidden");
        else if (!::IsWindowEnabled(c)) Say("fail disabled");
        else if (!::IsWindowEnabled(g_main)) Say("fail window disabled (a box is open)");
        else { ::PostMessageW(c, BM_CLICK, 0, 0); Say("ok"); }
    } else if (command == "progress" || command == "wait-progress") {
        HWND bar = Control(PROGRESS_ID);
        LRESULT pos = 0;
        if (!bar) { Say("fail no such control"); return true; }
        if (command == "progress") {
            // The limits as results: a PBRANGE pointer would not reach another process.
            LRESULT low = 0, high = 0;
            Send(bar, PBM_GETPOS, 0, 0, &pos);
            Send(bar, PBM_GETRANGE, TRUE, 0, &low);
            Send(bar, PBM_GETRANGE, FALSE, 0, &high);
            Say("ok " + std::to_string(static_cast<long long>(pos)) + " " +
                std::to_string(static_cast<long long>(low)) + " " +
                std::to_string(static_cast<long long>(high)));
        } else {
            const long wanted = Number(Word(rest));
            const long ms = Number(Word(rest));
            if (Until(ms, [&] { return Send(bar, PBM_GETPOS, 0, 0, &pos) && pos >= wanted; }))
                Say("ok " + std::to_string(static_cast<long long>(pos)));
            else Say("fail timeout at " + std::to_string(static_cast<long long>(pos)));
        }
    } else if (command == "wait-box") {
        const long ms = Number(Word(rest));
        const std::wstring title = Wide(rest);
        HWND found = nullptr;
        Until(ms, [&] { return (found = BoxTitled(title)) != nullptr; });
        if (!found) { Say("fail no box"); return true; }
        HoldBox(found);
    } else if (command == "box-buttons") {
        std::string out = "ok";
        for (HWND c = g_box ? ::GetWindow(g_box, GW_CHILD) : nullptr; c; c = ::GetWindow(c, GW_HWNDNEXT))
            if (ClassOf(c) == L"Button" && ::IsWindowVisible(c))
                out += " " + std::to_string(::GetDlgCtrlID(c));
        Say(out);
    } else if (command == "answer-box") {
        const int id = static_cast<int>(Number(Word(rest)));
        HWND button = g_box ? ::GetDlgItem(g_box, id) : nullptr;
        if (!button) { Say("fail no such button"); return true; }
        ::PostMessageW(button, BM_CLICK, 0, 0);
        HWND box = g_box;
        g_box = nullptr;
        if (Until(5000, [&] { return !::IsWindow(box) || !::IsWindowVisible(box); })) Say("ok");
        else Say("fail the box stays");
    } else if (command == "boxes") {
        const auto boxes = Boxes();
        Say("ok " + std::to_string(boxes.size()));
        for (HWND b : boxes) Say(Escape(CaptionOf(b)) + "\t" + Escape(BoxText(b)));
    } else if (command == "close") {
        ::PostMessageW(g_main, WM_SYSCOMMAND, SC_CLOSE, 0);
        Say("ok");
    } else if (command == "device-change") {
        if (::PostMessageW(g_main, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0)) Say("ok");
        else Say("fail " + std::to_string(::GetLastError()));
    } else if (command == "add-port") {
        const std::string device = Word(rest);
        const std::string name = Word(rest);
        HKEY key = nullptr;
        LONG r = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                   nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                                   nullptr);
        if (r == ERROR_SUCCESS) {
            const std::wstring data = Wide(name);
            r = ::RegSetValueExW(key, Wide(device).c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
            ::RegCloseKey(key);
        }
        if (r == ERROR_SUCCESS) Say("ok");
        else Say("fail " + std::to_string(r));
    } else if (command == "wait-gone") {
        const long ms = Number(Word(rest));
        if (Until(ms, [] { return !::IsWindow(g_main) || !::IsWindowVisible(g_main); })) Say("ok");
        else Say("fail the window stays");
    } else if (command == "wait-exit") {
        const long ms = Number(Word(rest));
        if (!g_process) { Say("fail no process handle"); return true; }
        if (::WaitForSingleObject(g_process, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
            Say("fail still running");
            return true;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(g_process, &code);
        Say("ok " + std::to_string(code));
    } else if (command == "main-windows") {
        const auto windows = MainWindows();
        std::string out = "ok " + std::to_string(windows.size());
        for (HWND w : windows) out += " " + std::to_string(ProcessOf(w));
        Say(out);
    } else if (command == "wait-new-window") {
        const long ms = Number(Word(rest));
        for (std::string pid = Word(rest); !pid.empty(); pid = Word(rest))
            g_seen.push_back(static_cast<DWORD>(Number(pid)));
        HWND found = nullptr;
        Until(ms, [&] {
            for (HWND w : MainWindows()) {
                bool seen = false;
                for (DWORD p : g_seen) seen = seen || p == ProcessOf(w);
                if (!seen) found = w;
            }
            return found != nullptr;
        });
        if (!found) { Say("fail no new window"); return true; }
        HoldMain(found);
        Say("ok " + std::to_string(g_pid));
    } else if (command == "wait-any-box") {
        const long ms = Number(Word(rest));
        const std::wstring title = Wide(rest);
        HWND found = nullptr;
        Until(ms, [&] {
            for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", title.c_str()); w && !found;
                 w = ::FindWindowExW(nullptr, w, L"#32770", title.c_str()))
                if (::IsWindowVisible(w)) found = w;
            return found != nullptr;
        });
        if (!found) { Say("fail no box"); return true; }
        g_main = nullptr;
        HoldProcess(ProcessOf(found));
        HoldBox(found);
    } else if (command == "box-icon") {
        if (!g_box) Say("fail no box held");
        else Say(BoxIcon());
    } else if (command == "screenshot-ready") {
        ::ShowWindow(g_main, SW_SHOWNORMAL);
        ::SetForegroundWindow(g_main);
        ::BringWindowToTop(g_main);
        // A click on the caption makes it the active window, as the user's would.
        RECT frame{};
        ::GetWindowRect(g_main, &frame);
        ::SetCursorPos((frame.left + frame.right) / 2, frame.top + ::GetSystemMetrics(SM_CYCAPTION) / 2);
        INPUT click[2] = {};
        click[0].type = click[1].type = INPUT_MOUSE;
        click[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
        click[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
        ::SendInput(2, click, sizeof(INPUT));
        ::Sleep(300);
        ::SetCursorPos(frame.right + 50, frame.bottom + 50);
        ::RedrawWindow(g_main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
        ::Sleep(500);
        RECT r{};
        ::GetWindowRect(g_main, &r);
        Say("ok " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
            std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top));
    } else if (command == "enter-in") {
        HWND c = Control(static_cast<int>(Number(Word(rest))));
        if (!c) { Say("fail no such control"); return true; }
        // The focus belongs to the window's thread: the driver joins its input for the call.
        const DWORD thread = ::GetWindowThreadProcessId(g_main, nullptr);
        ::AttachThreadInput(::GetCurrentThreadId(), thread, TRUE);
        ::SetForegroundWindow(g_main);
        ::SetFocus(c);
        const bool focused = ::GetFocus() == c;
        ::AttachThreadInput(::GetCurrentThreadId(), thread, FALSE);
        if (!focused) { Say("fail the control did not take the focus"); return true; }
        ::PostMessageW(c, WM_KEYDOWN, VK_RETURN, 0x001C0001);
        ::PostMessageW(c, WM_KEYUP, VK_RETURN, 0xC01C0001);
        Say("ok");
    } else if (command == "cancel-boxes") {
        const auto boxes = Boxes();
        for (HWND b : boxes) ::PostMessageW(b, WM_COMMAND, IDCANCEL, 0);
        Until(5000, [] { return Boxes().empty(); });
        Say("ok " + std::to_string(boxes.size()));
    } else if (command == "bar-contrast") {
        Say(BarContrast());
    } else if (command == "bar-ink") {
        Say(BarInk());
    } else if (command == "rect") {
        Say(ControlRect(rest));
    } else if (command == "port-widths") {
        Say(PortWidths());
    } else if (command == "hover-port") {
        Say(HoverPort(static_cast<DWORD>(Number(Word(rest)))));
    } else if (command == "font-line") {
        Say(FontLine());
    } else if (command == "missing-glyphs") {
        const std::wstring face = Wide(Word(rest));
        Say(MissingGlyphs(face, Wide(rest)));
    } else if (command == "sleep") {
        ::Sleep(static_cast<DWORD>(Number(Word(rest))));
        Say("ok");
    } else if (command == "quit") {
        Say("ok");
        return false;
    } else {
        Say("fail unknown step: " + command);
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            if (!Step(Utf8(argv[i]))) break;
        return 0;
    }
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char chunk[4096];
    DWORD got = 0;
    for (;;) {
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!Step(line)) return 0;
        }
        if (!::ReadFile(in, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
        pending.append(chunk, got);
    }
    if (!pending.empty()) Step(pending);
    return 0;
}
