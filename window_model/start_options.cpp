/*
 * Turns the argument list into a StartOptions in one left-to-right pass, printing nothing: help,
 * version and errors come back as fields for the caller to act on. Exact option names are tried
 * first, then the automation switches, then a bare word as the firmware file. A bad argument does
 * not stop the pass, so later options still take effect.
 */
#include "start_options.h"

#include <cstring>

namespace window_model {

namespace {

// ASCII only, so matching does not depend on the locale as std::tolower would.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsStartSwitch(const std::string& argument, const char* name) {
    if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/')) return false;
    const std::size_t length = std::strlen(name);
    // Equal lengths keep argument[i + 1] in range and rule out prefixes: "/automation" has 11
    // characters, less the slash 10, as in "Automation".
    if (argument.size() - 1 != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (Lower(argument[i + 1]) != Lower(name[i])) return false;
    return true;
}

StartOptions ParseStartOptions(const std::vector<std::string>& arguments, bool strict) {
    StartOptions options;
    auto refuse = [&options](const std::string& why) {
        // Keeps the first problem; later ones are dropped.
        if (options.error.empty()) options.error = why;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "--help" || arg == "-h") {
            options.showHelp = true;
        } else if (arg == "--version") {
            options.showVersion = true;
        } else if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "--paced") {
            options.paced = true;
        } else if (arg == "--no-log-file") {
            options.noLogFile = true;
        } else if (arg == "--port") {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                refuse("--port needs a device path");
                continue;
            }
            // Advancing i consumes the path, so it is not read again as a firmware file.
            options.ports.push_back(arguments[++i]);
        } else if (arg.rfind("--port=", 0) == 0) {
            const std::string path = arg.substr(7);
            if (path.empty()) {
                refuse("--port needs a device path");
                continue;
            }
            options.ports.push_back(path);
        } else if (IsStartSwitch(arg, "Embedding")) {
            // Tested before the firmware branch, which would otherwise take "/Embedding" as a file
            // name.
            options.embedding = true;
        } else if (IsStartSwitch(arg, "Automation")) {
            options.automation = true;
        } else if (!arg.empty() && arg[0] != '-') {
            // A firmware file (the desktop passes the file opened with the program).
            if (options.firmwareFile.empty())
                options.firmwareFile = arg;
            else
                refuse("more than one firmware file: " + arg);
        } else if (strict) {
            // Reached by unmatched arguments starting with '-' and by empty ones.
            refuse("unknown argument: " + arg);
        }
    }
    return options;
}

}  // namespace window_model
