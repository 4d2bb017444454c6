// Texts at the Win32 API: UTF-16 there, UTF-8 everywhere else in the program.
#pragma once

#include <string>

namespace win_app {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

}  // namespace win_app
