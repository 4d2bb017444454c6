// A private session bus for one test: dbus-daemon with a configuration of its own, listening in a
// temporary directory and activating services from <data home>/dbus-1/services, where an
// ordinary start of the program writes its activation file when XDG_DATA_HOME is <data home>.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>

#include <ostream>

// Readable QStrings in the tests' failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace bustest {

using namespace std::chrono_literals;

// Generous: the machine running the tests may be loaded.
inline constexpr std::chrono::milliseconds kWait = 60s;

// Runs the event loop until done() answers true or the time is up; returns done()'s last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait);

// Keeps the event loop running for a while (to give something the chance to happen that must not).
void Linger(std::chrono::milliseconds time);

class PrivateBus {
public:
    // extraEnvironment is added to the daemon's environment, which the programs it activates
    // inherit.
    explicit PrivateBus(const QProcessEnvironment& extraEnvironment = {});
    ~PrivateBus();

    bool Started() const { return !address.isEmpty(); }
    const QString& Address() const { return address; }
    // <temp>/data: XDG_DATA_HOME for the programs of this test.
    QString DataHome() const;
    QString ServicesDirectory() const;
    QString TempPath() const { return temp.path(); }
    // The daemon's output so far (programs it starts write their output there too).
    QByteArray DaemonOutput();

    // A new bus connection of this test's own (a client).
    QDBusConnection Connect(const QString& name);

    // The environment for a process that uses this bus as its session bus.
    QProcessEnvironment ClientEnvironment() const;

private:
    QTemporaryDir temp;
    QProcess daemon;
    QString address;
    QByteArray output;
    QStringList connectionNames;
};

// Synchronous call from this thread that keeps the event loop running meanwhile, so that objects
// exported by this same process can answer.
QDBusMessage CallAndWait(const QDBusConnection& bus, const QDBusMessage& call,
                         std::chrono::milliseconds timeout = kWait);

bool NameHasOwner(const QDBusConnection& bus, const QString& name);
// The process id of the name's owner, 0 when there is none.
qint64 OwnerPid(const QDBusConnection& bus, const QString& name);

// Runs a program to its end and returns its standard output (stderr goes along with it when
// mergeErrors); exitCode gets its exit status, -1 when it did not end normally.
QByteArray RunTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                   int* exitCode, bool mergeErrors = true);

}  // namespace bustest
