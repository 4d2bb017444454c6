/*
 * Converts text between UTF-8 and UTF-16 in two Win32 calls, the first measuring and the second
 * filling a string of exactly that size, and derives the program's name from the path of the
 * running module. A failed measurement gives an empty string, as empty input does.
 */
#include "text_win.h"

#include <windows.h>

#include <filesystem>

namespace win_app {

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    // The explicit length keeps embedded zero characters and leaves no terminator in the count.
    const int count = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(count > 0 ? count : 0), L'\0');
    if (count > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), count);
    return wide;
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int count =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(count > 0 ? count : 0), '\0');
    if (count > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), count, nullptr,
                              nullptr);
    return utf8;
}

std::wstring ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::wstring();
        // A cut path returns the full buffer size: with 260 characters of room, 259 fits, while
        // 260 means another round with 520.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);  // cut short: the path is longer
    }
}

std::wstring ProgramName() {
    const std::wstring path = ProgramPath();
    return path.empty() ? L"brenvik" : std::filesystem::path(path).stem().wstring();
}

}  // namespace win_app
