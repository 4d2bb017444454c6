/*
 * Watches for local serial ports whose names match wildcard patterns and tells which came and went
 * between two looks. The constructor takes the first look, so ports already there are not reported
 * as new. Each Poll scans again, compares the result with the remembered set and replaces it; a
 * port that goes and returns between two polls is therefore not noticed.
 */
#include "port_watcher.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "port_list.h"

namespace cli {

// The pattern must cover the whole name. With "a*bc" and "abbc" the star first takes nothing, b
// matches, c fails on the second b; the star then takes one character more and the rest fits.
bool WildcardMatch(const std::string& pattern, const std::string& name) {
    // Greedy match with one backtrack point for the last `*`.
    std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            // The star takes one more character and the pattern after it starts afresh. An earlier
            // star never needs another try, as the last one can take up whatever it would have.
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up; only trailing stars may be left over, since they match nothing too.
    return p == pattern.size();
}

PortWatcher::PortWatcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    present_ = Scan();
}

std::set<std::string> PortWatcher::Scan() const {
    std::set<std::string> found;
#ifdef _WIN32
    const auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    for (const std::string& port : serial::ListSerialPorts().paths) {
        for (const std::string& pattern : patterns_) {
            if (WildcardMatch(upper(pattern), upper(port))) found.insert(port);
        }
    }
    return found;
#else
    namespace fs = std::filesystem;
    for (const std::string& pattern : patterns_) {
        const fs::path full(pattern);
        const std::string leaf = full.filename().string();
        const fs::path dir = full.has_parent_path() ? full.parent_path() : fs::path(".");
        std::error_code ec;
        // A directory that is missing or can't be read sets ec and yields no ports, without an
        // exception; it is tried again at the next scan.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!WildcardMatch(leaf, name)) continue;
            // Only devices are ports: not a dangling link (a board's stable name left behind),
            // not a file that happens to match.
            std::error_code statError;
            if (!fs::is_character_file(it->path(), statError)) continue;
            // The path keeps the pattern's own directory, and the set drops a port that two
            // patterns both match.
            found.insert((dir / name).string());
        }
    }
    return found;
#endif
}

PortWatcher::Change PortWatcher::Poll() {
    const std::set<std::string> now = Scan();
    Change change;
    // set_difference needs both sides in the set's own order, so the sorting for display comes
    // only after it.
    std::set_difference(now.begin(), now.end(), present_.begin(), present_.end(),
                        std::back_inserter(change.appeared));
    std::set_difference(present_.begin(), present_.end(), now.begin(), now.end(),
                        std::back_inserter(change.vanished));
    std::sort(change.appeared.begin(), change.appeared.end(), serial::NaturalLess);
    std::sort(change.vanished.begin(), change.vanished.end(), serial::NaturalLess);
    present_ = now;
    return change;
}

std::vector<std::string> PortWatcher::Present() const {
    std::vector<std::string> ports(present_.begin(), present_.end());
    std::sort(ports.begin(), ports.end(), serial::NaturalLess);
    return ports;
}

}  // namespace cli
