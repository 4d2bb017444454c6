#include "brenvik_dlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QUrl>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QThread>
#include <QTextDocument>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <thread>

#include "app_icon.h"
#include "firmware_texts.h"
#include "label_elide.h"
#include "message_box.h"
#include "port_holder.h"
#include "port_texts.h"
#include "safe_text.h"
#include "session_lines.h"
#include "sha256.h"
#include "upgrade_advice.h"
#include "upgrade_status.h"
#ifdef BRENVIK_HAVE_AUTOMATION
#include "automation_server.h"
#endif

const char* const PORT_HINT_TEXT = "    请将数据线分别连接到计算机和飞控，然后选择对应的端口并打开！";
const char* const UPGRADE_HINT_TEXT = "    点击<升级>键，就可以进行固件升级。请注意辅助窗口的信息！";
const char* const APPLICATION_ERROR_TITLE = "Application Error";

namespace {

const char* const CAPTION = "SELK固件升级软件";
#ifndef BRENVIK_VERSION
#define BRENVIK_VERSION "1.0.0.2"
#endif
using window_model::PORT_CLOSED_BUTTON_TEXT;
using window_model::PORT_OPEN_BUTTON_TEXT;

QString FromLocal(const std::string& text) { return QFile::decodeName(QByteArray::fromStdString(text)); }
std::string ToLocal(const QString& text) { return QFile::encodeName(text).toStdString(); }

// Multi-line edits of the window: read-only, bordered, without scroll bars; Tab leaves them.
// The port field shows the selected entry whole while it has the focus (to be read, copied or
// typed over), and fitted to its width otherwise (CBrenvikDlg::ShowSelectedPortLabel).
class PortFieldLabel : public QObject {
public:
    PortFieldLabel(QObject* parent, std::function<void()> show) : QObject(parent), show_(std::move(show)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // After the box's own handling, which may move the cursor.
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) QTimer::singleShot(0, this, show_);
        return false;
    }

private:
    std::function<void()> show_;
};

// Qt's line edit keeps this many pixels free on either side of its text.
constexpr int LINE_EDIT_SIDE_MARGIN = 2;

QPlainTextEdit* MakeTextBox(QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setTabChangesFocus(true);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->document()->setDocumentMargin(2);
    box->setFocusPolicy(Qt::StrongFocus);
    return box;
}

// The pane's text stored with CR LF line ends, shown with plain line breaks.
QString PaneText(const std::string& text) { return QString::fromStdString(window_model::PaneShownText(text)); }

}  // namespace

CBrenvikDlg::CBrenvikDlg(DlgOptions opts, QWidget* parent)
    : QDialog(parent),
      options(std::move(opts)),
      activityLog(options.logFile.empty()
                      ? nullptr
                      : std::make_unique<activity_log::ActivityLog>(activity_log::LogOptions{options.logFile})),
      portListModel(options.simulatorPort, options.extraPorts, options.devRoot),
      recordQueue(window_model::OpenRecordQueue(options.recordStore, recordFailures.Handler(), recordRefusal, recordFailures.WaitingHandler())),
      upgradeRecorder(recordQueue.get(), BRENVIK_VERSION, window_model::MachineName()) {
    setWindowTitle(QString::fromUtf8(CAPTION));
    // Caption with the close box only: no minimise, maximise or help button; fixed size.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(app::DialogFont());
    units = app::DialogUnits::FromFont(font());
    setFixedSize(units.MapX(app::DIALOG_WIDTH_DU), units.MapY(app::DIALOG_HEIGHT_DU));
    setSizeGripEnabled(false);
    serialPort.SetObserver(this);
    controller.SetReplyMode(options.paced ? upgrade::ReplyMode::Paced : upgrade::ReplyMode::ReplyDriven);
    serialPort.SetSysfsRoot(options.sysfsRoot);

    upgradeTimer.setTimerType(Qt::CoarseTimer);
    // A tick runs from the event queue rather than from inside the timer's own activation, so
    // ticks keep coming while a tick has a message box open, as the controller expects.
    connect(&upgradeTimer, &QTimer::timeout, this, &CBrenvikDlg::OnTimerTick, Qt::QueuedConnection);

    CreateControls();
    if (activityLog) activityLog->Append("", activity_log::SessionStartLine("brenvik", BRENVIK_VERSION));
    if (options.browseNetwork && !options.networkPorts)
        options.networkPorts = app::BrowseNetworkPorts([this](const std::string& line) { LogToFile(line); });
    OnInitDialog();
    setAcceptDrops(true);
}

CBrenvikDlg::~CBrenvikDlg() {
#ifdef BRENVIK_HAVE_AUTOMATION
    // A proxy that outlives the window no longer points at it.
    CBrenvikDlgAutoProxy::ForgetMainDialog(this);
#endif
    // A window that goes without its close (the program ends) cuts its upgrade short too, and
    // the upgrade's record says so.
    if (controller.UpgradeActive()) controller.Interrupt(upgrade::UpgradeController::TEXT_WINDOW_CLOSED);
    closing.store(true);
    upgradeTimer.stop();
    // A monitor thread that still runs may be waiting in a delivery: ShutdownPort handles it
    // while it waits, so the port's destructor finds the thread gone.
    serialPort.ShutdownPort();
    // The records still queued are written before the window goes; a failure meanwhile has no
    // pane left to be said in, only the log file.
    recordFailures.Shut();
    recordQueue.reset();
    if (const auto reason = recordFailures.Take())
        if (const auto line = upgradeRecorder.WriteFailed(*reason); line && activityLog) activityLog->Append("", *line);
}

void CBrenvikDlg::CreateControls() {
    using app::ControlKind;
    QList<QWidget*> tabStops;
    QList<QGroupBox*> groups;
    for (const app::DialogItem& item : app::DIALOG_ITEMS) {
        const QString text = item.text ? QString::fromUtf8(item.text) : QString();
        QRect rect = units.MapRect(item.x, item.y, item.cx, item.cy);
        QWidget* widget = nullptr;
        switch (item.kind) {
            case ControlKind::PushButton: {
                auto* button = new QPushButton(text, this);
                button->setAutoDefault(true);
                button->setFocusPolicy(Qt::StrongFocus);
                widget = button;
                break;
            }
            case ControlKind::ComboBox: {
                auto* combo = new QComboBox(this);
                combo->setEditable(true);
                combo->setInsertPolicy(QComboBox::NoInsert);
                combo->setDuplicatesEnabled(true);
                combo->setFocusPolicy(Qt::StrongFocus);
                // The template's height includes the dropped-down list; the closed box is as
                // high as its edit field.
                const int fieldHeight = combo->sizeHint().height();
                const int listHeight = rect.height() - fieldHeight;
                const int rowHeight = QFontMetrics(font()).height() + 2;
                combo->setMaxVisibleItems(std::max(3, listHeight / rowHeight));
                rect.setHeight(fieldHeight);
                widget = combo;
                break;
            }
            case ControlKind::GroupBox: {
                auto* group = new QGroupBox(text, this);
                group->setFocusPolicy(Qt::NoFocus);
                // Group boxes only frame the controls that lie on them.
                group->setAttribute(Qt::WA_TransparentForMouseEvents, true);
                groups.append(group);
                widget = group;
                break;
            }
            case ControlKind::Label: {
                auto* label = new QLabel(text, this);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                label->setFocusPolicy(Qt::NoFocus);
                widget = label;
                break;
            }
            case ControlKind::MultiLineEdit:
                widget = MakeTextBox(this);
                break;
            case ControlKind::LineEdit: {
                auto* line = new QLineEdit(this);
                line->setReadOnly(true);
                line->setFocusPolicy(Qt::StrongFocus);
                widget = line;
                break;
            }
            case ControlKind::ProgressBar: {
                auto* bar = new app::UpgradeProgressBar(this);
                bar->setTextVisible(true);  // the percentage, and the blocks sent once an image is chosen
                bar->setRange(0, 100);
                bar->setValue(0);
                bar->setAccessibleName(text);
                bar->setFocusPolicy(Qt::NoFocus);
                widget = bar;
                break;
            }
        }
        widget->setObjectName(QString::fromLatin1(item.name));
        widget->setGeometry(rect);
        if (item.tabStop) tabStops.append(widget);

        switch (item.id) {
            case app::IDOK_BROWSE: browseButton = static_cast<QPushButton*>(widget); break;
            case app::IDCANCEL_PORT: portButton = static_cast<QPushButton*>(widget); break;
            case app::IDC_UPGRADE_BUTTON: upgradeButton = static_cast<QPushButton*>(widget); break;
            case app::IDC_PORT_LIST: portList = static_cast<QComboBox*>(widget); break;
            case app::IDC_UPGRADE_HINT: upgradeHintBox = static_cast<QPlainTextEdit*>(widget); break;
            case app::IDC_PORT_HINT: portHintBox = static_cast<QPlainTextEdit*>(widget); break;
            case app::IDC_PATH_BOX: pathBox = static_cast<QLineEdit*>(widget); break;
            case app::IDC_LOG_PANE: logPane = static_cast<QPlainTextEdit*>(widget); break;
            case app::IDC_PROGRESS_BAR: progressBar = static_cast<app::UpgradeProgressBar*>(widget); break;
            default: break;
        }
    }
    // The pane scrolls: its newest line is always in sight, earlier ones a scroll away.
    logPane->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    logPane->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(logPane, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = CreateLogPaneMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(logPane->viewport()->mapToGlobal(at));
    });

    // Frames lie under the controls they hold.
    for (QGroupBox* group : groups) group->lower();
    for (int i = 1; i < tabStops.size(); ++i) setTabOrder(tabStops[i - 1], tabStops[i]);

    // "…" is the default push button: Enter on a control that is not a push button acts on it.
    browseButton->setDefault(true);

    connect(browseButton, &QPushButton::clicked, this, [this] { OnBrowseFirmware(); });
    connect(portButton, &QPushButton::clicked, this, [this] { OnPortToggle(); });
    connect(portList, &QComboBox::currentIndexChanged, this, [this] { ShowSelectedPortLabel(); });
    // Choosing the selected entry again puts its whole text back into the field.
    connect(portList, &QComboBox::activated, this, [this] { ShowSelectedPortLabel(); });
    // The focus coming and going: the entry whole, then fitted again. (The box has the focus and
    // hands its events to its field.)
    portList->installEventFilter(new PortFieldLabel(portList, [this] { ShowSelectedPortLabel(); }));
    connect(upgradeButton, &QPushButton::clicked, this, [this] { OnUpgrade(); });
}

void CBrenvikDlg::OnInitDialog() {
    setWindowIcon(app::AppIcon());
    controller.Initialise();  // flags, port button text, empty image, progress 0, ring
    portHintBox->setPlainText(QString::fromUtf8(PORT_HINT_TEXT));
    upgradeHintBox->setPlainText(QString::fromUtf8(UPGRADE_HINT_TEXT));
    pathBox->clear();
    progressBar->setValue(0);
    logPane->setPlainText(PaneText(logPaneText.Text()));
    FillPortList();
    WatchPorts();
    browseButton->setFocus(Qt::OtherFocusReason);
    if (!recordRefusal.empty())
        if (const auto line = upgradeRecorder.RemoteRefused(recordRefusal)) AppendLog(*line);
}

namespace {

// What the machine knows of a port, for its tooltip: the path, then the USB device's
// identity and strings and udev's stable name, where known.
QString PortToolTip(const serial::SerialPortDetails& details) {
    QStringList lines{QString::fromStdString(safe_text::Printable(details.path))};
    const std::pair<const char*, const std::string*> fields[] = {
        {"USB: ", &details.usbId},          {"厂商: ", &details.manufacturer},
        {"产品: ", &details.product},       {"序列号: ", &details.serialNumber},
        {"固定名称: ", &details.byId}};
    for (const auto& [label, value] : fields)
        if (!value->empty()) lines << QString::fromUtf8(label) + QString::fromStdString(safe_text::Printable(*value));
    return lines.join(QLatin1Char('\n'));
}

// A port announced on the network: the path it opens, the service and the announcing host.
QString NetworkPortToolTip(const window_model::NetworkPort& port) {
    QStringList lines{QString::fromStdString(safe_text::Printable(port.path))};
    if (!port.name.empty()) lines << QStringLiteral("DNS-SD: ") + QString::fromStdString(safe_text::Printable(port.name));
    if (!port.host.empty()) lines << QString::fromUtf8("主机: ") + QString::fromStdString(safe_text::Printable(port.host));
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

void CBrenvikDlg::ShowPorts(const window_model::PortListShown& shown) {
    // The list shows a device by its name under the device directory ("ttyUSB0", "pts/3"), as
    // short as the names the field was made for; the item keeps the whole path, and its
    // tooltip what the machine knows of the port.
    const QSignalBlocker quiet(portList);
    portList->clear();
    for (const std::string& path : shown.paths) {
        portList->addItem(QString::fromStdString(portListModel.EntryText(path)), FromLocal(path));
        const window_model::NetworkPort* announced = portListModel.NetworkPortAt(path);
        QString tip = announced ? NetworkPortToolTip(*announced)
                                : PortToolTip(serial::DescribeSerialPort(path, options.sysfsRoot, options.devRoot));
        if (portListModel.IsSimulator(path)) tip += QStringLiteral("\n模拟飞控 (--simulate)");
        portList->setItemData(portList->count() - 1, tip, Qt::ToolTipRole);
    }

    // The dropped-down list is as wide as its longest entry, even when the field is narrower.
    int widest = 0;
    const QFontMetrics metrics(portList->font());
    for (int i = 0; i < portList->count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(portList->itemText(i)));
    portList->view()->setMinimumWidth(widest + 2 * metrics.averageCharWidth() + portList->view()->frameWidth() * 2);

    portList->setCurrentIndex(shown.selected);  // -1: nothing selected
    ShowSelectedPortLabel();
}

void CBrenvikDlg::ShowSelectedPortLabel() {
    QLineEdit* field = portList->lineEdit();
    const int index = portList->currentIndex();
    if (field == nullptr || index < 0) {
        portList->setToolTip(QString());
        return;
    }
    // The whole entry in the tooltip, then what the machine knows of the port.
    const QString label = portList->itemText(index);
    const QString details = portList->itemData(index, Qt::ToolTipRole).toString();
    portList->setToolTip(details.isEmpty() || details == label ? label : label + QLatin1Char('\n') + details);
    // The field is narrow: a long entry ("pts/3 (模拟飞控)", a long --port path) shows its start
    // and its end around "…", from the start of the field.
    const bool focused = field->hasFocus() || portList->hasFocus();
    const QString shown = focused ? label : FittedPortLabel(label);
    if (field->text() != shown) field->setText(shown);
    field->setCursorPosition(0);
}

QString CBrenvikDlg::FittedPortLabel(const QString& label) const {
    const QLineEdit* field = portList->lineEdit();
    const QFontMetrics metrics(field->font());
    const QMargins margins = field->textMargins();
    // Room for the text and the cursor after it.
    const int room = field->contentsRect().width() - margins.left() - margins.right() - 2 * LINE_EDIT_SIDE_MARGIN - 1;
    return QString::fromStdString(window_model::ElideMiddle(label.toStdString(), [&](const std::string& text) {
        return metrics.horizontalAdvance(QString::fromStdString(text)) <= room;
    }));
}

window_model::FoundPorts CBrenvikDlg::FindPorts() const {
    const serial::SerialPortList list = serial::ListSerialPorts(options.sysfsRoot, options.devRoot);
    window_model::FoundPorts found{list.paths, list.ok(), list.opened};
    if (options.networkPorts) found.network = options.networkPorts();
    return found;
}

void CBrenvikDlg::FillPortList() {
    const window_model::FoundPorts found = FindPorts();
    if (window_model::PortListModel::StartFailed(found)) ShowMessage(PORT_SEARCH_FAILED_TEXT);
    ShowPorts(portListModel.Start(found));
}

void CBrenvikDlg::WatchPorts() {
    // New device nodes show in the device directory; the poll catches what the watch cannot
    // see (a sysfs entry that outlives its node for a moment, a directory without inotify).
    if (QFileInfo(FromLocal(options.devRoot)).isDir()) deviceDirectoryWatcher.addPath(FromLocal(options.devRoot));
    portRescanTimer.setSingleShot(true);
    portRescanTimer.setInterval(PORT_RESCAN_DELAY);
    connect(&deviceDirectoryWatcher, &QFileSystemWatcher::directoryChanged, &portRescanTimer,
            qOverload<>(&QTimer::start));
    connect(&portRescanTimer, &QTimer::timeout, this, &CBrenvikDlg::RefreshPortList);
    portPollTimer.setInterval(PORT_POLL_PERIOD);
    connect(&portPollTimer, &QTimer::timeout, this, &CBrenvikDlg::RefreshPortList);
    portPollTimer.start();
}

void CBrenvikDlg::RefreshPortList() {
    if (closing.load()) return;
    const std::optional<window_model::PortListShown> shown = portListModel.Refresh(FindPorts(), SelectedPortPath());
    if (!shown) return;
    // Text typed into the field stays while no item is selected.
    const QString typed = portList->currentText();
    ShowPorts(*shown);
    if (shown->selected < 0) portList->setEditText(shown->keepTypedText ? typed : QString());
}

std::string CBrenvikDlg::PortPathAt(int index) const {
    if (index < 0 || index >= portList->count()) return std::string();
    return ToLocal(portList->itemData(index).toString());
}

std::string CBrenvikDlg::SelectedPortPath() const { return PortPathAt(portList->currentIndex()); }

int CBrenvikDlg::DoModal() {
    QEventLoop loop;
    const QMetaObject::Connection ended =
        connect(this, &QDialog::finished, &loop, [&loop](int result) { loop.exit(result); });
    show();
    const int result = loop.exec();
    disconnect(ended);
    return result;
}

int CBrenvikDlg::CanExit() {
    if (window_model::CloseRule::AfterClose(autoProxy != nullptr) == window_model::CloseEnd::HideOnly) {
        hide();
        return 0;
    }
    return 1;
}

void CBrenvikDlg::OnPortToggle() {
    // Only an item of the list names a port; text typed into the edit field does not.
    openingPort = controller.PortClosed();
    controller.OnPortToggle(SelectedPortPath());
    openingPort = false;
}

void CBrenvikDlg::OnBrowseFirmware() {
    const QString path = fileChooser ? fileChooser(this) : ChooseFirmwareFile(this);
    if (path.isEmpty()) return;  // cancelled: nothing changes
    ChooseFirmware(path);
}

void CBrenvikDlg::ChooseFirmware(const QString& path) {
    if (path.isEmpty() || !browseButton->isEnabled()) return;
    RememberFirmwareDirectory(path);
    loadingPath = ToLocal(path);
    const upgrade::LoadResult result = controller.OnFirmwareChosen(loadingPath);
    loadingPath.clear();
    if (result != upgrade::LoadResult::Loaded) return;  // the box said why; the tooltip stays
    const upgrade::FirmwareImage& image = controller.image;
    imageSha256 = upgrade::Sha256Hex(image.Bytes().data(), image.Bytes().size());
    pathBox->setToolTip(ImageToolTip());
    progressBar->SetImageName(QFileInfo(FromLocal(controller.firmwarePath)).fileName());
    if (activityLog)
        activityLog->Append(controller.PortClosed() ? std::string() : controller.portPath,
                            activity_log::FirmwareChosenLine(controller.firmwarePath, image.size, image.BlockCount(),
                                                             imageSha256));
}

QString CBrenvikDlg::ImageToolTip() const {
    return QString::fromStdString(window_model::ImageDescription(controller, imageSha256));
}

void CBrenvikDlg::OnUpgrade() {
    controller.OnUpgrade();
    ShowUpgradeResult();  // waiting for the board from the press on, not from the first tick
}

void CBrenvikDlg::OnClose() {
    const bool portWasOpen = !controller.PortClosed();
    controller.OnClose();  // port shut down, timer stopped, image released
    if (portWasOpen) NotePortButtonText(PORT_CLOSED_BUTTON_TEXT);
    if (!CanExit()) return;
    done(0);
}

QStringList CBrenvikDlg::FirmwareFileFilters() {
    return {QStringLiteral("Selk Files (*.selk)"), QStringLiteral("All Files (*)")};
}

namespace {

const char* const FIRMWARE_DIRECTORY_KEY = "chooser/firmwareDirectory";

// The user's settings of this program: $XDG_CONFIG_HOME/brenvik/brenvik.ini.
std::unique_ptr<QSettings> UserSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("brenvik"),
                                       QStringLiteral("brenvik"));
}

}  // namespace

QString CBrenvikDlg::LastFirmwareDirectory() {
    return UserSettings()->value(QLatin1String(FIRMWARE_DIRECTORY_KEY)).toString();
}

void CBrenvikDlg::RememberFirmwareDirectory(const QString& firmwarePath) {
    UserSettings()->setValue(QLatin1String(FIRMWARE_DIRECTORY_KEY), QFileInfo(firmwarePath).absolutePath());
}

QString CBrenvikDlg::ChooseFirmwareFile(QWidget* parent) {
    QFileDialog dialog(parent);
    const QString lastDirectory = LastFirmwareDirectory();
    if (!lastDirectory.isEmpty() && QDir(lastDirectory).exists()) dialog.setDirectory(lastDirectory);
    dialog.setWindowTitle(QStringLiteral("打开"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(FirmwareFileFilters());
    dialog.selectNameFilter(FirmwareFileFilters().first());
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

void CBrenvikDlg::closeEvent(QCloseEvent* event) {
    // The window ends through OnClose alone (done() hides it); a refused close leaves it hidden.
    event->ignore();
    // An upgrade cut short can leave the board without firmware: the user is asked first,
    // unless the window is hidden or an automation client holds it (it then only hides).
    const window_model::CloseContext context{controller.UpgradeActive(), isVisible(), autoProxy != nullptr};
    switch (closeRule.OnCloseRequested(context)) {
        case window_model::CloseStep::Refuse: return;  // the question is already open
        case window_model::CloseStep::Ask:
            if (!ConfirmCloseDuringUpgrade()) return;
            break;
        case window_model::CloseStep::Close: break;
    }
    OnClose();
}

bool CBrenvikDlg::ConfirmCloseDuringUpgrade() {
    closeRule.QuestionOpened();
    QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(),
                    QString::fromUtf8(CLOSE_DURING_UPGRADE_TEXT), QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    box.setFont(font());
    app::FitTitle(box);
    closeQuestion = &box;
    // A nested event loop: the upgrade goes on while the question is open. An upgrade that ends
    // meanwhile takes the question away (answered "是": nothing is cut short any more).
    const bool yes = box.exec() == QMessageBox::Yes;
    closeQuestion = nullptr;
    return closeRule.QuestionClosed(yes, controller.UpgradeActive());
}

void CBrenvikDlg::DismissCloseQuestionIfEnded() {
    if (closeQuestion != nullptr && closeRule.DismissQuestion(controller.UpgradeActive()))
        closeQuestion->done(QMessageBox::Yes);
}

void CBrenvikDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Esc stands for the port button.
        if (portButton->isEnabled()) OnPortToggle();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Enter: the focused push button, else the default one
}

void CBrenvikDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!focusSetAtStart) {
        focusSetAtStart = true;
        browseButton->setFocus(Qt::TabFocusReason);
        // The command line's firmware, from the event loop: a refusal box then has the window
        // as its parent.
        if (!options.firmwareFile.empty())
            QMetaObject::invokeMethod(
                this, [this] { ChooseFirmware(FromLocal(options.firmwareFile)); }, Qt::QueuedConnection);
    }
}

QString CBrenvikDlg::DroppedFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return QString();
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return QString();
    return urls.front().toLocalFile();
}

void CBrenvikDlg::dragEnterEvent(QDragEnterEvent* event) {
    // One local file, and only while "…" could choose one.
    if (browseButton->isEnabled() && !DroppedFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void CBrenvikDlg::dropEvent(QDropEvent* event) {
    const QString path = DroppedFile(event->mimeData());
    if (path.isEmpty() || !browseButton->isEnabled()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The drag's source waits for the drop to end: the file is read (a box maybe shown) after.
    QMetaObject::invokeMethod(this, [this, path] { ChooseFirmware(path); }, Qt::QueuedConnection);
}

QMenu* CBrenvikDlg::CreateLogPaneMenu() {
    // The edit's own menu (copy the selection, select all), then the pane's.
    QMenu* menu = logPane->createStandardContextMenu();
    menu->addSeparator();
    QAction* copy = menu->addAction(QStringLiteral("复制全部"));
    copy->setObjectName(QStringLiteral("copyLogPane"));
    connect(copy, &QAction::triggered, this, [this] { QGuiApplication::clipboard()->setText(logPane->toPlainText()); });
    QAction* folder = menu->addAction(QStringLiteral("打开日志文件所在文件夹"));
    folder->setObjectName(QStringLiteral("openLogFolder"));
    const QString logFolder =
        activityLog ? QFileInfo(FromLocal(activityLog->Path())).absolutePath() : QString();
    folder->setEnabled(!logFolder.isEmpty() && QFileInfo(logFolder).isDir());
    connect(folder, &QAction::triggered, this,
            [logFolder] { QDesktopServices::openUrl(QUrl::fromLocalFile(logFolder)); });
    return menu;
}

void CBrenvikDlg::reject() {
    if (CanExit()) QDialog::reject();
}

// ---- UpgradeView ----

void CBrenvikDlg::AppendLog(const std::string& line) {
    logPaneText.Append(line);
    ShowLogLine(line);
}

void CBrenvikDlg::ShowLogLine(const std::string& line) {
    logPane->setPlainText(PaneText(logPaneText.Text()));
    // The newest line in sight: wrapped lines make a page longer than the pane.
    logPane->moveCursor(QTextCursor::End);
    logPane->verticalScrollBar()->setValue(logPane->verticalScrollBar()->maximum());
    LogToFile(line);
    ShowUpgradeResult();
}

void CBrenvikDlg::LogSession(const std::string& line, const std::string& port) {
    if (activityLog) activityLog->Append(port, line);
}

double CBrenvikDlg::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - clockStart).count();
}

void CBrenvikDlg::NotePortButtonText(const std::string& text) {
    const bool simulated = !options.simulatorPort.empty() && controller.portPath == options.simulatorPort;
    if (const auto line = sessionNotes.OnPortButtonText(text, simulated)) LogSession(*line, controller.portPath);
}

void CBrenvikDlg::NoteUpgradeButton(bool enabled) {
    if (const auto line = sessionNotes.OnUpgradeButton(enabled, Seconds(), upgrade::OutcomeText(controller.outcome),
                                                       controller.RepeatedRequests()))
        LogSession(*line, controller.portPath);
}

void CBrenvikDlg::RecordStart() {
    const std::string& path = controller.portPath;
    const serial::SerialPortDetails details = serial::IsNetworkPortName(path)
                                                  ? serial::SerialPortDetails{path, "", "", "", "", "", ""}
                                                  : serial::DescribeSerialPort(path, options.sysfsRoot, options.devRoot);
    upgradeRecorder.Started(window_model::PortFactsOf(path, details, portListModel.NetworkPortAt(path)),
                            window_model::ImageFactsOf(controller, imageSha256));
}

void CBrenvikDlg::ShowRecordFailure() {
    if (closing.load()) return;
    if (const auto reason = recordFailures.Take())
        if (const auto line = upgradeRecorder.WriteFailed(*reason)) AppendLog(*line);
    if (const auto text = recordFailures.TakeWaiting()) AppendLog(upgradeRecorder.RecordsWaiting(*text));
}

void CBrenvikDlg::UpgradeEnded() {
    // The record is written (queued) before the success box opens, which may stay open for long.
    upgradeRecorder.Ended(window_model::UpgradeEndOf(controller));
    // The success box follows: the line goes to the log file after the box's text.
    if (const auto line = sessionNotes.OnUpgradeEnded(Seconds(), upgrade::OutcomeText(controller.outcome),
                                                 controller.RepeatedRequests(), controller.outcome == upgrade::Outcome::Succeeded))
        LogSession(*line, controller.portPath);
    // A failure the board reported: what to do next, under the line that said it.
    const std::string advice = window_model::UpgradeEndAdvice(controller.outcome, controller.deviceFailureCode);
    if (advice.empty()) return;
    logPaneText.AppendFollowing(advice);
    ShowLogLine(advice);
}

void CBrenvikDlg::LogToFile(const std::string& text) {
    if (!activityLog) return;
    if (!controller.PortClosed())
        activityLog->Append(serialPort.Serial().PortPath(), text);
    else
        activityLog->Append(portList ? SelectedPortPath() : std::string(), text);
}

void CBrenvikDlg::ShowMessage(const std::string& text) {
    LogToFile(text);
    if (const auto line = sessionNotes.OnBoxShown()) LogSession(*line, controller.portPath);
    DismissCloseQuestionIfEnded();  // the success box: the upgrade is over
    ShowUpgradeResult();  // the success box: the bar turns green before it opens
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), QString::fromStdString(text),
                    QMessageBox::Ok, isVisible() ? this : nullptr);
    box.setFont(font());
    if (!loadingPath.empty()) {
        // A refused firmware file: which file, why, and which image stays chosen.
        const QString detail = RefusalDetail();
        box.setInformativeText(detail);
        LogToFile(detail.toStdString());
    } else if (openingPort) {
        // A port that would not open: which, what the system said, and what to do.
        const serial::PortError& error = serialPort.Serial().LastOpenError();
        const std::string port = controller.portPath;
        const std::string detail = window_model::PortRefusalDetail(
            port, error, error.kind == serial::PortError::Kind::InUse ? serial::PortHolder(port) : std::string());
        box.setInformativeText(QString::fromStdString(detail));
        LogToFile(detail);
    }
    app::FitTitle(box);
    box.exec();  // a nested event loop: ticks and received bytes are handled meanwhile
}

QString CBrenvikDlg::RefusalDetail() const {
    return QString::fromStdString(window_model::RefusalDetail(loadingPath, controller));
}

QPushButton* CBrenvikDlg::ButtonFor(upgrade::Button button) const {
    switch (button) {
        case upgrade::Button::Upgrade: return upgradeButton;
        case upgrade::Button::Port: return portButton;
        case upgrade::Button::Browse: return browseButton;
    }
    return nullptr;
}

void CBrenvikDlg::EnableButton(upgrade::Button button, bool enabled) {
    if (QPushButton* target = ButtonFor(button)) target->setEnabled(enabled);
    if (button == upgrade::Button::Upgrade) {
        // Disabled: an upgrade starts. Enabled again without the controller's end: a press whose
        // port would not reopen, which ended there.
        if (!enabled) RecordStart();
        if (enabled && upgradeRecorder.Running()) upgradeRecorder.Ended(window_model::UpgradeEndOf(controller));
        NoteUpgradeButton(enabled);
    }
    // The controller enables the upgrade button when an upgrade ends and disables it when one
    // starts: the moments the bar's colour changes.
    if (button == upgrade::Button::Upgrade) {
        ShowUpgradeResult();
        if (enabled) DismissCloseQuestionIfEnded();
    }
}

void CBrenvikDlg::ShowBlockSent(int block, int position, const std::string& logLine, int blocksSent) {
    if (block != progressBar->RepeatedBlock()) progressBar->ClearRepeat();
    UpgradeView::ShowBlockSent(block, position, logLine, blocksSent);
}

void CBrenvikDlg::ShowRepeatedRequest(int block, int inARow) { progressBar->ShowRepeat(block, inARow); }

void CBrenvikDlg::ShowUpgradeResult() {
    // A refused press (Outcome::NotStarted) leaves the last upgrade's words and colour.
    progressBar->UpdateStatus(upgrade::SnapshotOf(controller, Seconds()));
}

void CBrenvikDlg::SetPortButtonText(const std::string& text) {
    portButton->setText(QString::fromStdString(text));
    NotePortButtonText(text);
}

void CBrenvikDlg::SetProgressRange(int maximum) {
    // The position stays; one beyond the new range goes to its end (Qt would empty the bar).
    const int position = progressBar->value();
    progressBar->SetCountsBlocks(true);  // the controller sets the range of an image's blocks
    progressBar->setRange(0, maximum);
    progressBar->setValue(std::clamp(position, 0, maximum));
}

void CBrenvikDlg::SetProgressPos(int position) {
    if (position == 0) progressBar->ClearRepeat();  // an upgrade starts
    // Positions outside the range go to its nearest end.
    progressBar->setValue(std::clamp(position, progressBar->minimum(), progressBar->maximum()));
}

void CBrenvikDlg::StepProgress() {
    int next = progressBar->value() + 1;
    if (next > progressBar->maximum()) next = progressBar->minimum();  // a full bar starts over
    progressBar->setValue(next);
}

void CBrenvikDlg::StartTimer(int periodMs) { upgradeTimer.start(periodMs); }

void CBrenvikDlg::StopTimer() { upgradeTimer.stop(); }

void CBrenvikDlg::Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void CBrenvikDlg::SetPathText(const std::string& path) { pathBox->setText(FromLocal(path)); }

void CBrenvikDlg::OnTimerTick() {
    // A tick queued before the timer was stopped is dropped, as a stopped timer sends none.
    if (closing.load() || !upgradeTimer.isActive()) return;
    controller.OnTimer(upgrade::UPGRADE_TIMER_ID);
    if (!closing.load()) ShowUpgradeResult();  // the seconds count, the rate follows
}

// ---- serial::SerialOwner ----

void CBrenvikDlg::HandleSerialMessage(unsigned message, std::uintptr_t wParam) {
    if (closing.load()) return;
    if (message == serial::WM_SERIAL_RXCHAR) {
        if (controller.OnSerialRxChar(static_cast<std::uint8_t>(wParam & 0xFF))) {
            // Reply-driven: one queued parse for a burst of bytes, run from the event loop and
            // not inside this delivery (a reply may reopen the port, which waits for the
            // monitor that is delivering this byte).
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!closing.load()) controller.OnPostedParse();
                },
                Qt::QueuedConnection);
        }
    } else if (message == serial::WM_SERIAL_LINE_LOST) {
        // Closing the port waits for the monitor that is delivering this: from the event loop.
        if (controller.OnSerialLineLost()) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (!closing.load()) controller.OnPortLost();
                },
                Qt::QueuedConnection);
        }
    }
    // The port's other notifications need nothing from the window.
}

void CBrenvikDlg::deliver(unsigned message, std::uintptr_t wParam, std::intptr_t /*lParam*/) {
    if (closing.load()) return;
    if (QThread::currentThread() == thread()) {
        HandleSerialMessage(message, wParam);
        return;
    }
    // The monitor thread waits until the window has stored the byte.
    QMetaObject::invokeMethod(
        this, [this, message, wParam] { HandleSerialMessage(message, wParam); }, Qt::BlockingQueuedConnection);
}

void CBrenvikDlg::deliverBytes(const std::uint8_t* bytes, std::size_t count) {
    if (closing.load()) return;
    auto handle = [this, bytes, count] {
        for (std::size_t i = 0; i < count; ++i) HandleSerialMessage(serial::WM_SERIAL_RXCHAR, bytes[i]);
    };
    if (QThread::currentThread() == thread()) {
        handle();
        return;
    }
    // The bytes of one read in one call: each blocking call costs two switches between threads.
    QMetaObject::invokeMethod(this, handle, Qt::BlockingQueuedConnection);
}

// A port call (ShutdownPort, while it waits for the monitor thread) runs the window's pending
// work so that a monitor blocked in a delivery can finish: deliveries, error boxes, ticks. User
// input must wait: a key or click handled there would act in the middle of a tick, a reply or a
// button press (Esc closing the port while a press reopens it, a close shutting down the port
// that the tick then opens again). Input from the window system stays queued
// (ExcludeUserInputEvents); input posted to the window's widgets is held here and posted again,
// in order, when the outermost pump ends (window_model::InputHoldQueue counts the pumps and
// keeps the input). Other windows (an error box) take their input as usual.
class CBrenvikDlg::InputHold : public QObject {
public:
    // The outermost pump watches the application's events; nested ones leave it to that one.
    explicit InputHold(CBrenvikDlg& dlg) : dlg_(dlg), outermost_(dlg.heldInput.Begin()) {
        if (outermost_) qApp->installEventFilter(this);
    }
    ~InputHold() override {
        std::vector<HeldInput> released = dlg_.heldInput.End();
        if (!outermost_) return;
        qApp->removeEventFilter(this);
        for (auto& [receiver, event] : released) {
            if (receiver)
                QCoreApplication::postEvent(receiver, event.release());
        }
    }
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!IsUserInput(event->type())) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->window() != &dlg_) return false;
        dlg_.heldInput.Offer(HeldInput(QPointer<QObject>(watched), std::unique_ptr<QEvent>(event->clone())));
        event->ignore();  // a close sent directly is refused for now; it comes again later
        return true;
    }

private:
    static bool IsUserInput(QEvent::Type type) {
        switch (type) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::ContextMenu:
            case QEvent::InputMethod:
            case QEvent::Close:
                return true;
            default:
                return false;
        }
    }

    CBrenvikDlg& dlg_;
    const bool outermost_;
};

void CBrenvikDlg::pumpMessages() {
    InputHold hold(*this);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CBrenvikDlg::reportError(const std::string& text) {
    const std::string logged = std::string(APPLICATION_ERROR_TITLE) + ": " + text;
    if (closing.load()) {
        std::fprintf(stderr, "%s\n", logged.c_str());
        if (activityLog) activityLog->Append("", logged);
        return;
    }
    auto show = [this, text, logged] {
        if (closing.load()) {
            std::fprintf(stderr, "%s\n", logged.c_str());
            if (activityLog) activityLog->Append("", logged);
            return;
        }
        LogToFile(logged);
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(APPLICATION_ERROR_TITLE), QString::fromStdString(text),
                        QMessageBox::Ok, isVisible() ? this : nullptr);
        box.setFont(font());
        app::FitTitle(box);
        box.exec();
    };
    if (QThread::currentThread() == thread())
        show();
    else
        QMetaObject::invokeMethod(this, show, Qt::BlockingQueuedConnection);
}
