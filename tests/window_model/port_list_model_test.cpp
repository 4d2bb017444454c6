/*
 * Drives the port list model through its start and its later refreshes, and checks the paths
 * listed, the selected index and the text of the entries. Start builds the first list from the
 * ports found; Refresh compares a new search with that list and with the window's selection, and
 * returns a new list or nothing when there is no change. The model remembers state between calls,
 * such as a selected port that vanished, so the refresh cases are scripts whose steps must run in
 * order on one model.
 */
#include "port_list_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using window_model::FoundPorts;
using window_model::NetworkPort;
using window_model::PortListModel;
using window_model::PortListShown;
using Paths = std::vector<std::string>;

const std::string A = "/dev/ttyACM0";
const std::string B = "/dev/ttyUSB0";
const std::string C = "/dev/ttyUSB1";
const std::string D = "/dev/ttyUSB2";
// Lies under the device directory, so its entry text is shortened like a machine port's, while
// EXTRA lies outside and keeps its full path.
const std::string SIM = "/dev/pts/7";
const std::string EXTRA = "/tmp/link";
// The values are the path to open, then the announced name and host, which serve only for the
// entry text.
const NetworkPort NET1{"rfc2217://127.0.0.1:3001", "bench1-a", "bench1.invalid"};
const NetworkPort NET2{"rfc2217://127.0.0.1:3002", "bench2-a", "bench2.invalid"};

// The list at start: what is listed and selected.
struct StartCase {
    const char* name;
    std::string simulator;
    Paths extra;
    FoundPorts found;
    Paths paths;
    // An index into paths, or -1 when nothing is listed.
    int selected;
    bool failed;
};

class PortListStart : public ::testing::TestWithParam<StartCase> {};

// Start returns the list and also stores it, so Listed must give the same paths. StartFailed is
// asked about the search result alone and does not depend on the model.
TEST_P(PortListStart, SimulatorFirstCommandLineLastSelectsSimulatorElseTheLast) {
    const StartCase& c = GetParam();
    PortListModel model(c.simulator, c.extra, "/dev");
    const PortListShown shown = model.Start(c.found);
    EXPECT_EQ(shown.paths, c.paths);
    EXPECT_EQ(shown.selected, c.selected);
    EXPECT_EQ(PortListModel::StartFailed(c.found), c.failed);
    EXPECT_EQ(model.Listed(), c.paths);
}

// With a simulator index 0 is selected, otherwise the last entry: {A, B, EXTRA} gives 2. The start
// counts as failed only when the device directory could not be opened (the third value false),
// even if the simulator or a command line port is still listed. A search that broke off half way,
// or at its first port, does not count as failed.
INSTANTIATE_TEST_SUITE_P(
    Start, PortListStart,
    ::testing::Values(StartCase{"machine_only", "", {}, {{A, B}, true}, {A, B}, 1, false},
                      StartCase{"with_command_line", "", {EXTRA}, {{A, B}, true}, {A, B, EXTRA}, 2, false},
                      StartCase{"with_simulator", SIM, {EXTRA}, {{A}, true}, {SIM, A, EXTRA}, 0, false},
                      StartCase{"nothing", "", {}, {{}, true}, {}, -1, false},
                      StartCase{"not_opened", "", {}, {{}, false, false}, {}, -1, true},
                      StartCase{"not_opened_with_command_line", "", {EXTRA}, {{}, false, false}, {EXTRA}, 0, true},
                      StartCase{"not_opened_with_simulator", SIM, {}, {{}, false, false}, {SIM}, 0, true},
                      StartCase{"failed_half_way", "", {}, {{A, B}, false}, {A, B}, 1, false},
                      StartCase{"failed_at_the_first_port", "", {}, {{}, false}, {}, -1, false},
                      StartCase{"network_between_machine_and_command_line", SIM, {EXTRA},
                                {{A}, true, true, {NET1, NET2}}, {SIM, A, NET1.path, NET2.path, EXTRA}, 0, false},
                      StartCase{"network_only_selects_the_last", "", {}, {{}, true, true, {NET1, NET2}},
                                {NET1.path, NET2.path}, 1, false},
                      // A port given on the command line keeps its place; one announced twice
                      // is listed once.
                      StartCase{"network_port_listed_once", "", {NET2.path},
                                {{A}, true, true, {NET1, NET2, NET1}}, {A, NET1.path, NET2.path}, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One refresh of a scenario: the ports found, the path the window has selected when it reads
// them (SAME: what the model selected last), and what the list becomes (nullopt: unchanged).
const char* const SAME = "<same>";

struct Step {
    FoundPorts found;
    // An empty string means that no listed port is selected. The pointers taken with c_str() come
    // from the constants above, which live as long as the program, so a step may keep them.
    const char* windowSelection;
    std::optional<PortListShown> expected;
};

struct RefreshCase {
    const char* name;
    Paths atStart;  // the machine's ports at start; the last one is selected
    std::vector<Step> steps;
};

// keepTyped tells the window to leave the text typed into the box alone when nothing is selected.
PortListShown Shown(Paths paths, int selected, bool keepTyped = false) { return {std::move(paths), selected, keepTyped}; }

class PortListRefresh : public ::testing::TestWithParam<RefreshCase> {};

// Runs the steps on one model, since a later result can depend on a port lost earlier. The trace
// gives the step number.
TEST_P(PortListRefresh, FollowsThePortsThatComeAndGo) {
    const RefreshCase& c = GetParam();
    PortListModel model("", {}, "/dev");
    // There is no simulator and no command line port here, so the last port of atStart begins as
    // the selected one.
    PortListShown last = model.Start({c.atStart, true});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        std::string selection = step.windowSelection;
        // SAME is replaced by the path at the last selected index, not by the index itself,
        // because ports that come or go shift the positions. A last selection of -1 becomes the
        // empty string.
        if (selection == SAME)
            selection = last.selected < 0 ? std::string() : last.paths[static_cast<std::size_t>(last.selected)];
        const std::optional<PortListShown> shown = model.Refresh(step.found, selection);
        SCOPED_TRACE("step " + std::to_string(i));
        // An ASSERT, because the lines below dereference both optionals.
        ASSERT_EQ(shown.has_value(), step.expected.has_value());
        if (!shown) continue;
        EXPECT_EQ(shown->paths, step.expected->paths);
        EXPECT_EQ(shown->selected, step.expected->selected);
        EXPECT_EQ(shown->keepTypedText, step.expected->keepTypedText);
        EXPECT_EQ(model.Listed(), shown->paths);
        // Reached only when the list changed. After an unchanged step the older list stays, and
        // the next SAME still refers to its selection.
        last = *shown;
    }
}

// The selection follows the path: with B selected, {D, A, B, C} moves it from index 1 to 2. A lost
// selection gives -1 without keeping the typed text, and the port is selected again when it
// returns, even if C, which comes after it, is new in the same refresh. If a new port appears as
// the selected one goes, as with {A, C}, it is selected at once and B is forgotten. With an empty
// selection the last new port is taken; if there is none, the typed text is kept.
INSTANTIATE_TEST_SUITE_P(
    Refresh, PortListRefresh,
    ::testing::Values(
        RefreshCase{"same_ports_change_nothing", {A, B}, {{{{A, B}, true}, SAME, std::nullopt}}},
        RefreshCase{"a_list_read_in_part_changes_nothing", {A, B}, {{{{A}, false}, SAME, std::nullopt}}},
        RefreshCase{"a_list_not_opened_changes_nothing",
                    {A, B},
                    {{{{}, false, false}, SAME, std::nullopt}, {{{}, false, false}, "", std::nullopt}}},
        RefreshCase{"a_new_port_keeps_the_selection_in_its_place",
                    {A, B},
                    {{{{A, B, C}, true}, SAME, Shown({A, B, C}, 1)}, {{{D, A, B, C}, true}, SAME, Shown({D, A, B, C}, 2)}}},
        RefreshCase{"the_user_s_selection_is_kept",
                    {A, B},
                    {{{{A, B, C}, true}, A.c_str(), Shown({A, B, C}, 0)}}},
        RefreshCase{"the_selected_port_vanishes_then_comes_back",
                    {A, B},
                    {{{{A}, true}, SAME, Shown({A}, -1, false)}, {{{A, B}, true}, SAME, Shown({A, B}, 1)}}},
        RefreshCase{"it_comes_back_before_a_port_that_came_since",
                    {A, B},
                    {{{{A}, true}, SAME, Shown({A}, -1)}, {{{A, B, C}, true}, SAME, Shown({A, B, C}, 1)}}},
        RefreshCase{"a_new_port_takes_the_place_of_the_vanished_one",
                    {A, B},
                    {{{{A, C}, true}, SAME, Shown({A, C}, 1)},
                     // B is no longer looked for once C was selected: the last new port is.
                     {{{A, B, C, D}, true}, "", Shown({A, B, C, D}, 3)},
                     {{{A, B}, true}, "", Shown({A, B}, -1, true)}}},
        RefreshCase{"with_nothing_selected_the_last_new_port_is_selected",
                    {A},
                    {{{{A, C, D}, true}, "", Shown({A, C, D}, 2)}}},
        RefreshCase{"with_nothing_selected_a_vanishing_port_keeps_the_typed_text",
                    {A, B},
                    {{{{B}, true}, "", Shown({B}, -1, true)}}},
        RefreshCase{"a_port_picked_after_the_loss_stays_when_the_lost_one_returns",
                    {A, B},
                    {{{{A}, true}, SAME, Shown({A}, -1)},
                     {{{A, C}, true}, A.c_str(), Shown({A, C}, 0)},
                     {{{A, B, C}, true}, SAME, Shown({A, B, C}, 0)}}},
        RefreshCase{"every_port_gone", {A, B}, {{{{}, true}, SAME, Shown({}, -1)}}},
        RefreshCase{"a_network_port_appears_after_the_machines_and_is_selected_when_none_is",
                    {A},
                    {{{{A}, true, true, {NET1}}, SAME, Shown({A, NET1.path}, 0)},
                     {{{A}, true, true, {NET1, NET2}}, "", Shown({A, NET1.path, NET2.path}, 2)},
                     {{{A}, true, true, {NET1, NET2}}, SAME, std::nullopt}}},
        RefreshCase{"the_selected_network_port_vanishes_then_comes_back",
                    {A},
                    {{{{A}, true, true, {NET1}}, NET1.path.c_str(), Shown({A, NET1.path}, 1)},
                     {{{A}, true, true, {}}, SAME, Shown({A}, -1, false)},
                     {{{A, B}, true, true, {NET1}}, "", Shown({A, B, NET1.path}, 2)}}},
        // The machine's list read in part changes nothing, announcements included.
        RefreshCase{"a_local_list_read_in_part_holds_back_the_network_ports",
                    {A},
                    {{{{A}, false, true, {NET1}}, SAME, std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A port found later goes in after the machine's other ports and before the command line's, so B
// lands between A and EXTRA.
TEST(PortListRefresh, TheSimulatorAndTheCommandLinesPortsStayAroundTheMachines) {
    PortListModel model(SIM, {EXTRA}, "/dev");
    model.Start({{A}, true});
    const std::optional<PortListShown> shown = model.Refresh({{A, B}, true}, SIM);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->paths, (Paths{SIM, A, B, EXTRA}));
    EXPECT_EQ(shown->selected, 0);
    // The same search again returns nothing, which shows that the comparison is with the list of
    // the last refresh and not with the one from Start.
    EXPECT_FALSE(model.Refresh({{A, B}, true}, SIM).has_value());
}

// The paths stay equal here, so comparing paths alone would report no change and the window would
// go on showing the old name. Refresh has to return a list for a changed text too.
TEST(PortListRefresh, AnAnnouncementRenamedAtTheSameAddressChangesItsTextAndKeepsTheSelection) {
    PortListModel model("", {}, "/dev");
    model.Start({{A}, true, true, {NET1}});
    NetworkPort renamed = NET1;
    renamed.name = "bench1-b";
    const std::optional<PortListShown> shown = model.Refresh({{A}, true, true, {renamed}}, NET1.path);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->paths, (Paths{A, NET1.path}));
    EXPECT_EQ(shown->selected, 1);
    EXPECT_EQ(model.EntryText(NET1.path), "bench1-b (bench1.invalid)");
}

struct EntryCase {
    std::string path;
    std::string text;
};

class PortListEntryText : public ::testing::TestWithParam<EntryCase> {};

// EntryText works without a call to Start: the shortening, the simulator's mark and the escaping
// need only the path and what the constructor was given.
TEST_P(PortListEntryText, NamesUnderTheDeviceDirectoryEscaped) {
    const PortListModel model(SIM, {}, "/dev");
    EXPECT_EQ(model.EntryText(GetParam().path), GetParam().text);
}

// The prefix is removed only as a whole directory with its slash, so "/devices/tty" stays as it
// is. "/dev/" also stays, since removing the prefix would leave an empty entry.
INSTANTIATE_TEST_SUITE_P(Entries, PortListEntryText,
                         ::testing::Values(EntryCase{"/dev/ttyUSB0", "ttyUSB0"}, EntryCase{"/dev/pts/3", "pts/3"},
                                           EntryCase{SIM, "pts/7 (模拟飞控)"}, EntryCase{"/dev/", "/dev/"},
                                           EntryCase{"/devices/tty", "/devices/tty"},
                                           EntryCase{"/tmp/link", "/tmp/link"},
                                           EntryCase{"/dev/tty\x1b[31m", "tty\\e[31m"}));

// A network port shows its announcement; the path stays what the item opens.
struct NetworkEntryCase {
    const char* name;
    NetworkPort port;
    std::string text;
};

class PortListNetworkEntryText : public ::testing::TestWithParam<NetworkEntryCase> {};

// The announcement is looked up by path, so Start must have seen the port before EntryText can
// show its name.
TEST_P(PortListNetworkEntryText, ServiceNameAndHostEscaped) {
    const NetworkEntryCase& c = GetParam();
    PortListModel model("", {}, "/dev");
    const PortListShown shown = model.Start({{A}, true, true, {c.port}});
    // The path in the list is compared unescaped, because it is what gets opened; only the entry
    // text is escaped.
    ASSERT_EQ(shown.paths, (Paths{A, c.port.path}));
    EXPECT_EQ(model.EntryText(c.port.path), c.text);
    EXPECT_EQ(model.EntryText(A), "ttyACM0");
}

// Without a host the brackets are left out. Without a name the path is shown, even when a host is
// known. Name and host are both escaped, so neither can break the entry into two lines or send a
// control sequence.
INSTANTIATE_TEST_SUITE_P(
    Entries, PortListNetworkEntryText,
    ::testing::Values(NetworkEntryCase{"name_and_host", NET1, "bench1-a (bench1.invalid)"},
                      NetworkEntryCase{"no_host", {NET1.path, "bench1-a", ""}, "bench1-a"},
                      NetworkEntryCase{"no_name_shows_the_path", {NET1.path, "", "bench1.invalid"}, NET1.path},
                      NetworkEntryCase{"escaped", {NET1.path, "evil\x1b[2J", "h\nost"}, "evil\\e[2J (h\\nost)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
