#include "input_hold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using window_model::InputHoldQueue;

// A script of pumps beginning ('('), ending (')') and input arriving (a letter), and what
// comes of each: whether a begin is the outermost, whether input is held, what an end releases.
struct HoldCase {
    const char* name;
    const char* script;
    // One entry per event: "outer"/"inner" for '(', "held"/"passes" for a letter, the released
    // letters (or "-" for none) for ')'.
    std::vector<std::string> results;
};

class InputHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(InputHold, HeldWhileAnyPumpRunsReleasedInOrderWhenTheOutermostEnds) {
    const HoldCase& c = GetParam();
    // Move-only input, as a window keeps its events.
    InputHoldQueue<std::unique_ptr<char>> queue;
    std::vector<std::string> results;
    for (const char* p = c.script; *p != '\0'; ++p) {
        if (*p == '(') {
            results.push_back(queue.Begin() ? "outer" : "inner");
        } else if (*p == ')') {
            std::string released;
            for (const auto& input : queue.End()) released += *input;
            results.push_back(released.empty() ? "-" : released);
        } else {
            results.push_back(queue.Offer(std::make_unique<char>(*p)) ? "held" : "passes");
        }
    }
    EXPECT_EQ(results, c.results);
    EXPECT_FALSE(queue.Holding());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, InputHold,
    ::testing::Values(HoldCase{"no_pump", "ab", {"passes", "passes"}},
                      HoldCase{"one_pump", "(ab)c", {"outer", "held", "held", "ab", "passes"}},
                      HoldCase{"empty_pump", "()", {"outer", "-"}},
                      HoldCase{"nested_pumps",
                               "(a(b)c)",
                               {"outer", "held", "inner", "held", "-", "held", "abc"}},
                      HoldCase{"pumps_one_after_another",
                               "(a)(b)",
                               {"outer", "held", "a", "outer", "held", "b"}},
                      HoldCase{"an_end_without_a_pump", ")a", {"-", "passes"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
