/*
 * Appends records to a text file and reads them back as a sorted list. Write makes the directory,
 * turns the record into a line and passes it with its newline to the platform's AppendLine; the
 * helpers return their reason in `error`, and Write decides whether the handler hears it. lock_
 * covers a whole Write, including the handler's call, while ReadAll takes no lock.
 */
#include "jsonl_records.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "record_json.h"

namespace records {
namespace {

std::filesystem::path FromUtf8(const std::string& text) {
    // The char8_t string marks the bytes as UTF-8; from plain char, Windows would read them in its
    // ANSI code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool MakeParent(const std::string& path, std::string& error) {
    const std::filesystem::path parent = FromUtf8(path).parent_path();
    if (parent.empty()) return true;
    std::error_code code;
    std::filesystem::create_directories(parent, code);
    // The code is tested, not the result, which is also false when the directory already exists.
    if (!code) return true;
    error = code.message();
    return false;
}

#ifdef _WIN32
std::string SystemText(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

bool AppendLine(const std::string& path, const std::string& line, std::string& error) {
    HANDLE file = CreateFileW(FromUtf8(path).wstring().c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = SystemText(GetLastError());
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    // Read before CloseHandle, which may replace it.
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (ok && written == line.size()) return true;
    // A short write that succeeded leaves no error code, so a full disk is given as the reason.
    error = SystemText(ok ? ERROR_DISK_FULL : code);
    return false;
}
#else
bool AppendLine(const std::string& path, const std::string& line, std::string& error) {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the upgrade's end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = std::generic_category().message(errno);
        return false;
    }
    ssize_t written = 0;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    // errno is saved before close can change it. A short write is not continued, since another
    // writer's line could land between the two parts.
    const int code = written < 0 ? errno : ENOSPC;
    ::close(fd);
    if (written == static_cast<ssize_t>(line.size())) return true;
    error = std::generic_category().message(code);
    return false;
}
#endif

}  // namespace

JsonlRecords::JsonlRecords(std::string path, FailureHandler onFailure)
    : path_(std::move(path)), onFailure_(std::move(onFailure)) {}

bool JsonlRecords::Write(const Record& record) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    std::string error;
    try {
        if (record.id.empty()) {
            error = "a record without an id";
        } else if (MakeParent(path_, error) && AppendLine(path_, ToJsonLine(record) + "\n", error)) {
            return true;
        }
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (!reported_) {
        reported_ = true;
        // The handler runs with lock_ held, so it must not write to this same object.
        if (onFailure_) {
            try {
                onFailure_(path_ + ": " + error);
            } catch (...) {
            }
        }
    }
    return false;
}

bool JsonlRecords::ReadAll(std::vector<Record>& out, std::string& error, std::size_t* skipped) const {
    out.clear();
    if (skipped) *skipped = 0;
    std::ifstream in(FromUtf8(path_), std::ios::binary);
    if (!in) {
        std::error_code code;
        // Only a file known to be missing counts as empty; when the check itself fails, the read
        // fails too.
        if (!std::filesystem::exists(FromUtf8(path_), code) && !code) return true;
        error = path_ + ": cannot be read";
        return false;
    }
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        Record record;
        std::string why;
        if (!FromJsonLine(line, record, why)) {
            if (skipped) ++*skipped;
            continue;
        }
        if (seen.insert(record.id).second) out.push_back(std::move(record));
    }
    // getline stops at the end of the file and at a read error alike; bad() tells them apart.
    if (in.bad()) {
        error = path_ + ": cannot be read";
        return false;
    }
    // Equal start times fall back to the id, so the result does not depend on the order of the
    // lines.
    std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
        return a.startedUtc != b.startedUtc ? a.startedUtc < b.startedUtc : a.id < b.id;
    });
    return true;
}

}  // namespace records
