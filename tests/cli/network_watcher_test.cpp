// What the farm station makes of the boards announced from one look to the next: ports that
// appear with their service and host, ports that vanish, names filtered by --watch-glob.
#include <gtest/gtest.h>

#include "network_watcher.h"
#include "service_browser.h"

namespace {

using Present = std::map<std::string, cli::PortSource::Announced>;
using Ports = std::vector<std::string>;

discovery::Service Announced(const std::string& name, const std::string& port) {
    return {name, "_iostream._tcp", "local", "bench.local", port};
}

TEST(ServiceNameMatches, WildcardsWithoutRegardToCase) {
    struct Case {
        std::vector<std::string> patterns;
        const char* name;
        bool matches;
    } cases[] = {
        {{}, "anything", true},
        {{"bench1-*"}, "bench1-a", true},
        {{"BENCH1-*"}, "bench1-a", true},
        {{"bench1-*"}, "bench2-a", false},
        {{"bench?-a"}, "bench7-a", true},
        {{"spare", "bench*"}, "spare", true},
        {{"spare"}, "spare-x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::ServiceNameMatches(c.patterns, c.name), c.matches) << c.name;
    }
}

TEST(NetworkWatcherDiff, AppearVanishFilterAndMove) {
    Present present;
    // Two boards announced, one of them outside the patterns.
    cli::PortSource::Change change = cli::NetworkWatcher::Diff(
        present, {Announced("b-10", "rfc2217://10.0.0.2:4010"), Announced("b-2", "rfc2217://10.0.0.2:4002"),
                  Announced("spare", "rfc2217://10.0.0.3:4001")},
        {"b-*"}, &present);
    EXPECT_EQ(change.appeared, (Ports{"rfc2217://10.0.0.2:4002", "rfc2217://10.0.0.2:4010"}));  // natural order
    EXPECT_TRUE(change.vanished.empty());
    EXPECT_EQ(change.announced.at("rfc2217://10.0.0.2:4002").service, "b-2");
    EXPECT_EQ(change.announced.at("rfc2217://10.0.0.2:4002").host, "bench.local");

    // Still announced: nothing new.
    change = cli::NetworkWatcher::Diff(
        present, {Announced("b-10", "rfc2217://10.0.0.2:4010"), Announced("b-2", "rfc2217://10.0.0.2:4002")},
        {"b-*"}, &present);
    EXPECT_TRUE(change.appeared.empty());
    EXPECT_TRUE(change.vanished.empty());

    // One withdrawn, one at another address: the old port vanishes, the new one appears.
    change = cli::NetworkWatcher::Diff(present, {Announced("b-2", "rfc2217://10.0.0.9:4002")}, {"b-*"}, &present);
    EXPECT_EQ(change.appeared, Ports{"rfc2217://10.0.0.9:4002"});
    EXPECT_EQ(change.vanished, (Ports{"rfc2217://10.0.0.2:4002", "rfc2217://10.0.0.2:4010"}));

    // Two names for one address and port are one board.
    present.clear();
    change = cli::NetworkWatcher::Diff(
        present, {Announced("a", "rfc2217://10.0.0.2:4001"), Announced("b", "rfc2217://10.0.0.2:4001")}, {},
        &present);
    EXPECT_EQ(change.appeared, Ports{"rfc2217://10.0.0.2:4001"});
    EXPECT_EQ(change.announced.at("rfc2217://10.0.0.2:4001").service, "a");
}

}  // namespace
