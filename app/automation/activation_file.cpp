#include "activation_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

#include "automation_names.h"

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

// Creates directory and its missing parents with mode 0700, as the user's data directories are
// created.
bool MakeDirectories(const QString& directory, QString* error)
{
    const QString clean = QDir::cleanPath(directory);
    QStringList missing;
    QString path = clean;
    while (!path.isEmpty() && path != QStringLiteral("/") && !QFileInfo(path).isDir()) {
        missing.prepend(path);
        path = QFileInfo(path).path();
    }
    for (const QString& dir : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
            if (error)
                *error = QStringLiteral("cannot create %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    if (!QFileInfo(clean).isDir()) {
        if (error)
            *error = QStringLiteral("%1 is not a directory").arg(clean);
        return false;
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
    if (!MakeDirectories(directory, error))
        return false;

    QSaveFile file(ActivationFilePath(directory));
    const QByteArray contents = ActivationFileContents(programPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

}  // namespace automation
