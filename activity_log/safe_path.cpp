/*
 * Walks a path one directory at a time, each step opened relative to the descriptor of the one
 * before, so a directory already reached cannot be swapped by changing its name. OpenDirectory
 * drives the walk: it creates what is missing and asks TrustedEntry before following a symbolic
 * link. It checks how the directory was reached, not who owns the last one; a caller passes that
 * descriptor's fstat result to NotPrivate. KindOf words a file type for messages.
 */
#include "safe_path.h"

#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "safe_text.h"
#include "i18n.h"

namespace safe_path {

namespace {

constexpr mode_t DIRECTORY_MODE = 0700;  // directories made here: the user's own

// A file descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Leaves -1 in the source, so the temporary's destructor does not close the descriptor just
    // taken over.
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string ErrnoText(int code) { return std::generic_category().message(code); }

int OpenAt(int directory, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(directory, name, flags | O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool TrustedEntry(const struct stat& parent, const struct stat& entry) {
    const uid_t me = ::geteuid();
    auto ours = [me](uid_t owner) { return owner == 0 || owner == me; };
    // The owner of a directory can replace its entries whatever their owner, so this comes before
    // the mode bits.
    if (!ours(parent.st_uid)) return false;
    if ((parent.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    // In a sticky directory others cannot rename or remove entries they do not own. With a
    // root-owned parent of mode 1777 and a caller of uid 1000, a link owned by 1000 passes and one
    // owned by 1001 does not.
    return (parent.st_mode & S_ISVTX) != 0 && ours(entry.st_uid);
}

int OpenDirectory(const std::string& path, std::string& error) {
    const bool absolute = !path.empty() && path.front() == '/';
    Descriptor current(OpenAt(AT_FDCWD, absolute ? "/" : ".", 0));
    std::string walked = absolute ? "" : ".";
    if (!current.valid()) {
        error = i18n::Fill(_("cannot open {0}: {1}"), {absolute ? "/" : _("the working directory"), ErrnoText(errno)});
        return -1;
    }
    std::size_t start = 0;
    // "/a//b" yields "", "a", "" and "b"; the empty parts are skipped, and start ends at 6, past
    // the size of 5. An empty path opens the working directory itself.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        walked += "/" + component;
        const std::string shown = safe_text::Printable(walked);
        const char* name = component.c_str();

        Descriptor next(OpenAt(current.get(), name, O_NOFOLLOW));
        if (!next.valid() && errno == ENOENT) {
            // EEXIST means someone else made the entry since the failed open. The reopen still
            // refuses links, so one placed there meanwhile goes through the check below.
            if (::mkdirat(current.get(), name, DIRECTORY_MODE) != 0 && errno != EEXIST) {
                error = i18n::Fill(_("cannot create {0}: {1}"), {shown, ErrnoText(errno)});
                return -1;
            }
            next = Descriptor(OpenAt(current.get(), name, O_NOFOLLOW));
            // The umask may have taken bits away (or, with 0700 in it, every bit).
            if (next.valid() && ::fchmod(next.get(), DIRECTORY_MODE) != 0) {
                error = i18n::Fill(_("cannot set the mode of {0}: {1}"), {shown, ErrnoText(errno)});
                return -1;
            }
        }
        if (!next.valid()) {
            // Saved before fstatat can overwrite errno. The entry's type, not the error code, then
            // tells a link from another failure.
            const int openError = errno;
            struct stat entry {};
            struct stat parent {};
            if (::fstatat(current.get(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                error = i18n::Fill(_("cannot open {0}: {1}"), {shown, ErrnoText(openError)});
                return -1;
            }
            if (!S_ISLNK(entry.st_mode)) {
                error = S_ISDIR(entry.st_mode) ? i18n::Fill(_("cannot open {0}: {1}"), {shown, ErrnoText(openError)})
                                               : i18n::Fill(_("{0} is not a directory"), {shown});
                return -1;
            }
            if (::fstat(current.get(), &parent) != 0 || !TrustedEntry(parent, entry)) {
                error = i18n::Fill(_("refusing to follow the symbolic link {0}: another user may change it"), {shown});
                return -1;
            }
            next = Descriptor(OpenAt(current.get(), name, 0));
            if (!next.valid()) {
                error = i18n::Fill(_("cannot open {0}: {1}"), {shown, ErrnoText(errno)});
                return -1;
            }
        }
        // Closes the parent, which had to stay open until here for the lookups relative to it.
        current = std::move(next);
    }
    // Ownership passes to the caller, who must close the descriptor.
    return current.release();
}

std::string NotPrivate(const struct stat& st) {
    // Stricter than TrustedEntry: a directory owned by root is refused too, unless the process
    // runs as root.
    if (st.st_uid != ::geteuid()) return i18n::Fill(_("belongs to another user (uid {0})"), {std::to_string(st.st_uid)});
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // The mask drops the file type bits: 040777 is shown as 0777.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return i18n::Fill(_("is writable by other users (mode {0})"), {mode});
    }
    return "";
}

std::string KindOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return _("a regular file");
    if (S_ISDIR(st.st_mode)) return _("a directory");
    if (S_ISLNK(st.st_mode)) return _("a symbolic link");
    if (S_ISFIFO(st.st_mode)) return _("a FIFO");
    if (S_ISCHR(st.st_mode)) return _("a character device");
    if (S_ISBLK(st.st_mode)) return _("a block device");
    if (S_ISSOCK(st.st_mode)) return _("a socket");
    return _("neither a file nor a directory");
}

}  // namespace safe_path

#endif
