// The activation file: what lets the session bus start this program when a client asks for
// BUS_NAME while no program owns it. Every ordinary start writes it anew:
//
//   $XDG_DATA_HOME/dbus-1/services/Brenvik.Application.service
//   [D-BUS Service]
//   Name=Brenvik.Application
//   Exec=/absolute/path/of/brenvik -Automation
#pragma once

#include <QByteArray>
#include <QString>

namespace automation {

// $XDG_DATA_HOME/dbus-1/services, XDG_DATA_HOME standing for <home>/.local/share when it is
// unset, empty or not an absolute path. Empty when neither gives an absolute directory.
QString ActivationDirectory(const QString& xdgDataHome, const QString& home);

// The same for this process's environment (XDG_DATA_HOME, HOME).
QString ActivationDirectory();

// <directory>/<BUS_NAME>.service
QString ActivationFilePath(const QString& directory);

// One word of the Exec line as the bus splits it: unchanged when it holds only letters, digits
// and _ / . , : + @ % = -, else in single quotes, a quote inside written as '\''.
QString QuoteExecWord(const QString& word);

// A value as the service file stores it: backslash, new line, carriage return and tab escaped
// (\\ \n \r \t), so that the line holds any text and reads back unchanged.
QString EscapeServiceValue(const QString& value);

// The file's whole text for a program at programPath (absolute), UTF-8.
QByteArray ActivationFileContents(const QString& programPath);

// Writes the file for programPath into directory, creating missing directories (mode 0700
// whatever the umask) and replacing what is at the file's name in one step: a new file (mode
// 0644 whatever the umask) written beside it and renamed over the name, so that the bus never
// reads a partial file and a symbolic link at the name is replaced, not written through. A
// symbolic link among the directories is followed only when it sits in a directory that
// nobody but this user or root may change. False, with the reason in *error, when it could not
// be written.
bool WriteActivationFile(const QString& directory, const QString& programPath, QString* error);

}  // namespace automation
