/*
 * Reads a compiled message catalog into a map from msgid to its translated forms and answers
 * lookups from it. Load takes the file's bytes to Parse, which checks each table and string
 * against the size before using it and copies the strings, so the bytes may be freed afterwards.
 * The header entry, whose msgid is empty, sets the plural count and rule that PluralIndex applies
 * for FindPlural. A damaged string fails the whole parse; a partly filled catalog is not returned.
 */
#include "mo_catalog.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

namespace i18n {

namespace {

constexpr std::uint32_t MAGIC = 0x950412de;
// The same number with its bytes reversed: seeing it means that every other word must be read in
// the opposite order.
constexpr std::uint32_t MAGIC_SWAPPED = 0xde120495;

// Puts the value together byte by byte, so neither the host's byte order nor alignment matters.
// The bytes de 12 04 95 give 0x950412de, or 0xde120495 when swapped. The caller must make sure
// that four bytes exist at `at`.
std::uint32_t Word(std::string_view bytes, std::size_t at, bool swapped) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
        v |= swapped ? b << (8 * (3 - i)) : b << (8 * i);
    }
    return v;
}

// Gives at least one part, even for an empty string, which lets Find use front() unchecked. "a\0b"
// gives "a" and "b".
std::vector<std::string> SplitNul(std::string_view s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t nul = s.find('\0', start);
        parts.emplace_back(s.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    return parts;
}

std::string WithoutSpaces(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t') out += c;
    return out;
}

}  // namespace

std::optional<MoCatalog> MoCatalog::Parse(std::string_view bytes, std::string* error) {
    auto fail = [error](const char* why) -> std::optional<MoCatalog> {
        if (error) *error = why;
        return std::nullopt;
    };
    // The last header word read below starts at byte 16 and ends at byte 20.
    if (bytes.size() < 20) return fail("too short for a catalog's header");
    const std::uint32_t magic = Word(bytes, 0, false);
    if (magic != MAGIC && magic != MAGIC_SWAPPED) return fail("not a message catalog (wrong magic number)");
    const bool swapped = magic == MAGIC_SWAPPED;
    // Held in 64 bits so that count * 8 plus a table's offset cannot wrap round and slip past the
    // range check.
    const std::uint64_t count = Word(bytes, 8, swapped);
    const std::uint64_t originals = Word(bytes, 12, swapped);
    const std::uint64_t translations = Word(bytes, 16, swapped);
    if (originals + count * 8 > bytes.size() || translations + count * 8 > bytes.size())
        return fail("the string tables lie outside the file");
    // One string of a table: its length, its offset, and a NUL right after it.
    auto text = [&](std::uint64_t table, std::uint64_t i, std::string_view& out) {
        const std::uint64_t length = Word(bytes, table + i * 8, swapped);
        const std::uint64_t offset = Word(bytes, table + i * 8 + 4, swapped);
        // The final NUL must lie in the file too, hence >=. In 100 bytes, offset 95 with length 4
        // has its NUL at 99 and passes; length 5 would need byte 100 and fails.
        if (offset + length >= bytes.size() || bytes[offset + length] != '\0') return false;
        out = bytes.substr(offset, length);
        return true;
    };
    MoCatalog catalog;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string_view id, str;
        if (!text(originals, i, id) || !text(translations, i, str))
            return fail("a string lies outside the file or has no final NUL");
        std::vector<std::string> forms = SplitNul(str);
        if (id.empty()) {
            // The header: only its Plural-Forms is read.
            const std::size_t at = str.find("Plural-Forms:");
            if (at != std::string_view::npos) {
                const std::size_t end = str.find('\n', at);
                // With the spaces gone, "plural=n > 1;" and "plural=n>1;" match the same searches
                // below.
                const std::string rule = WithoutSpaces(str.substr(at, end == std::string_view::npos ? end : end - at));
                const std::size_t n = rule.find("nplurals=");
                // strtoul gives 0 when no digits follow; the minimum of 1 keeps pluralCount_ - 1
                // in PluralIndex from wrapping.
                if (n != std::string::npos) catalog.pluralCount_ = std::max<std::size_t>(1, std::strtoul(rule.c_str() + n + 9, nullptr, 10));
                // The formula is matched as text, not evaluated. One that fits neither search is
                // treated as n != 1, which is also the default without a Plural-Forms line.
                if (rule.find("plural=0;") != std::string::npos || catalog.pluralCount_ == 1)
                    catalog.rule_ = Rule::Zero;
                else if (rule.find("n>1") != std::string::npos)
                    catalog.rule_ = Rule::MoreThanOne;
                else
                    catalog.rule_ = Rule::NotOne;
            }
            continue;
        }
        // A counted text's msgid is "singular\0plural": it is found by its singular.
        const std::string_view singular = id.substr(0, id.find('\0'));
        if (singular.empty()) continue;  // no text's translation, only a damaged header's
        // A text with no translated form is left out, so lookups return null for it and size()
        // does not count it.
        if (std::all_of(forms.begin(), forms.end(), [](const std::string& f) { return f.empty(); })) continue;
        // emplace keeps the first entry when a msgid occurs twice.
        catalog.entries_.emplace(std::string(singular), std::move(forms));
    }
    return catalog;
}

std::optional<MoCatalog> MoCatalog::Load(const std::string& path, std::string* error) {
#ifdef _WIN32
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), static_cast<int>(wide.size()));
    std::ifstream in(wide.c_str(), std::ios::binary);
#else
    std::ifstream in(path, std::ios::binary);
#endif
    if (!in) {
        if (error) *error = "cannot be opened";
        return std::nullopt;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(bytes, error);
}

const char* MoCatalog::Find(std::string_view msgid) const {
    const auto it = entries_.find(msgid);
    // An entry may be stored with only its later forms filled, so the first is still tested here.
    if (it == entries_.end() || it->second.front().empty()) return nullptr;
    return it->second.front().c_str();
}

// For n = 0, 1, 2 NotOne gives 1, 0, 1 and MoreThanOne gives 0, 0, 1.
std::size_t MoCatalog::PluralIndex(unsigned long n) const {
    std::size_t index = 0;
    switch (rule_) {
        case Rule::Zero: index = 0; break;
        case Rule::NotOne: index = n != 1 ? 1 : 0; break;
        case Rule::MoreThanOne: index = n > 1 ? 1 : 0; break;
    }
    return std::min(index, pluralCount_ - 1);
}

const char* MoCatalog::FindPlural(std::string_view singular, unsigned long n) const {
    const auto it = entries_.find(singular);
    if (it == entries_.end()) return nullptr;
    const std::size_t index = PluralIndex(n);
    // The number of forms comes from the entry itself and may be smaller than the header's
    // nplurals, so the index is checked again.
    if (index >= it->second.size() || it->second[index].empty()) return nullptr;
    return it->second[index].c_str();
}

}  // namespace i18n
