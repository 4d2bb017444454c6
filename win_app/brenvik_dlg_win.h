// The main window on Windows: the dialog of the program's resources (template 102), drawn with
// the system's own controls. What the window decides comes from window_model (the pane's pages,
// the port list's follow-up, the close rule, the session's log lines, the input held during a
// port call's pump) and the upgrade is the controller's, as in the Qt window; this class only
// shows, on the Win32 API.
#pragma once

// The core's headers come before <windows.h>, whose macros have the names of the serial
// port's event bits.
#include "activity_log.h"
#include "close_rule.h"
#include "dialog_layout.h"
#include "input_hold.h"
#include "log_pane.h"
#include "port_list_model.h"
#include "record_queue.h"
#include "record_store.h"
#include "serial_port.h"
#include "serial_upgrade_port.h"
#include "session_notes.h"
#include "upgrade_controller.h"
#include "upgrade_record.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "progress_bar_win.h"

namespace win_app {

class CBrenvikDlgAutoProxy;

// Identifiers of the dialog template and its controls, shared with the resources' table.
using window_model::IDC_LOG_PANE;
using window_model::IDC_PATH_BOX;
using window_model::IDC_PORT_HINT;
using window_model::IDC_PORT_LIST;
using window_model::IDC_PROGRESS_BAR;
using window_model::IDC_UPGRADE_BUTTON;
using window_model::IDC_UPGRADE_HINT;
using window_model::IDD_MAIN_DIALOG;
using window_model::IDI_APP_ICON;
inline constexpr int IDC_BROWSE = window_model::IDOK_BROWSE;
inline constexpr int IDC_PORT_BUTTON = window_model::IDCANCEL_PORT;

extern const char* const PORT_HINT_TEXT;
extern const char* const UPGRADE_HINT_TEXT;
extern const char* const APPLICATION_ERROR_TITLE;

// The port list follows the machine: read again this long after a device change was announced,
// and in any case at this period.
inline constexpr UINT PORT_RESCAN_DELAY_MS = 300;
inline constexpr UINT PORT_POLL_PERIOD_MS = 2000;

struct DlgOptions {
    std::vector<std::string> extraPorts;  // listed after the machine's ports (--port)
    bool paced = false;                   // replies parsed only at the timer's ticks
    std::string logFile;                  // every log line and box text also goes here; empty: none
    std::string firmwareFile;             // chosen, as if through "…", once the window shows
    // Where each upgrade's record goes: the local store (empty: next to the log file, a JSON
    // Lines file in this build) and the line's database that BRENVIK_RECORDS names.
    records::StoreSettings recordStore;
};

class CBrenvikDlg : public upgrade::UpgradeView, public serial::SerialOwner, public upgrade_serial::PortObserver {
public:
    explicit CBrenvikDlg(DlgOptions options);
    ~CBrenvikDlg() override;
    CBrenvikDlg(const CBrenvikDlg&) = delete;
    CBrenvikDlg& operator=(const CBrenvikDlg&) = delete;

    // Runs the dialog until it ends.
    INT_PTR DoModal(HINSTANCE instance);

    // The dialog's window while it runs, else null.
    HWND Window() const { return hwnd_; }

    // The automation object that holds this window (the newest live one), or null. While it is
    // set, closing the window only hides it (window_model::CloseRule). The proxy sets and clears
    // it; the destructor makes every live proxy forget this window.
    CBrenvikDlgAutoProxy* autoProxy = nullptr;

    // UpgradeView.
    void AppendLog(const std::string& line) override;
    // The pane's text shown again after `line` went into it, the newest line in sight; the
    // line goes to the log file too.
    void ShowLogLine(const std::string& line);
    void ShowMessage(const std::string& text) override;
    void EnableButton(upgrade::Button button, bool enabled) override;
    void SetPortButtonText(const std::string& text) override;
    void SetProgressRange(int maximum) override;
    void SetProgressPos(int position) override;
    void StepProgress() override;
    void StartTimer(int periodMs) override;
    void StopTimer() override;
    void Sleep(int milliseconds) override;
    void SetPathText(const std::string& path) override;
    void ShowBlockSent(int block, int position, const std::string& logLine, int blocksSent) override;
    void ShowRepeatedRequest(int block, int inARow) override;
    void UpgradeEnded() override;

    // serial::SerialOwner.
    void deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void deliverBytes(const std::uint8_t* bytes, std::size_t count) override;
    void pumpMessages() override;
    void reportError(const std::string& text) override;

    // upgrade_serial::PortObserver: the port's notices go to the log pane.
    void OnNotice(const std::string& text) override { AppendLog(text); }

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    bool IsHeldInput(UINT message, WPARAM wParam) const;

    void OnInitDialog();
    void OnCommand(int id, int notification);
    void OnTimer(UINT_PTR id);
    void OnCloseRequested();
    void OnClose();
    void OnPortToggle();
    void OnBrowseFirmware();
    void OnUpgrade();
    void OnDropFiles(HDROP drop);
    void OnPaint();
    void ChooseFirmware(const std::string& path);

    void CreateToolTips();
    std::string ToolTipText(HWND control) const;
    INT_PTR OnNotify(NMHDR* header);

    void FillPortList();
    void RefreshPortList();
    void ShowPorts(const window_model::PortListShown& shown);
    std::string SelectedPortPath() const;

    bool ConfirmCloseDuringUpgrade();
    void DismissCloseQuestionIfEnded();
    void ShowUpgradeResult();
    void ShowErrorBox(const std::string& text);
    int MessageBox(const std::string& text, const std::string& title, UINT type);

    void HandleSerialMessage(unsigned message, std::uintptr_t wParam);
    HWND ButtonFor(upgrade::Button button) const;
    void LogSession(const std::string& line, const std::string& port);
    void NotePortButtonText(const std::string& text);
    void NoteUpgradeButton(bool enabled);
    void LogToFile(const std::string& text);
    // The record of the upgrade that starts now, and a failure its thread told.
    void RecordStart();
    void ShowRecordFailure();
    double Seconds() const;
    bool OnUiThread() const { return ::GetCurrentThreadId() == uiThread_; }

    DlgOptions options_;
    std::unique_ptr<activity_log::ActivityLog> activityLog_;
    upgrade_serial::SerialUpgradePort serialPort_{*this};
    upgrade::UpgradeController controller_{serialPort_, *this};
    window_model::LogPane logPaneText_;
    window_model::PortListModel portListModel_;
    window_model::CloseRule closeRule_;
    window_model::SessionNotes sessionNotes_;
    window_model::InputHoldQueue<MSG> heldInput_;
    std::vector<std::string> listedPaths_;  // the port list's items, in order

    HINSTANCE instance_ = nullptr;
    HWND hwnd_ = nullptr;
    HWND portList_ = nullptr;
    HWND portButton_ = nullptr;
    HWND browseButton_ = nullptr;
    HWND upgradeButton_ = nullptr;
    HWND pathBox_ = nullptr;
    HWND logPane_ = nullptr;
    std::wstring toolTipText_;  // the text a tooltip shows now
    HWND portField_ = nullptr;  // the port list's edit field
    HICON appIcon_ = nullptr;
    ProgressBar progressBar_;
    std::wstring boxTitle_;  // the program's file name without its extension

    DWORD uiThread_ = ::GetCurrentThreadId();
    std::atomic<bool> closing_{false};
    bool upgradeTimerActive_ = false;
    HWND closeQuestion_ = nullptr;  // the open close question
    std::string loadingPath_;       // a file being chosen: refusal boxes name it
    bool openingPort_ = false;      // the port button opens the port: a refusal box says why
    std::string imageSha256_;
    std::chrono::steady_clock::time_point clockStart_ = std::chrono::steady_clock::now();
    // Each upgrade's record, written on the queue's thread; a failure that thread tells is
    // posted back to the window.
    window_model::RecordFailureMailbox recordFailures_;
    std::string recordRefusal_;  // the line's database refused at the start
    std::unique_ptr<window_model::RecordQueue> recordQueue_;
    window_model::UpgradeRecorder upgradeRecorder_;
};

}  // namespace win_app
