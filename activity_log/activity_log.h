// The log file of the window and of the flasher: every line they log, with a time stamp and
// the port, appended to <state dir>/brenvik/brenvik.log so that a failed upgrade can be sent
// to someone who helps. The file is rotated at a cap (brenvik.log -> brenvik.log.1 -> .2 ...),
// so it stays at a few MB however long the machine flashes boards.
//
// Several threads (one per board) and several processes (the window and a flasher) may append
// to the same file at once: each record is one write to a file opened for appending, and a
// process whose file another one has rotated notices it and reopens the new one.
//
// The log never stops or slows an upgrade: when the file cannot be written (no directory,
// no permission, a full disk) the log turns itself off for the rest of the process and says
// so once.
//
// The log is a regular file and nothing else: its name is opened without following a symbolic
// link and without waiting (a FIFO, a device or a socket there turns the log off), and in the
// default location only inside a directory of the user's own that nobody else may write to,
// reached without following a link that another user could have made (see safe_path.h).
// Rotation renames and removes regular files only, never through a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace activity_log {

// The file reaching this size is rotated: about 1 MiB per file.
inline constexpr std::uint64_t DEFAULT_CAP_BYTES = 1024 * 1024;
// Rotated files kept besides the current one (brenvik.log.1, brenvik.log.2).
inline constexpr int DEFAULT_KEPT_FILES = 2;
// The file's name in its directory; rotated ones add ".1", ".2", ...
inline constexpr const char* LOG_FILE_NAME = "brenvik.log";
// Written in place of the port when a line has none.
inline constexpr const char* NO_PORT = "-";

// What the default location depends on (the process environment, or a test's table).
struct StateEnvironment {
    std::string xdgStateHome;  // $XDG_STATE_HOME (only an absolute path counts)
    std::string home;          // $HOME
    std::string localAppData;  // %LOCALAPPDATA% (Windows)

    static StateEnvironment FromProcess();
};

// <state dir>/brenvik/brenvik.log: $XDG_STATE_HOME, else $HOME/.local/state; on Windows
// %LOCALAPPDATA%. Empty when the environment names no such directory.
std::string DefaultLogPath(const StateEnvironment& environment);
std::string DefaultLogPath();

struct LogOptions {
    std::string path;                          // the file (its directory is made when missing)
    std::uint64_t capBytes = DEFAULT_CAP_BYTES;  // rotate before a line would pass this size
    int keptFiles = DEFAULT_KEPT_FILES;        // rotated files kept; older ones are removed
    // The file's directory must belong to the user and be writable by nobody else, and no
    // directory on the way is reached through a link another user may change: the default
    // location, where a directory made by someone else could lead the writes into a file of
    // theirs choosing. Off for a file the user named (--log-file), which may be anywhere the
    // user can write. POSIX; Windows ignores it.
    bool privateDirectory = true;
};

// One record, always one line: "2026-12-16 07:01:02.345 <port or -> <text>\n" in local time.
// The port and the text are shown with their control characters and bytes that are not UTF-8
// escaped (safe_text::Printable: a line break inside the text as \n, \r), line breaks at the
// text's end dropped; a blank in the port as \x20, so the port is always the third field.
std::string FormatRecord(std::chrono::system_clock::time_point when, const std::string& port,
                         const std::string& text);

class ActivityLog {
public:
    // Called at most once, when the log turns itself off: the path and the reason. May run on
    // any thread that appends, under the log's lock: it must not append.
    using OffHandler = std::function<void(const std::string& reason)>;

    explicit ActivityLog(LogOptions options, OffHandler onOff = {});
    ~ActivityLog();
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Any thread. Appends the record of `text` (see FormatRecord); an empty `port` is written
    // as "-". Never throws; does nothing once the log is off. The file is opened by the first
    // append, not before.
    void Append(const std::string& port, const std::string& text) noexcept;

    const std::string& Path() const { return options_.path; }
    // True once a failure has turned the log off (any thread).
    bool Off() const;

private:
    struct Handle;

    // All under lock_.
    bool EnsureOpen(std::string& error);
    bool RotateIfNeeded(std::size_t incoming, std::string& error);
    bool WriteRecord(const std::string& record, std::string& error);
    void TurnOff(const std::string& reason);

    const LogOptions options_;
    const OffHandler onOff_;
    mutable std::mutex lock_;
    std::unique_ptr<Handle> handle_;  // the open file (lock_)
    bool off_ = false;          // lock_
};

}  // namespace activity_log
