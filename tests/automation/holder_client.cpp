// A client that creates an automation object and holds it until it is killed: prints the
// object's path on stdout, then waits. Uses the session bus of its environment.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <cstdio>

#include "automation_names.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusMessage reply = bus.call(
        QDBusMessage::createMethodCall(QString::fromLatin1(automation::BUS_NAME),
                                       QString::fromLatin1(automation::FACTORY_PATH),
                                       QString::fromLatin1(automation::FACTORY_INTERFACE), QStringLiteral("CreateObject")),
        QDBus::Block, 120000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        std::fprintf(stderr, "holder: %s\n", qPrintable(reply.errorMessage()));
        return 2;
    }
    std::printf("%s\n", qPrintable(qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path()));
    std::fflush(stdout);
    return app.exec();
}
