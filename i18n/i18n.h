// The programs' own texts in the user's language (English or Chinese).
//
// Mark a text with _("...") where it is used, with N_("...") where it is only stored (a table, a
// constant) and _() is applied later, and a counted word with i18n::NText. po/ holds the
// catalogs; a text without a translation stays English. The system's own texts (the board's
// words, the results it names) are never marked.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace i18n {

enum class Language { English, Chinese };

// The catalogs' domain: <dir>/<language>/LC_MESSAGES/brenvik.mo.
inline constexpr char DOMAIN[] = "brenvik";
// The one catalog: Simplified Chinese, for every Chinese locale.
inline constexpr char CHINESE_CATALOG[] = "zh_CN";

// The language the environment asks for, from its values (null: unset). The messages' locale is
// LC_ALL, else LC_MESSAGES, else LANG, as in the C library; "C" or "POSIX" there (or nothing) is
// English whatever LANGUAGE says. Otherwise LANGUAGE's list, then that locale, are read in order
// and the first that is English or Chinese wins (zh, zh_CN, zh_TW, zh_HK, zh_SG, ... any Chinese);
// a language without a catalog is passed over. None of them: English.
Language LanguageFor(const char* lcAll, const char* lcMessages, const char* lang, const char* language);

// Windows: the language for a UI language id (GetUserDefaultUILanguage); Chinese for every
// Chinese one.
Language LanguageForUiLanguage(unsigned short languageId);

// Sets the program's locale from the environment and chooses its language, once, before any
// text is shown (a window: after its toolkit has set the locale). On Linux: a Chinese locale
// that this machine lacks still gives Chinese texts (the character type becomes C.UTF-8, and the
// catalog is chosen through LANGUAGE, which also gives the C library's own error texts in
// Chinese). On Windows: by the user's UI language. Returns the language chosen.
Language Init();

// The language chosen by Init (English before it).
Language Current();

// Where the catalogs are read from: ../share/locale beside the program when it has a
// catalog there (the build tree, an unpacked zip, the Windows installation), otherwise the
// installation's own directory (Linux).
std::string CatalogDirectory();

// The text in the current language; the text itself when it has no translation.
const char* Text(const char* msgid);
// A counted text: `singular` for n == 1 in English, `plural` otherwise; in another language
// the catalog's form for n.
const char* NText(const char* singular, const char* plural, unsigned long n);

// `text` with {0}, {1}, ... replaced by the arguments (a translation may put them in another
// order); "{{" is one "{". A number with no argument stays as it is.
std::string Fill(std::string_view text, std::initializer_list<std::string_view> args);

}  // namespace i18n

#define _(text) ::i18n::Text(text)
#define N_(text) text
