#include "activity_log.h"

#include "safe_text.h"
#include "i18n.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "safe_path.h"
#endif

namespace activity_log {

namespace {

// The directory under the state directory that holds the log.
constexpr const char* APP_DIRECTORY = "brenvik";

std::string RotatedPath(const std::string& path, int index) { return path + "." + std::to_string(index); }

#ifdef _WIN32
std::filesystem::path FromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ToUtf8(const std::wstring& text) {
    const std::u8string u8 = std::filesystem::path(text).u8string();
    return std::string(u8.begin(), u8.end());
}

std::string EnvironmentUtf8(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? ToUtf8(value) : std::string();
}

std::string WindowsErrorText(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
}
#endif

}  // namespace

StateEnvironment StateEnvironment::FromProcess() {
    StateEnvironment env;
#ifdef _WIN32
    env.localAppData = EnvironmentUtf8(L"LOCALAPPDATA");
#else
    if (const char* v = std::getenv("XDG_STATE_HOME")) env.xdgStateHome = v;
    if (const char* v = std::getenv("HOME")) env.home = v;
#endif
    return env;
}

std::string DefaultLogPath(const StateEnvironment& env) {
#ifdef _WIN32
    if (env.localAppData.empty()) return "";
    return env.localAppData + "\\" + APP_DIRECTORY + "\\" + LOG_FILE_NAME;
#else
    // A relative $XDG_STATE_HOME is no valid setting and is passed over, as an unset one.
    std::string stateDir;
    if (!env.xdgStateHome.empty() && env.xdgStateHome.front() == '/') {
        stateDir = env.xdgStateHome;
    } else if (!env.home.empty()) {
        stateDir = env.home + (env.home.back() == '/' ? "" : "/") + ".local/state";
    } else {
        return "";
    }
    if (stateDir.size() > 1 && stateDir.back() == '/') stateDir.pop_back();
    return stateDir + "/" + APP_DIRECTORY + "/" + LOG_FILE_NAME;
#endif
}

std::string DefaultLogPath() { return DefaultLogPath(StateEnvironment::FromProcess()); }

std::string FormatRecord(std::chrono::system_clock::time_point when, const std::string& port,
                         const std::string& text) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms < 0 ? ms + 1000 : ms));
    std::string record = std::string(stamp) + " ";
    if (port.empty()) {
        record += NO_PORT;
    } else {
        for (const char c : safe_text::Printable(port)) {
            if (c == ' ')
                record += "\\x20";
            else
                record += c;
        }
    }
    std::string_view body(text);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (!body.empty()) {
        record += ' ';
        record += safe_text::Printable(body);
    }
    record += '\n';
    return record;
}

#ifdef _WIN32

// Windows: the file is opened for each record, shared for reading, writing and deleting, so
// that another process may rotate it meanwhile; no handle outlives an append.
struct ActivityLog::Handle {};

bool ActivityLog::EnsureOpen(std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(FromUtf8(options_.path).parent_path(), ec);
    if (ec) {
        error = safe_text::Printable(options_.path) + ": " + ec.message();
        return false;
    }
    return true;
}

bool ActivityLog::RotateIfNeeded(std::size_t incoming, std::string& error) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::wstring path = FromUtf8(options_.path).wstring();
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return true;  // not there yet
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size == 0 || size + incoming <= options_.capBytes) return true;
    if (options_.keptFiles <= 0) {
        DeleteFileW(path.c_str());
        return true;
    }
    DeleteFileW(FromUtf8(RotatedPath(options_.path, options_.keptFiles)).wstring().c_str());
    for (int i = options_.keptFiles - 1; i >= 1; --i) {
        MoveFileExW(FromUtf8(RotatedPath(options_.path, i)).wstring().c_str(),
                    FromUtf8(RotatedPath(options_.path, i + 1)).wstring().c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    if (!MoveFileExW(path.c_str(), FromUtf8(RotatedPath(options_.path, 1)).wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        // Another process rotated it first: the name is free or holds a new file.
        if (code != ERROR_FILE_NOT_FOUND) {
            error = i18n::Fill(_("{0}: cannot rotate: {1}"), {safe_text::Printable(options_.path), WindowsErrorText(code)});
            return false;
        }
    }
    return true;
}

bool ActivityLog::WriteRecord(const std::string& record, std::string& error) {
    const std::wstring path = FromUtf8(options_.path).wstring();
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = safe_text::Printable(options_.path) + ": " + WindowsErrorText(GetLastError());
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (ok && written == record.size()) return true;
    error = safe_text::Printable(options_.path) + ": " + WindowsErrorText(ok ? ERROR_DISK_FULL : code);
    return false;
}

#else

// POSIX: one descriptor opened for appending, kept with the identity of the file it names and
// the directory it is in (looked up by descriptor from then on: the path is walked once).
struct ActivityLog::Handle {
    Handle(int directory, int fd, dev_t device, ino_t inode)
        : directory(directory), fd(fd), device(device), inode(inode) {}
    ~Handle() {
        ::close(fd);  // releases the rotation lock, when held
        ::close(directory);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    const int directory;
    const int fd;
    const dev_t device;
    const ino_t inode;
};

namespace {

std::string ErrnoText(int code) { return std::generic_category().message(code); }

// The directory part and the last component of `path`.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Makes the missing directories of `directory`, private to the user (0700).
bool MakeDirectories(const std::filesystem::path& directory, std::string& error) {
    std::filesystem::path partial;
    for (const std::filesystem::path& part : directory) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = safe_text::Printable(partial.string()) + ": " + ErrnoText(errno);
            return false;
        }
    }
    return true;
}

// The directory of the log, made when missing; with `privateDirectory` only one of the user's
// own that nobody else may write to, reached without following another user's links.
int OpenLogDirectory(const std::string& directory, bool privateDirectory, std::string& error) {
    if (privateDirectory) {
        const int fd = safe_path::OpenDirectory(directory, error);
        if (fd < 0) return -1;
        struct stat st {};
        std::string why = ::fstat(fd, &st) == 0 ? safe_path::NotPrivate(st) : ErrnoText(errno);
        if (why.empty()) return fd;
        ::close(fd);
        error = i18n::Fill(_("{0} {1}: not used for the log file"), {safe_text::Printable(directory), why});
        return -1;
    }
    if (!MakeDirectories(directory, error)) return -1;
    const int fd = ::open(directory.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = safe_text::Printable(directory) + ": " + ErrnoText(errno);
    return fd;
}

// "<path> is a FIFO, not a regular file" when `name` in `directory` is there and is not a
// regular file (a link counts as a link, not as what it names); empty otherwise.
std::string NotARegularFile(int directory, const std::string& name, const std::string& path) {
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return "";
    return i18n::Fill(_("{0} is {1}, not a regular file"), {safe_text::Printable(path), safe_path::KindOf(st)});
}

// Opens `name` in `directory` for appending, a regular file only. Nothing else is opened at
// all: a FIFO would block the open or the writes, and opening a device can act on it (a serial
// adapter resets its board). The open neither follows a link nor waits, in case the name was
// replaced since the look.
int OpenLogFile(int directory, const std::string& name, const std::string& path, std::string& error) {
    if (name.empty() || name == "." || name == "..") {
        error = i18n::Fill(_("{0} names a directory, not a file"), {safe_text::Printable(path)});
        return -1;
    }
    error = NotARegularFile(directory, name, path);
    if (!error.empty()) return -1;
    int fd;
    do {
        fd = ::openat(directory, name.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int openError = errno;
        error = NotARegularFile(directory, name, path);
        if (error.empty()) error = safe_text::Printable(path) + ": " + ErrnoText(openError);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = i18n::Fill(_("{0} is {1}, not a regular file"), {safe_text::Printable(path), safe_path::KindOf(st)});
        ::close(fd);
        return -1;
    }
    // A regular file: its writes wait for the disk as they always do.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool SameFile(int directory, const std::string& name, dev_t device, ino_t inode) {
    struct stat st {};
    return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device &&
           st.st_ino == inode;
}

}  // namespace

bool ActivityLog::EnsureOpen(std::string& error) {
    const auto [directory, name] = SplitPath(options_.path);
    if (handle_) {
        // Still the file the name holds? Another process may have rotated it away.
        if (SameFile(handle_->directory, name, handle_->device, handle_->inode)) return true;
        handle_.reset();
    }
    const int dir = OpenLogDirectory(directory, options_.privateDirectory, error);
    if (dir < 0) return false;
    const int fd = OpenLogFile(dir, name, options_.path, error);
    if (fd < 0) {
        ::close(dir);
        return false;
    }
    struct stat st {};
    ::fstat(fd, &st);
    handle_ = std::make_unique<Handle>(dir, fd, st.st_dev, st.st_ino);
    return true;
}

bool ActivityLog::RotateIfNeeded(std::size_t incoming, std::string& error) {
    struct stat st {};
    if (::fstat(handle_->fd, &st) != 0) return true;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 || size + incoming <= options_.capBytes) return true;

    // One process rotates: the others wait on the file's lock, then find that the name holds
    // a new file and follow it.
    while (::flock(handle_->fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string name = SplitPath(options_.path).second;
    const int dir = handle_->directory;
    if (SameFile(dir, name, handle_->device, handle_->inode)) {
        if (options_.keptFiles <= 0) {
            ::unlinkat(dir, name.c_str(), 0);
        } else {
            // Renames and removals act on names, never through a link; still, only regular
            // files are moved: anything else at a rotated name stops the rotation.
            for (int i = 1; i <= options_.keptFiles; ++i) {
                error = NotARegularFile(dir, RotatedPath(name, i), RotatedPath(options_.path, i));
                if (!error.empty()) {
                    error = i18n::Fill(_("cannot rotate the log file: {0}"), {error});
                    ::flock(handle_->fd, LOCK_UN);
                    return false;
                }
            }
            ::unlinkat(dir, RotatedPath(name, options_.keptFiles).c_str(), 0);
            for (int i = options_.keptFiles - 1; i >= 1; --i) {
                ::renameat(dir, RotatedPath(name, i).c_str(), dir, RotatedPath(name, i + 1).c_str());
            }
            if (::renameat(dir, name.c_str(), dir, RotatedPath(name, 1).c_str()) != 0) {
                error = i18n::Fill(_("{0}: cannot rotate: {1}"), {safe_text::Printable(options_.path), ErrnoText(errno)});
                ::flock(handle_->fd, LOCK_UN);
                return false;
            }
        }
    }
    handle_.reset();  // closing the old descriptor releases the lock
    return EnsureOpen(error);
}

bool ActivityLog::WriteRecord(const std::string& record, std::string& error) {
    // One write for the record: appends of other threads and processes land before or after
    // it, never inside.
    const char* data = record.data();
    std::size_t left = record.size();
    while (left > 0) {
        const ssize_t n = ::write(handle_->fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = safe_text::Printable(options_.path) + ": " + ErrnoText(n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

#endif

ActivityLog::~ActivityLog() = default;

void ActivityLog::Append(const std::string& port, const std::string& text) noexcept {
    try {
        const std::string record = FormatRecord(std::chrono::system_clock::now(), port, text);
        std::lock_guard<std::mutex> g(lock_);
        if (off_) return;
        std::string error;
        if (!EnsureOpen(error) || !RotateIfNeeded(record.size(), error) || !WriteRecord(record, error))
            TurnOff(error);
    } catch (...) {
        // Out of memory while formatting: the line is lost, the upgrade goes on.
    }
}

ActivityLog::ActivityLog(LogOptions options, OffHandler onOff)
    : options_(std::move(options)), onOff_(std::move(onOff)) {}

bool ActivityLog::Off() const {
    std::lock_guard<std::mutex> g(lock_);
    return off_;
}

void ActivityLog::TurnOff(const std::string& reason) {
    off_ = true;
    handle_.reset();
    if (onOff_) onOff_(reason);
}

}  // namespace activity_log
