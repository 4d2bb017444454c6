// The class factory and the automation proxy on a private bus, with a stand-in for the main
// window: creation and release, the pointers between proxy and window, the program's lifetime,
// clients that leave, and what a client sees of the objects.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QFile>
#include <QFileInfo>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "activation_file.h"
#include "automation_server.h"
#include "private_bus.h"

// Stands in for the main window: the member the proxy sets, the destructor's call, and the
// enabled property and close() slot that the factory uses to end a program started by automation.
class CBrenvikDlg : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled MEMBER enabled)

public:
    // Proxies hold a plain pointer to the window, so it has to be withdrawn here, before the
    // window's memory goes.
    ~CBrenvikDlg() override { CBrenvikDlgAutoProxy::ForgetMainDialog(this); }

    // Points to a proxy without owning it. The tests read it to see which proxy, if any, holds the
    // window.
    CBrenvikDlgAutoProxy* autoProxy = nullptr;
    // Open to the meta-object system through the MEMBER property above, so it can be read by name
    // without knowing this class.
    bool enabled = true;
    int closeCalls = 0;

public Q_SLOTS:
    // Only counts the call. The object stays alive, which lets a test look at the window after it
    // was asked to close.
    bool close()
    {
        ++closeCalls;
        return true;
    }
};

namespace {

using namespace automation;
using namespace bustest;
using namespace std::chrono_literals;

const QString kBusName = QString::fromLatin1(BUS_NAME);
const QString kFactoryPath = QString::fromLatin1(FACTORY_PATH);
const QString kFactoryInterface = QString::fromLatin1(FACTORY_INTERFACE);
const QString kProxyInterface = QString::fromLatin1(PROXY_INTERFACE);

// Members are destroyed in reverse order of declaration: the window first, then the factory, the
// server connection and last the bus. The factory thus still has its connection while it is taken
// down, and the window can still reach the proxies that point to it.
class FactoryTest : public testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can take a working
    // bus for granted.
    void SetUp() override
    {
        ASSERT_TRUE(bus.Started()) << bus.DaemonOutput().toStdString();
        server = bus.Connect(QStringLiteral("server"));
        ASSERT_TRUE(server.isConnected());
    }

    // Builds the usual arrangement: a factory that owns the bus name, then a window attached to
    // it. The flag tells the factory whether a client started the program, which decides if the
    // last release closes the window.
    void MakeFactory(bool startedByAutomation)
    {
        factory = std::make_unique<CAutomationFactory>(server, startedByAutomation);
        ASSERT_TRUE(factory->Register());
        window = std::make_unique<CBrenvikDlg>();
        factory->AttachMainWindow(*window);
    }

    QDBusMessage Create(const QDBusConnection& client)
    {
        return CallAndWait(client, QDBusMessage::createMethodCall(kBusName, kFactoryPath, kFactoryInterface,
                                                                  QStringLiteral("CreateObject")));
    }

    // The path of a new proxy made for client, or an empty text.
    QString CreatePath(const QDBusConnection& client)
    {
        // Create gives the raw reply, and this checks its shape first: an error, or a reply
        // without exactly one argument, yields an empty path that the callers' assertions catch.
        const QDBusMessage reply = Create(client);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
            return {};
        return qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
    }

    // Hands back the reply unjudged, since some tests expect an error here.
    QDBusMessage Release(const QDBusConnection& client, const QString& path)
    {
        return CallAndWait(client, QDBusMessage::createMethodCall(kBusName, path, kProxyInterface,
                                                                  QStringLiteral("Release")));
    }

    QDBusMessage Introspect(const QDBusConnection& client, const QString& path)
    {
        return CallAndWait(client, QDBusMessage::createMethodCall(kBusName, path,
                                                                  QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                                  QStringLiteral("Introspect")));
    }

    // Lets deferred deletions and queued calls run.
    void Settle(int expectedLockCount)
    {
        // Waits for the count first and then lets the loop run for 50 ms more, so that work queued
        // behind the release, such as closing the window, is done, and a change too many would
        // show as well.
        WaitUntil([&] { return factory->LockCount() == expectedLockCount; });
        Linger(50ms);
    }

    PrivateBus bus;
    // QDBusConnection has no default constructor, so the member starts with a placeholder name
    // until SetUp assigns the real connection.
    QDBusConnection server{QString()};
    std::unique_ptr<CAutomationFactory> factory;
    std::unique_ptr<CBrenvikDlg> window;
};

TEST_F(FactoryTest, EveryCreateMakesANewProxyThatHoldsTheWindowUntilTheLastIsReleased)
{
    MakeFactory(true);
    // Has to listen before the first release, as a spy records only what is emitted after it was
    // made.
    QSignalSpy released(factory.get(), &CAutomationFactory::allObjectsReleased);
    QDBusConnection client = bus.Connect(QStringLiteral("client"));

    const QString first = CreatePath(client);
    const QString second = CreatePath(client);
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.startsWith(QLatin1String(PROXY_PATH_PREFIX))) << first.toStdString();
    EXPECT_EQ(factory->LockCount(), 2);
    ASSERT_EQ(factory->Proxies().size(), 2);
    for (CBrenvikDlgAutoProxy* proxy : factory->Proxies()) {
        EXPECT_EQ(proxy->mainDialog, window.get());
        // baseService is the unique name the bus gave this connection. It is how a proxy knows its
        // creator.
        EXPECT_EQ(proxy->Client(), client.baseService());
    }
    // With several proxies the window points to the newest one.
    EXPECT_EQ(window->autoProxy, factory->Proxies().last());

    // The first goes: the window is still held, by the other one.
    EXPECT_EQ(Release(client, first).type(), QDBusMessage::ReplyMessage);
    Settle(1);
    ASSERT_EQ(factory->Proxies().size(), 1);
    // The second proxy is now first in the list, so the window's pointer has stayed where it was.
    EXPECT_EQ(window->autoProxy, factory->Proxies().first());
    EXPECT_EQ(window->closeCalls, 0);
    EXPECT_EQ(released.count(), 0);

    // The last goes: the window is free, and a program started by automation closes it.
    EXPECT_EQ(Release(client, second).type(), QDBusMessage::ReplyMessage);
    Settle(0);
    EXPECT_EQ(window->autoProxy, nullptr);
    // Emitted when the count went from one to zero, and not at the step from two to one that was
    // checked above.
    EXPECT_EQ(released.count(), 1);
    EXPECT_EQ(window->closeCalls, 1);

    // A released object is gone.
    const QDBusMessage again = Release(client, second);
    EXPECT_EQ(again.type(), QDBusMessage::ErrorMessage);
    // The factory still owns the bus name, so the error is about the missing object and not about
    // a missing service.
    EXPECT_EQ(again.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
}

TEST_F(FactoryTest, AProgramStartedByTheUserKeepsRunningWhenTheLastObjectGoes)
{
    MakeFactory(false);
    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    const QString path = CreatePath(client);
    ASSERT_FALSE(path.isEmpty());
    // Shows that the proxy did take hold of the window; without this the null pointer checked
    // after the release would prove nothing.
    EXPECT_NE(window->autoProxy, nullptr);
    EXPECT_EQ(Release(client, path).type(), QDBusMessage::ReplyMessage);
    Settle(0);
    EXPECT_EQ(window->autoProxy, nullptr);
    EXPECT_EQ(window->closeCalls, 0);
}

TEST_F(FactoryTest, ADisabledWindowIsNotClosed)
{
    MakeFactory(true);
    // Set before any object exists, so the factory finds the window disabled when the last release
    // comes. The count still falls to zero, but close must not be called.
    window->enabled = false;
    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    const QString path = CreatePath(client);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(Release(client, path).type(), QDBusMessage::ReplyMessage);
    Settle(0);
    EXPECT_EQ(window->closeCalls, 0);
}

TEST_F(FactoryTest, OnlyTheCreatorReleases)
{
    MakeFactory(true);
    QDBusConnection owner = bus.Connect(QStringLiteral("owner"));
    QDBusConnection other = bus.Connect(QStringLiteral("other"));
    const QString path = CreatePath(owner);
    ASSERT_FALSE(path.isEmpty());

    // Both connections belong to this one process, so the refusal has to rest on the caller's bus
    // name and not on its process.
    const QDBusMessage refused = Release(other, path);
    EXPECT_EQ(refused.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(refused.errorName(), QString::fromLatin1(ERROR_NOT_CREATOR));
    // Time for a release that was wrongly accepted to take effect before the count is checked.
    Linger(50ms);
    EXPECT_EQ(factory->LockCount(), 1);
    EXPECT_NE(window->autoProxy, nullptr);

    // The refused call must not have spoiled the object: its creator can still release it.
    EXPECT_EQ(Release(owner, path).type(), QDBusMessage::ReplyMessage);
    Settle(0);
}

TEST_F(FactoryTest, AClientThatLeavesTheBusReleasesItsObjectsOnly)
{
    MakeFactory(true);
    // A connection closes when its last handle goes.
    auto leaving = std::make_unique<QDBusConnection>(bus.Connect(QStringLiteral("leaving")));
    // Held by pointer like the first, so that this handle too can be dropped in the middle of the
    // test.
    auto staying = std::make_unique<QDBusConnection>(bus.Connect(QStringLiteral("staying")));
    ASSERT_FALSE(CreatePath(*leaving).isEmpty());
    ASSERT_FALSE(CreatePath(*leaving).isEmpty());
    const QString kept = CreatePath(*staying);
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_EQ(factory->LockCount(), 3);

    // The name is copied first, because it is needed after the handle is gone.
    const QString leavingName = leaving->name();
    leaving.reset();
    // Qt keeps a reference of its own under the connection's name. Dropping it after the handle
    // closes the connection, and the bus then announces that the client has left.
    QDBusConnection::disconnectFromBus(leavingName);
    // Of the three objects, two belonged to the client that left, so one must remain.
    Settle(1);
    ASSERT_EQ(factory->Proxies().size(), 1);
    EXPECT_EQ(factory->Proxies().first()->Path(), kept);
    EXPECT_EQ(window->autoProxy, factory->Proxies().first());
    EXPECT_EQ(window->closeCalls, 0);

    const QString stayingName = staying->name();
    staying.reset();
    QDBusConnection::disconnectFromBus(stayingName);
    // Leaving the bus counts like a release: with the last object gone the window is closed,
    // although no client called Release.
    Settle(0);
    EXPECT_EQ(window->autoProxy, nullptr);
    EXPECT_EQ(window->closeCalls, 1);
}

TEST_F(FactoryTest, AWindowDestroyedFirstIsForgottenByItsProxies)
{
    MakeFactory(true);
    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    const QString path = CreatePath(client);
    ASSERT_FALSE(path.isEmpty());
    // A plain pointer, usable after the window is gone because the client has not released the
    // proxy yet.
    CBrenvikDlgAutoProxy* proxy = factory->Proxies().first();
    ASSERT_EQ(proxy->mainDialog, window.get());

    // The window's destructor calls ForgetMainDialog, and the proxy's pointer must be null as soon
    // as that returns, without a turn of the event loop.
    window.reset();
    EXPECT_EQ(proxy->mainDialog, nullptr);

    // Releasing afterwards touches no window (the sanitizer build would see it) and closes none.
    EXPECT_EQ(Release(client, path).type(), QDBusMessage::ReplyMessage);
    Settle(0);
    // New objects belong to no window.
    ASSERT_FALSE(CreatePath(client).isEmpty());
    // The factory has to forget the window as well as the proxies do; otherwise a new proxy would
    // be given a pointer to a destroyed object.
    EXPECT_EQ(factory->Proxies().first()->mainDialog, nullptr);
}

TEST_F(FactoryTest, AProxyGoneFirstClearsTheWindowsPointer)
{
    MakeFactory(true);
    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    ASSERT_FALSE(CreatePath(client).isEmpty());
    ASSERT_NE(window->autoProxy, nullptr);
    // The proxy goes with its factory and must clear the window's pointer on the way. No client
    // released it, so the window is not asked to close, even though the factory was made as
    // started by automation.
    factory.reset();  // the program ends with the object still held
    EXPECT_EQ(window->autoProxy, nullptr);
    EXPECT_EQ(window->closeCalls, 0);
}

TEST_F(FactoryTest, ObjectsMadeBeforeTheWindowExistsBelongToItOnceItDoes)
{
    // Built by hand and not through MakeFactory, which would attach a window at once.
    factory = std::make_unique<CAutomationFactory>(server, true);
    ASSERT_TRUE(factory->Register());
    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    ASSERT_FALSE(CreatePath(client).isEmpty());
    EXPECT_EQ(factory->Proxies().first()->mainDialog, nullptr);

    window = std::make_unique<CBrenvikDlg>();
    // Attaching has to reach back to proxies that exist already, and sets the pointers on both
    // sides.
    factory->AttachMainWindow(*window);
    EXPECT_EQ(factory->Proxies().first()->mainDialog, window.get());
    EXPECT_EQ(window->autoProxy, factory->Proxies().first());
}

TEST_F(FactoryTest, ClientsSeeTheIdentifiersAndAProxyWithNothingButRelease)
{
    MakeFactory(true);
    QDBusConnection client = bus.Connect(QStringLiteral("client"));

    QString ids[2];
    const char* names[2] = {"ClassId", "InterfaceId"};
    for (int i = 0; i < 2; ++i) {
        QDBusMessage get = QDBusMessage::createMethodCall(kBusName, kFactoryPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        // The standard Get call takes the interface that holds the property and then the
        // property's name.
        get << kFactoryInterface << QString::fromLatin1(names[i]);
        const QDBusMessage reply = CallAndWait(client, get);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // Get wraps its result in a D-Bus variant, so the text is two steps inside: first the
        // QDBusVariant, then the QVariant it carries.
        ids[i] = qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant().toString();
        // fromString gives a null identifier for malformed text, so this checks the form before
        // the value is compared.
        EXPECT_FALSE(QUuid::fromString(ids[i]).isNull()) << ids[i].toStdString();
    }
    EXPECT_EQ(ids[0], QString::fromLatin1(CLASS_ID));
    EXPECT_EQ(ids[1], QString::fromLatin1(INTERFACE_ID));
    EXPECT_NE(ids[0], ids[1]);

    const QDBusMessage factoryXml = Introspect(client, kFactoryPath);
    ASSERT_EQ(factoryXml.type(), QDBusMessage::ReplyMessage);
    const QString factoryText = factoryXml.arguments().at(0).toString();
    EXPECT_TRUE(factoryText.contains(QStringLiteral("<interface name=\"Brenvik.Application.ClassFactory\">")));
    EXPECT_TRUE(factoryText.contains(QStringLiteral("<method name=\"CreateObject\">")));

    const QString path = CreatePath(client);
    ASSERT_FALSE(path.isEmpty());
    const QDBusMessage proxyXml = Introspect(client, path);
    ASSERT_EQ(proxyXml.type(), QDBusMessage::ReplyMessage);
    const QString text = proxyXml.arguments().at(0).toString();
    // Our interface holds Release alone; the rest are the bus's standard interfaces.
    const QRegularExpression own(QStringLiteral("<interface name=\"Brenvik\\.Application\\.AutoProxy\">(.*?)</interface>"),
                                 QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = own.match(text);
    // An assertion, since the counts below mean nothing without the captured part.
    ASSERT_TRUE(match.hasMatch()) << text.toStdString();
    const QString members = match.captured(1);
    // The blank after "method" limits the count to opening tags; a closing tag has a slash before
    // the word.
    EXPECT_EQ(members.count(QStringLiteral("<method ")), 1) << text.toStdString();
    // Left without the closing bracket, because an element with no content may end in "/>".
    EXPECT_TRUE(members.contains(QStringLiteral("<method name=\"Release\"")));
    EXPECT_FALSE(members.contains(QStringLiteral("<property"))) << text.toStdString();
    EXPECT_FALSE(members.contains(QStringLiteral("<signal"))) << text.toStdString();
    EXPECT_FALSE(members.contains(QStringLiteral("<arg"))) << text.toStdString();
    const QRegularExpression interfaces(QStringLiteral("<interface name=\"([^\"]+)\""));
    // Goes through all the interfaces in the description, so that one added by accident under
    // another name is found too.
    for (auto it = interfaces.globalMatch(text); it.hasNext();) {
        const QString name = it.next().captured(1);
        EXPECT_TRUE(name == kProxyInterface || name.startsWith(QStringLiteral("org.freedesktop.DBus.")))
            << name.toStdString();
    }
}

TEST_F(FactoryTest, TheNameHasOneOwner)
{
    MakeFactory(true);
    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    // The factory lives in the test itself, so the owner of the name is this very process.
    EXPECT_EQ(OwnerPid(client, kBusName), QCoreApplication::applicationPid());
    QDBusConnection second = bus.Connect(QStringLiteral("second"));
    // A second factory on its own connection asks for a name that is already taken. Register must
    // report the failure and leave the first owner in place.
    CAutomationFactory other(second, true);
    EXPECT_FALSE(other.Register());
    // The first owner keeps answering.
    EXPECT_FALSE(CreatePath(client).isEmpty());
}

// ---------------------------------------------------------------------------------------------
// The start as a whole, with and without a switch and a bus.

class StartTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.Started()) << bus.DaemonOutput().toStdString(); }

    // Inside the bus's temporary directory, so a start under test never writes to the user's own
    // services directory.
    QString ServicesDirectory() const { return bus.TempPath() + QStringLiteral("/services"); }
    bool FileWritten() const { return QFileInfo::exists(ActivationFilePath(ServicesDirectory())); }

    PrivateBus bus;
    // Only its text goes into the file; nothing runs it here, so the program need not exist. It
    // has to be a full path for the file to be written.
    const QString program = QStringLiteral("/opt/brenvik/bin/brenvik");
};

TEST_F(StartTest, WithASwitchOwnsTheNameAndWritesNoFile)
{
    CAutomationServer server;
    QDBusConnection connection = bus.Connect(QStringLiteral("program"));
    // "/Embedding" counts as a switch for a start by automation, as "-Automation" does in the
    // tests below.
    EXPECT_EQ(server.Start({QStringLiteral("/Embedding")}, connection, program, ServicesDirectory()),
              AutomationStart::Registered);
    // Asserted, as the next line goes through the pointer.
    ASSERT_NE(server.Factory(), nullptr);
    EXPECT_TRUE(server.Factory()->StartedByAutomation());
    EXPECT_FALSE(FileWritten());
    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    EXPECT_EQ(OwnerPid(client, kBusName), QCoreApplication::applicationPid());
}

TEST_F(StartTest, WithoutASwitchWritesTheFileAndOwnsNothing)
{
    CAutomationServer server;
    QDBusConnection connection = bus.Connect(QStringLiteral("program"));
    // This argument begins with a slash like "/Embedding" but is no switch, so it must lead to an
    // ordinary start.
    EXPECT_EQ(server.Start({QStringLiteral("/dev/ttyUSB0")}, connection, program, ServicesDirectory()),
              AutomationStart::ActivationWritten);
    EXPECT_EQ(server.Factory(), nullptr);
    EXPECT_TRUE(FileWritten());
    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    // The connection is open and usable, so the name is free by choice and not for want of a bus.
    EXPECT_FALSE(NameHasOwner(client, kBusName));
}

TEST_F(StartTest, AnotherOwnerOfTheNameIsNotTheStartsConcern)
{
    QDBusConnection first = bus.Connect(QStringLiteral("first"));
    // Has to live until the end of the test, for it is what keeps the name taken while the second
    // server starts.
    CAutomationServer running;
    ASSERT_EQ(running.Start({QStringLiteral("-Automation")}, first, program, ServicesDirectory()),
              AutomationStart::Registered);
    CAutomationServer late;
    QDBusConnection second = bus.Connect(QStringLiteral("second"));
    // The caller gets a result of its own for this case, distinct from the one for a missing bus.
    EXPECT_EQ(late.Start({QStringLiteral("-Automation")}, second, program, ServicesDirectory()),
              AutomationStart::RegisterFailed);
}

TEST_F(StartTest, WithoutABus)
{
    // A connection that failed, as the session bus is when there is none.
    const QDBusConnection none = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=") + bus.TempPath() + QStringLiteral("/no-such-socket"), QStringLiteral("none"));
    ASSERT_FALSE(none.isConnected());

    // An ordinary start runs without automation, says so once, and still registers the program.
    {
        CAutomationServer server;
        // What is written to standard error is collected from here until GetCapturedStderr, which
        // must come before the checks so that their own messages are not swallowed.
        testing::internal::CaptureStderr();
        const AutomationStart result = server.Start({}, none, program, ServicesDirectory());
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, AutomationStart::ActivationWritten);
        EXPECT_EQ(server.Factory(), nullptr);
        EXPECT_TRUE(FileWritten());
        // One newline means one line of text: the notice is given a single time.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("no D-Bus session bus"), std::string::npos) << said;
    }
    // Without this the file from the ordinary start would still be there, and the check below that
    // none was written would fail.
    QFile::remove(ActivationFilePath(ServicesDirectory()));
    // A start by automation cannot go on: the caller shows the box and ends.
    {
        CAutomationServer server;
        testing::internal::CaptureStderr();
        // Written in lower case here, so the switch has to be recognised whatever its case.
        EXPECT_EQ(server.Start({QStringLiteral("-automation")}, none, program, ServicesDirectory()),
                  AutomationStart::NoBusForAutomation);
        // The text is not checked, but the capture must be ended, because GoogleTest allows only
        // one at a time.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(server.Factory(), nullptr);
        EXPECT_FALSE(FileWritten());
    }
    // connectToBus files even a failed connection under its name, so the entry is removed for
    // whoever uses that name next.
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
    // Compared in full, because this is the text the user sees in the box when a start by
    // automation fails.
    EXPECT_EQ(CAutomationServer::InitFailedText(),
              QStringLiteral("OLE 程序初始化失败。请确认 OLE 库程序是正确的版本。"));
}

}  // namespace

#include "factory_test.moc"
