// The main window: three numbered steps on the left (open a port, choose the firmware, run
// the upgrade) and the log pane on the right. The window only shows; the upgrade itself is
// the controller's, which reaches the window through UpgradeView and the port through
// SerialUpgradePort.
#pragma once

#include <QDialog>
#include <QEvent>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "activity_log.h"
#include "close_rule.h"
#include "dialog_template.h"
#include "input_hold.h"
#include "log_pane.h"
#include "network_ports.h"
#include "port_list.h"
#include "port_list_model.h"
#include "record_queue.h"
#include "record_store.h"
#include "serial_port.h"
#include "session_notes.h"
#include "serial_upgrade_port.h"
#include "upgrade_controller.h"
#include "upgrade_progress_bar.h"
#include "upgrade_record.h"

class QComboBox;
class QMenu;
class QMessageBox;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The automation object; while one is held by a client, closing the window only hides it.
class CBrenvikDlgAutoProxy;

// What the window decides lives in window_model/ (the pane's pages, the port list's follow-up,
// the close rule, the input held during a pump); the window draws it with Qt's widgets.
// The pane's head and page length and the model's texts, by the window's names:
using window_model::LOG_LINES_PER_PAGE;
using window_model::LOG_NOTICE;
using window_model::PORT_SEARCH_FAILED_TEXT;
using window_model::SIMULATED_PORT_LABEL;
using window_model::CLOSE_DURING_UPGRADE_TEXT;
// Hint texts of the first and third step.
extern const char* const PORT_HINT_TEXT;
extern const char* const UPGRADE_HINT_TEXT;
// Title of the box for failing serial calls.
extern const char* const APPLICATION_ERROR_TITLE;

// The port list follows the machine: it is read again this long after the device directory
// changed (udev is still naming the new node then), and in any case at this period.
inline constexpr std::chrono::milliseconds PORT_RESCAN_DELAY{300};
inline constexpr std::chrono::milliseconds PORT_POLL_PERIOD{2000};

struct DlgOptions {
    // Where the machine's serial ports are looked up (<sysfsRoot>/class/tty -> <devRoot>/...).
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    // Listed after the machine's ports, in this order (paths given on the command line).
    std::vector<std::string> extraPorts;
    // When set, listed first and selected (the simulated flight controller's port).
    std::string simulatorPort;
    // The ports announced on the network, listed after the machine's and read again with them;
    // none when empty. With browseNetwork and no source given, the window browses DNS-SD itself
    // (where built with discovery), its notices going to the log file.
    app::NetworkPortSource networkPorts;
    bool browseNetwork = false;
    // Replies parsed only at the timer's ticks, instead of as soon as a frame has arrived.
    bool paced = false;
    // The log file that every log line and box text also goes to; empty: none.
    std::string logFile = activity_log::DefaultLogPath();
    // Chosen, as if through "…", once the window shows (a file given on the command line).
    std::string firmwareFile;
    // Where each upgrade's record goes: the local store (empty: next to the log file) and the
    // line's database that BRENVIK_RECORDS names (empty: none).
    records::StoreSettings recordStore{"", records::RemoteFromOptionOrEnvironment("")};
};

class CBrenvikDlg : public QDialog,
                    public upgrade::UpgradeView,
                    public serial::SerialOwner,
                    public upgrade_serial::PortObserver {
    Q_OBJECT

public:
    explicit CBrenvikDlg(DlgOptions options = {}, QWidget* parent = nullptr);
    ~CBrenvikDlg() override;

    // Shows the window and runs until it ends (through OnClose or OnCancel); returns the
    // result given to done(). Hiding the window does not end it.
    int DoModal();

    // 1 when the window may close; 0 while an automation client holds the proxy, in which
    // case the window has hidden itself.
    int CanExit();

    // Handlers of the buttons and of the close box.
    void OnPortToggle();
    void OnBrowseFirmware();
    void OnUpgrade();
    void OnClose();
    // Chooses `path` as the firmware, as "…" does after its dialog: a file given on the command
    // line or dropped on the window. Nothing happens while an upgrade runs ("…" is disabled).
    void ChooseFirmware(const QString& path);

    // Chooses the firmware file; returns its path, or an empty text when the user cancelled.
    // The default is ChooseFirmwareFile; tests put their own chooser here.
    using FileChooser = std::function<QString(QWidget* parent)>;
    void SetFileChooser(FileChooser chooser) { fileChooser = std::move(chooser); }
    // The open-file dialog: "Selk Files (*.selk)" first, then "All Files (*)".
    static QString ChooseFirmwareFile(QWidget* parent);
    static QStringList FirmwareFileFilters();
    // The directory of the firmware chosen last (kept in $XDG_CONFIG_HOME/brenvik/brenvik.ini);
    // the chooser opens there. Empty before the first choice.
    static QString LastFirmwareDirectory();
    static void RememberFirmwareDirectory(const QString& firmwarePath);

    // The log pane's text as stored (lines end in CR LF) and the lines under the notice.
    const std::string& LogText() const { return logPaneText.Text(); }
    int LogLines() const { return logPaneText.Lines(); }
    // The device path of the selected item of the port list; empty when none is selected.
    std::string SelectedPortPath() const;
    // The device path of item `index` of the port list.
    std::string PortPathAt(int index) const;
    // Reads the machine's ports and the announced network ports again and shows what
    // window_model::PortListModel::Refresh makes of them. Runs by itself when the device
    // directory changes and every PORT_POLL_PERIOD.
    void RefreshPortList();
    bool UpgradeTimerActive() const { return upgradeTimer.isActive(); }
    // The log pane's context menu: copy the pane's text, open the log file's folder.
    QMenu* CreateLogPaneMenu();
    // The path box's tooltip once an image has loaded: path, size, blocks, SHA-256.
    QString ImageToolTip() const;
    const app::DialogUnits& Units() const { return units; }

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

    // Members in the order of the window's own description; the widgets belong to the window.
    upgrade_serial::SerialUpgradePort serialPort{*this};
    QPlainTextEdit* portHintBox = nullptr;
    QPlainTextEdit* logPane = nullptr;
    QLineEdit* pathBox = nullptr;
    QPlainTextEdit* upgradeHintBox = nullptr;
    QPushButton* portButton = nullptr;
    QComboBox* portList = nullptr;
    CBrenvikDlgAutoProxy* autoProxy = nullptr;  // not owned; set and cleared by the proxy
    upgrade::UpgradeController controller{serialPort, *this};
    app::UpgradeProgressBar* progressBar = nullptr;
    QPushButton* upgradeButton = nullptr;
    QPushButton* browseButton = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // A firmware file dropped on the window is chosen.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // The dialog's cancel: ends it only when CanExit allows.
    void reject() override;

private:
    void CreateControls();
    void OnInitDialog();
    void FillPortList();
    void WatchPorts();
    // The machine's ports and the network's, as the port list model takes them.
    window_model::FoundPorts FindPorts() const;
    // Replaces the list's items by the model's, selecting its selection.
    void ShowPorts(const window_model::PortListShown& shown);
    // The port list's field shows the selected entry from its start, elided in its middle to the
    // field's width unless the field has the focus; the list's tooltip has it whole.
    void ShowSelectedPortLabel();
    QString FittedPortLabel(const QString& label) const;
    // Opens the close question; true when the user answers that the window may close although
    // an upgrade runs, also when the upgrade ends while it is open (it goes away then).
    bool ConfirmCloseDuringUpgrade();
    // The upgrade has ended: a close question still open has nothing to ask any more.
    void DismissCloseQuestionIfEnded();
    void OnTimerTick();
    // The progress bar reads the controller: phase, words and colour.
    void ShowUpgradeResult();
    // Session lines of the log file (not the pane): the port opened or closed, an upgrade
    // started or ended.
    void LogSession(const std::string& line, const std::string& port);
    void NotePortButtonText(const std::string& text);
    void NoteUpgradeButton(bool enabled);
    // The firmware dropped on the window, or none when the drop does not hold one local file.
    static QString DroppedFile(const QMimeData* data);
    // The lines a refusal box of a firmware file adds: the file, the system's reason, the
    // image that stays chosen (or that none is).
    QString RefusalDetail() const;
    double Seconds() const;
    void HandleSerialMessage(unsigned message, std::uintptr_t wParam);
    QPushButton* ButtonFor(upgrade::Button button) const;
    // A line for the log file, with the port open, else the one selected (GUI thread).
    void LogToFile(const std::string& text);
    // The record of the upgrade that starts now: the port's identity and the image.
    void RecordStart();
    // A failure the records' thread told: said in the pane once.
    void ShowRecordFailure();

    // Holds back the user's input to this window while a port call pumps its messages (see
    // pumpMessages); re-posts it when the outermost pump ends.
    class InputHold;
    friend class InputHold;
    using HeldInput = std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>;

    DlgOptions options;
    app::DialogUnits units;
    FileChooser fileChooser;
    std::unique_ptr<activity_log::ActivityLog> activityLog;  // none without options.logFile
    QTimer upgradeTimer;
    window_model::LogPane logPaneText;
    bool focusSetAtStart = false;
    // The port list's entries and the port that vanished while selected.
    window_model::PortListModel portListModel;
    QFileSystemWatcher deviceDirectoryWatcher;
    QTimer portRescanTimer;  // single shot, after a change of the device directory
    QTimer portPollTimer;
    window_model::CloseRule closeRule;
    QMessageBox* closeQuestion = nullptr;  // the open close question
    // Set when the window is going away: deliveries from the monitor return at once.
    std::atomic<bool> closing{false};
    window_model::InputHoldQueue<HeldInput> heldInput;  // holds while a pump runs
    std::string imageSha256;       // of the image loaded last
    std::string loadingPath;       // a file being chosen: refusal boxes name it
    bool openingPort = false;      // the port button opens the port: a refusal box says why
    window_model::SessionNotes sessionNotes{options.paced};  // when the log file gets a session line
    std::chrono::steady_clock::time_point clockStart = std::chrono::steady_clock::now();
    // Each upgrade's record, written on the queue's thread; what that thread tells of a failure
    // comes back through the mailbox to the window's thread. The queue goes before the log file.
    window_model::RecordFailureMailbox recordFailures{[this] {
        QMetaObject::invokeMethod(this, [this] { ShowRecordFailure(); }, Qt::QueuedConnection);
    }};
    std::string recordRefusal;  // the line's database refused at the start
    std::unique_ptr<window_model::RecordQueue> recordQueue;
    window_model::UpgradeRecorder upgradeRecorder;
};
