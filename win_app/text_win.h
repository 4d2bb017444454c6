// Texts at the Win32 API: UTF-16 there, UTF-8 everywhere else in the program; the program's own
// path and name.
#pragma once

#include <string>

namespace win_app {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// This program's full path (GetModuleFileNameW, however long), empty when it cannot be had.
std::wstring ProgramPath();
// The program's file name without its extension ("brenvik"): the title of its boxes.
std::wstring ProgramName();

}  // namespace win_app
