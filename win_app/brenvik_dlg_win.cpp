#include "brenvik_dlg_win.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "automation_win.h"
#include "firmware_texts.h"
#include "port_list.h"
#include "port_texts.h"
#include "safe_text.h"
#include "session_lines.h"
#include "sha256.h"
#include "upgrade_advice.h"
#include "text_win.h"
#include "upgrade_status.h"

#ifndef BRENVIK_VERSION
#define BRENVIK_VERSION "1.0.0.2"
#endif

namespace win_app {

const char* const PORT_HINT_TEXT = "    请将数据线分别连接到计算机和飞控，然后选择对应的端口并打开！";
const char* const UPGRADE_HINT_TEXT = "    点击<升级>键，就可以进行固件升级。请注意辅助窗口的信息！";
const char* const APPLICATION_ERROR_TITLE = "Application Error";

namespace {

// Messages of this window to itself. A delivery from the monitor thread is sent (the monitor
// waits until it has been handled); the others are posted, to run from the message loop.
constexpr UINT WM_APP_DELIVER = WM_APP + 1;       // wParam: the serial message, lParam: its wParam
constexpr UINT WM_APP_PARSE = WM_APP + 2;         // reply-driven: parse what has arrived
constexpr UINT WM_APP_PORT_LOST = WM_APP + 3;     // the line hung up
constexpr UINT WM_APP_REPORT_ERROR = WM_APP + 4;  // lParam: const std::string*, the box's text
constexpr UINT WM_APP_START_FILE = WM_APP + 5;    // choose the command line's or a dropped file
constexpr UINT WM_APP_DELIVER_BYTES = WM_APP + 6; // wParam: how many, lParam: const uint8_t*, sent
constexpr UINT WM_APP_RECORD_FAILED = WM_APP + 7; // the records' thread told a failure

constexpr UINT_PTR PORT_POLL_TIMER_ID = 2;
constexpr UINT_PTR PORT_RESCAN_TIMER_ID = 3;

// Where the chooser's directory is remembered, under HKEY_CURRENT_USER.
const wchar_t* const SETTINGS_KEY = L"Software\\Brenvik\\brenvik";
const wchar_t* const FIRMWARE_DIRECTORY_VALUE = L"FirmwareDirectory";

std::wstring WindowText(HWND hwnd) {
    const int length = ::GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

std::wstring LastFirmwareDirectory() {
    wchar_t buffer[MAX_PATH * 4] = {};
    DWORD size = sizeof buffer;
    if (::RegGetValueW(HKEY_CURRENT_USER, SETTINGS_KEY, FIRMWARE_DIRECTORY_VALUE, RRF_RT_REG_SZ, nullptr, buffer,
                       &size) != ERROR_SUCCESS)
        return std::wstring();
    return buffer;
}

void RememberFirmwareDirectory(const std::wstring& firmwarePath) {
    const std::wstring directory = std::filesystem::path(firmwarePath).parent_path().wstring();
    if (directory.empty()) return;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, SETTINGS_KEY, FIRMWARE_DIRECTORY_VALUE, REG_SZ, directory.c_str(),
                      static_cast<DWORD>((directory.size() + 1) * sizeof(wchar_t)));
}

// The hook that finds the close question's window when it opens, to take it away later.
thread_local HWND* questionSlot = nullptr;
thread_local HHOOK questionHook = nullptr;

LRESULT CALLBACK FindQuestionHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && questionSlot != nullptr && *questionSlot == nullptr)
        *questionSlot = reinterpret_cast<HWND>(wParam);
    return ::CallNextHookEx(questionHook, code, wParam, lParam);
}

// The template places the dialog at 0, 0 without asking for an absolute place: it opens in the
// middle of the screen's work area.
void CenterOnScreen(HWND hwnd) {
    RECT window;
    ::GetWindowRect(hwnd, &window);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
    const RECT& work = monitor.rcWork;
    const int x = work.left + ((work.right - work.left) - (window.right - window.left)) / 2;
    const int y = work.top + ((work.bottom - work.top) - (window.bottom - window.top)) / 2;
    ::SetWindowPos(hwnd, nullptr, std::max<int>(x, work.left), std::max<int>(y, work.top), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

CBrenvikDlg::CBrenvikDlg(DlgOptions options)
    : options_(std::move(options)),
      activityLog_(options_.logFile.empty()
                       ? nullptr
                       : std::make_unique<activity_log::ActivityLog>(activity_log::LogOptions{options_.logFile})),
      portListModel_(std::string(), options_.extraPorts, std::string()),
      sessionNotes_(options_.paced),
      boxTitle_(ProgramName()),
      recordFailures_([this] {
          if (HWND window = hwnd_) ::PostMessageW(window, WM_APP_RECORD_FAILED, 0, 0);
      }),
      recordQueue_(window_model::OpenRecordQueue(options_.recordStore, recordFailures_.Handler(), recordRefusal_, recordFailures_.WaitingHandler())),
      upgradeRecorder_(recordQueue_.get(), BRENVIK_VERSION, window_model::MachineName()) {
    serialPort_.SetObserver(this);
    controller_.SetReplyMode(options_.paced ? upgrade::ReplyMode::Paced : upgrade::ReplyMode::ReplyDriven);
    if (activityLog_) activityLog_->Append("", activity_log::SessionStartLine("brenvik", BRENVIK_VERSION));
}

CBrenvikDlg::~CBrenvikDlg() {
    CBrenvikDlgAutoProxy::ForgetMainDialog(this);
    // An upgrade still running when the window goes is cut short, and its record says so.
    if (controller_.UpgradeActive()) controller_.Interrupt(upgrade::UpgradeController::TEXT_WINDOW_CLOSED);
    closing_.store(true);
    // A monitor thread that still runs may be waiting in a delivery: the dialog's window is
    // gone, so the delivery fails at once and the thread ends.
    serialPort_.ShutdownPort();
    // The records still queued are written before the window object goes; a failure meanwhile
    // has no pane left to be said in, only the log file.
    recordFailures_.Shut();
    recordQueue_.reset();
    if (const auto reason = recordFailures_.Take())
        if (const auto line = upgradeRecorder_.WriteFailed(*reason); line && activityLog_) activityLog_->Append("", *line);
}

INT_PTR CBrenvikDlg::DoModal(HINSTANCE instance) {
    instance_ = instance;
    return ::DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAIN_DIALOG), nullptr, &CBrenvikDlg::DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CBrenvikDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CBrenvikDlg*>(lParam);
        ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->hwnd_ = hwnd;
    }
    auto* self = reinterpret_cast<CBrenvikDlg*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    if (self == nullptr) return FALSE;
    return self->HandleMessage(message, wParam, lParam);
}

bool CBrenvikDlg::IsHeldInput(UINT message, WPARAM wParam) const {
    // What the user (or another program on the user's behalf) asks of the window: a button, a
    // key standing for one, the close box, a drop. A control's other notifications (an edit's
    // text changed) are not requests.
    if (message == WM_COMMAND) return HIWORD(wParam) == BN_CLICKED;
    return message == WM_CLOSE || message == WM_DROPFILES || message == WM_APP_START_FILE;
}

INT_PTR CBrenvikDlg::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // While a port call pumps the window's messages, the user's requests wait for its end.
    if (heldInput_.Holding() && IsHeldInput(message, wParam)) {
        MSG held{};
        held.hwnd = hwnd_;
        held.message = message;
        held.wParam = wParam;
        held.lParam = lParam;
        heldInput_.Offer(std::move(held));
        return TRUE;
    }
    switch (message) {
        case WM_INITDIALOG:
            OnInitDialog();
            return TRUE;  // the focus goes to the first tab stop, "…"
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_TIMER:
            OnTimer(wParam);
            return TRUE;
        case WM_CLOSE:
            OnCloseRequested();
            return TRUE;
        case WM_DROPFILES:
            OnDropFiles(reinterpret_cast<HDROP>(wParam));
            return TRUE;
        case WM_NOTIFY:
            return OnNotify(reinterpret_cast<NMHDR*>(lParam));
        case WM_DEVICECHANGE:
            // A port came or went (or some other device did): read the list again shortly,
            // once the system has named the new port.
            ::SetTimer(hwnd_, PORT_RESCAN_TIMER_ID, PORT_RESCAN_DELAY_MS, nullptr);
            return TRUE;
        case WM_PAINT:
            if (::IsIconic(hwnd_)) {
                OnPaint();
                return TRUE;
            }
            return FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(appIcon_);
        case WM_APP_DELIVER:
            HandleSerialMessage(static_cast<unsigned>(wParam), static_cast<std::uintptr_t>(lParam));
            return TRUE;
        case WM_APP_DELIVER_BYTES: {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(lParam);
            for (WPARAM i = 0; i < wParam; ++i) HandleSerialMessage(serial::WM_SERIAL_RXCHAR, bytes[i]);
            return TRUE;
        }
        case WM_APP_PARSE:
            if (!closing_.load()) controller_.OnPostedParse();
            return TRUE;
        case WM_APP_PORT_LOST:
            if (!closing_.load()) controller_.OnPortLost();
            return TRUE;
        case WM_APP_REPORT_ERROR:
            ShowErrorBox(*reinterpret_cast<const std::string*>(lParam));
            return TRUE;
        case WM_APP_RECORD_FAILED:
            ShowRecordFailure();
            return TRUE;
        case WM_APP_START_FILE: {
            std::unique_ptr<std::string> path(reinterpret_cast<std::string*>(lParam));
            ChooseFirmware(*path);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

void CBrenvikDlg::OnInitDialog() {
    portList_ = ::GetDlgItem(hwnd_, IDC_PORT_LIST);
    portButton_ = ::GetDlgItem(hwnd_, IDC_PORT_BUTTON);
    browseButton_ = ::GetDlgItem(hwnd_, IDC_BROWSE);
    upgradeButton_ = ::GetDlgItem(hwnd_, IDC_UPGRADE_BUTTON);
    pathBox_ = ::GetDlgItem(hwnd_, IDC_PATH_BOX);
    logPane_ = ::GetDlgItem(hwnd_, IDC_LOG_PANE);
    progressBar_.Attach(::GetDlgItem(hwnd_, IDC_PROGRESS_BAR),
                        reinterpret_cast<HFONT>(::SendMessageW(hwnd_, WM_GETFONT, 0, 0)));

    appIcon_ = ::LoadIconW(instance_, MAKEINTRESOURCEW(IDI_APP_ICON));
    HICON smallIcon = static_cast<HICON>(::LoadImageW(instance_, MAKEINTRESOURCEW(IDI_APP_ICON), IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                                 LR_SHARED));
    ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(appIcon_));
    ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL,
                   reinterpret_cast<LPARAM>(smallIcon != nullptr ? smallIcon : appIcon_));

    CenterOnScreen(hwnd_);
    // Enter goes to the focused push button, or else to the dialog's default one. All three
    // carry the default style; "…" is kept as the default: Enter in the path box or the port
    // list opens the file chooser and never starts an upgrade nobody asked for.
    ::SendMessageW(hwnd_, DM_SETDEFID, IDC_BROWSE, 0);
    controller_.Initialise();  // flags, port button text, empty image, progress 0, ring
    ::SetDlgItemTextW(hwnd_, IDC_PORT_HINT, Wide(PORT_HINT_TEXT).c_str());
    ::SetDlgItemTextW(hwnd_, IDC_UPGRADE_HINT, Wide(UPGRADE_HINT_TEXT).c_str());
    ::SetWindowTextW(pathBox_, L"");
    progressBar_.SetPos(0);
    ::SetWindowTextW(logPane_, Wide(logPaneText_.Text()).c_str());
    CreateToolTips();
    FillPortList();
    ::SetTimer(hwnd_, PORT_POLL_TIMER_ID, PORT_POLL_PERIOD_MS, nullptr);
    ::DragAcceptFiles(hwnd_, TRUE);
    if (!recordRefusal_.empty())
        if (const auto line = upgradeRecorder_.RemoteRefused(recordRefusal_)) AppendLog(*line);
    if (!options_.firmwareFile.empty())
        ::PostMessageW(hwnd_, WM_APP_START_FILE, 0,
                       reinterpret_cast<LPARAM>(new std::string(options_.firmwareFile)));
}

void CBrenvikDlg::OnCommand(int id, int notification) {
    if (notification != BN_CLICKED) return;
    // Enter and Esc stand for the default button and the port button; a disabled button takes
    // neither its click nor its key.
    switch (id) {
        case IDC_BROWSE:
            if (::IsWindowEnabled(browseButton_)) OnBrowseFirmware();
            break;
        case IDC_PORT_BUTTON:
            if (::IsWindowEnabled(portButton_)) OnPortToggle();
            break;
        case IDC_UPGRADE_BUTTON:
            if (::IsWindowEnabled(upgradeButton_)) OnUpgrade();
            break;
        default:
            break;
    }
}

void CBrenvikDlg::OnTimer(UINT_PTR id) {
    if (closing_.load()) return;
    if (id == upgrade::UPGRADE_TIMER_ID) {
        // A tick left in the queue when the timer was stopped is dropped.
        if (!upgradeTimerActive_) return;
        controller_.OnTimer(upgrade::UPGRADE_TIMER_ID);
        if (!closing_.load()) ShowUpgradeResult();  // the seconds count, the rate follows
    } else if (id == PORT_RESCAN_TIMER_ID) {
        ::KillTimer(hwnd_, PORT_RESCAN_TIMER_ID);
        RefreshPortList();
    } else if (id == PORT_POLL_TIMER_ID) {
        RefreshPortList();
    }
}

// ---- tooltips ----

void CBrenvikDlg::CreateToolTips() {
    // The path box tells the chosen image (path, size, blocks, SHA-256), the progress bar its
    // words and the image's file name; both are made when asked for.
    HWND toolTip = ::CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr,
                                 instance_, nullptr);
    if (toolTip == nullptr) return;
    ::SendMessageW(toolTip, TTM_SETMAXTIPWIDTH, 0, 600);
    // The port list shows the selected entry whole, over the box and over its edit field (which
    // gets the mouse there).
    COMBOBOXINFO combo{};
    combo.cbSize = sizeof combo;
    portField_ = ::GetComboBoxInfo(portList_, &combo) != FALSE ? combo.hwndItem : nullptr;
    for (HWND control : {pathBox_, ::GetDlgItem(hwnd_, IDC_PROGRESS_BAR), portList_, portField_}) {
        if (control == nullptr) continue;
        TOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = hwnd_;
        tool.uId = reinterpret_cast<UINT_PTR>(control);
        tool.lpszText = LPSTR_TEXTCALLBACKW;
        ::SendMessageW(toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

std::string CBrenvikDlg::ToolTipText(HWND control) const {
    if (control == pathBox_) return window_model::ImageDescription(controller_, imageSha256_);
    if (control == portList_ || (control != nullptr && control == portField_)) {
        const std::string path = SelectedPortPath();
        return path.empty() ? Utf8(WindowText(portList_)) : portListModel_.EntryText(path);
    }
    std::string tip = progressBar_.Text();
    if (controller_.ImageLoaded())
        tip += "\n固件: " + safe_text::Printable(Utf8(std::filesystem::path(Wide(controller_.firmwarePath)).filename().wstring()));
    return tip;
}

INT_PTR CBrenvikDlg::OnNotify(NMHDR* header) {
    if (header == nullptr || header->code != TTN_GETDISPINFOW) return FALSE;
    auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
    toolTipText_ = Wide(ToolTipText(reinterpret_cast<HWND>(header->idFrom)));
    info->lpszText = toolTipText_.data();
    return TRUE;
}

// ---- the port list ----

void CBrenvikDlg::FillPortList() {
    const serial::SerialPortList list = serial::ListSerialPorts();
    const window_model::FoundPorts found{list.paths, list.ok(), list.opened};
    if (window_model::PortListModel::StartFailed(found)) ShowMessage(window_model::PORT_SEARCH_FAILED_TEXT);
    ShowPorts(portListModel_.Start(found));
}

void CBrenvikDlg::RefreshPortList() {
    if (closing_.load()) return;
    const serial::SerialPortList list = serial::ListSerialPorts();
    const std::optional<window_model::PortListShown> shown =
        portListModel_.Refresh(window_model::FoundPorts{list.paths, list.ok(), list.opened}, SelectedPortPath());
    if (!shown) return;
    // Text typed into the field stays while no item is selected.
    const std::wstring typed = WindowText(portList_);
    ShowPorts(*shown);
    if (shown->selected < 0) ::SetWindowTextW(portList_, shown->keepTypedText ? typed.c_str() : L"");
}

void CBrenvikDlg::ShowPorts(const window_model::PortListShown& shown) {
    ::SendMessageW(portList_, CB_RESETCONTENT, 0, 0);
    listedPaths_ = shown.paths;
    for (const std::string& path : shown.paths)
        ::SendMessageW(portList_, CB_ADDSTRING, 0,
                       reinterpret_cast<LPARAM>(Wide(portListModel_.EntryText(path)).c_str()));
    ::SendMessageW(portList_, CB_SETCURSEL, static_cast<WPARAM>(shown.selected), 0);

    // The dropped-down list is as wide as its longest entry, even when the field is narrower
    // (the field shows an entry from its start; the tooltip has the selected one whole).
    HDC dc = ::GetDC(portList_);
    HGDIOBJ oldFont = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(portList_, WM_GETFONT, 0, 0)));
    int widest = 0;
    for (const std::string& path : shown.paths) {
        const std::wstring entry = Wide(portListModel_.EntryText(path));
        SIZE extent{};
        if (::GetTextExtentPoint32W(dc, entry.c_str(), static_cast<int>(entry.size()), &extent) != FALSE)
            widest = std::max(widest, static_cast<int>(extent.cx));
    }
    ::SelectObject(dc, oldFont);
    ::ReleaseDC(portList_, dc);
    // The list's frame, its scroll bar (CBS_DISABLENOSCROLL keeps it) and an item's margins.
    const int room = widest + 2 * ::GetSystemMetrics(SM_CXEDGE) + ::GetSystemMetrics(SM_CXVSCROLL) + 8;
    RECT box{};
    ::GetWindowRect(portList_, &box);
    ::SendMessageW(portList_, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(std::max(room, static_cast<int>(box.right - box.left))), 0);
}

std::string CBrenvikDlg::SelectedPortPath() const {
    const LRESULT index = ::SendMessageW(portList_, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR || index < 0 || static_cast<std::size_t>(index) >= listedPaths_.size()) return std::string();
    return listedPaths_[static_cast<std::size_t>(index)];
}

// ---- the buttons ----

void CBrenvikDlg::OnPortToggle() {
    // Only an item of the list names a port; text typed into the edit field does not.
    openingPort_ = controller_.PortClosed();
    controller_.OnPortToggle(SelectedPortPath());
    openingPort_ = false;
}

void CBrenvikDlg::OnBrowseFirmware() {
    std::vector<wchar_t> file(32768, L'\0');
    const std::wstring initialDirectory = LastFirmwareDirectory();
    OPENFILENAMEW chooser{};
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = hwnd_;
    chooser.lpstrFilter = L"Selk Files (*.selk)\0*.selk\0All Files (*.*)\0*.*\0";
    chooser.nFilterIndex = 1;
    chooser.lpstrFile = file.data();
    chooser.nMaxFile = static_cast<DWORD>(file.size());
    chooser.lpstrInitialDir = initialDirectory.empty() ? nullptr : initialDirectory.c_str();
    chooser.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXPLORER;
    if (!::GetOpenFileNameW(&chooser)) return;  // cancelled: nothing changes
    ChooseFirmware(Utf8(file.data()));
}

void CBrenvikDlg::ChooseFirmware(const std::string& path) {
    if (path.empty() || !::IsWindowEnabled(browseButton_)) return;  // not while an upgrade runs
    loadingPath_ = path;
    const upgrade::LoadResult result = controller_.OnFirmwareChosen(path);
    loadingPath_.clear();
    if (result != upgrade::LoadResult::Loaded) return;  // the box said why; the chooser stays where it was
    RememberFirmwareDirectory(Wide(path));
    const upgrade::FirmwareImage& image = controller_.image;
    imageSha256_ = upgrade::Sha256Hex(image.Bytes().data(), image.Bytes().size());
    if (activityLog_)
        activityLog_->Append(controller_.PortClosed() ? std::string() : controller_.portPath,
                             activity_log::FirmwareChosenLine(controller_.firmwarePath, image.size,
                                                              image.BlockCount(), imageSha256_));
}

void CBrenvikDlg::OnDropFiles(HDROP drop) {
    // One file, and only while "…" could choose one.
    std::wstring path;
    if (::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
        const UINT length = ::DragQueryFileW(drop, 0, nullptr, 0);
        path.resize(length + 1);
        path.resize(::DragQueryFileW(drop, 0, path.data(), length + 1));
    }
    ::DragFinish(drop);
    if (path.empty() || !::IsWindowEnabled(browseButton_)) return;
    // The drag's source waits for the drop to end: the file is read (a box maybe shown) after.
    ::PostMessageW(hwnd_, WM_APP_START_FILE, 0, reinterpret_cast<LPARAM>(new std::string(Utf8(path))));
}

void CBrenvikDlg::OnUpgrade() {
    controller_.OnUpgrade();
    ShowUpgradeResult();  // waiting for the board from the press on, not from the first tick
}

void CBrenvikDlg::OnPaint() {
    // Minimised: the icon in the middle of the client area.
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(hwnd_, &paint);
    ::SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int iconWidth = ::GetSystemMetrics(SM_CXICON);
    const int iconHeight = ::GetSystemMetrics(SM_CYICON);
    RECT rect;
    ::GetClientRect(hwnd_, &rect);
    ::DrawIcon(dc, (rect.right - rect.left - iconWidth + 1) / 2, (rect.bottom - rect.top - iconHeight + 1) / 2,
               appIcon_);
    ::EndPaint(hwnd_, &paint);
}

// ---- closing ----

void CBrenvikDlg::OnCloseRequested() {
    // An upgrade cut short can leave the board without firmware: the user is asked first,
    // unless the window is hidden or an automation client holds it.
    const window_model::CloseContext context{controller_.UpgradeActive(), ::IsWindowVisible(hwnd_) != FALSE,
                                             autoProxy != nullptr};
    switch (closeRule_.OnCloseRequested(context)) {
        case window_model::CloseStep::Refuse: return;  // the question is already open
        case window_model::CloseStep::Ask:
            if (!ConfirmCloseDuringUpgrade()) return;
            break;
        case window_model::CloseStep::Close: break;
    }
    OnClose();
}

void CBrenvikDlg::OnClose() {
    const bool portWasOpen = !controller_.PortClosed();
    controller_.OnClose();  // port shut down, timer stopped, image released
    if (portWasOpen) NotePortButtonText(window_model::PORT_CLOSED_BUTTON_TEXT);
    if (window_model::CloseRule::AfterClose(autoProxy != nullptr) == window_model::CloseEnd::HideOnly) {
        // An automation client holds the program: the window goes out of sight, and the last
        // release closes it.
        ::ShowWindow(hwnd_, SW_HIDE);
        return;
    }
    closing_.store(true);
    ::KillTimer(hwnd_, PORT_POLL_TIMER_ID);
    ::KillTimer(hwnd_, PORT_RESCAN_TIMER_ID);
    ::EndDialog(hwnd_, 0);
}

bool CBrenvikDlg::ConfirmCloseDuringUpgrade() {
    closeRule_.QuestionOpened();
    closeQuestion_ = nullptr;
    questionSlot = &closeQuestion_;
    questionHook = ::SetWindowsHookExW(WH_CBT, &FindQuestionHook, nullptr, ::GetCurrentThreadId());
    // A nested message loop: the upgrade goes on while the question is open. An upgrade that
    // ends meanwhile takes the question away (answered "是": nothing is cut short any more).
    const int answer = ::MessageBoxW(hwnd_, Wide(window_model::CLOSE_DURING_UPGRADE_TEXT).c_str(), boxTitle_.c_str(),
                                     MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (questionHook != nullptr) ::UnhookWindowsHookEx(questionHook);
    questionHook = nullptr;
    questionSlot = nullptr;
    closeQuestion_ = nullptr;
    return closeRule_.QuestionClosed(answer == IDYES, controller_.UpgradeActive());
}

void CBrenvikDlg::DismissCloseQuestionIfEnded() {
    if (closeQuestion_ != nullptr && closeRule_.DismissQuestion(controller_.UpgradeActive()))
        ::PostMessageW(closeQuestion_, WM_COMMAND, IDYES, 0);
}

// ---- UpgradeView ----

void CBrenvikDlg::AppendLog(const std::string& line) {
    logPaneText_.Append(line);
    ShowLogLine(line);
}

void CBrenvikDlg::ShowLogLine(const std::string& line) {
    ::SetWindowTextW(logPane_, Wide(logPaneText_.Text()).c_str());
    // The newest line in sight: wrapped lines make a page longer than the pane.
    const LRESULT length = ::GetWindowTextLengthW(logPane_);
    ::SendMessageW(logPane_, EM_SETSEL, static_cast<WPARAM>(length), length);
    ::SendMessageW(logPane_, EM_SCROLLCARET, 0, 0);
    LogToFile(line);
    ShowUpgradeResult();
}

int CBrenvikDlg::MessageBox(const std::string& text, const std::string& title, UINT type) {
    const std::wstring wideTitle = title.empty() ? boxTitle_ : Wide(title);
    return ::MessageBoxW(::IsWindowVisible(hwnd_) ? hwnd_ : nullptr, Wide(text).c_str(), wideTitle.c_str(), type);
}

void CBrenvikDlg::ShowMessage(const std::string& text) {
    LogToFile(text);
    if (const auto line = sessionNotes_.OnBoxShown()) LogSession(*line, controller_.portPath);
    DismissCloseQuestionIfEnded();  // the success box: the upgrade is over
    ShowUpgradeResult();            // the success box: the bar turns green before it opens
    std::string shown = text;
    std::string detail;
    if (!loadingPath_.empty()) {
        // A refused firmware file: which file, why, and which image stays chosen.
        detail = window_model::RefusalDetail(loadingPath_, controller_);
    } else if (openingPort_) {
        // A port that would not open: which, what the system said, and what to do.
        detail = window_model::PortRefusalDetail(controller_.portPath, serialPort_.Serial().LastOpenError());
    }
    if (!detail.empty()) {
        LogToFile(detail);
        shown += "\n\n" + detail;
    }
    // A nested message loop: ticks and received bytes are handled meanwhile.
    MessageBox(shown, std::string(), MB_OK | MB_ICONWARNING);
}


HWND CBrenvikDlg::ButtonFor(upgrade::Button button) const {
    switch (button) {
        case upgrade::Button::Upgrade: return upgradeButton_;
        case upgrade::Button::Port: return portButton_;
        case upgrade::Button::Browse: return browseButton_;
    }
    return nullptr;
}

void CBrenvikDlg::EnableButton(upgrade::Button button, bool enabled) {
    if (HWND target = ButtonFor(button)) {
        // A button that loses its enabling with the focus on it hands the focus on, so that the
        // keyboard still reaches the window.
        if (!enabled && ::GetFocus() == target) ::SendMessageW(hwnd_, WM_NEXTDLGCTL, 0, FALSE);
        ::EnableWindow(target, enabled ? TRUE : FALSE);
    }
    if (button == upgrade::Button::Upgrade) {
        // Disabled: an upgrade starts. Enabled again without the controller's end: a press whose
        // port would not reopen, which ended there.
        if (!enabled) RecordStart();
        if (enabled && upgradeRecorder_.Running()) upgradeRecorder_.Ended(window_model::UpgradeEndOf(controller_));
        NoteUpgradeButton(enabled);
        // The controller enables the upgrade button when an upgrade ends and disables it when
        // one starts: the moments the bar's colour changes.
        ShowUpgradeResult();
        if (enabled) DismissCloseQuestionIfEnded();
    }
}

void CBrenvikDlg::ShowBlockSent(int block, int position, const std::string& logLine, int blocksSent) {
    if (block != progressBar_.RepeatedBlock()) progressBar_.ClearRepeat();
    UpgradeView::ShowBlockSent(block, position, logLine, blocksSent);
}

void CBrenvikDlg::ShowRepeatedRequest(int block, int inARow) { progressBar_.ShowRepeat(block, inARow); }

void CBrenvikDlg::ShowUpgradeResult() {
    progressBar_.Update(upgrade::SnapshotOf(controller_, Seconds()));
}

void CBrenvikDlg::SetPortButtonText(const std::string& text) {
    ::SetWindowTextW(portButton_, Wide(text).c_str());
    NotePortButtonText(text);
}

void CBrenvikDlg::SetProgressRange(int maximum) {
    progressBar_.SetCountsBlocks(true);  // the controller sets the range of an image's blocks
    progressBar_.SetRange(maximum);
}

void CBrenvikDlg::SetProgressPos(int position) { progressBar_.SetPos(position); }

void CBrenvikDlg::StepProgress() { progressBar_.Step(); }

void CBrenvikDlg::StartTimer(int periodMs) {
    upgradeTimerActive_ = true;
    ::SetTimer(hwnd_, upgrade::UPGRADE_TIMER_ID, static_cast<UINT>(periodMs), nullptr);
}

void CBrenvikDlg::StopTimer() {
    upgradeTimerActive_ = false;
    ::KillTimer(hwnd_, upgrade::UPGRADE_TIMER_ID);
}

void CBrenvikDlg::Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void CBrenvikDlg::SetPathText(const std::string& path) { ::SetWindowTextW(pathBox_, Wide(path).c_str()); }

// ---- the log file ----

double CBrenvikDlg::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - clockStart_).count();
}

void CBrenvikDlg::LogSession(const std::string& line, const std::string& port) {
    if (activityLog_) activityLog_->Append(port, line);
}

void CBrenvikDlg::NotePortButtonText(const std::string& text) {
    if (const auto line = sessionNotes_.OnPortButtonText(text, false)) LogSession(*line, controller_.portPath);
}

void CBrenvikDlg::NoteUpgradeButton(bool enabled) {
    if (const auto line = sessionNotes_.OnUpgradeButton(enabled, Seconds(), upgrade::OutcomeText(controller_.outcome),
                                                        controller_.RepeatedRequests()))
        LogSession(*line, controller_.portPath);
}

void CBrenvikDlg::RecordStart() {
    const std::string& path = controller_.portPath;
    const serial::SerialPortDetails details = serial::IsNetworkPortName(path)
                                                  ? serial::SerialPortDetails{path, "", "", "", "", "", ""}
                                                  : serial::DescribeSerialPort(path);
    upgradeRecorder_.Started(window_model::PortFactsOf(path, details, portListModel_.NetworkPortAt(path)),
                             window_model::ImageFactsOf(controller_, imageSha256_));
}

void CBrenvikDlg::ShowRecordFailure() {
    if (closing_.load()) return;
    if (const auto reason = recordFailures_.Take())
        if (const auto line = upgradeRecorder_.WriteFailed(*reason)) AppendLog(*line);
    if (const auto text = recordFailures_.TakeWaiting()) AppendLog(upgradeRecorder_.RecordsWaiting(*text));
}

void CBrenvikDlg::UpgradeEnded() {
    // The record is written (queued) before the success box opens, which may stay open for long.
    upgradeRecorder_.Ended(window_model::UpgradeEndOf(controller_));
    // The success box follows: the line goes to the log file after the box's text.
    if (const auto line = sessionNotes_.OnUpgradeEnded(Seconds(), upgrade::OutcomeText(controller_.outcome),
                                                 controller_.RepeatedRequests(), controller_.outcome == upgrade::Outcome::Succeeded))
        LogSession(*line, controller_.portPath);
    // A failure the board reported: what to do next, under the line that said it.
    const std::string advice = window_model::UpgradeEndAdvice(controller_.outcome, controller_.deviceFailureCode);
    if (advice.empty()) return;
    logPaneText_.AppendFollowing(advice);
    ShowLogLine(advice);
}

void CBrenvikDlg::LogToFile(const std::string& text) {
    if (!activityLog_) return;
    activityLog_->Append(controller_.PortClosed() ? SelectedPortPath() : serialPort_.Serial().PortPath(), text);
}

// ---- serial::SerialOwner ----

void CBrenvikDlg::HandleSerialMessage(unsigned message, std::uintptr_t wParam) {
    if (closing_.load()) return;
    if (message == serial::WM_SERIAL_RXCHAR) {
        // Reply-driven: one posted parse for a burst of bytes, run from the message loop and not
        // inside this delivery (a reply may reopen the port, which waits for the monitor that is
        // delivering this byte).
        if (controller_.OnSerialRxChar(static_cast<std::uint8_t>(wParam & 0xFF)))
            ::PostMessageW(hwnd_, WM_APP_PARSE, 0, 0);
    } else if (message == serial::WM_SERIAL_LINE_LOST) {
        // Closing the port waits for the monitor that is delivering this: from the message loop.
        if (controller_.OnSerialLineLost()) ::PostMessageW(hwnd_, WM_APP_PORT_LOST, 0, 0);
    }
    // The port's other notifications need nothing from the window.
}

void CBrenvikDlg::deliver(unsigned message, std::uintptr_t wParam, std::intptr_t /*lParam*/) {
    if (closing_.load()) return;
    if (OnUiThread()) {
        HandleSerialMessage(message, wParam);
        return;
    }
    // The monitor thread waits until the window has stored the byte. A window that is gone
    // answers nothing and the monitor goes on.
    ::SendMessageW(hwnd_, WM_APP_DELIVER, message, static_cast<LPARAM>(wParam));
}

void CBrenvikDlg::deliverBytes(const std::uint8_t* bytes, std::size_t count) {
    if (closing_.load()) return;
    if (OnUiThread()) {
        for (std::size_t i = 0; i < count; ++i) HandleSerialMessage(serial::WM_SERIAL_RXCHAR, bytes[i]);
        return;
    }
    // The bytes of one read in one message: under a cross-thread send each costs two switches.
    ::SendMessageW(hwnd_, WM_APP_DELIVER_BYTES, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(bytes));
}

void CBrenvikDlg::pumpMessages() {
    // The window's own work runs (deliveries, error boxes, ticks, painting) so that a monitor
    // blocked in a delivery can finish (timer ticks come with the posted messages); keyboard and mouse input stays in the queue, and the
    // requests the window gets otherwise (a button's command, a close, a drop) are held by
    // HandleMessage and posted again, in order, when the outermost pump ends.
    heldInput_.Begin();
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0,
                          PM_REMOVE | PM_QS_SENDMESSAGE | PM_QS_POSTMESSAGE | PM_QS_PAINT)) {
        if (msg.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    for (const MSG& held : heldInput_.End()) ::PostMessageW(held.hwnd, held.message, held.wParam, held.lParam);
}

void CBrenvikDlg::ShowErrorBox(const std::string& text) {
    const std::string logged = std::string(APPLICATION_ERROR_TITLE) + ": " + text;
    if (closing_.load()) {
        std::fprintf(stderr, "%s\n", logged.c_str());
        if (activityLog_) activityLog_->Append("", logged);
        return;
    }
    LogToFile(logged);
    MessageBox(text, APPLICATION_ERROR_TITLE, MB_OK | MB_ICONERROR);
}

void CBrenvikDlg::reportError(const std::string& text) {
    if (OnUiThread() || closing_.load()) {
        ShowErrorBox(text);
        return;
    }
    // The reporting thread waits until the box has been closed.
    ::SendMessageW(hwnd_, WM_APP_REPORT_ERROR, 0, reinterpret_cast<LPARAM>(&text));
}

}  // namespace win_app
