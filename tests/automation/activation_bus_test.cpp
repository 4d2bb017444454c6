// The written activation file as the bus itself reads it: a client's call to the bus name starts
// the program named in it, with "-Automation", whatever characters the program's path holds.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDir>
#include <QFile>

#include "activation_file.h"
#include "automation_names.h"
#include "private_bus.h"

namespace {

using namespace bustest;

// A stand-in program that writes the arguments it was started with, one per line, and fails
// without taking the name (so the bus answers the client's call with an error at once).
QString MakeRecorder(const QString& directory)
{
    QDir().mkpath(directory);
    const QString path = directory + QStringLiteral("/brenvik");
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return {};
    script.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$BRENVIK_TEST_RECORD\"\nexit 3\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

class ActivationThroughTheBus : public testing::TestWithParam<const char*> {};

TEST_P(ActivationThroughTheBus, StartsTheProgramByItsPathWithTheAutomationSwitch)
{
    QTemporaryDir records;
    ASSERT_TRUE(records.isValid());
    const QString record = records.path() + QStringLiteral("/argv");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("BRENVIK_TEST_RECORD"), record);
    PrivateBus bus(extra);
    ASSERT_TRUE(bus.Started()) << bus.DaemonOutput().toStdString();

    const QString program = MakeRecorder(bus.TempPath() + QString::fromUtf8(GetParam()));
    ASSERT_FALSE(program.isEmpty());
    QString error;
    ASSERT_TRUE(automation::WriteActivationFile(bus.ServicesDirectory(), program, &error)) << error.toStdString();

    QDBusConnection client = bus.Connect(QStringLiteral("client"));
    const QDBusMessage reply = CallAndWait(
        client, QDBusMessage::createMethodCall(QString::fromLatin1(automation::BUS_NAME),
                                               QString::fromLatin1(automation::FACTORY_PATH),
                                               QString::fromLatin1(automation::FACTORY_INTERFACE),
                                               QStringLiteral("CreateObject")));
    // The stand-in never takes the name: the bus reports that it failed.
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_TRUE(reply.errorName().startsWith(QStringLiteral("org.freedesktop.DBus.Error.Spawn")))
        << reply.errorName().toStdString() << ": " << reply.errorMessage().toStdString();

    QFile argv(record);
    ASSERT_TRUE(argv.open(QIODevice::ReadOnly)) << "not started; bus said: " << bus.DaemonOutput().toStdString();
    EXPECT_EQ(QString::fromUtf8(argv.readAll()), program + QStringLiteral("\n-Automation\n"));
}

INSTANTIATE_TEST_SUITE_P(ProgramDirectories, ActivationThroughTheBus,
                         testing::Values("/plain/bin", "/with space/bin", "/it's \"quoted\"/bin",
                                         "/back\\slash $HOME #1/bin", "/工具/bin"));

}  // namespace
