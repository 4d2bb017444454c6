// The few POSIX calls the shared unit tests use that mingw-w64 lacks; included into every
// Windows test program before its own code (-include).
#pragma once

#include <direct.h>
#include <io.h>

#include <cstdlib>
#include <cstring>

// A new directory from a name ending in XXXXXX; the name on success, nullptr on failure.
inline char* mkdtemp(char* pattern) {
    if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0 || _mkdir(pattern) != 0) {
        return nullptr;
    }
    return pattern;
}
