// The dashboard's page: the files of dashboard/page/, compiled into the program by the build
// (each file a byte array, its path under page/ its name). Nothing is read from outside.
#pragma once

#include <cstddef>
#include <string_view>

namespace dashboard {

struct PageFile {
    const char* name;  // "index.html", "dashboard.js", ...
    const unsigned char* data;
    std::size_t size;
};

// The file named `name`, or null.
const PageFile* FindPageFile(std::string_view name);
// The media type for a file's name, by its extension.
const char* MediaTypeOf(std::string_view name);

}  // namespace dashboard
