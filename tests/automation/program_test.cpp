// The real program on a private session bus, under Qt's offscreen platform: activation through
// the written service file, the window that only hides while a client holds an object, the end
// of a program started by automation when the last object goes, and starts without a bus.
//
// The program runs with BRENVIK_TEST_HOOKS=1: it reports the main window's showing and hiding and
// every message box on stderr, and SIGUSR1 closes the box on top or else the main window.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include "activation_file.h"
#include "automation_names.h"
#include "private_bus.h"

namespace {

using namespace bustest;
using namespace std::chrono_literals;

// Symbolic links are resolved because the tests compare this path with argv[0] and with the Exec
// line. A missing file gives an empty path, which SetUp() reports as not executable.
const QString kProgram = QFileInfo(QStringLiteral(BRENVIK_PROGRAM)).canonicalFilePath();
const QString kHolder = QStringLiteral(HOLDER_PROGRAM);
const QString kBusName = QString::fromLatin1(automation::BUS_NAME);
// Compared with the text of the message box as the program reports it on stderr, so both must stay
// the same character for character.
const QString kInitFailedText = QStringLiteral("OLE 程序初始化失败。请确认 OLE 库程序是正确的版本。");

// Works on its own copy, so the caller's environment is unchanged.
QProcessEnvironment WithHooks(QProcessEnvironment environment)
{
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("BRENVIK_TEST_HOOKS"), QStringLiteral("1"));
    return environment;
}

bool ProcessGone(qint64 pid)
{
    // Signal 0 delivers nothing and only checks that the process exists. Other errors, such as
    // EPERM, mean there is still a process, so only ESRCH counts as gone.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// One run of a program, its stderr collected line by line.
class ProgramRun {
public:
    ProgramRun(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
    {
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        process.waitForStarted(int(kWait.count()));
    }
    ~ProgramRun()
    {
        // A failed ASSERT leaves the test at once; killing here keeps the program from outliving
        // it.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(int(kWait.count()));
        }
    }

    qint64 Pid() const { return process.processId(); }
    // QProcess notices the end of its child while events are processed, so the tests call Linger()
    // before they ask this.
    bool Running() const { return process.state() != QProcess::NotRunning; }

    QString Err()
    {
        // Each read takes only the new bytes, and err keeps everything since the start.
        // WaitForErr() therefore also finds text that came before it was called, and does not wait
        // for a second occurrence.
        err += QString::fromUtf8(process.readAllStandardError());
        return err;
    }
    QString Out()
    {
        out += QString::fromUtf8(process.readAllStandardOutput());
        return out;
    }

    bool WaitForErr(const QString& text)
    {
        return WaitUntil([&] { return Err().contains(text); });
    }
    bool WaitForOutLine(QString* line)
    {
        // Waits for a complete line, so the caller does not get half a path. The output "a\nb"
        // gives "a".
        const bool found = WaitUntil([&] { return Out().contains(u'\n'); });
        *line = Out().section(u'\n', 0, 0);
        return found;
    }

    // The exit status once it ended, -1 when it did not end in time or crashed.
    int WaitForExit()
    {
        if (!WaitUntil([&] { return process.state() == QProcess::NotRunning; }))
            return -1;
        // Collects what the program wrote just before it ended, so later checks of Err() see the
        // complete text.
        Err();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    void Signal(int signal) { ::kill(pid_t(process.processId()), signal); }

private:
    QProcess process;
    QString err;
    QString out;
};

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, which then fails the comparison in the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each test gets a fresh bus with an empty services directory, so an activation file found there
// was written during that test. The client connection only watches the name and makes calls; the
// programs under test connect by themselves through Environment().
class ProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(kProgram).isExecutable()) << kProgram.toStdString();
        // A failed ASSERT in SetUp() keeps the test body from running, so the tests can take a
        // working bus for granted.
        ASSERT_TRUE(bus.Started()) << bus.DaemonOutput().toStdString();
        client = bus.Connect(QStringLiteral("client"));
    }

    QProcessEnvironment Environment() const { return WithHooks(bus.ClientEnvironment()); }
    QString ActivationFile() const { return automation::ActivationFilePath(bus.ServicesDirectory()); }

    QDBusMessage Call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {})
    {
        // The reply may be an error message; callers check its type or go through PathOf() or
        // ClassId().
        QDBusMessage call = QDBusMessage::createMethodCall(kBusName, path, interface, method);
        call.setArguments(arguments);
        return CallAndWait(client, call);
    }
    QDBusMessage CreateObject()
    {
        return Call(QString::fromLatin1(automation::FACTORY_PATH), QString::fromLatin1(automation::FACTORY_INTERFACE),
                    QStringLiteral("CreateObject"));
    }
    QDBusMessage Release(const QString& path)
    {
        return Call(path, QString::fromLatin1(automation::PROXY_INTERFACE), QStringLiteral("Release"));
    }
    QString ClassId()
    {
        // Properties.Get wraps the value in a variant, hence the two steps of unpacking below. An
        // error returns its name instead, so a failed comparison shows what went wrong.
        const QDBusMessage reply =
            Call(QString::fromLatin1(automation::FACTORY_PATH), QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("Get"), {QString::fromLatin1(automation::FACTORY_INTERFACE), QStringLiteral("ClassId")});
        if (reply.type() != QDBusMessage::ReplyMessage)
            return reply.errorName();
        return qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant().toString();
    }
    static QString PathOf(const QDBusMessage& reply)
    {
        // An error reply, or one with another number of arguments, gives an empty path; the tests
        // take that as no object made.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
            return {};
        return qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
    }

    // A program started by automation, its window shown and the name owned.
    void StartAutomated(ProgramRun& run)
    {
        ASSERT_TRUE(run.WaitForErr(QStringLiteral("brenvik-test: main window shown"))) << run.Err().toStdString();
        // Comparing process ids proves that this very run owns the name, not just some instance on
        // the bus.
        ASSERT_TRUE(WaitUntil([&] { return OwnerPid(client, kBusName) == run.Pid(); }));
    }

    // Programs activated by the bus inherit the daemon's environment and not the one ProgramRun
    // passes, so the hooks and the offscreen platform have to be set here too.
    PrivateBus bus{WithHooks({})};
    // Only a placeholder, as QDBusConnection has no default constructor; SetUp() replaces it with
    // a real connection.
    QDBusConnection client{QString()};
};

// Goes through a whole life of an activated program: an ordinary start writes the file and ends, a
// call from one tool starts the program through that file, and a second tool creates the only
// object and ends the program by leaving.
TEST_F(ProgramTest, ActivationByNameStartsTheProgramWithTheAutomationSwitch)
{
    // An ordinary start registers the program.
    {
        ProgramRun user(kProgram, {}, Environment());
        ASSERT_TRUE(user.WaitForErr(QStringLiteral("brenvik-test: main window shown"))) << user.Err().toStdString();
        ASSERT_TRUE(QFileInfo::exists(ActivationFile()));
        user.Signal(SIGUSR1);
        EXPECT_EQ(user.WaitForExit(), 0) << user.Err().toStdString();
    }
    // With no owner left, the next call can only be answered by a program the bus starts.
    ASSERT_FALSE(NameHasOwner(client, kBusName));

    // A real client asks for the name: the bus starts the program from the file.
    int status = -1;
    // Reading a property makes no object, so the program is still running after gdbus has left and
    // its process can be looked at.
    const QByteArray answer = RunTool(
        QStringLiteral("gdbus"),
        {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), kBusName,
         QStringLiteral("--object-path"), QString::fromLatin1(automation::FACTORY_PATH), QStringLiteral("--method"),
         QStringLiteral("org.freedesktop.DBus.Properties.Get"), QString::fromLatin1(automation::FACTORY_INTERFACE),
         QStringLiteral("ClassId")},
        bus.ClientEnvironment(), &status);
    EXPECT_EQ(status, 0) << answer.toStdString() << bus.DaemonOutput().toStdString();
    EXPECT_TRUE(answer.contains(automation::CLASS_ID)) << answer.toStdString();

    const qint64 pid = OwnerPid(client, kBusName);
    ASSERT_GT(pid, 0);
    // The kernel ends each argument with a zero byte, so two arguments split into three parts, the
    // last one empty. That is why the size is checked with "at least".
    const QList<QByteArray> argv = ReadAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0');
    ASSERT_GE(argv.size(), 2);
    EXPECT_EQ(QString::fromUtf8(argv[0]), kProgram);
    EXPECT_EQ(argv[1], QByteArray("-Automation"));

    // The factory answers another real client with a new object; that client leaves the bus when
    // it returns, which releases the object: the last one, so the program ends.
    const QByteArray created = RunTool(
        QStringLiteral("dbus-send"),
        {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=") + kBusName,
         QString::fromLatin1(automation::FACTORY_PATH),
         QString::fromLatin1(automation::FACTORY_INTERFACE) + QStringLiteral(".CreateObject")},
        bus.ClientEnvironment(), &status);
    EXPECT_EQ(status, 0) << created.toStdString();
    // The number 1 shows that this is the first object of the process; the property read before it
    // created none.
    EXPECT_TRUE(created.contains("object path \"/Brenvik/Application/Proxy/1\"")) << created.toStdString();
    // The bus started this process, so there is no QProcess to wait on; its id is polled instead.
    // Both the name and the process must be gone.
    EXPECT_TRUE(WaitUntil([&] { return !NameHasOwner(client, kBusName) && ProcessGone(pid); }))
        << bus.DaemonOutput().toStdString();
}

TEST_F(ProgramTest, ClosingWhileAnObjectIsHeldHidesTheWindowAndReleasingItEndsTheProgram)
{
    ProgramRun run(kProgram, {QStringLiteral("-Automation")}, Environment());
    StartAutomated(run);
    const QString path = PathOf(CreateObject());
    ASSERT_FALSE(path.isEmpty());

    run.Signal(SIGUSR1);  // the close box
    ASSERT_TRUE(run.WaitForErr(QStringLiteral("brenvik-test: main window hidden"))) << run.Err().toStdString();
    // The window is hidden by now; this second gives the program the chance to end, which it must
    // not do while the object is held.
    Linger(1s);
    EXPECT_TRUE(run.Running());
    EXPECT_EQ(ClassId(), QString::fromLatin1(automation::CLASS_ID));  // and it still answers

    EXPECT_EQ(Release(path).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Err().toStdString();
    EXPECT_FALSE(NameHasOwner(client, kBusName));
}

// Two objects are needed to tell "an object was released" from "the last object was released":
// only the second release may end the program.
TEST_F(ProgramTest, OnlyTheLastOfSeveralObjectsEndsTheProgram)
{
    // Started by automation and the object released while the window is still shown: the
    // program ends, as a program started by automation does when its last object goes.
    ProgramRun run(kProgram, {QStringLiteral("-Automation")}, Environment());
    StartAutomated(run);
    const QString first = PathOf(CreateObject());
    const QString second = PathOf(CreateObject());
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(Release(first).type(), QDBusMessage::ReplyMessage);
    Linger(1s);
    EXPECT_TRUE(run.Running());  // one object is still held
    EXPECT_EQ(Release(second).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Err().toStdString();
}

TEST_F(ProgramTest, AClientKilledWhileHoldingAnObjectReleasesIt)
{
    ProgramRun run(kProgram, {QStringLiteral("-Automation")}, Environment());
    StartAutomated(run);
    ProgramRun holder(kHolder, {}, bus.ClientEnvironment());
    QString path;
    // The holder prints the path after its call was answered, so from here on the object exists
    // and belongs to the holder.
    ASSERT_TRUE(holder.WaitForOutLine(&path)) << holder.Err().toStdString();
    EXPECT_TRUE(path.startsWith(QLatin1String(automation::PROXY_PATH_PREFIX))) << path.toStdString();

    // With the window hidden, the holder's object is all that keeps the program running, so the
    // exit below can only come from losing that client.
    run.Signal(SIGUSR1);
    ASSERT_TRUE(run.WaitForErr(QStringLiteral("brenvik-test: main window hidden"))) << run.Err().toStdString();
    Linger(1s);
    ASSERT_TRUE(run.Running());

    // SIGKILL leaves the holder no chance to call Release(); the program has to learn from the bus
    // that its client is gone.
    holder.Signal(SIGKILL);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Err().toStdString();
}

// An ordinary start: the activation file is written anew (over an old one), the name is not
// taken. XDG_DATA_HOME decides where; without it, ~/.local/share.
TEST_F(ProgramTest, AnOrdinaryStartWritesTheActivationFile)
{
    // Both rounds share one bus and one temporary directory, but look at different files. Each
    // round waits for its program to exit before the next one starts.
    for (const bool withXdgDataHome : {true, false}) {
        SCOPED_TRACE(withXdgDataHome ? "XDG_DATA_HOME set" : "XDG_DATA_HOME unset");
        QProcessEnvironment environment = Environment();
        QString file = ActivationFile();
        if (!withXdgDataHome) {
            environment.remove(QStringLiteral("XDG_DATA_HOME"));
            // HOME is <temp>/home here, so the file is expected under
            // <temp>/home/.local/share/dbus-1/services and the real home directory is not touched.
            file = automation::ActivationFilePath(environment.value(QStringLiteral("HOME")) +
                                                  QStringLiteral("/.local/share/dbus-1/services"));
        }
        QDir().mkpath(QFileInfo(file).path());
        {
            QFile old(file);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            // The old file names another program and ends in a line the new contents do not have,
            // so leaving it alone or appending to it fails the comparisons below.
            old.write("[D-BUS Service]\nName=Brenvik.Application\nExec=/old/place/brenvik -Automation\n# padding\n");
        }

        ProgramRun run(kProgram, {}, environment);
        ASSERT_TRUE(run.WaitForErr(QStringLiteral("brenvik-test: main window shown"))) << run.Err().toStdString();
        EXPECT_EQ(ReadAll(file), automation::ActivationFileContents(kProgram));
        // Spells the layout out once more, so it is checked apart from ActivationFileContents(),
        // which the line above relies on.
        EXPECT_EQ(ReadAll(file),
                  QByteArray("[D-BUS Service]\nName=Brenvik.Application\nExec=") +
                      automation::EscapeServiceValue(automation::QuoteExecWord(kProgram)).toUtf8() +
                      QByteArray(" -Automation\n"));
        EXPECT_FALSE(NameHasOwner(client, kBusName));
        run.Signal(SIGUSR1);
        EXPECT_EQ(run.WaitForExit(), 0) << run.Err().toStdString();
    }
}

// Runs the same test once for each switch, each time with a new bus from ProgramTest.
class SwitchStart : public ProgramTest, public testing::WithParamInterface<const char*> {};

TEST_P(SwitchStart, OwnsTheNameShowsTheWindowAndWritesNoFile)
{
    ProgramRun run(kProgram, {QString::fromUtf8(GetParam())}, Environment());
    StartAutomated(run);
    // The services directory was empty at the start, so a file here could only come from this
    // automation start.
    EXPECT_FALSE(QFileInfo::exists(ActivationFile()));
    EXPECT_EQ(ClassId(), QString::fromLatin1(automation::CLASS_ID));
    // No object was made: closing ends it.
    run.Signal(SIGUSR1);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Err().toStdString();
}

// One value for each leading character, and one in mixed case; the full table of spellings is in
// start_switches_test.cpp.
INSTANTIATE_TEST_SUITE_P(Switches, SwitchStart, testing::Values("/Embedding", "-aUtOmAtIoN"));

// Points the program at a bus address where nothing listens. Like ProgramTest it keeps HOME and
// XDG_DATA_HOME in a temporary directory, so the program's files stay out of the user's own.
class WithoutABus : public testing::Test {
protected:
    QProcessEnvironment Environment()
    {
        QProcessEnvironment environment = WithHooks(QProcessEnvironment::systemEnvironment());
        // The variable is set to a dead address and not removed: without it, the D-Bus library
        // would look for a session bus by other means and might find the real one.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + temp.path() + QStringLiteral("/no-bus-here"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), temp.path() + QStringLiteral("/data"));
        environment.insert(QStringLiteral("HOME"), temp.path());
        return environment;
    }
    QString ActivationFile() const
    {
        return automation::ActivationFilePath(temp.path() + QStringLiteral("/data/dbus-1/services"));
    }

    QTemporaryDir temp;
};

TEST_F(WithoutABus, AnOrdinaryStartShowsTheWindowAndSaysSoOnce)
{
    ProgramRun run(kProgram, {}, Environment());
    ASSERT_TRUE(run.WaitForErr(QStringLiteral("brenvik-test: main window shown"))) << run.Err().toStdString();
    run.Signal(SIGUSR1);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Err().toStdString();
    // Counted after the exit, when Err() holds all the output, so a repeated message during
    // shutdown would be noticed too.
    EXPECT_EQ(run.Err().count(QStringLiteral("no D-Bus session bus")), 1) << run.Err().toStdString();
    EXPECT_FALSE(run.Err().contains(QStringLiteral("box shown"))) << run.Err().toStdString();
    // The activation file does not depend on a bus: an ordinary start writes it all the same.
    EXPECT_TRUE(QFileInfo::exists(ActivationFile()));
}

// A program started for automation is of no use without a bus, so here the failure is shown in a
// box and ends the program with status 1, before a main window appears or a file is written.
TEST_F(WithoutABus, AnAutomationStartShowsTheBoxAndEnds)
{
    ProgramRun run(kProgram, {QStringLiteral("/Automation")}, Environment());
    ASSERT_TRUE(run.WaitForErr(QStringLiteral("brenvik-test: box shown: ") + kInitFailedText)) << run.Err().toStdString();
    run.Signal(SIGUSR1);  // the box's OK
    EXPECT_EQ(run.WaitForExit(), 1) << run.Err().toStdString();
    EXPECT_FALSE(run.Err().contains(QStringLiteral("main window shown"))) << run.Err().toStdString();
    EXPECT_FALSE(QFileInfo::exists(ActivationFile()));
}

TEST(ProgramVersion, IsPrinted)
{
    int status = -1;
    const QByteArray out =
        RunTool(kProgram, {QStringLiteral("--version")}, QProcessEnvironment::systemEnvironment(), &status, false);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out.contains("1.0.0.2")) << out.toStdString();
}

}  // namespace
