/*
 * Checks how a request body, a small JSON object, is turned into the one line of text a station
 * takes, or is refused with an error. A table of bodies and expected lines runs through a single
 * parameterised test, in which a null line marks a body that must be refused. The length bound has
 * a test of its own, since its bodies are built from the bound at run time.
 */
#include "action.h"

#include <gtest/gtest.h>

namespace {

struct ActionCase {
    const char* body;
    const char* line;  // null: refused
};

class ActionLineTest : public testing::TestWithParam<ActionCase> {};

TEST_P(ActionLineTest, GivesTheStationsLineOrRefuses) {
    const ActionCase& c = GetParam();
    std::string error;
    const std::optional<std::string> line = dashboard::ActionLine(c.body, error);
    if (c.line) {
        ASSERT_TRUE(line.has_value()) << c.body << ": " << error;
        EXPECT_EQ(*line, c.line);
    } else {
        EXPECT_FALSE(line.has_value()) << c.body << " gave " << line.value_or("");
        EXPECT_FALSE(error.empty());
    }
}

// Space around the wanted text is dropped, so " 3\t" gives "3", but a space inside a slot is
// refused, because "3 SN-1" would read as a scan. With "all", a slot sent along is ignored.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ActionLineTest,
    testing::Values(
        ActionCase{R"({"action":"next","slot":"3"})", "3"},
        ActionCase{R"({"action":"reflash","slot":"b"})", "b"},
        ActionCase{R"({"action":"next","slot":" 3\t"})", "3"},
        ActionCase{R"({"action":"all"})", "all"},
        ActionCase{R"({"action":"all","slot":"3"})", "all"},
        ActionCase{R"({"action":"scan","text":"SN-0001"})", "SN-0001"},
        ActionCase{R"({"action":"scan","text":"3 SN-0001\r"})", "3 SN-0001"},
        ActionCase{R"({"action":"scan","text":"序列号-7"})", "序列号-7"},
        // Not an action.
        ActionCase{"", nullptr}, ActionCase{"next", nullptr}, ActionCase{"[]", nullptr},
        ActionCase{R"({"action":"next","slot":"3")", nullptr},
        ActionCase{R"({"slot":"3"})", nullptr}, ActionCase{R"({"action":3,"slot":"3"})", nullptr},
        ActionCase{R"({"action":"erase","slot":"3"})", nullptr},
        ActionCase{R"({"action":"next"})", nullptr}, ActionCase{R"({"action":"next","slot":""})", nullptr},
        ActionCase{R"({"action":"next","slot":"  "})", nullptr}, ActionCase{R"({"action":"next","slot":3})", nullptr},
        // A slot that would be another line of the station's: every slot, a scan.
        ActionCase{R"({"action":"next","slot":"all"})", nullptr},
        ActionCase{R"({"action":"reflash","slot":"3 SN-1"})", nullptr},
        // A line end would make two lines of one.
        ActionCase{R"({"action":"scan","text":"SN-1\nall"})", nullptr},
        ActionCase{R"({"action":"scan","text":"SN-1\u0000"})", nullptr},
        ActionCase{R"({"action":"scan","text":"SN\u001b[2J"})", nullptr},
        ActionCase{R"({"action":"scan"})", nullptr}));

TEST(ActionLine, RefusesABodyPastTheBound) {
    // The text around the filler is 27 characters, so this body is 27 past the bound.
    std::string body = R"({"action":"scan","text":")" + std::string(dashboard::MAX_ACTION_BODY, 'x') + "\"}";
    std::string error;
    EXPECT_FALSE(dashboard::ActionLine(body, error).has_value());
    // With 30 fewer fillers the body is 3 under the bound, so the refusal above was for length
    // alone.
    body = R"({"action":"scan","text":")" + std::string(dashboard::MAX_ACTION_BODY - 30, 'x') + "\"}";
    ASSERT_LE(body.size(), dashboard::MAX_ACTION_BODY);
    EXPECT_TRUE(dashboard::ActionLine(body, error).has_value()) << error;
}

}  // namespace
