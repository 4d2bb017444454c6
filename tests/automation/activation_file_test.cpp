// The activation file: where it goes, what it says, and how it is written.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "activation_file.h"
#include "automation_names.h"

namespace {

using namespace automation;

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

struct DirectoryCase {
    const char* xdgDataHome;
    const char* home;
    const char* expected;
};

class ActivationDirectoryTable : public testing::TestWithParam<DirectoryCase> {};

TEST_P(ActivationDirectoryTable, FollowsXdgDataHome)
{
    const DirectoryCase& c = GetParam();
    EXPECT_EQ(ActivationDirectory(QString::fromUtf8(c.xdgDataHome), QString::fromUtf8(c.home)).toStdString(),
              std::string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ActivationDirectoryTable,
    testing::Values(DirectoryCase{"/data", "/home/u", "/data/dbus-1/services"},
                    DirectoryCase{"/data/", "/home/u", "/data/dbus-1/services"},
                    DirectoryCase{"", "/home/u", "/home/u/.local/share/dbus-1/services"},
                    // A relative XDG_DATA_HOME is not valid and is ignored.
                    DirectoryCase{"data", "/home/u", "/home/u/.local/share/dbus-1/services"},
                    DirectoryCase{"", "", ""},
                    DirectoryCase{"", "relative", ""}));

struct QuoteCase {
    const char* word;
    const char* quoted;
};

class ExecWordTable : public testing::TestWithParam<QuoteCase> {};

TEST_P(ExecWordTable, QuotesWhatTheBusWouldSplitOrInterpret)
{
    EXPECT_EQ(QuoteExecWord(QString::fromUtf8(GetParam().word)).toStdString(), std::string(GetParam().quoted));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExecWordTable,
    testing::Values(QuoteCase{"/usr/bin/brenvik", "/usr/bin/brenvik"},
                    QuoteCase{"/opt/brenvik-1.0/bin/brenvik_x,y:z+@%=", "/opt/brenvik-1.0/bin/brenvik_x,y:z+@%="},
                    QuoteCase{"/home/u/My Tools/brenvik", "'/home/u/My Tools/brenvik'"},
                    QuoteCase{"/home/u/it's/brenvik", "'/home/u/it'\\''s/brenvik'"},
                    QuoteCase{"/a\"b/brenvik", "'/a\"b/brenvik'"},
                    QuoteCase{"/a\\b/brenvik", "'/a\\b/brenvik'"},
                    QuoteCase{"/a$HOME/brenvik", "'/a$HOME/brenvik'"},
                    QuoteCase{"/a/#b", "'/a/#b'"},
                    QuoteCase{"/a\tb", "'/a\tb'"},
                    QuoteCase{"/工具/brenvik", "'/工具/brenvik'"},
                    QuoteCase{"", "''"}));

TEST(ActivationFile, EscapesWhatTheServiceFileReaderUnescapes)
{
    EXPECT_EQ(EscapeServiceValue(QStringLiteral("plain text")), QStringLiteral("plain text"));
    EXPECT_EQ(EscapeServiceValue(QStringLiteral("a\\b\nc\rd\te")), QStringLiteral("a\\\\b\\nc\\rd\\te"));
}

TEST(ActivationFile, NamesTheBusNameAndThisProgramWithTheAutomationSwitch)
{
    EXPECT_EQ(ActivationFileContents(QStringLiteral("/usr/bin/brenvik")),
              QByteArray("[D-BUS Service]\nName=Brenvik.Application\nExec=/usr/bin/brenvik -Automation\n"));
    EXPECT_EQ(ActivationFileContents(QStringLiteral("/home/u/it's here\\/brenvik")),
              QByteArray("[D-BUS Service]\nName=Brenvik.Application\n"
                         "Exec='/home/u/it'\\\\''s here\\\\/brenvik' -Automation\n"));
    EXPECT_EQ(ActivationFilePath(QStringLiteral("/d")), QStringLiteral("/d/Brenvik.Application.service"));
}

TEST(ActivationFile, CreatesMissingDirectoriesPrivately)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString directory = temp.path() + QStringLiteral("/share/dbus-1/services");
    QString error;
    ASSERT_TRUE(WriteActivationFile(directory, QStringLiteral("/usr/bin/brenvik"), &error)) << error.toStdString();
    EXPECT_EQ(ReadAll(ActivationFilePath(directory)), ActivationFileContents(QStringLiteral("/usr/bin/brenvik")));
    for (const char* made : {"/share", "/share/dbus-1", "/share/dbus-1/services"}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(temp.path() + QLatin1String(made)).constData(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    // Only the file itself is left in the directory: no temporary file stays behind.
    EXPECT_EQ(QDir(directory).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Brenvik.Application.service")});
}

TEST(ActivationFile, ReplacesAnOldFileWhole)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString path = ActivationFilePath(temp.path());
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x'));  // longer than the new text: nothing of it may remain
    }
    QString error;
    ASSERT_TRUE(WriteActivationFile(temp.path(), QStringLiteral("/new/brenvik"), &error)) << error.toStdString();
    EXPECT_EQ(ReadAll(path), ActivationFileContents(QStringLiteral("/new/brenvik")));
}

TEST(ActivationFile, RefusesWhatCannotBeWritten)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString notADirectory = temp.path() + QStringLiteral("/file");
    {
        QFile file(notADirectory);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QString error;
    EXPECT_FALSE(WriteActivationFile(notADirectory + QStringLiteral("/services"), QStringLiteral("/usr/bin/brenvik"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(WriteActivationFile(QString(), QStringLiteral("/usr/bin/brenvik"), &error));
    EXPECT_FALSE(WriteActivationFile(temp.path(), QStringLiteral("brenvik"), &error));
    EXPECT_FALSE(QFileInfo::exists(ActivationFilePath(temp.path())));

    // A directory the user may not write to (not checked as root, who may).
    if (::geteuid() != 0) {
        const QString locked = temp.path() + QStringLiteral("/locked");
        ASSERT_TRUE(QDir().mkdir(locked));
        ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0500), 0);
        EXPECT_FALSE(WriteActivationFile(locked, QStringLiteral("/usr/bin/brenvik"), &error));
        ::chmod(QFile::encodeName(locked).constData(), 0700);
    }
}

}  // namespace
