/*
 * Runs a dbus-daemon of the test's own and offers the calls a test needs to use it. The
 * constructor writes a configuration into a temporary directory, starts the daemon and reads its
 * address from the first line it prints; Connect() and ClientEnvironment() both rely on that
 * address, so Started() has to be checked first. WaitUntil() is the base of the waiting here: it
 * polls a condition while the event loop runs, which lets QProcess and QtDBus make progress in the
 * one thread. CallAndWait() and RunTool() build on it.
 */
#include "private_bus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace bustest {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        // The condition is asked once more after the deadline, so a change made by the last round
        // of events still counts.
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns as soon as nothing is pending; the sleep keeps the loop from
        // spinning.
        QThread::msleep(5);
    }
    return true;
}

void Linger(std::chrono::milliseconds time)
{
    QDeadlineTimer deadline(time);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

PrivateBus::PrivateBus(const QProcessEnvironment& extraEnvironment)
{
    // An early return in this constructor leaves address empty, which is how Started() reports the
    // failure.
    if (!temp.isValid())
        return;
    QDir().mkpath(ServicesDirectory());
    QDir().mkpath(temp.path() + QStringLiteral("/home"));
    QDir().mkpath(temp.path() + QStringLiteral("/bus"));
    const QString config = temp.path() + QStringLiteral("/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <keep_umask/>\n"
                   "  <listen>unix:dir=%1</listen>\n"
                   "  <servicedir>%2</servicedir>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "  <limit name=\"service_start_timeout\">120000</limit>\n"
                   "</busconfig>\n")
                   .arg(temp.path() + QStringLiteral("/bus"), ServicesDirectory())
                   .toUtf8());
    file.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The address of the bus the tests run under must not reach the daemon or the programs it
    // activates.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), DataHome());
    environment.insert(QStringLiteral("HOME"), temp.path() + QStringLiteral("/home"));
    // Inserted last, so the caller's values win over the ones set above.
    environment.insert(extraEnvironment);
    daemon.setProcessEnvironment(environment);
    daemon.setProgram(QStringLiteral("dbus-daemon"));
    // With --nofork the daemon stays the direct child, so state() and terminate() act on the
    // daemon itself.
    daemon.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                         QStringLiteral("--print-address=1")});
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start();
    if (!daemon.waitForStarted(int(kWait.count())))
        return;
    // Ends early when the daemon exits without printing a line, instead of using up the whole
    // minute.
    WaitUntil([this] {
        output += daemon.readAll();
        return output.contains('\n') || daemon.state() == QProcess::NotRunning;
    });
    const int end = output.indexOf('\n');
    // Both -1 (no line end) and 0 (an empty first line) leave the bus not started. What follows
    // the first line stays in output for DaemonOutput().
    if (end > 0) {
        address = QString::fromUtf8(output.left(end)).trimmed();
        output.remove(0, end + 1);
    }
}

PrivateBus::~PrivateBus()
{
    // QtDBus keeps named connections for the whole process, so they are closed here by name,
    // before their daemon goes.
    for (const QString& name : std::as_const(connectionNames))
        QDBusConnection::disconnectFromBus(name);
    if (daemon.state() != QProcess::NotRunning) {
        daemon.terminate();
        if (!daemon.waitForFinished(int(kWait.count()))) {
            daemon.kill();
            daemon.waitForFinished();
        }
    }
}

QString PrivateBus::DataHome() const
{
    return temp.path() + QStringLiteral("/data");
}

QString PrivateBus::ServicesDirectory() const
{
    return DataHome() + QStringLiteral("/dbus-1/services");
}

QByteArray PrivateBus::DaemonOutput()
{
    output += daemon.readAll();
    return output;
}

QDBusConnection PrivateBus::Connect(const QString& name)
{
    // Connecting again under a known name returns the existing connection. With the address added,
    // "client" on one bus is a different connection from "client" on the next.
    const QString unique = name + QStringLiteral("@") + address;
    connectionNames.append(unique);
    return QDBusConnection::connectToBus(address, unique);
}

QProcessEnvironment PrivateBus::ClientEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), DataHome());
    environment.insert(QStringLiteral("HOME"), temp.path() + QStringLiteral("/home"));
    return environment;
}

QDBusMessage CallAndWait(const QDBusConnection& bus, const QDBusMessage& call, std::chrono::milliseconds timeout)
{
    QDBusPendingCall pending = bus.asyncCall(call, int(timeout.count()));
    QDBusPendingCallWatcher watcher(pending);
    // The five extra seconds let the call's own timeout fire first: with 60 s for the call the
    // loop waits up to 65 s, and the caller gets a timeout error as the reply.
    WaitUntil([&] { return watcher.isFinished(); }, timeout + 5s);
    return watcher.reply();
}

bool NameHasOwner(const QDBusConnection& bus, const QString& name)
{
    // Only asks the daemon about the name, so the question does not activate the service. A failed
    // query counts as no owner.
    const QDBusReply<bool> reply = bus.interface()->isServiceRegistered(name);
    return reply.isValid() && reply.value();
}

qint64 OwnerPid(const QDBusConnection& bus, const QString& name)
{
    const QDBusReply<uint> reply = bus.interface()->servicePid(name);
    return reply.isValid() ? qint64(reply.value()) : 0;
}

QByteArray RunTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                   int* exitCode, bool mergeErrors)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (mergeErrors)
        process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    QByteArray out;
    const bool ended = WaitUntil([&] {
        out += process.readAllStandardOutput();
        return process.state() == QProcess::NotRunning;
    });
    // Picks up output that arrived between the last read and the end of the process.
    out += process.readAllStandardOutput();
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    if (exitCode)
        *exitCode = ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return out;
}

}  // namespace bustest
