#include "session_notes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using window_model::PORT_CLOSED_BUTTON_TEXT;
using window_model::PORT_OPEN_BUTTON_TEXT;
using window_model::SessionNotes;

// One thing the controller did to the buttons, and the log file's line it should make (empty:
// none).
struct Step {
    enum Kind { PortText, UpgradeButton } kind;
    std::string text;  // PortText
    bool enabled;      // UpgradeButton
    double seconds;
    std::string line;
};

std::string Apply(SessionNotes& notes, const Step& step) {
    std::optional<std::string> line;
    if (step.kind == Step::PortText)
        line = notes.OnPortButtonText(step.text, false);
    else
        line = notes.OnUpgradeButton(step.enabled, step.seconds, "no response", 2);
    return line.value_or("");
}

TEST(SessionNotes, OnlyAChangeOfWhatTheButtonsOfferMakesALine) {
    // Initialise sets "打开串口" once more, a refused press enables the upgrade button that was
    // never disabled, a second text of the same kind changes nothing.
    const std::vector<Step> steps = {
        {Step::PortText, PORT_CLOSED_BUTTON_TEXT, false, 0, ""},
        {Step::UpgradeButton, "", true, 0.5, ""},
        {Step::PortText, PORT_OPEN_BUTTON_TEXT, false, 0, "port opened at 19200 bit/s"},
        {Step::PortText, PORT_OPEN_BUTTON_TEXT, false, 0, ""},
        {Step::UpgradeButton, "", false, 10.0, "upgrade started (paced)"},
        {Step::UpgradeButton, "", false, 10.5, ""},
        {Step::UpgradeButton, "", true, 22.5, "upgrade ended: no response after 12.5 s, 2 repeated requests"},
        {Step::UpgradeButton, "", true, 23.0, ""},
        {Step::PortText, PORT_CLOSED_BUTTON_TEXT, false, 0, "port closed"},
        {Step::PortText, "something else", false, 0, ""},
    };
    SessionNotes notes(true);
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(Apply(notes, steps[i]), steps[i].line) << "step " << i;
    EXPECT_FALSE(notes.PortShownOpen());
    EXPECT_FALSE(notes.UpgradeRunning());
}

// The controller's end makes the line at once, with the upgrade's time: after a success it
// waits only for the box's text and comes as the box opens — the box may stay open for long,
// and the button enabled after it adds nothing. A failure's line comes at once. A press whose
// port would not reopen ends without the controller's end: the button writes the line then.
TEST(SessionNotes, TheEndsLineComesWhenTheUpgradeEndsNotWhenItsBoxCloses) {
    SessionNotes notes(false);
    notes.OnUpgradeButton(false, 10.0, "", 0);
    EXPECT_EQ(notes.OnUpgradeEnded(14.5, "succeeded", 1, true), std::nullopt);
    EXPECT_EQ(notes.OnBoxShown().value_or(""), "upgrade ended: succeeded after 4.5 s, 1 repeated request");
    EXPECT_FALSE(notes.UpgradeRunning());
    EXPECT_EQ(notes.OnUpgradeButton(true, 38.0, "succeeded", 1), std::nullopt);  // the box closed
    EXPECT_EQ(notes.OnBoxShown(), std::nullopt);                                  // another box
    EXPECT_EQ(notes.OnUpgradeEnded(39.0, "succeeded", 1), std::nullopt);          // nothing runs

    notes.OnUpgradeButton(false, 40.0, "", 0);
    EXPECT_EQ(notes.OnUpgradeEnded(65.0, "failed: no response", 0).value_or(""),
              "upgrade ended: failed: no response after 25.0 s, 0 repeated requests");
    EXPECT_EQ(notes.OnUpgradeButton(true, 65.0, "failed: no response", 0), std::nullopt);

    notes.OnUpgradeButton(false, 70.0, "", 0);
    EXPECT_EQ(notes.OnUpgradeButton(true, 71.0, "failed: the port could not be reopened", 0).value_or(""),
              "upgrade ended: failed: the port could not be reopened after 1.0 s, 0 repeated requests");

    // A success whose box never came: the button gives the line kept for it.
    notes.OnUpgradeButton(false, 80.0, "", 0);
    EXPECT_EQ(notes.OnUpgradeEnded(82.0, "succeeded", 0, true), std::nullopt);
    EXPECT_EQ(notes.OnUpgradeButton(true, 90.0, "succeeded", 0).value_or(""),
              "upgrade ended: succeeded after 2.0 s, 0 repeated requests");
}

TEST(SessionNotes, TheSimulatorsPortAndTheReplyDrivenModeAreNamed) {
    SessionNotes notes(false);
    EXPECT_EQ(notes.OnPortButtonText(PORT_OPEN_BUTTON_TEXT, true).value_or(""),
              "port opened at 19200 bit/s (simulated board)");
    EXPECT_EQ(notes.OnUpgradeButton(false, 1.0, "", 0).value_or(""), "upgrade started (reply-driven)");
    EXPECT_EQ(notes.OnPortButtonText(PORT_CLOSED_BUTTON_TEXT, true).value_or(""), "port closed (simulated board)");
}

}  // namespace
