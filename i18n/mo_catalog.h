// A compiled message catalog (.mo, as msgfmt writes it), read whole into memory: where there is
// no gettext (Windows) the programs' translations come from here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace i18n {

class MoCatalog {
public:
    // The catalog in `bytes` (either byte order), or nothing with `error` saying why: a wrong
    // magic number, a table or a string outside the file, a string without its final NUL.
    static std::optional<MoCatalog> Parse(std::string_view bytes, std::string* error = nullptr);
    // The file at `path` (a UTF-8 path; on Windows read through its wide name).
    static std::optional<MoCatalog> Load(const std::string& path, std::string* error = nullptr);

    // The translation of `msgid`, or null when it has none (an empty translation counts as none).
    const char* Find(std::string_view msgid) const;
    // The translation of a counted text (its singular as msgid) for n, by the catalog's
    // Plural-Forms; null when it has none.
    const char* FindPlural(std::string_view singular, unsigned long n) const;

    // Which of the catalog's forms stands for n.
    std::size_t PluralIndex(unsigned long n) const;
    std::size_t PluralCount() const { return pluralCount_; }
    std::size_t size() const { return entries_.size(); }

private:
    enum class Rule { Zero, NotOne, MoreThanOne };
    std::map<std::string, std::vector<std::string>, std::less<>> entries_;
    std::size_t pluralCount_ = 2;
    Rule rule_ = Rule::NotOne;
};

}  // namespace i18n
