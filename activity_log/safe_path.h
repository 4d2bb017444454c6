// Reaching a directory of the user's own without being led elsewhere by another user: the log
// file's state directory and the automation's activation file both write where a symbolic link
// planted by someone else, or a directory someone else made, could send the write to a file of
// theirs choosing (root writing through a link into a file only root may write). POSIX only.
#pragma once

#ifndef _WIN32

#include <sys/stat.h>

#include <string>

namespace safe_path {

// True when nobody but this user or root can have put the entry `entry` (an lstat result) into
// the directory `parent` (an fstat result) or swap it for another: the directory belongs to
// one of them and only its owner may write to it, or it is sticky and the entry is theirs.
bool TrustedEntry(const struct stat& parent, const struct stat& entry);

// Opens the directory `path` one component at a time (from / for an absolute path, else from
// the working directory), creating the missing ones with mode 0700 whatever the umask. A
// symbolic link on the way is followed only where nobody else could have made it (see
// TrustedEntry): a link in a directory that another user controls could lead the write
// anywhere. The descriptor (close-on-exec), or -1 with the reason in `error`.
int OpenDirectory(const std::string& path, std::string& error);

// Why the directory `st` (an fstat result) is no place for files of this user's own: empty
// when it belongs to this user and nobody else may write to it, else e.g. "belongs to another
// user (uid 1000)" or "is writable by other users (mode 0777)".
std::string NotPrivate(const struct stat& st);

// "a FIFO", "a character device", "a symbolic link", ... for what `st` (an lstat result) is.
std::string KindOf(const struct stat& st);

}  // namespace safe_path

#endif
