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

// A file that cannot be opened reads as the marker text "<missing>", so a failed comparison shows
// plainly that there was no file, which an empty result would not tell apart from an empty file.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// One row of the table: the two environment values that are passed in as plain text, and the
// directory that must come out. The process's real environment plays no part.
struct DirectoryCase {
    const char* xdgDataHome;
    const char* home;
    const char* expected;
};

class ActivationDirectoryTable : public testing::TestWithParam<DirectoryCase> {};

TEST_P(ActivationDirectoryTable, FollowsXdgDataHome)
{
    const DirectoryCase& c = GetParam();
    // Compared as std::string, so that a failure prints the two paths as readable text.
    EXPECT_EQ(ActivationDirectory(QString::fromUtf8(c.xdgDataHome), QString::fromUtf8(c.home)).toStdString(),
              std::string(c.expected));
}

// The second row differs from the first by a trailing slash only: "/data/" must still give
// "/data/dbus-1/services", with no doubled slash.
INSTANTIATE_TEST_SUITE_P(
    Environments, ActivationDirectoryTable,
    testing::Values(DirectoryCase{"/data", "/home/u", "/data/dbus-1/services"},
                    DirectoryCase{"/data/", "/home/u", "/data/dbus-1/services"},
                    DirectoryCase{"", "/home/u", "/home/u/.local/share/dbus-1/services"},
                    // A relative XDG_DATA_HOME is not valid and is ignored.
                    DirectoryCase{"data", "/home/u", "/home/u/.local/share/dbus-1/services"},
                    DirectoryCase{"", "", ""},
                    DirectoryCase{"", "relative", ""}));

// The word is the bare path and the quoted text is what must stand in the Exec line. Both are C++
// literals, so "\\" in a row below is a single backslash.
struct QuoteCase {
    const char* word;
    const char* quoted;
};

class ExecWordTable : public testing::TestWithParam<QuoteCase> {};

TEST_P(ExecWordTable, QuotesWhatTheBusWouldSplitOrInterpret)
{
    EXPECT_EQ(QuoteExecWord(QString::fromUtf8(GetParam().word)).toStdString(), std::string(GetParam().quoted));
}

// Letters, digits and the punctuation in the second row need no quotes; other characters put the
// whole word in single quotes. A single quote cannot stand inside such quotes, so it closes them,
// adds an escaped quote and opens them again: it's becomes 'it'\''s'. Double quotes, dollars and
// backslashes stay as they are once inside.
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
    // Each of the four special characters turns into two: a backslash is doubled, and newline,
    // carriage return and tab become a backslash with n, r or t. A raw newline would otherwise end
    // the value in the middle.
    EXPECT_EQ(EscapeServiceValue(QStringLiteral("a\\b\nc\rd\te")), QStringLiteral("a\\\\b\\nc\\rd\\te"));
}

TEST(ActivationFile, NamesTheBusNameAndThisProgramWithTheAutomationSwitch)
{
    EXPECT_EQ(ActivationFileContents(QStringLiteral("/usr/bin/brenvik")),
              QByteArray("[D-BUS Service]\nName=Brenvik.Application\nExec=/usr/bin/brenvik -Automation\n"));
    // Two layers apply in a fixed order. Quoting for the command line comes first and turns it's
    // into it'\''s; escaping for the file then doubles each backslash, which gives it'\\''s, and
    // the backslash of the path itself is doubled too. The switch stays outside the quotes, so it
    // remains an argument of its own.
    EXPECT_EQ(ActivationFileContents(QStringLiteral("/home/u/it's here\\/brenvik")),
              QByteArray("[D-BUS Service]\nName=Brenvik.Application\n"
                         "Exec='/home/u/it'\\\\''s here\\\\/brenvik' -Automation\n"));
    EXPECT_EQ(ActivationFilePath(QStringLiteral("/d")), QStringLiteral("/d/Brenvik.Application.service"));
}

TEST(ActivationFile, CreatesMissingDirectoriesPrivately)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // Only the temporary directory exists, so the call has to make three levels itself.
    const QString directory = temp.path() + QStringLiteral("/share/dbus-1/services");
    QString error;
    ASSERT_TRUE(WriteActivationFile(directory, QStringLiteral("/usr/bin/brenvik"), &error)) << error.toStdString();
    EXPECT_EQ(ReadAll(ActivationFilePath(directory)), ActivationFileContents(QStringLiteral("/usr/bin/brenvik")));
    for (const char* made : {"/share", "/share/dbus-1", "/share/dbus-1/services"}) {
        struct stat st {};
        // encodeName turns the path into the bytes the file system uses, which a direct POSIX call
        // needs.
        ASSERT_EQ(::stat(QFile::encodeName(temp.path() + QLatin1String(made)).constData(), &st), 0) << made;
        // The mask drops the file type bits from st_mode and leaves the permissions to compare.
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
        // The inner scope ends the QFile, which writes out and closes the old text before the
        // replacement starts.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x'));  // longer than the new text: nothing of it may remain
    }
    QString error;
    ASSERT_TRUE(WriteActivationFile(temp.path(), QStringLiteral("/new/brenvik"), &error)) << error.toStdString();
    EXPECT_EQ(ReadAll(path), ActivationFileContents(QStringLiteral("/new/brenvik")));
}

TEST(ActivationFile, ReplacesASymbolicLinkAtItsNameAndLeavesItsTargetAlone)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString directory = temp.path() + QStringLiteral("/services");
    ASSERT_TRUE(QDir().mkdir(directory));
    const QString target = temp.path() + QStringLiteral("/someone-elses-file");
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me\n");
    }
    // A mode unlike the 0644 that a written activation file gets, so a change of mode that went
    // through the link would show up at the end.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0600), 0);
    const QString path = ActivationFilePath(directory);
    // The link stands at the very name the activation file will take. Opening that name for
    // writing would follow the link and overwrite the target.
    ASSERT_TRUE(QFile::link(target, path));

    QString error;
    ASSERT_TRUE(WriteActivationFile(directory, QStringLiteral("/usr/bin/brenvik"), &error)) << error.toStdString();
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link that was still there and report
    // the regular file behind it.
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadAll(path), ActivationFileContents(QStringLiteral("/usr/bin/brenvik")));
    EXPECT_EQ(ReadAll(target), QByteArray("keep me\n"));
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Sets the process's umask for one scope.
class ScopedUmask {
public:
    // umask sets the new mask and returns the one before it, which is all the destructor needs to
    // put it back. The mask belongs to the whole process, so it must not outlive the scope.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

class ActivationFileUmask : public testing::TestWithParam<mode_t> {};

TEST_P(ActivationFileUmask, DoesNotDecideTheModes)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString directory = temp.path() + QStringLiteral("/share/dbus-1/services");
    QString error;
    {
        // The mask holds for the two writes only; the temporary directory is made before it and
        // the checks run after it.
        ScopedUmask mask(GetParam());
        ASSERT_TRUE(WriteActivationFile(directory, QStringLiteral("/usr/bin/brenvik"), &error)) << error.toStdString();
        // Written again over the first: the replacement gets the same mode.
        ASSERT_TRUE(WriteActivationFile(directory, QStringLiteral("/usr/bin/brenvik"), &error)) << error.toStdString();
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(ActivationFilePath(directory)).constData(), &st), 0);
    // Compared with 07777, so that set-user-id, set-group-id and sticky bits would be noticed as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const char* made : {"/share", "/share/dbus-1", "/share/dbus-1/services"}) {
        ASSERT_EQ(::stat(QFile::encodeName(temp.path() + QLatin1String(made)).constData(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
}

// With no mask, a mode that was asked for too widely stays visible. With 0077 a plain creation
// with 0644 would end as 0600, and with 0777 it would end as 0000, so the right modes have to be
// set regardless of the mask.
INSTANTIATE_TEST_SUITE_P(Masks, ActivationFileUmask, testing::Values(mode_t{0000}, mode_t{0077}, mode_t{0777}));

// The name becomes the last part of the test's name, where GoogleTest accepts only letters, digits
// and underscores.
struct LinkedDirectoryCase {
    const char* name;
    mode_t holderMode;  // the mode of the directory that holds the link
    bool otherOwner;    // the holder belongs to another user (needs root to arrange)
    bool followed;
};

// Used as both user and group id of the new owner. It has to differ from the caller's, who is root
// wherever it is used.
constexpr uid_t kNobody = 65534;

class LinkedDirectoryTable : public testing::TestWithParam<LinkedDirectoryCase> {};

// A symbolic link on the way to the file, as when the data directory lives elsewhere: followed
// where only this user (or root) could have put it, refused where others may change it.
TEST_P(LinkedDirectoryTable, IsFollowedOnlyWhereNobodyElseCouldHaveMadeIt)
{
    const LinkedDirectoryCase& c = GetParam();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString holder = temp.path() + QStringLiteral("/share");
    const QString elsewhere = temp.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkdir(holder));
    ASSERT_TRUE(QDir().mkdir(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, holder + QStringLiteral("/dbus-1")));
    // Set by chmod and not at creation, because the umask would take the write bits away from 0770
    // and 0777.
    ASSERT_EQ(::chmod(QFile::encodeName(holder).constData(), c.holderMode), 0);
    if (c.otherOwner) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving a directory to another user needs root";
        ASSERT_EQ(::lchown(QFile::encodeName(holder).constData(), kNobody, kNobody), 0);
    }

    const QString directory = holder + QStringLiteral("/dbus-1/services");
    QString error;
    // The result is kept and checked later, so that the holder gets its usual mode back before an
    // expectation can fail.
    const bool written = WriteActivationFile(directory, QStringLiteral("/usr/bin/brenvik"), &error);
    ::chmod(QFile::encodeName(holder).constData(), 0700);
    EXPECT_EQ(written, c.followed) << error.toStdString();
    if (c.followed) {
        // Read by way of the link's target: the file must have arrived there, and the link must
        // not have been replaced by a new directory.
        EXPECT_EQ(ReadAll(ActivationFilePath(elsewhere + QStringLiteral("/services"))),
                  ActivationFileContents(QStringLiteral("/usr/bin/brenvik")));
    } else {
        EXPECT_TRUE(error.contains(QStringLiteral("symbolic link"))) << error.toStdString();
        // A refusal has to come before anything is made behind the link, so even the "services"
        // directory must be absent.
        EXPECT_TRUE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
}

// The write bits for group and others decide the first four rows: 0755 has neither and is
// followed, while 0770 lets the group write and is refused. The last row has the harmless mode
// 0755 too, so there the owner alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Holders, LinkedDirectoryTable,
    testing::Values(LinkedDirectoryCase{"private", 0700, false, true},
                    LinkedDirectoryCase{"shared_read", 0755, false, true},
                    LinkedDirectoryCase{"group_writable", 0770, false, false},
                    LinkedDirectoryCase{"world_writable", 0777, false, false},
                    // Root started with a HOME that another user controls.
                    LinkedDirectoryCase{"another_users_directory", 0755, true, false}),
    [](const testing::TestParamInfo<LinkedDirectoryCase>& info) { return std::string(info.param.name); });

TEST(ActivationFile, RefusesWhatCannotBeWritten)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // A regular file where the path needs a directory, so that "services" cannot be made below it.
    const QString notADirectory = temp.path() + QStringLiteral("/file");
    {
        QFile file(notADirectory);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QString error;
    EXPECT_FALSE(WriteActivationFile(notADirectory + QStringLiteral("/services"), QStringLiteral("/usr/bin/brenvik"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(WriteActivationFile(QString(), QStringLiteral("/usr/bin/brenvik"), &error));
    // The program must be given by its full path; a bare "brenvik" is refused and, as the next
    // check shows, leaves no file.
    EXPECT_FALSE(WriteActivationFile(temp.path(), QStringLiteral("brenvik"), &error));
    EXPECT_FALSE(QFileInfo::exists(ActivationFilePath(temp.path())));

    // A directory the user may not write to (not checked as root, who may).
    if (::geteuid() != 0) {
        const QString locked = temp.path() + QStringLiteral("/locked");
        ASSERT_TRUE(QDir().mkdir(locked));
        // 0500 allows listing and entering but no new entries. The mode is set back afterwards so
        // that the temporary directory can be cleared.
        ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0500), 0);
        EXPECT_FALSE(WriteActivationFile(locked, QStringLiteral("/usr/bin/brenvik"), &error));
        ::chmod(QFile::encodeName(locked).constData(), 0700);
    }
}

}  // namespace
