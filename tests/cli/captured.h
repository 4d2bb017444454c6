// What a program part wrote to a temporary FILE, as text.
#pragma once

#include <cstdio>
#include <string>

inline std::string Captured(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) text += buf;
    return text;
}
