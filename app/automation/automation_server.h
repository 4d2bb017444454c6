// Automation on the D-Bus session bus.
//
// CAutomationServer does the automation side of the program's start: with "-Automation" or
// "-Embedding" it exports the class factory and owns BUS_NAME; without, it writes the activation
// file that lets the bus start the program with "-Automation". CAutomationFactory answers
// CreateObject with a new CBrenvikDlgAutoProxy, which holds the program (and keeps the main window
// hidden instead of closed) until its client releases it or leaves the bus.
//
// The main window is known here only by pointer: CBrenvikDlg has a member
// `CBrenvikDlgAutoProxy* autoProxy`, set by the proxy when it is made and cleared when it goes,
// and its destructor calls CBrenvikDlgAutoProxy::ForgetMainDialog(this). Everything runs on the
// thread of the application's event loop; bus requests arrive through that loop.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <string_view>

#include "automation_names.h"
#include "start_switches.h"

class CBrenvikDlg;
class QDBusServiceWatcher;

namespace automation {
class CAutomationFactory;
}

// The automation object. It has no methods and no properties of its own; Release() stands for
// the client's release of its last reference, which the bus has no notion of.
class CBrenvikDlgAutoProxy : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "Brenvik.Application.AutoProxy")

public:
    ~CBrenvikDlgAutoProxy() override;

    // The window this proxy belongs to; null once that window object is destroyed.
    CBrenvikDlg* mainDialog = nullptr;

    // Called by the main window's destructor: every live proxy of that window forgets it.
    static void ForgetMainDialog(CBrenvikDlg* dialog) noexcept;

    // The unique bus name of the client that created this proxy, and the proxy's object path.
    const QString& Client() const { return client; }
    const QString& Path() const { return path; }

public Q_SLOTS:
    // Lets go of the proxy. Only its creator may release it; the object is gone on return.
    Q_SCRIPTABLE void Release();

private:
    friend class automation::CAutomationFactory;
    CBrenvikDlgAutoProxy(automation::CAutomationFactory& factory, QString client, QString path);

    automation::CAutomationFactory& factory;
    const QString client;
    const QString path;
    CBrenvikDlgAutoProxy** windowSlot = nullptr;  // &mainDialog->autoProxy while mainDialog is set
};

namespace automation {

// The class factory, exported at FACTORY_PATH. It counts the live proxies; when the count returns
// to 0 in a program started by automation, it closes the main window if that is enabled, which
// ends the program. A program started by the user keeps running.
class CAutomationFactory : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "Brenvik.Application.ClassFactory")
    Q_PROPERTY(QString ClassId READ ClassId CONSTANT)
    Q_PROPERTY(QString InterfaceId READ InterfaceId CONSTANT)

public:
    CAutomationFactory(QDBusConnection bus, bool startedByAutomation, QObject* parent = nullptr);
    ~CAutomationFactory() override;

    // Exports the factory and asks for BUS_NAME (the counterpart of registering the running class
    // object). False when either failed, for example because another program owns the name.
    bool Register();

    // The main window that new proxies belong to. window is the same object as dialog, as a
    // QObject: it is closed through its close() slot when its enabled property is true.
    void SetMainWindow(CBrenvikDlg* dialog, CBrenvikDlgAutoProxy** autoProxy, QObject* window);
    template <class Dialog>
    void AttachMainWindow(Dialog& dialog)
    {
        SetMainWindow(&dialog, &dialog.autoProxy, &dialog);
    }

    bool StartedByAutomation() const { return startedByAutomation; }
    int LockCount() const { return lockCount; }
    const QList<CBrenvikDlgAutoProxy*>& Proxies() const { return proxies; }
    QDBusConnection Connection() const { return bus; }

    QString ClassId() const { return QString::fromLatin1(CLASS_ID); }
    QString InterfaceId() const { return QString::fromLatin1(INTERFACE_ID); }

public Q_SLOTS:
    // Makes a new proxy for the calling client and returns its path.
    Q_SCRIPTABLE QDBusObjectPath CreateObject();

Q_SIGNALS:
    // The last live proxy went (whatever the start); emitted before the main window is closed.
    void allObjectsReleased();

private:
    friend class ::CBrenvikDlgAutoProxy;
    void Lock();
    void Unlock();
    void AttachProxy(CBrenvikDlgAutoProxy* proxy);
    void DetachProxy(CBrenvikDlgAutoProxy* proxy);
    void Discard(CBrenvikDlgAutoProxy* proxy);
    void OnClientGone(const QString& client);

    QDBusConnection bus;
    const bool startedByAutomation;
    QDBusServiceWatcher* clientWatcher;
    QList<CBrenvikDlgAutoProxy*> proxies;
    QHash<QString, int> proxiesPerClient;
    int lockCount = 0;
    quint64 lastProxyNumber = 0;
    bool exported = false;
    bool ownsName = false;

    CBrenvikDlg* mainDialog = nullptr;
    CBrenvikDlgAutoProxy** mainDialogSlot = nullptr;
    QPointer<QObject> mainWindow;
};

static_assert(std::string_view(PROXY_INTERFACE) == "Brenvik.Application.AutoProxy");
static_assert(std::string_view(FACTORY_INTERFACE) == "Brenvik.Application.ClassFactory");

// What the start did on the automation side; only NoBusForAutomation asks the caller to act.
enum class AutomationStart {
    Registered,          // started by automation: the factory is exported and owns BUS_NAME
    RegisterFailed,      // started by automation, but the name or the export was refused
    ActivationWritten,   // ordinary start: the activation file was written
    ActivationFailed,    // ordinary start: the activation file could not be written
    NoBusForAutomation,  // started by automation without a session bus: show string 100, end
};

class CAutomationServer {
public:
    CAutomationServer();
    ~CAutomationServer();
    CAutomationServer(const CAutomationServer&) = delete;
    CAutomationServer& operator=(const CAutomationServer&) = delete;

    // The automation side of the start. arguments: the command line without the program's name;
    // bus: the session bus, not connected when there is none; programPath: this program's absolute
    // path for the activation file; servicesDirectory: where that file goes. Without a session
    // bus an ordinary start says so once on stderr and runs without automation.
    AutomationStart Start(const QStringList& arguments, QDBusConnection bus, const QString& programPath,
                          const QString& servicesDirectory);

    // The same for this process: QCoreApplication's arguments, the session bus, this program and
    // the user's services directory (XDG_DATA_HOME).
    AutomationStart Start();

    // The factory after a start by automation that found a bus, else null.
    CAutomationFactory* Factory() const { return factory.get(); }

    // Ties the main window to the automation side (new proxies point at it; the test hooks
    // watch it); harmless when the start made no factory.
    template <class Dialog>
    void AttachMainWindow(Dialog& dialog)
    {
        SetMainWindow(&dialog, &dialog.autoProxy, &dialog);
    }
    void SetMainWindow(CBrenvikDlg* dialog, CBrenvikDlgAutoProxy** autoProxy, QObject* window);

    // The text of the box shown when automation cannot start (string 100).
    static QString InitFailedText();

private:
    std::unique_ptr<CAutomationFactory> factory;
};

}  // namespace automation
