#include "close_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using window_model::CloseContext;
using window_model::CloseEnd;
using window_model::CloseRule;
using window_model::CloseStep;

// A close asked for, by the window's state and whether the question is already open.
struct RequestCase {
    bool upgradeActive;
    bool visible;
    bool automationHeld;
    bool questionOpen;
    CloseStep step;
};

class CloseRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(CloseRequest, AsksOnlyWhileAVisibleUnheldWindowRunsAnUpgrade) {
    const RequestCase& c = GetParam();
    CloseRule rule;
    if (c.questionOpen) rule.QuestionOpened();
    EXPECT_EQ(rule.OnCloseRequested(CloseContext{c.upgradeActive, c.visible, c.automationHeld}), c.step);
}

INSTANTIATE_TEST_SUITE_P(
    States, CloseRequest,
    ::testing::Values(
        // active visible held open
        RequestCase{false, true, false, false, CloseStep::Close},
        RequestCase{true, true, false, false, CloseStep::Ask},
        RequestCase{true, true, false, true, CloseStep::Refuse},  // a second close does not ask again
        RequestCase{true, false, false, false, CloseStep::Close},  // hidden: nobody to ask
        RequestCase{true, true, true, false, CloseStep::Close},    // held: it only hides
        RequestCase{true, false, true, false, CloseStep::Close},
        RequestCase{false, false, false, false, CloseStep::Close},
        RequestCase{false, true, true, false, CloseStep::Close}));

// The question has gone: answered "是" or not, with the upgrade running on or ended meanwhile.
struct AnswerCase {
    bool yes;
    bool upgradeActive;
    bool closes;
};

class CloseAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(CloseAnswer, ClosesOnYesOrWhenTheUpgradeHasEnded) {
    const AnswerCase& c = GetParam();
    CloseRule rule;
    rule.QuestionOpened();
    EXPECT_EQ(rule.QuestionClosed(c.yes, c.upgradeActive), c.closes);
    EXPECT_FALSE(rule.QuestionOpen());
    // The next close asks again.
    EXPECT_EQ(rule.OnCloseRequested(CloseContext{true, true, false}), CloseStep::Ask);
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseAnswer,
                         ::testing::Values(AnswerCase{true, true, true}, AnswerCase{false, true, false},
                                           AnswerCase{true, false, true}, AnswerCase{false, false, true}));

// The upgrade is seen running or ended while the question is open or not.
struct DismissCase {
    bool questionOpen;
    bool upgradeActive;
    bool dismiss;
};

class CloseDismiss : public ::testing::TestWithParam<DismissCase> {};

TEST_P(CloseDismiss, AnUpgradeThatEndsTakesAnOpenQuestionAway) {
    const DismissCase& c = GetParam();
    CloseRule rule;
    if (c.questionOpen) rule.QuestionOpened();
    EXPECT_EQ(rule.DismissQuestion(c.upgradeActive), c.dismiss);
}

INSTANTIATE_TEST_SUITE_P(States, CloseDismiss,
                         ::testing::Values(DismissCase{true, false, true}, DismissCase{true, true, false},
                                           DismissCase{false, false, false}, DismissCase{false, true, false}));

TEST(CloseRule, AHeldWindowOnlyHidesAfterTheClose) {
    EXPECT_EQ(CloseRule::AfterClose(true), CloseEnd::HideOnly);
    EXPECT_EQ(CloseRule::AfterClose(false), CloseEnd::EndWindow);
}

// The whole path: the question opens, a second close is refused, the upgrade ends and takes
// the question away as if answered "是", and the window closes.
TEST(CloseRule, TheUpgradeEndingWhileTheQuestionIsOpenLetsTheCloseGoAhead) {
    CloseRule rule;
    ASSERT_EQ(rule.OnCloseRequested({true, true, false}), CloseStep::Ask);
    rule.QuestionOpened();
    EXPECT_EQ(rule.OnCloseRequested({true, true, false}), CloseStep::Refuse);
    EXPECT_FALSE(rule.DismissQuestion(true));  // a tick: still running
    ASSERT_TRUE(rule.DismissQuestion(false));  // the success box
    EXPECT_TRUE(rule.QuestionClosed(true, false));
    EXPECT_FALSE(rule.DismissQuestion(false));
}

}  // namespace
