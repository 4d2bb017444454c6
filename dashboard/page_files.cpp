/*
 * Finds a compiled-in page file by its exact name and picks a media type from a name's ending,
 * both by a linear scan that stops at the first match.
 */
#include "page_files.h"

namespace dashboard {

extern const PageFile PAGE_TABLE[];
// Bounds the scan in FindPageFile, so it must not exceed the entries of PAGE_TABLE.
extern const std::size_t PAGE_COUNT;

const PageFile* FindPageFile(std::string_view name) {
    for (std::size_t i = 0; i < PAGE_COUNT; ++i) {
        if (name == PAGE_TABLE[i].name) return &PAGE_TABLE[i];
    }
    return nullptr;
}

const char* MediaTypeOf(std::string_view name) {
    struct Type {
        std::string_view extension;
        const char* type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const Type& t : kTypes) {
        // The size check keeps the subtraction from wrapping on a name shorter than the extension.
        if (name.size() >= t.extension.size() && name.substr(name.size() - t.extension.size()) == t.extension)
            return t.type;
    }
    return "application/octet-stream";
}

}  // namespace dashboard
