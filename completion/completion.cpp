/*
 * Reads the options registered on a CLI11 app and writes a bash, zsh or fish completion script
 * from them. CompletionScript has Collect turn the app into a Program of plain Items, with
 * Describe working out each option's names, help and kind of value, and then passes it to the
 * writer for the chosen shell. The writers only put text together, so quoting for the target shell
 * happens there and not in Collect. AddCompletionOption ties this to the parse: the script is
 * built when the option's callback runs.
 */
#include "completion.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <iostream>
#include <sstream>

namespace completion {

namespace {

// None covers both a flag and a value of unknown type; Item::takesValue tells the two apart.
enum class Value { None, File, Port, Choices };

// One option or positional argument as the scripts need it.
struct Item {
    std::vector<std::string> names;  // "-p", "--port"; empty for a positional argument
    bool takesValue = false;
    // Only the zsh writer reads this, to let an option or positional be offered again.
    bool repeatable = false;
    Value value = Value::None;
    std::vector<std::string> choices;
    std::string valueName;  // what the value is called in zsh's messages
    std::string help;       // one short line
};

// The name must be the whole type or be followed by the colon that introduces a validator's
// description: "FILE" and "FILE:x" match "FILE", while "FILENAME" does not.
bool StartsWithType(const std::string& type, const std::string& name) {
    return type.rfind(name, 0) == 0 && (type.size() == name.size() || type[name.size()] == ':');
}

// The description's first clause without its remarks in parentheses, on one line, at most
// 60 characters.
std::string ShortHelp(const std::string& description) {
    std::string text;
    int depth = 0;
    for (char c : description) {
        if (c == '(') {
            // Dropping the spaces before the parenthesis keeps the gap single: "port (COM3) to
            // use" becomes "port to use". The depth counter lets nested parentheses vanish as a
            // whole, and a closing one without a partner is kept as text.
            ++depth;
            while (!text.empty() && text.back() == ' ') text.pop_back();
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            text += c == '\n' || c == '\t' ? ' ' : c;
        }
    }
    // Each cut works on what the previous one left, so the earliest separator in the text wins
    // whatever the order of this list. A full stop at the very end stays, as no space follows it.
    for (const char* stop : {"; ", ", e.g.", ". "}) {
        const std::size_t at = text.find(stop);
        if (at != std::string::npos) text.resize(at);
    }
    constexpr std::size_t kMax = 60;
    if (text.size() > kMax) {
        // The search starts at index 57, so at most 57 bytes are kept and the three dots bring the
        // result to 60 at most. A text with no space to break at is cut hard at 57.
        std::size_t cut = text.rfind(' ', kMax - 3);
        if (cut == std::string::npos || cut == 0) cut = kMax - 3;
        text = text.substr(0, cut) + "...";
    }
    return text;
}

Item Describe(const CLI::Option& option) {
    Item item;
    for (const std::string& s : option.get_snames()) item.names.push_back("-" + s);
    for (const std::string& l : option.get_lnames()) item.names.push_back("--" + l);
    item.takesValue = option.get_expected_max() > 0;  // 0 for a flag
    item.repeatable = option.get_expected_max() > 1;
    item.help = ShortHelp(option.get_description());
    if (!option.get_lnames().empty()) {
        item.valueName = option.get_lnames().front();
    } else {
        // Without a long name the positional name is taken, in lower case.
        item.valueName = option.get_name(true);
        for (char& c : item.valueName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // In zsh's specs a colon separates the message from the action, so other characters than
    // letters, digits and hyphens become spaces: "baud_rate" is shown as "baud rate".
    for (char& c : item.valueName) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = ' ';
    }

    // The type name, followed by the descriptions of its validators: "FILE", "TEXT:{a,b}".
    const std::string type = option.get_type_name();
    // For "TEXT:{a,b}" the marker is found at 4 and the closing brace at 9, so three characters
    // from index 6 are taken: "a,b". This test comes before the type names, so a file type with a
    // set of words offers the words.
    const std::size_t set = type.find(":{");
    if (set != std::string::npos && type.find('}', set) != std::string::npos) {
        const std::string list = type.substr(set + 2, type.find('}', set) - set - 2);
        std::stringstream in(list);
        for (std::string word; std::getline(in, word, ',');) {
            if (!word.empty()) item.choices.push_back(word);
        }
        item.value = Value::Choices;
    } else if (StartsWithType(type, "FILE") || StartsWithType(type, "PATH")) {
        item.value = Value::File;
    } else if (StartsWithType(type, "PORT")) {
        item.value = Value::Port;
    }
    return item;
}

struct Program {
    std::string name;
    std::string function;  // the shell function's name: "_brenvik_flash"
    std::vector<Item> options;
    std::vector<Item> positionals;
    std::vector<std::string> portPatterns;
};

// Keeps the order in which CLI11 lists the options. That matters for positionals: zsh numbers them
// in this order, and bash and fish look at the first one only.
Program Collect(const CLI::App& app, const std::vector<std::string>& portPatterns) {
    Program program;
    program.name = app.get_name();
    program.function = "_";
    // Characters that may not suit a function name become underscores: "brenvik-flash" gives
    // "_brenvik_flash".
    for (char c : program.name) program.function += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    program.portPatterns = portPatterns;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty()) continue;  // hidden
        Item item = Describe(*option);
        // An option that has both a flag name and a positional name counts as an option only.
        if (item.names.empty()) {
            program.positionals.push_back(std::move(item));
        } else {
            program.options.push_back(std::move(item));
        }
    }
    return program;
}

std::string Join(const std::vector<std::string>& words, const std::string& between) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += between;
        out += w;
    }
    return out;
}

// 'text' for sh-like shells (bash, zsh).
std::string ShQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes in these shells, so the quote is closed,
            // an escaped one added and a new quote opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// 'text' for fish, where \ and ' are escaped inside single quotes.
std::string FishQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// ---- bash ---------------------------------------------------------------------------------

std::string BashValue(const Program& p, const Item& item) {
    // Returns one shell command that fills COMPREPLY. It reads $cur, so it may only stand in the
    // main function after cur has been set.
    switch (item.value) {
    case Value::File: return p.function + "_files \"$cur\"";
    case Value::Port: return p.function + "_ports \"$cur\"";
    case Value::Choices: return "mapfile -t COMPREPLY < <(compgen -W " + ShQuote(Join(item.choices, " ")) + " -- \"$cur\")";
    case Value::None: break;
    }
    return "COMPREPLY=()";
}

std::string Bash(const Program& p) {
    std::ostringstream out;
    out << "# bash completion for " << p.name << ", written by `" << p.name
        << " --completion bash` from its options.\n\n";
    out << p.function << "_files() {\n"
        << "    compopt -o filenames 2>/dev/null\n"
        << "    mapfile -t COMPREPLY < <(compgen -f -- \"$1\")\n"
        << "}\n\n";
    out << "# The serial ports present; file names when none of them fits.\n"
        << p.function << "_ports() {\n"
        << "    local ports\n"
        << "    ports=$(";
    for (std::size_t i = 0; i < p.portPatterns.size(); ++i) {
        // The pattern is quoted so that the shell leaves it alone and compgen -G expands it, at
        // the moment of completion, to the devices present then.
        out << (i ? "; " : "") << "compgen -G " << ShQuote(p.portPatterns[i]);
    }
    // With no patterns a command that does nothing stands in: the port list is empty and the
    // helper goes on to file names.
    if (p.portPatterns.empty()) out << ":";
    out << ")\n"
        << "    mapfile -t COMPREPLY < <(compgen -W \"$ports\" -- \"$1\")\n"
        << "    (( ${#COMPREPLY[@]} )) || " << p.function << "_files \"$1\"\n"
        << "}\n\n";

    // For "--port=/dev/tty" the current word is "/dev/tty" and the one before it "=", so prev is
    // taken from two words back, "--port". With the cursor right after the equals sign, prev is
    // right already and only cur must be emptied.
    out << p.function << "() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
        << "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        << "    # --option=value arrives as three words: --option, =, value.\n"
        << "    if [[ $cur == = ]]; then\n"
        << "        cur=\n"
        << "    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n"
        << "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
        << "    fi\n"
        << "    case $prev in\n";
    std::vector<std::string> all;
    for (const Item& item : p.options) {
        // Names are gathered before flags are skipped: a flag is offered as a word too, but needs
        // no case arm because no value follows it.
        all.insert(all.end(), item.names.begin(), item.names.end());
        if (!item.takesValue) continue;
        out << "        " << Join(item.names, "|") << ")\n"
            << "            " << BashValue(p, item) << "\n"
            << "            return ;;\n";
    }
    // Reached only when the previous word is not an option waiting for a value, so a value that
    // starts with a hyphen is not mistaken for an option name.
    out << "    esac\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W " << ShQuote(Join(all, " ")) << " -- \"$cur\")\n"
        << "        return\n"
        << "    fi\n";
    // Every other word completes like the first positional, whatever its place on the line.
    if (!p.positionals.empty()) {
        out << "    " << BashValue(p, p.positionals.front()) << "\n";
    } else {
        out << "    COMPREPLY=()\n";
    }
    out << "}\n\n"
        << "complete -F " << p.function << " " << p.name << "\n";
    return out.str();
}

// ---- zsh ----------------------------------------------------------------------------------

// An explanation inside [...] of one _arguments entry.
std::string ZshExplanation(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A bare closing bracket would end the explanation early. ShQuote is applied afterwards to
        // the whole entry, so quotes are left alone here.
        if (c == '[' || c == ']' || c == '\\' || c == ':') out += '\\';
        out += c;
    }
    return out;
}

std::string ZshAction(const Program& p, const Item& item) {
    // These are action forms of _arguments: a function to call, or a literal word list in
    // parentheses.
    switch (item.value) {
    case Value::File: return "_files";
    case Value::Port: return p.function + "_ports";
    case Value::Choices: return "(" + Join(item.choices, " ") + ")";
    case Value::None: break;
    }
    return " ";  // a value is expected; nothing to offer
}

std::string Zsh(const Program& p) {
    std::ostringstream out;
    // The #compdef tag has to be the very first line, since compinit looks for it there when it
    // scans the function directories.
    out << "#compdef " << p.name << "\n"
        << "# zsh completion for " << p.name << ", written by `" << p.name
        << " --completion zsh` from its options.\n\n";
    out << "# The serial ports present, and file names.\n"
        << p.function << "_ports() {\n"
        << "    local -a ports\n"
        << "    ports=(";
    // Patterns stay unquoted so that zsh expands them. The (N) qualifier makes one without a match
    // disappear; otherwise zsh would report an error.
    for (const std::string& pattern : p.portPatterns) out << " " << pattern << "(N)";
    out << " )\n"
        << "    _alternative 'ports:serial port:compadd -a ports' 'files:file:_files'\n"
        << "}\n\n";
    out << p.function << "() {\n"
        << "    _arguments -s -S";
    for (const Item& item : p.options) {
        // A leading "*" lets an option be given again. Otherwise the list of all its names, as in
        // "(-p --port)", stops the long form from being offered once the short one is used. A
        // single name needs no prefix.
        const std::string exclusive =
            item.repeatable ? "*" : item.names.size() > 1 ? "(" + Join(item.names, " ") + ")" : "";
        for (const std::string& name : item.names) {
            std::string entry = exclusive + name;
            // After "=" the value may follow the equals sign or be the next word; after "+" it may
            // be joined to the short option or be the next word.
            if (item.takesValue) entry += name.rfind("--", 0) == 0 ? "=" : "+";
            entry += "[" + ZshExplanation(item.help) + "]";
            if (item.takesValue) entry += ":" + item.valueName + ":" + ZshAction(p, item);
            out << " \\\n        " << ShQuote(entry);
        }
    }
    int position = 1;
    for (const Item& item : p.positionals) {
        // Only positionals that take one value use up a number; a repeatable one becomes "*" and
        // takes the remaining arguments.
        const std::string where = item.repeatable ? "*" : std::to_string(position++);
        out << " \\\n        " << ShQuote(where + ":" + item.valueName + ":" + ZshAction(p, item));
    }
    // When zsh autoloads the file, its body runs as the first call of the function, so the
    // function just defined must be called to answer that request. When the file is sourced
    // instead, it only registers the function.
    out << "\n}\n\n"
        << "if [[ ${funcstack[1]} == " << p.function << " ]]; then\n"
        << "    " << p.function << " \"$@\"\n"
        << "else\n"
        << "    compdef " << p.function << " " << p.name << "\n"
        << "fi\n";
    return out.str();
}

// ---- fish ---------------------------------------------------------------------------------

std::string Fish(const Program& p) {
    std::ostringstream out;
    out << "# fish completion for " << p.name << ", written by `" << p.name
        << " --completion fish` from its options.\n\n";
    // Fish offers file names by default. They are switched off for the whole command unless the
    // first positional takes a file or a port.
    const bool filesAfterOptions = !p.positionals.empty() && (p.positionals.front().value == Value::File ||
                                                              p.positionals.front().value == Value::Port);
    if (!filesAfterOptions) out << "complete -c " << p.name << " -f\n";
    // The patterns go into a for loop because fish lets a glob there match nothing, where an
    // ordinary command such as echo would fail.
    std::string ports = "for p in";
    for (const std::string& pattern : p.portPatterns) ports += " " + pattern;
    ports += "; echo $p; end";
    for (const Item& item : p.options) {
        out << "complete -c " << p.name;
        for (const std::string& name : item.names) {
            // Fish has three kinds of option: -l for "--port", -s for a single letter such as
            // "-p", and -o for a longer name after one hyphen.
            if (name.rfind("--", 0) == 0) {
                out << " -l " << name.substr(2);
            } else if (name.size() == 2) {
                out << " -s " << name.substr(1);
            } else {
                out << " -o " << name.substr(1);
            }
        }
        if (item.takesValue) {
            // -r demands a value, and -F allows file names even where -f has switched them off for
            // the command. -x is -r and -f together, for values that are never files.
            switch (item.value) {
            case Value::File: out << " -r -F"; break;
            case Value::Port: out << " -r -F -a " << FishQuote("(" + ports + ")"); break;
            case Value::Choices: out << " -x -a " << FishQuote(Join(item.choices, " ")); break;
            case Value::None: out << " -x"; break;
            }
        }
        out << " -d " << FishQuote(item.help) << "\n";
    }
    return out.str();
}

}  // namespace

std::optional<Shell> ShellNamed(std::string_view name) {
    if (name == "bash") return Shell::Bash;
    if (name == "zsh") return Shell::Zsh;
    if (name == "fish") return Shell::Fish;
    return std::nullopt;
}

std::string CompletionScript(const CLI::App& app, Shell shell, const std::vector<std::string>& portPatterns) {
    const Program program = Collect(app, portPatterns);
    switch (shell) {
    case Shell::Bash: return Bash(program);
    case Shell::Zsh: return Zsh(program);
    case Shell::Fish: return Fish(program);
    }
    return {};
}

void AddCompletionOption(CLI::App& app, std::vector<std::string> portPatterns) {
    // The lambda runs during the parse and holds the app by reference, so the app must stay alive
    // and in place until then. The patterns are moved into it. The empty group hides the option
    // from the help, and makes Collect leave it out of the script.
    app.add_option_function<std::string>(
           "--completion",
           [&app, patterns = std::move(portPatterns)](const std::string& name) {
               // The IsMember check runs before this callback, so the fallback to bash is not
               // expected to be used. The output is flushed before the exception leaves the parse.
               std::cout << CompletionScript(app, ShellNamed(name).value_or(Shell::Bash), patterns) << std::flush;
               throw CLI::Success();
           },
           "print the completion script for SHELL (bash, zsh or fish)")
        ->check(CLI::IsMember({"bash", "zsh", "fish"}))
        ->group("");
}

}  // namespace completion
