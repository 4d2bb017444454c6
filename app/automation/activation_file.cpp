#include "activation_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <random>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "automation_names.h"
#include "safe_path.h"

namespace automation {

QString ActivationDirectory(const QString& xdgDataHome, const QString& home)
{
    QString dataHome;
    if (!xdgDataHome.isEmpty() && QDir::isAbsolutePath(xdgDataHome))
        dataHome = xdgDataHome;
    else if (!home.isEmpty() && QDir::isAbsolutePath(home))
        dataHome = home + QStringLiteral("/.local/share");
    else
        return {};
    return QDir::cleanPath(dataHome + QStringLiteral("/dbus-1/services"));
}

QString ActivationDirectory()
{
    return ActivationDirectory(qEnvironmentVariable("XDG_DATA_HOME"), qEnvironmentVariable("HOME"));
}

QString ActivationFilePath(const QString& directory)
{
    return directory + u'/' + QLatin1String(BUS_NAME) + QStringLiteral(".service");
}

QString QuoteExecWord(const QString& word)
{
    auto plain = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
               QStringView(u"_/.,:+@%=-").contains(c);
    };
    if (!word.isEmpty() && std::all_of(word.begin(), word.end(), plain))
        return word;
    QString quoted = QStringLiteral("'");
    for (QChar c : word) {
        if (c == u'\'')
            quoted += QStringLiteral("'\\''");
        else
            quoted += c;
    }
    quoted += u'\'';
    return quoted;
}

QString EscapeServiceValue(const QString& value)
{
    QString escaped;
    escaped.reserve(value.size());
    for (QChar c : value) {
        switch (c.unicode()) {
        case u'\\': escaped += QStringLiteral("\\\\"); break;
        case u'\n': escaped += QStringLiteral("\\n"); break;
        case u'\r': escaped += QStringLiteral("\\r"); break;
        case u'\t': escaped += QStringLiteral("\\t"); break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

QByteArray ActivationFileContents(const QString& programPath)
{
    const QString exec = QuoteExecWord(programPath) + u' ' + QLatin1String(AUTOMATION_SWITCH);
    const QString text = QStringLiteral("[D-BUS Service]\nName=") + QLatin1String(BUS_NAME) +
                         QStringLiteral("\nExec=") + EscapeServiceValue(exec) + u'\n';
    return text.toUtf8();
}

namespace {

// A file descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

constexpr mode_t kFileMode = 0644;       // the activation file: readable by the bus, written by us
constexpr int kTemporaryNameTries = 64;

QString SystemError(const QString& what, int error)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error)));
}

// Opens the directory `path` (absolute), creating the missing ones with mode 0700 whatever the
// umask; a symbolic link on the way is followed only where nobody else could have made it (a
// link in a directory that another user controls could lead the write anywhere).
Descriptor OpenDirectory(const QString& path, QString* error)
{
    std::string reason;
    Descriptor directory(safe_path::OpenDirectory(QFile::encodeName(QDir::cleanPath(path)).toStdString(), reason));
    if (!directory.valid() && error)
        *error = QString::fromStdString(reason);
    return directory;
}

// Writes all of `data` to fd.
bool WriteAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<std::size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace

bool WriteActivationFile(const QString& directory, const QString& programPath, QString* error)
{
    if (directory.isEmpty() || !QDir::isAbsolutePath(directory)) {
        if (error)
            *error = QStringLiteral("no data directory (XDG_DATA_HOME and HOME are unset)");
        return false;
    }
    if (programPath.isEmpty() || !QDir::isAbsolutePath(programPath)) {
        if (error)
            *error = QStringLiteral("the program's path is not absolute: \"%1\"").arg(programPath);
        return false;
    }
    const Descriptor dir = OpenDirectory(directory, error);
    if (!dir.valid())
        return false;

    // A new file beside the old one, renamed over it: the name is replaced, never written
    // through (whatever is at the name, a symbolic link included, stays untouched), and the bus
    // never reads half a file.
    const QString path = ActivationFilePath(directory);
    const QByteArray finalName = QFile::encodeName(QFileInfo(path).fileName());
    std::random_device random;
    QByteArray temporaryName;
    Descriptor file;
    for (int attempt = 0; attempt < kTemporaryNameTries && !file.valid(); ++attempt) {
        temporaryName = '.' + finalName + '.' + QByteArray::number(random(), 36);
        file = Descriptor(::openat(dir.get(), temporaryName.constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (!file.valid() && errno != EEXIST)
            break;
    }
    if (!file.valid()) {
        if (error)
            *error = SystemError(QStringLiteral("cannot write %1").arg(path), errno);
        return false;
    }
    const QByteArray contents = ActivationFileContents(programPath);
    // fchmod: the umask must not make the file writable by others (umask 000) nor hide it
    // from the bus (umask 077).
    if (::fchmod(file.get(), kFileMode) != 0 || !WriteAll(file.get(), contents) || ::fsync(file.get()) != 0 ||
        ::renameat(dir.get(), temporaryName.constData(), dir.get(), finalName.constData()) != 0) {
        const int writeError = errno;
        ::unlinkat(dir.get(), temporaryName.constData(), 0);
        if (error)
            *error = SystemError(QStringLiteral("cannot write %1").arg(path), writeError);
        return false;
    }
    return true;
}

}  // namespace automation
