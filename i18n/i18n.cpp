/*
 * Chooses English or Chinese once and then turns message ids into texts of that language. Init
 * takes the choice from the environment or the Windows UI language, makes the catalog ready (its
 * own MoCatalog on Windows, gettext elsewhere) and last of all publishes the language in
 * `current`. Text and NText look there first and hand back the caller's own string for English, so
 * before Init every text is English. Fill then puts the arguments into whatever text came out.
 */
#include "i18n.h"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mo_catalog.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The build names the installation's directory; compiled on its own (a fuzz target), the
// system's.
#ifndef BRENVIK_LOCALEDIR
#define BRENVIK_LOCALEDIR "/usr/share/locale"
#endif

namespace i18n {

namespace {

// The release store in Init pairs with the acquire load in Current: a thread that reads Chinese
// here also sees the catalog that was loaded before the store.
std::atomic<Language> current{Language::English};

#ifdef _WIN32
// The catalog read at Init; never changed after it.
std::optional<MoCatalog>& Catalog() {
    // Built at the first call, so it does not depend on the order of static initialization. It
    // stays empty unless Init chose Chinese.
    static std::optional<MoCatalog> catalog;
    return catalog;
}
#endif

// An empty variable counts as unset, so LC_ALL="" lets LC_MESSAGES decide.
bool Set(const char* value) { return value != nullptr && *value != '\0'; }

// A language name's own language: "zh_TW.UTF-8" -> "zh", "en@quot" -> "en".
std::string Base(std::string_view name) {
    // Without a separator this is npos and substr takes the whole name. The lowering below is
    // plain ASCII, so the current locale cannot change it: "ZH-Hant" gives "zh".
    const std::size_t end = name.find_first_of("_.@-");
    std::string base(name.substr(0, end));
    for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return base;
}

std::optional<Language> Known(std::string_view name) {
    if (name == "C" || name == "POSIX") return Language::English;
    const std::string base = Base(name);
    if (base == "en") return Language::English;
    if (base == "zh") return Language::Chinese;
    return std::nullopt;
}

// The directory of the running program, with its final separator.
std::string ProgramDirectory() {
#ifdef _WIN32
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A count equal to the buffer's size means the path was cut, so only a smaller one is
        // accepted; otherwise the buffer doubles and the call is repeated.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.resize(path.find_last_of(L"\\/") + 1);
    // The first call only measures. The length is passed explicitly, so no final NUL is counted or
    // written into the string.
    std::string out(WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    return out;
#else
    std::vector<char> path(4096);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    // readlink writes no final NUL; its count alone says where the path ends.
    std::string out(path.data(), static_cast<std::size_t>(n));
    return out.substr(0, out.rfind('/') + 1);
#endif
}

bool IsFile(const std::string& path) {
#ifdef _WIN32
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), static_cast<int>(wide.size()));
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
#else
    struct stat st {};
    // stat follows links, so a link to a regular file counts as a file, while a directory of that
    // name does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

std::string CatalogPath(const std::string& directory) {
#ifdef _WIN32
    const char sep = '\\';
#else
    const char sep = '/';
#endif
    // "/usr/share/locale" becomes "/usr/share/locale/zh_CN/LC_MESSAGES/brenvik.mo", the layout in
    // which gettext also searches.
    return directory + sep + CHINESE_CATALOG + sep + "LC_MESSAGES" + sep + DOMAIN + ".mo";
}

}  // namespace

Language LanguageFor(const char* lcAll, const char* lcMessages, const char* lang, const char* language) {
    const char* locale = Set(lcAll) ? lcAll : Set(lcMessages) ? lcMessages : Set(lang) ? lang : nullptr;
    // Only the exact names end the search here. With LANG=C.UTF-8 the list is still read, so
    // LANGUAGE=zh gives Chinese.
    if (locale == nullptr || std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0)
        return Language::English;
    std::string_view list = Set(language) ? language : "";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        // With LANG=de_DE.UTF-8 and LANGUAGE=fr:zh_TW:en, "fr" is passed over and "zh_TW" gives
        // Chinese before "en" is reached. An empty entry, as in "fr::zh", is passed over too.
        if (const auto known = Known(list.substr(0, colon))) return *known;
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return Known(locale).value_or(Language::English);
}

// For example 0x0804 and 0x0404 both leave 0x04 and give Chinese; 0x0409 leaves 0x09 and gives
// English.
Language LanguageForUiLanguage(unsigned short languageId) {
    // The primary language is the id's low 10 bits; LANG_CHINESE is 0x04 for every Chinese.
    return (languageId & 0x3ff) == 0x04 ? Language::Chinese : Language::English;
}

std::string CatalogDirectory() {
    const std::string beside = ProgramDirectory() + ".." +
#ifdef _WIN32
                               "\\share\\locale";
#else
                               "/share/locale";
#endif
    if (IsFile(CatalogPath(beside))) return beside;
#ifdef _WIN32
    // Returned even without a catalog there: Load then fails and Init falls back to English.
    return beside;
#else
    return BRENVIK_LOCALEDIR;
#endif
}

Language Init() {
#ifdef _WIN32
    Language chosen = LanguageForUiLanguage(GetUserDefaultUILanguage());
    if (chosen == Language::Chinese) {
        Catalog() = MoCatalog::Load(CatalogPath(CatalogDirectory()));
        // Keeps the language reported by Current in step with the texts: Chinese is never
        // published without a loaded catalog.
        if (!Catalog()) chosen = Language::English;
    }
#else
    // A locale that the machine lacks leaves everything "C": the texts would be ASCII only and
    // gettext would stay English. The character type becomes UTF-8 then, and the messages'
    // language is the one asked for, through LANGUAGE.
    if (std::setlocale(LC_ALL, "") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
    // The variables must be read before the setenv below, which replaces the user's LANGUAGE list.
    const Language chosen = LanguageFor(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"),
                                        std::getenv("LANGUAGE"));
    if (chosen == Language::Chinese) {
        // gettext ignores LANGUAGE while the messages' locale is "C", so that locale has to be
        // changed first or the catalog would not be used.
        if (std::strcmp(std::setlocale(LC_MESSAGES, nullptr), "C") == 0) std::setlocale(LC_MESSAGES, "C.UTF-8");
        // The one catalog for every Chinese locale; the C library's own texts (strerror) are
        // read in the same language.
        ::setenv("LANGUAGE", CHINESE_CATALOG, 1);
        ::bindtextdomain(DOMAIN, CatalogDirectory().c_str());
        ::bind_textdomain_codeset(DOMAIN, "UTF-8");
    }
#endif
    // Stored last, when the lookups of Text and NText are ready to be used from other threads.
    current.store(chosen, std::memory_order_release);
    return chosen;
}

Language Current() { return current.load(std::memory_order_acquire); }

const char* Text(const char* msgid) {
    // The empty msgid is returned as it is, because gettext would answer it with the catalog's
    // header.
    if (msgid == nullptr || *msgid == '\0' || Current() == Language::English) return msgid;
#ifdef _WIN32
    const char* found = Catalog() ? Catalog()->Find(msgid) : nullptr;
    return found ? found : msgid;
#else
    return ::dgettext(DOMAIN, msgid);
#endif
}

const char* NText(const char* singular, const char* plural, unsigned long n) {
    if (Current() == Language::English) return n == 1 ? singular : plural;
#ifdef _WIN32
    const char* found = Catalog() ? Catalog()->FindPlural(singular, n) : nullptr;
    // Without a catalog form the English rule applies: 1 takes the singular, 0 and 2 the plural.
    return found ? found : n == 1 ? singular : plural;
#else
    return ::dngettext(DOMAIN, singular, plural, n);
#endif
}

// Goes through `text` once and never rescans what it inserted, so braces inside an argument stay
// as they are. "{1}: {0} {{x}" with "a" and "b" gives "b: a {x}".
std::string Fill(std::string_view text, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        if (text[i] == '{') {
            std::size_t j = i + 1;
            std::size_t index = 0;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') index = index * 10 + static_cast<std::size_t>(text[j++] - '0');
            // Needs at least one digit, a closing brace and an existing argument. Otherwise only
            // the "{" is copied below and the loop goes on after it, so "{}" or "{7}" with two
            // arguments comes out unchanged.
            if (j > i + 1 && j < text.size() && text[j] == '}' && index < args.size()) {
                out += *(args.begin() + index);
                // Leaves i on the "}", which the loop's own step then passes.
                i = j;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace i18n
