// The port list, the port button and the keys that stand for buttons; the log pane's cycle;
// the two refusals of the upgrade button.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "brenvik_app.h"
#include "brenvik_dlg.h"
#include "fake_sysfs.h"
#include "i18n.h"
#include "message_box.h"
#include "window_test_support.h"

namespace {

const std::string OPEN_TEXT = "打开串口";
const std::string CLOSE_TEXT = "关闭串口";
const std::string PORT_UNAVAILABLE = "串口被占用或者不存在!";

// What the port list shows, and the device path behind each item.
std::vector<std::string> Shown(const CBrenvikDlg& dlg) {
    std::vector<std::string> items;
    for (int i = 0; i < dlg.portList->count(); ++i) items.push_back(dlg.portList->itemText(i).toStdString());
    return items;
}
std::vector<std::string> Paths(const CBrenvikDlg& dlg) {
    std::vector<std::string> items;
    for (int i = 0; i < dlg.portList->count(); ++i) items.push_back(dlg.PortPathAt(i));
    return items;
}

class PortTest : public ::testing::Test {
protected:
    std::unique_ptr<CBrenvikDlg> Open(DlgOptions options, bool activate = true) {
        if (options.sysfsRoot == DlgOptions{}.sysfsRoot) options.sysfsRoot = scratch.EmptySysfs();
        auto dlg = std::make_unique<CBrenvikDlg>(options);
        dlg->show();
        if (activate) {
            dlg->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        }
        return dlg;
    }

    wintest::Scratch scratch;
    wintest::BoxWatcher boxes;
};

TEST_F(PortTest, ListsTheMachinesPortsInNaturalOrderThenTheCommandLinesAndSelectsTheLast) {
    QDir root(QString::fromStdString(scratch.Path("sys/class/tty")));
    for (const char* name : {"ttyUSB10", "ttyUSB2", "ttyACM0", "tty0"}) {
        ASSERT_TRUE(root.mkpath(QString::fromLatin1(name)));
        if (std::string(name) != "tty0") {  // a console: no device behind it, not listed
            ASSERT_TRUE(QFile::link(root.absolutePath(), root.filePath(QString::fromLatin1(name) + "/device")));
        }
    }
    DlgOptions options;
    options.sysfsRoot = scratch.Path("sys");
    options.devRoot = "/dev";
    options.extraPorts = {"/tmp/first-given", "/tmp/second-given"};
    auto dlg = Open(options, false);
    EXPECT_EQ(Paths(*dlg), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB2", "/dev/ttyUSB10",
                                                     "/tmp/first-given", "/tmp/second-given"}));
    // Devices are shown by their names, as short as the field; other paths whole.
    EXPECT_EQ(Shown(*dlg), (std::vector<std::string>{"ttyACM0", "ttyUSB2", "ttyUSB10", "/tmp/first-given",
                                                     "/tmp/second-given"}));
    EXPECT_EQ(dlg->portList->currentIndex(), 4);
    EXPECT_EQ(dlg->SelectedPortPath(), "/tmp/second-given");
    // The dropped-down list is wide enough for its longest entry.
    EXPECT_GE(dlg->portList->view()->minimumWidth(),
              QFontMetrics(dlg->portList->font()).horizontalAdvance(QStringLiteral("/tmp/second-given")));
    EXPECT_TRUE(boxes.texts.empty());
}

// A port named with an escape sequence, a line break and a byte that is not UTF-8 shows as
// readable text in the list and in its tooltip; Chinese in it stays as it is.
TEST_F(PortTest, AHostilePortNameIsShownEscaped) {
    DlgOptions options;
    options.extraPorts = {"/tmp/板\x1b]0;t\x07\nx\xff"};
    auto dlg = Open(options, false);
    EXPECT_EQ(Shown(*dlg), std::vector<std::string>{"/tmp/板\\e]0;t\\x07\\nx\\xff"});
    const std::string tip = dlg->portList->itemData(0, Qt::ToolTipRole).toString().toStdString();
    EXPECT_EQ(tip, "/tmp/板\\e]0;t\\x07\\nx\\xff");
}

// The list follows the machine as boards are plugged in and pulled out: new ports take their
// place, vanished ones go, the selection stays while its port is there, and a port that appears
// while nothing is selected is selected (the one that vanished first of all). Each item's
// tooltip says what the machine knows of the port.
TEST_F(PortTest, ListFollowsPortsThatAppearAndVanish) {
    namespace fs = std::filesystem;
    fakesys::FakeSysfs sys;
    const fs::path dev = sys.root / "dev";
    fs::create_directories(dev);
    auto plug = [&](const std::string& name, const std::string& usbDevice) {
        sys.addTty(name, usbDevice + "/" + usbDevice.substr(5) + ":1.0/" + name, "usb-serial/drivers/ftdi_sio");
        std::ofstream(dev / name).put('\0');
    };
    auto unplug = [&](const std::string& name) {
        sys.removeTty(name);
        fs::remove(dev / name);
    };
    plug("ttyUSB0", "usb1/1-1.2");
    sys.addUsbDevice("usb1/1-1.2", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    DlgOptions options;
    options.sysfsRoot = sys.root.string();
    options.devRoot = dev.string();
    options.extraPorts = {"/tmp/given"};
    auto dlg = Open(options, false);
    const std::string usb0 = options.devRoot + "/ttyUSB0";
    const std::string usb1 = options.devRoot + "/ttyUSB1";
    const std::string usb3 = options.devRoot + "/ttyUSB3";
    ASSERT_EQ(Paths(*dlg), (std::vector<std::string>{usb0, "/tmp/given"}));
    const std::string tip = dlg->portList->itemData(0, Qt::ToolTipRole).toString().toStdString();
    for (const char* known : {"ttyUSB0", "0403:6001", "FTDI", "FT232R USB UART", "A50285BI"})
        EXPECT_NE(tip.find(known), std::string::npos) << known << " in " << tip;
    dlg->portList->setCurrentIndex(0);  // the user picks the adapter

    auto listBecomes = [&](const std::vector<std::string>& paths) {
        return wintest::WaitUntil([&] { return Paths(*dlg) == paths; });
    };
    plug("ttyUSB3", "usb1/1-1.3");
    ASSERT_TRUE(listBecomes({usb0, usb3, "/tmp/given"}));
    EXPECT_EQ(dlg->SelectedPortPath(), usb0);
    EXPECT_EQ(Shown(*dlg), (std::vector<std::string>{"ttyUSB0", "ttyUSB3", "/tmp/given"}));

    unplug("ttyUSB0");
    ASSERT_TRUE(listBecomes({usb3, "/tmp/given"}));
    EXPECT_EQ(dlg->portList->currentIndex(), -1);

    // Back, with another adapter: the one that was selected is selected again.
    plug("ttyUSB1", "usb1/1-1.4");
    plug("ttyUSB0", "usb1/1-1.2");
    ASSERT_TRUE(listBecomes({usb0, usb1, usb3, "/tmp/given"}));
    EXPECT_EQ(dlg->SelectedPortPath(), usb0);

    // Pulled out and a new one in its place: the new one.
    unplug("ttyUSB0");
    unplug("ttyUSB1");
    ASSERT_TRUE(listBecomes({usb3, "/tmp/given"}));
    plug("ttyUSB5", "usb1/1-1.6");
    ASSERT_TRUE(listBecomes({usb3, options.devRoot + "/ttyUSB5", "/tmp/given"}));
    EXPECT_EQ(dlg->SelectedPortPath(), options.devRoot + "/ttyUSB5");
    EXPECT_TRUE(boxes.texts.empty());
}

// Announced network ports: listed after the machine's by service name and host, opened by their
// rfc2217:// path, and followed as they come and go like the machine's own.
TEST_F(PortTest, ListFollowsTheNetworkPortsAnnounced) {
    std::vector<window_model::NetworkPort> announced;
    DlgOptions options;
    options.extraPorts = {"/tmp/given"};
    options.networkPorts = [&] { return announced; };
    auto dlg = Open(options, false);
    ASSERT_EQ(Paths(*dlg), (std::vector<std::string>{"/tmp/given"}));
    dlg->portList->setCurrentIndex(-1);  // nothing selected: a port that appears is

    const std::string bench1 = "rfc2217://127.0.0.1:3001";
    const std::string bench2 = "rfc2217://127.0.0.1:3002";
    announced = {{bench1, "bench1-a", "bench1.invalid"}};
    // The poll reads the source too.
    ASSERT_TRUE(wintest::WaitUntil([&] { return Paths(*dlg).size() == 2; }));
    EXPECT_EQ(Paths(*dlg), (std::vector<std::string>{bench1, "/tmp/given"}));
    EXPECT_EQ(Shown(*dlg), (std::vector<std::string>{"bench1-a (bench1.invalid)", "/tmp/given"}));
    EXPECT_EQ(dlg->SelectedPortPath(), bench1);
    const std::string tip = dlg->portList->itemData(0, Qt::ToolTipRole).toString().toStdString();
    for (const std::string& known : {bench1, std::string("bench1-a"), std::string("bench1.invalid")})
        EXPECT_NE(tip.find(known), std::string::npos) << known << " in " << tip;

    announced.push_back({bench2, "bench2-a\x1b[2J", "bench2.invalid"});
    dlg->RefreshPortList();
    EXPECT_EQ(Shown(*dlg), (std::vector<std::string>{"bench1-a (bench1.invalid)", "bench2-a\\e[2J (bench2.invalid)",
                                                     "/tmp/given"}));
    EXPECT_EQ(dlg->SelectedPortPath(), bench1);
    dlg->portList->setCurrentIndex(1);  // the user picks the second board: the port button opens
    EXPECT_EQ(dlg->SelectedPortPath(), bench2);

    // The selected board's announcement goes, and so does its entry; back, it is selected again.
    announced.pop_back();
    dlg->RefreshPortList();
    EXPECT_EQ(Paths(*dlg), (std::vector<std::string>{bench1, "/tmp/given"}));
    EXPECT_EQ(dlg->portList->currentIndex(), -1);
    announced.push_back({bench2, "bench2-a", "bench2.invalid"});
    dlg->RefreshPortList();
    EXPECT_EQ(Paths(*dlg), (std::vector<std::string>{bench1, bench2, "/tmp/given"}));
    EXPECT_EQ(dlg->SelectedPortPath(), bench2);
    EXPECT_TRUE(boxes.texts.empty());
}

#ifdef BRENVIK_HAVE_DISCOVERY
// The window browsing by itself with no daemon to ask (the system bus is nowhere): the list has
// no network ports, and the browser's notice goes to the log file, not to a box or the pane.
TEST_F(PortTest, WithoutTheAvahiDaemonTheNoticeGoesToTheLogFileOnly) {
    const QByteArray busBefore = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    const bool hadBus = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + scratch.Path("no-bus").c_str());
    DlgOptions options;
    options.extraPorts = {"/tmp/given"};
    options.browseNetwork = true;
    options.logFile = scratch.Path("brenvik.log");
    auto readLog = [&] {
        std::ifstream log(options.logFile);
        return std::string{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    };
    {
        auto dlg = Open(options, false);
        EXPECT_TRUE(wintest::WaitUntil([&] {
            dlg->RefreshPortList();
            return readLog().find("Avahi daemon") != std::string::npos;
        })) << readLog();
        EXPECT_EQ(Paths(*dlg), (std::vector<std::string>{"/tmp/given"}));
        EXPECT_EQ(dlg->LogText().find("Avahi"), std::string::npos);
        EXPECT_TRUE(boxes.texts.empty());
    }
    if (hadBus)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", busBefore);
    else
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
#endif

// The narrow port field shows a long entry from its start, the name, also after the focus has
// passed through it (which leaves the cursor at the end and the name scrolled out).
TEST_F(PortTest, ThePortFieldShowsTheNameAfterTheFocusPassed) {
    DlgOptions options;
    options.simulatorPort = "/dev/pts/77";
    auto dlg = Open(options);
    QLineEdit* field = dlg->portList->lineEdit();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->cursorPosition(), 0);
    field->setFocus(Qt::TabFocusReason);
    field->end(false);
    ASSERT_GT(field->cursorPosition(), 0);
    dlg->pathBox->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    EXPECT_FALSE(field->hasFocus());
    EXPECT_EQ(field->cursorPosition(), 0);
}

// A long entry shows both its start and its end in the narrow field, "…" between them, and
// nothing of it out of sight; the list's tooltip and the dropped-down list have it whole. While
// the field has the focus it holds the whole entry.
TEST_F(PortTest, ALongEntryShowsItsStartAndItsEnd) {
    struct Case {
        const char* simulator;  // the simulated board's port, or none
        const char* given;      // --port, or none
        const char* label;      // the selected entry
        bool fits;
    };
    const Case cases[] = {
        {"/dev/pts/77", nullptr, "pts/77 (模拟飞控)", false},
        {nullptr, "/tmp/brenvik/serial/by-id/usb-1a86_USB_Serial-if00-port0",
         "/tmp/brenvik/serial/by-id/usb-1a86_USB_Serial-if00-port0", false},
        {nullptr, "/tmp/ab", "/tmp/ab", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DlgOptions options;
        if (c.simulator) options.simulatorPort = c.simulator;
        if (c.given) options.extraPorts = {c.given};
        auto dlg = Open(options);
        QLineEdit* field = dlg->portList->lineEdit();
        ASSERT_NE(field, nullptr);
        ASSERT_EQ(dlg->portList->itemText(dlg->portList->currentIndex()).toStdString(), c.label);
        const QString label = QString::fromUtf8(c.label);
        const QString shown = field->text();
        const QFontMetrics metrics(field->font());
        if (c.fits) {
            EXPECT_EQ(shown, label);
        } else {
            // Its start, "…", its end.
            const qsizetype cut = shown.indexOf(QStringLiteral("…"));
            ASSERT_GT(cut, 0) << shown.toStdString();
            const QString head = shown.left(cut), tail = shown.mid(cut + 1);
            EXPECT_TRUE(label.startsWith(head)) << shown.toStdString();
            EXPECT_FALSE(tail.isEmpty()) << shown.toStdString();
            EXPECT_TRUE(label.endsWith(tail)) << shown.toStdString();
        }
        // All of it in sight: its end inside the field, its start where the field starts.
        // (The cursor's rectangle is centred on it.)
        auto cursorAt = [&](int position) {
            field->setCursorPosition(position);
            return field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
        };
        const int end = cursorAt(static_cast<int>(shown.size()));
        const int start = cursorAt(0);
        std::printf("field %d wide, text %d: %s, from %d to %d\n", field->width(), metrics.horizontalAdvance(shown),
                    shown.toStdString().c_str(), start, end);
        EXPECT_LE(end, field->width() - 2) << shown.toStdString();
        EXPECT_LE(start, 2 + field->textMargins().left()) << shown.toStdString();
        EXPECT_LE(metrics.horizontalAdvance(shown), field->width()) << shown.toStdString();
        EXPECT_TRUE(dlg->portList->toolTip().startsWith(label)) << dlg->portList->toolTip().toStdString();
        EXPECT_GE(dlg->portList->view()->minimumWidth(), metrics.horizontalAdvance(label));
        // The selection is the port's, whatever the field shows.
        EXPECT_EQ(dlg->SelectedPortPath(), c.simulator ? c.simulator : c.given);

        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(wintest::WaitUntil([&] { return field->text() == label; }, 2000)) << field->text().toStdString();
        dlg->pathBox->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(wintest::WaitUntil([&] { return field->text() == shown && field->cursorPosition() == 0; }, 2000))
            << field->text().toStdString() << ", cursor at " << field->cursorPosition();
        EXPECT_EQ(dlg->SelectedPortPath(), c.simulator ? c.simulator : c.given);
    }
}

TEST_F(PortTest, SimulatorPortComesFirstAndSelected) {
    DlgOptions options;
    options.simulatorPort = "/dev/pts/77";
    options.extraPorts = {"/tmp/given"};
    auto dlg = Open(options, false);
    EXPECT_EQ(Paths(*dlg), (std::vector<std::string>{"/dev/pts/77", "/tmp/given"}));
    EXPECT_EQ(Shown(*dlg), (std::vector<std::string>{std::string("pts/77") + SIMULATED_PORT_LABEL, "/tmp/given"}));
    EXPECT_EQ(dlg->portList->currentIndex(), 0);
}

TEST_F(PortTest, UnreadablePortDirectoryIsReportedAndTheWindowStillOpens) {
    struct Case {
        std::vector<std::string> given;
        int selected;
    };
    for (const Case& c : {Case{{}, -1}, Case{{"/tmp/given"}, 0}}) {
        boxes.texts.clear();
        DlgOptions options;
        options.sysfsRoot = scratch.MissingSysfs();
        options.extraPorts = c.given;
        auto dlg = Open(options, false);
        ASSERT_EQ(boxes.texts, std::vector<std::string>{"搜索串口失败，原因是注册表无法读!"});
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_EQ(Paths(*dlg), c.given);
        EXPECT_EQ(dlg->portList->currentIndex(), c.selected);
    }
}

// The refusal keeps the box's text and adds which port, what the system said and what to do,
// in the box and in the log file.
TEST_F(PortTest, FailingOpenShowsItsBoxWithTheReasonAndThePortStaysClosed) {
    wintest::RawPty held;
    ASSERT_FALSE(held.path.empty());
    const int holder = ::open(held.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);  // another program of this user has it
    // ... and another process holds a second one, which the system can name.
    wintest::RawPty heldElsewhere;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(holder);  // the first port stays this process's alone
        ::prctl(PR_SET_NAME, "port-holder");
        const int fd = ::open(heldElsewhere.path.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    const std::string file = scratch.Path("not-a-port.txt");
    std::ofstream(file) << "text";

    struct Case {
        const char* what;
        std::vector<std::string> ports;
        std::string detail;
    };
    const Case cases[] = {
        {"a path that does not exist", {scratch.Path("no-such-tty")},
         "串口: " + scratch.Path("no-such-tty") + "\n原因: No such file or directory\n该串口不存在：请检查数据线、适配器和串口名称"},
        {"a port held by another program", {held.path},
         "串口: " + held.path + "\n原因: Device or resource busy\n该串口正被其他程序使用：请关闭那个程序后再打开（新串口出现后的几秒钟内ModemManager会探测它，请稍候再试，或停止ModemManager）"},
        {"a port held by a process the system names", {heldElsewhere.path},
         "串口: " + heldElsewhere.path + "\n原因: Device or resource busy\n占用者: port-holder (pid " + std::to_string(child) +
             ")\n该串口正被其他程序使用：请关闭那个程序后再打开（新串口出现后的几秒钟内ModemManager会探测它，请稍候再试，或停止ModemManager）"},
        {"a regular file", {file}, "串口: " + file + "\n原因: Inappropriate ioctl for device\n这不是串口：请选择飞控的串口"},
        {"nothing in the list", {}, "未选择串口：请在列表中选择飞控所连接的串口"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.texts.clear();
        std::vector<std::string> details;
        boxes.onBox = [&](QMessageBox& box) { details.push_back(box.informativeText().toStdString()); };
        DlgOptions options;
        options.extraPorts = c.ports;
        options.logFile = scratch.Path("brenvik.log");
        auto dlg = Open(options);
        QTest::mouseClick(dlg->portButton, Qt::LeftButton);
        EXPECT_EQ(boxes.texts, std::vector<std::string>{PORT_UNAVAILABLE});
        EXPECT_EQ(details, std::vector<std::string>{c.detail});
        EXPECT_EQ(dlg->portButton->text().toStdString(), OPEN_TEXT);
        EXPECT_EQ(dlg->controller.PortClosed(), 1);
        EXPECT_FALSE(dlg->serialPort.Serial().IsOpen());
        EXPECT_TRUE(dlg->isVisible());
        dlg.reset();
        std::ifstream log(scratch.Path("brenvik.log"));
        const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
        EXPECT_NE(text.find(c.detail.substr(0, c.detail.find('\n'))), std::string::npos) << text;
    }
    boxes.onBox = nullptr;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(holder);
}

// The environment of a Chinese locale for the rest of a test (one this machine has not
// generated: zh_TW), set up as the program sets itself up; after it, the test run's own.
class ChineseLocale {
public:
    ChineseLocale() {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("LANG", "zh_TW.UTF-8", 1);
        SetUpApplication(*qApp);
        language = i18n::Current();
    }
    ~ChineseLocale() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        SetUpApplication(*qApp);
    }
    i18n::Language language;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// In a Chinese locale the system's reason is Chinese too, and the box's own texts unchanged.
TEST_F(PortTest, InAChineseLocaleTheSystemsReasonIsChinese) {
    const ChineseLocale chinese;
    ASSERT_EQ(chinese.language, i18n::Language::Chinese);
    std::vector<std::string> details;
    boxes.texts.clear();
    boxes.onBox = [&](QMessageBox& box) { details.push_back(box.informativeText().toStdString()); };
    DlgOptions options;
    options.extraPorts = {scratch.Path("no-such-tty")};
    options.logFile = scratch.Path("brenvik.log");
    auto dlg = Open(options);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{PORT_UNAVAILABLE});
    EXPECT_EQ(details, std::vector<std::string>{"串口: " + scratch.Path("no-such-tty") +
                                                "\n原因: 没有那个文件或目录\n该串口不存在：请检查数据线、适配器和串口名称"});
    boxes.onBox = nullptr;
}

// A list that fails after some ports were read keeps them, selects the last, and says nothing.
TEST_F(PortTest, PortListFailingHalfWayKeepsThePortsReadBeforeItSilently) {
    QDir root(QString::fromStdString(scratch.Path("sys/class/tty")));
    for (const char* name : {"ttyACM0", "ttyUSB0", "ttyUSB1", "ttyUSB2"}) ASSERT_TRUE(root.mkpath(QString::fromLatin1(name)));
    ASSERT_TRUE(QFile::link(root.absolutePath(), root.filePath(QStringLiteral("ttyACM0/device"))));
    ASSERT_TRUE(QFile::link(root.absolutePath(), root.filePath(QStringLiteral("ttyUSB0/device"))));
    // ttyUSB1 cannot be examined (its device link loops); ttyUSB2 comes after it.
    ASSERT_TRUE(QFile::link(QStringLiteral("device"), root.filePath(QStringLiteral("ttyUSB1/device"))));
    ASSERT_TRUE(QFile::link(root.absolutePath(), root.filePath(QStringLiteral("ttyUSB2/device"))));
    DlgOptions options;
    options.sysfsRoot = scratch.Path("sys");
    options.devRoot = "/dev";
    auto dlg = Open(options, false);
    wintest::Pause(100);
    EXPECT_EQ(Paths(*dlg), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}));
    EXPECT_EQ(dlg->SelectedPortPath(), "/dev/ttyUSB0");
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(PortTest, EscOpensAndClosesThePortAndTheWindowStays) {
    wintest::RawPty line;
    DlgOptions options;
    options.extraPorts = {line.path};
    auto dlg = Open(options);
    ASSERT_EQ(QApplication::focusWidget(), dlg->browseButton);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(dlg->portButton->text().toStdString(), CLOSE_TEXT);
    EXPECT_EQ(dlg->controller.PortClosed(), 0);
    EXPECT_EQ(dlg->controller.AtBootRate(), 0);
    EXPECT_TRUE(dlg->serialPort.Serial().IsOpen());
    EXPECT_TRUE(dlg->serialPort.Serial().MonitorAlive());
    EXPECT_EQ(dlg->serialPort.Serial().PortPath(), line.path);
    EXPECT_TRUE(dlg->isVisible());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(dlg->portButton->text().toStdString(), OPEN_TEXT);
    EXPECT_EQ(dlg->controller.PortClosed(), 1);
    EXPECT_FALSE(dlg->serialPort.Serial().IsOpen());
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(boxes.texts.empty());

    // A disabled port button: Esc does nothing.
    dlg->portButton->setEnabled(false);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(dlg->controller.PortClosed(), 1);
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(PortTest, EnterActsOnTheFocusedPushButtonElseOnBrowse) {
    wintest::RawPty line;
    DlgOptions options;
    options.extraPorts = {line.path};
    auto dlg = Open(options);
    int chooserCalls = 0;
    dlg->SetFileChooser([&](QWidget*) {
        ++chooserCalls;
        return QString();
    });

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // "…" has the focus at start
    EXPECT_EQ(chooserCalls, 1);

    dlg->portButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(dlg->controller.PortClosed(), 0);
    EXPECT_EQ(chooserCalls, 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    EXPECT_EQ(dlg->controller.PortClosed(), 1);

    dlg->logPane->setFocus(Qt::TabFocusReason);  // not a push button: the default one acts
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(chooserCalls, 2);

    dlg->upgradeButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"请先打开串口!"});
    EXPECT_TRUE(dlg->isVisible());
}

TEST_F(PortTest, TypedTextIsNotAPort) {
    wintest::RawPty line;
    DlgOptions options;
    options.extraPorts = {line.path};
    auto dlg = Open(options);
    dlg->portList->lineEdit()->setText(QStringLiteral("/dev/typed-by-hand"));
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    EXPECT_EQ(dlg->controller.PortClosed(), 0);
    EXPECT_EQ(dlg->serialPort.Serial().PortPath(), line.path);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
}

TEST_F(PortTest, RefusalsOfTheUpgradeButtonChangeNothingElse) {
    wintest::RawPty line;
    DlgOptions options;
    options.extraPorts = {line.path};
    auto dlg = Open(options);
    dlg->AppendLog("一行");

    auto snapshot = [&] {
        return std::make_tuple(dlg->progressBar->value(), dlg->progressBar->maximum(), dlg->LogText(),
                               dlg->browseButton->isEnabled(), dlg->portButton->isEnabled(),
                               dlg->upgradeButton->isEnabled(), dlg->UpgradeTimerActive(),
                               dlg->pathBox->text().toStdString(), dlg->portButton->text().toStdString());
    };

    const auto before = snapshot();
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"请先打开串口!"});
    EXPECT_EQ(snapshot(), before);

    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    ASSERT_EQ(dlg->controller.PortClosed(), 0);
    const auto opened = snapshot();
    boxes.texts.clear();
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"请先打开固件文件!"});
    EXPECT_EQ(snapshot(), opened);
    EXPECT_EQ(dlg->controller.UpgradeActive(), 0);
    EXPECT_TRUE(dlg->serialPort.Serial().IsOpen());
}

TEST_F(PortTest, BytesArrivingWhileABoxIsOpenAreStoredAtOnce) {
    wintest::RawPty line;
    DlgOptions options;
    options.extraPorts = {line.path};
    auto dlg = Open(options);
    QTest::mouseClick(dlg->portButton, Qt::LeftButton);
    ASSERT_TRUE(dlg->serialPort.Serial().MonitorAlive());

    const std::vector<std::uint8_t> bytes = {0xAA, 0x55, 0x06, 0x00, 0xFE, 0x0F, 0x13, 0xFF, 0x7D};
    int storedInsideBox = -1;
    boxes.onBox = [&](QMessageBox&) {
        ASSERT_TRUE(line.Write(bytes));
        EXPECT_TRUE(wintest::WaitUntil(
            [&] { return dlg->controller.ring.Unread() == static_cast<int>(bytes.size()); }, wintest::WAIT_MS));
        storedInsideBox = dlg->controller.ring.Unread();
    };
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);  // no firmware: a box
    ASSERT_EQ(boxes.texts, std::vector<std::string>{"请先打开固件文件!"});
    EXPECT_EQ(storedInsideBox, static_cast<int>(bytes.size()));
    for (std::uint8_t b : bytes) EXPECT_EQ(dlg->controller.ring.PopRxByte(), b);
}

TEST_F(PortTest, LogKeepsTheNoticeOnTopFor23LinesAndStartsAgainAtThe24th) {
    auto dlg = Open({}, false);
    std::string expected = LOG_NOTICE;
    for (int i = 1; i <= 23; ++i) {
        const std::string line = "IAP_ONUPDATE:" + std::to_string(i);
        dlg->AppendLog(line);
        expected += line + "\r\n";
    }
    EXPECT_EQ(dlg->LogText(), expected);
    EXPECT_EQ(dlg->LogLines(), 23);
    QString shown = QString::fromStdString(expected);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_EQ(dlg->logPane->toPlainText(), shown);
    EXPECT_EQ(dlg->logPane->toPlainText().count(QLatin1Char('\r')), 0);

    dlg->AppendLog("第二十四行");
    EXPECT_EQ(dlg->LogText(), std::string(LOG_NOTICE) + "第二十四行\r\n");
    EXPECT_EQ(dlg->LogLines(), 1);
    EXPECT_TRUE(dlg->logPane->toPlainText().startsWith(QString::fromUtf8("注意：\n    1)飞控一般在3s内响应升级。\n")));
    EXPECT_TRUE(dlg->logPane->toPlainText().endsWith(QString::fromUtf8("第二十四行\n")));
}

}  // namespace

namespace {

TEST_F(PortTest, SerialErrorsAreShownOnTheWindowsThreadWhileTheReporterWaits) {
    auto dlg = Open({}, false);
    std::atomic<bool> returned{false};
    bool returnedWhileBoxOpen = true;
    boxes.onBox = [&](QMessageBox&) {
        wintest::Pause(100);
        returnedWhileBoxOpen = returned.load();
    };
    std::thread monitor([&] {
        dlg->reportError("WARNING:  ReadFile() Failed with the following error: \nInput/output error\nPort: /dev/x\n");
        returned.store(true);
    });
    EXPECT_TRUE(wintest::WaitUntil([&] { return returned.load(); }));
    monitor.join();
    EXPECT_FALSE(returnedWhileBoxOpen);
    ASSERT_EQ(boxes.titles, std::vector<std::string>{"Application Error"});
    EXPECT_EQ(boxes.texts[0].rfind("WARNING:  ReadFile() Failed", 0), 0u);
}

TEST_F(PortTest, DeliveryFromAnotherThreadReturnsOnceTheByteIsStored) {
    auto dlg = Open({}, false);
    std::atomic<int> unreadWhenReturned{-1};
    std::thread monitor([&] {
        dlg->deliver(serial::WM_SERIAL_RXCHAR, 0x5A, 0);
        dlg->deliver(serial::WM_SERIAL_RXFLAG, 0, 0);  // needs nothing from the window
        unreadWhenReturned.store(dlg->controller.ring.Unread());
    });
    EXPECT_TRUE(wintest::WaitUntil([&] { return unreadWhenReturned.load() >= 0; }));
    monitor.join();
    EXPECT_EQ(unreadWhenReturned.load(), 1);
    EXPECT_EQ(dlg->controller.ring.PopRxByte(), 0x5A);
}

// Every box carries the program's name as its title, and is wide enough for a title bar to
// show it whole beside its icon and buttons, also with a short text.
TEST_F(PortTest, MessageBoxesCarryTheProgramsNameWhole) {
    auto dlg = Open({});
    int width = 0, needed = 0;
    boxes.onBox = [&](QMessageBox& box) {
        width = box.width();
        needed = app::TitleBarWidth(box);
    };
    QTest::mouseClick(dlg->upgradeButton, Qt::LeftButton);  // "请先打开串口!"
    ASSERT_EQ(boxes.titles.size(), 1u);
    EXPECT_EQ(boxes.titles[0], "brenvik");
    EXPECT_GE(width, needed);
    // The shortest text of all, the success box's.
    dlg->ShowMessage("升级成功!");
    boxes.onBox = nullptr;
    ASSERT_EQ(boxes.titles.size(), 2u);
    EXPECT_EQ(boxes.titles[1], "brenvik");
    EXPECT_GE(width, needed);
    EXPECT_GT(needed, 0);
}

}  // namespace
