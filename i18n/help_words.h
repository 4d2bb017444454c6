// The command-line library's own words in the program's language: the help's headings and
// labels, the help and version flags, the line that points to --help after a refused command
// line, and its commonest refusals. Only for the programs' main files (they use CLI11).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "i18n.h"

namespace i18n {

// A refusal of the command-line library in the program's language: its common forms
// (an argument not expected, one required, two that exclude or need each other); any other
// stays as the library gave it.
inline std::string ParseErrorText(const std::string& what) {
    if (Current() == Language::English) return what;
    auto after = [&](const char* prefix, std::string& rest) {
        const std::string p(prefix);
        if (what.compare(0, p.size(), p) != 0) return false;
        rest = what.substr(p.size());
        return true;
    };
    auto around = [&](const char* middle, std::string& left, std::string& right) {
        const std::size_t at = what.find(middle);
        if (at == std::string::npos || what.find(' ') < at) return false;
        left = what.substr(0, at);
        right = what.substr(at + std::string(middle).size());
        return true;
    };
    std::string a, b;
    if (after("The following argument was not expected: ", a) || after("The following arguments were not expected: ", a))
        return Fill(_("not expected: {0}"), {a});
    if (what.size() > 12 && what.compare(what.size() - 12, 12, " is required") == 0 && what.find(' ') == what.size() - 12)
        return Fill(_("{0} is required"), {what.substr(0, what.size() - 12)});
    if (around(" excludes ", a, b)) return Fill(_("{0} excludes {1}"), {a, b});
    if (around(" requires ", a, b)) return Fill(_("{0} requires {1}"), {a, b});
    return what;
}

// The help's words, the help and version flags' descriptions and the refusal's last line, in
// the program's language. Before any option is added (the options' group is set here).
inline void TranslateHelp(CLI::App& app) {
    auto formatter = app.get_formatter();
    formatter->label("Usage", _("Usage"));
    formatter->label("OPTIONS", _("OPTIONS"));
    formatter->label("Positionals", _("Positionals"));
    formatter->label("REQUIRED", _("REQUIRED"));
    formatter->label("Excludes", _("Excludes"));
    formatter->label("Needs", _("Needs"));
    app.option_defaults()->group(_("Options"));
    app.set_help_flag("-h,--help", _("Print this help message and exit"));
    app.get_help_ptr()->group(_("Options"));
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        std::string text = ParseErrorText(e.what()) + "\n";
        if (failed->get_help_ptr() != nullptr)
            text += Fill(_("Run with {0} for more information."), {failed->get_help_ptr()->get_name()}) + "\n";
        return text;
    });
}

}  // namespace i18n
