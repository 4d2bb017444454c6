/*
 * Runs the automation side of the start and ties the life of the D-Bus proxies to the main window.
 * Start either registers a factory on the bus or writes the activation file. CreateObject makes a
 * proxy whose constructor raises the factory's lock count and attaches it to the window; Release
 * or the client's departure leads to Discard, and the proxy's destructor later detaches it and
 * lowers the count. Window, proxies and factory hold raw pointers to one another, so
 * ForgetMainDialog must run while the window's autoProxy member still exists.
 */
#include "automation_server.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>
#include <QMetaObject>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "activation_file.h"
#include "automation_test_hooks.h"

// Failures of the registration are not the user's business (the program goes on without
// automation); they are logged here for whoever looks: QT_LOGGING_RULES="brenvik.automation=true".
Q_LOGGING_CATEGORY(lcAutomation, "brenvik.automation", QtWarningMsg)

namespace {

// Every live proxy and factory of the process, so that a main window that goes away can be
// forgotten by all of them. Used on the event loop's thread only.
std::vector<CBrenvikDlgAutoProxy*>& LiveProxies()
{
    // New proxies are appended, so the list runs from oldest to newest; DetachProxy relies on that
    // order.
    static std::vector<CBrenvikDlgAutoProxy*> proxies;
    return proxies;
}

std::vector<automation::CAutomationFactory*>& LiveFactories()
{
    static std::vector<automation::CAutomationFactory*> factories;
    return factories;
}

template <class T>
void Erase(std::vector<T*>& list, T* item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CBrenvikDlgAutoProxy

CBrenvikDlgAutoProxy::CBrenvikDlgAutoProxy(automation::CAutomationFactory& factory, QString client, QString path)
    : factory(factory), client(std::move(client)), path(std::move(path))
{
    // The proxy is in the live list before it is attached, so ForgetMainDialog can reach it as
    // soon as it points at a window.
    LiveProxies().push_back(this);
    factory.Lock();
    factory.AttachProxy(this);
}

CBrenvikDlgAutoProxy::~CBrenvikDlgAutoProxy()
{
    // Detaching comes before Unlock: when the count reaches 0 and allObjectsReleased is emitted,
    // the window no longer points at this dying proxy.
    Erase(LiveProxies(), this);
    factory.DetachProxy(this);
    factory.Unlock();
}

void CBrenvikDlgAutoProxy::ForgetMainDialog(CBrenvikDlg* dialog) noexcept
{
    if (dialog == nullptr)
        return;
    for (CBrenvikDlgAutoProxy* proxy : LiveProxies()) {
        // Clearing mainDialog and windowSlot also makes the proxy's later DetachProxy return early
        // instead of writing into a destroyed window.
        if (proxy->mainDialog == dialog) {
            if (proxy->windowSlot != nullptr)
                *proxy->windowSlot = nullptr;  // the window keeps no pointer to a proxy either
            proxy->mainDialog = nullptr;
            proxy->windowSlot = nullptr;
        }
    }
    for (automation::CAutomationFactory* factory : LiveFactories()) {
        if (factory->mainDialog == dialog) {
            factory->mainDialog = nullptr;
            factory->mainDialogSlot = nullptr;
            // The QPointer would clear itself only in the QObject destructor; clearing it here
            // keeps Unlock from using a window that is already being torn down.
            factory->mainWindow = nullptr;
        }
    }
}

void CBrenvikDlgAutoProxy::Release()
{
    // A call from inside the process has no sender to compare and is let through.
    if (calledFromDBus() && message().service() != client) {
        sendErrorReply(QString::fromLatin1(automation::ERROR_NOT_CREATOR),
                       QStringLiteral("only the client that created %1 can release it").arg(path));
        return;
    }
    factory.Discard(this);
}

namespace automation {

// ---------------------------------------------------------------------------------------------
// CAutomationFactory

CAutomationFactory::CAutomationFactory(QDBusConnection bus, bool startedByAutomation, QObject* parent)
    : QObject(parent),
      bus(std::move(bus)),
      startedByAutomation(startedByAutomation),
      clientWatcher(new QDBusServiceWatcher(this))
{
    // this->bus is the member; the parameter of the same name has already been moved from.
    clientWatcher->setConnection(this->bus);
    clientWatcher->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(clientWatcher, &QDBusServiceWatcher::serviceUnregistered, this, &CAutomationFactory::OnClientGone);
    LiveFactories().push_back(this);
}

CAutomationFactory::~CAutomationFactory()
{
    Erase(LiveFactories(), this);
    if (ownsName)
        bus.interface()->unregisterService(QString::fromLatin1(BUS_NAME));
    if (exported)
        bus.unregisterObject(QString::fromLatin1(FACTORY_PATH));
    // The proxies go before the factory they count on; nothing is closed or signalled on the way
    // out.
    mainWindow = nullptr;
    // Deleting the last proxy below brings the lock count to 0 in Unlock. With mainWindow null and
    // signals blocked, that neither closes the window nor emits allObjectsReleased.
    blockSignals(true);
    const QList<CBrenvikDlgAutoProxy*> remaining = proxies;
    proxies.clear();
    for (CBrenvikDlgAutoProxy* proxy : remaining) {
        bus.unregisterObject(proxy->Path());
        delete proxy;
    }
}

bool CAutomationFactory::Register()
{
    // The object is exported before the name is requested, because a client waiting for the name
    // may call as soon as it is owned.
    exported = bus.registerObject(QString::fromLatin1(FACTORY_PATH), this,
                                  QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableProperties);
    if (!exported) {
        qCInfo(lcAutomation) << "cannot export the class factory:" << bus.lastError().message();
        return false;
    }
    // Without queueing, a name that is already taken is reported at once instead of being handed
    // over later.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        QString::fromLatin1(BUS_NAME), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    ownsName = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
    if (!ownsName)
        qCInfo(lcAutomation) << "cannot own" << BUS_NAME << reply.error().message();
    return ownsName;
}

void CAutomationFactory::SetMainWindow(CBrenvikDlg* dialog, CBrenvikDlgAutoProxy** autoProxy, QObject* window)
{
    // May be called after proxies exist. Each AttachProxy below overwrites the window's slot, so
    // it ends on the last proxy attached.
    mainDialog = dialog;
    mainDialogSlot = autoProxy;
    mainWindow = window;
    // Objects made before the window existed belong to it as well.
    for (CBrenvikDlgAutoProxy* proxy : std::as_const(proxies)) {
        if (proxy->mainDialog == nullptr)
            AttachProxy(proxy);
    }
}

QDBusObjectPath CAutomationFactory::CreateObject()
{
    const QString client = calledFromDBus() ? message().service() : QString();
    // The number is raised first and not reused by this factory, so paths end in 1, 2, 3 and an
    // old path does not come to mean a newer proxy.
    const QString path = QLatin1String(PROXY_PATH_PREFIX) + QString::number(++lastProxyNumber);
    auto* proxy = new CBrenvikDlgAutoProxy(*this, client, path);
    proxies.append(proxy);
    if (!bus.registerObject(path, proxy, QDBusConnection::ExportScriptableSlots)) {
        if (calledFromDBus())
            sendErrorReply(QDBusError::Failed, QStringLiteral("cannot export %1").arg(path));
        Discard(proxy);
        return {};
    }
    if (!client.isEmpty()) {
        // One watch serves all proxies of a client: a second CreateObject takes the count from 1
        // to 2 and adds no watch.
        if (proxiesPerClient[client]++ == 0)
            clientWatcher->addWatchedService(client);
        // The watch only reports a client that leaves from now on; one that has already gone
        // would hold its proxy for ever.
        const QDBusReply<bool> present = bus.interface()->isServiceRegistered(client);
        if (present.isValid() && !present.value())
            OnClientGone(client);
    }
    return QDBusObjectPath(path);
}

void CAutomationFactory::Lock()
{
    ++lockCount;
}

void CAutomationFactory::Unlock()
{
    // With two proxies, the first to go takes the count from 2 to 1 and nothing happens; the
    // second takes it to 0. The close is queued because Unlock runs inside a proxy's destructor,
    // which must finish before the window starts closing.
    if (--lockCount > 0)
        return;
    emit allObjectsReleased();
    if (startedByAutomation && !mainWindow.isNull() && mainWindow->property("enabled").toBool())
        QMetaObject::invokeMethod(mainWindow.data(), "close", Qt::QueuedConnection);
}

void CAutomationFactory::AttachProxy(CBrenvikDlgAutoProxy* proxy)
{
    // Before the window exists a proxy stays unattached; SetMainWindow picks it up later.
    if (mainDialog == nullptr || mainDialogSlot == nullptr)
        return;
    proxy->mainDialog = mainDialog;
    proxy->windowSlot = mainDialogSlot;
    *mainDialogSlot = proxy;
}

void CAutomationFactory::DetachProxy(CBrenvikDlgAutoProxy* proxy)
{
    // Only the proxy the window points at has to be replaced. With proxies 1, 2 and 3 the slot
    // holds 3: if 1 goes, nothing changes; if 3 goes, the loop ends on 2, the newest one left.
    if (proxy->mainDialog == nullptr || proxy->windowSlot == nullptr || *proxy->windowSlot != proxy)
        return;
    // The window stays held while any other proxy of it lives: it points at the newest one.
    CBrenvikDlgAutoProxy* next = nullptr;
    for (CBrenvikDlgAutoProxy* other : LiveProxies()) {
        if (other != proxy && other->mainDialog == proxy->mainDialog)
            next = other;
    }
    *proxy->windowSlot = next;
}

void CAutomationFactory::Discard(CBrenvikDlgAutoProxy* proxy)
{
    // Makes a second call harmless, for example when the client leaves the bus after Release but
    // before the deferred deletion.
    if (!proxies.removeOne(proxy))
        return;
    bus.unregisterObject(proxy->Path());
    const QString& client = proxy->Client();
    if (!client.isEmpty()) {
        auto it = proxiesPerClient.find(client);
        // The watch ends with the client's last proxy. The client reference points into the proxy
        // and stays valid here because deletion is deferred.
        if (it != proxiesPerClient.end() && --it.value() == 0) {
            proxiesPerClient.erase(it);
            clientWatcher->removeWatchedService(client);
        }
    }
    // The proxy may be the one answering the current call: it goes once that call is done.
    proxy->deleteLater();
}

void CAutomationFactory::OnClientGone(const QString& client)
{
    // Works on a copy, since Discard removes entries from proxies during the loop.
    const QList<CBrenvikDlgAutoProxy*> all = proxies;
    for (CBrenvikDlgAutoProxy* proxy : all) {
        if (proxy->Client() == client)
            Discard(proxy);
    }
}

// ---------------------------------------------------------------------------------------------
// CAutomationServer

CAutomationServer::CAutomationServer() = default;
CAutomationServer::~CAutomationServer() = default;

// The two kinds of start do not mix: a start by automation leaves the activation file alone, and
// an ordinary start makes no factory.
AutomationStart CAutomationServer::Start(const QStringList& arguments, QDBusConnection bus, const QString& programPath,
                                         const QString& servicesDirectory)
{
    if (StartedByAutomation(arguments)) {
        if (!bus.isConnected()) {
            std::fprintf(stderr, "brenvik: automation needs the D-Bus session bus: %s\n",
                         qPrintable(bus.lastError().message()));
            return AutomationStart::NoBusForAutomation;
        }
        factory = std::make_unique<CAutomationFactory>(bus, true);
        // The factory is kept even when registration fails, so Factory() is not null then.
        return factory->Register() ? AutomationStart::Registered : AutomationStart::RegisterFailed;
    }

    // A missing bus does not end an ordinary start; the activation file is still written.
    if (!bus.isConnected()) {
        std::fprintf(stderr, "brenvik: no D-Bus session bus (%s); running without automation\n",
                     qPrintable(bus.lastError().message()));
    }
    QString error;
    if (!WriteActivationFile(servicesDirectory, programPath, &error)) {
        qCInfo(lcAutomation) << "activation file not written:" << error;
        return AutomationStart::ActivationFailed;
    }
    return AutomationStart::ActivationWritten;
}

AutomationStart CAutomationServer::Start()
{
    // mid(1) drops the program's name, which the other overload does not expect.
    return Start(QCoreApplication::arguments().mid(1), QDBusConnection::sessionBus(),
                 QCoreApplication::applicationFilePath(), ActivationDirectory());
}

void CAutomationServer::SetMainWindow(CBrenvikDlg* dialog, CBrenvikDlgAutoProxy** autoProxy, QObject* window)
{
    if (factory)
        factory->SetMainWindow(dialog, autoProxy, window);
    // The test hooks get the window with or without a factory.
    SetTestHooksMainWindow(window);
}

QString CAutomationServer::InitFailedText()
{
    // Tells the user that OLE initialisation failed and to check that the OLE libraries are the
    // correct version.
    return QStringLiteral("OLE 程序初始化失败。请确认 OLE 库程序是正确的版本。");
}

}  // namespace automation
