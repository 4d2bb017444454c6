// Shell completion scripts (bash, zsh, fish) written from a program's CLI11 options, so that
// they name exactly the options the program takes.
//
// What an option's value completes to comes from its type name (CLI::Option::type_name):
//   FILE, PATH      file names
//   PORT            the serial ports present (the given patterns), or file names
//   {a,b,c}         those words (CLI::IsMember adds them to the type name)
//   anything else   nothing: the shell shows the option's value is expected
// Positional arguments complete the same way. Options in no help group (hidden) are left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace completion {

enum class Shell { Bash, Zsh, Fish };

// "bash", "zsh", "fish"; nullopt for anything else.
std::optional<Shell> ShellNamed(std::string_view name);

// The completion script for `app`'s program (app.get_name()). `portPatterns` are shell globs
// of the serial devices that a PORT value offers (e.g. /dev/ttyUSB*).
std::string CompletionScript(const CLI::App& app, Shell shell,
                             const std::vector<std::string>& portPatterns = {});

// Adds the hidden option --completion SHELL to `app`: it prints the script on standard output
// and ends the parse with CLI::Success (exit status 0). Add it after every other option.
void AddCompletionOption(CLI::App& app, std::vector<std::string> portPatterns = {});

}  // namespace completion
