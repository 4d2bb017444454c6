// The station's eyes: which serial ports appeared or vanished since the last look.
//
// Ports are device paths matched by patterns whose last component may hold wildcards
// ("/dev/ttyUSB*", "/tmp/bench/board?"): `*` any run of characters, `?` one character. The
// directories themselves are named literally. Only character devices (or links to them) count.
// Windows has no device files: there the patterns match the names of the registry's port list
// (serial::ListSerialPorts), in any case ("COM*", "com1?").
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace cli {

// The patterns the station watches when none are given: USB serial adapters and ACM boards;
// on Windows every COM port.
#ifdef _WIN32
inline const std::vector<std::string> DEFAULT_WATCH_PATTERNS = {"COM*"};
#else
inline const std::vector<std::string> DEFAULT_WATCH_PATTERNS = {"/dev/ttyUSB*", "/dev/ttyACM*"};
#endif

// True when `name` matches `pattern` (`*` and `?` wildcards, no escapes).
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Where the station's ports come from: the machine's device files (PortWatcher) or the boards
// announced on the network (NetworkWatcher). The station asks every 250 ms what changed.
class PortSource {
public:
    // What people call a port besides its name: an announced board's service and host.
    struct Announced {
        std::string service;
        std::string host;
    };
    struct Change {
        std::vector<std::string> appeared;  // in natural order
        std::vector<std::string> vanished;
        std::map<std::string, Announced> announced;  // of ports that appeared, where known
        std::vector<std::string> notices;            // one line each, for standard error
    };
    virtual ~PortSource() = default;
    // Looks again. A port that is there now and was not at the last look has appeared.
    virtual Change Poll() = 0;
};

class PortWatcher : public PortSource {
public:
    // Takes the ports present now as seen: they are reported only after they vanish and come
    // back (a board unplugged and plugged in again).
    explicit PortWatcher(std::vector<std::string> patterns);

    Change Poll() override;

    // The ports present at the last look, in natural order.
    std::vector<std::string> Present() const;

private:
    std::set<std::string> Scan() const;

    std::vector<std::string> patterns_;
    std::set<std::string> present_;
};

}  // namespace cli
