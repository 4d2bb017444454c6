// Fuzz target for the message catalog reader, fed any bytes as a .mo file (a catalog beside
// the program may be damaged, cut short or not a catalog at all).
//
// Parse either refuses the bytes with a reason or gives a catalog; the same bytes give the same
// answer again. For a catalog: every plural index is one of its forms, and looking up texts
// taken from the input (and the empty text) finds a NUL-terminated translation or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mo_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto catalog = i18n::MoCatalog::Parse(bytes, &error);
    std::string again;
    const auto second = i18n::MoCatalog::Parse(bytes, &again);
    if (catalog.has_value() != second.has_value() || error != again) std::abort();
    if (!catalog) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (catalog->size() != second->size() || catalog->PluralCount() == 0) std::abort();
    for (unsigned long n : {0ul, 1ul, 2ul, 5ul, 21ul, 1000000ul}) {
        if (catalog->PluralIndex(n) >= catalog->PluralCount()) std::abort();
    }
    if (catalog->Find("") != nullptr) std::abort();
    // Texts of the input itself: every NUL-separated piece, as a catalog's keys are stored.
    std::size_t start = 0;
    for (int pieces = 0; start < bytes.size() && pieces < 64; ++pieces) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view key = bytes.substr(start, end - start);
        if (const char* found = catalog->Find(key)) {
            if (std::strlen(found) == 0) std::abort();
        }
        if (const char* found = catalog->FindPlural(key, 3)) (void)std::strlen(found);
        start = end + 1;
    }
    return 0;
}
