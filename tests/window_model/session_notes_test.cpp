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

// The success box opens when the upgrade is over and stays until the user closes it: the
// upgrade's time ends when it opens. A box while the upgrade still runs (an error of the port
// that does not end it) changes nothing.
TEST(SessionNotes, TheUpgradesTimeEndsWhenItsEndsBoxOpens) {
    SessionNotes notes(false);
    notes.OnUpgradeButton(false, 10.0, "", 0);
    notes.OnBoxShown(11.0, false);  // still running
    notes.OnBoxShown(14.5, true);   // the success box
    notes.OnBoxShown(20.0, true);   // another box before the button: the first one counts
    EXPECT_EQ(notes.OnUpgradeButton(true, 38.0, "succeeded", 0).value_or(""), "upgrade ended: succeeded after 4.5 s, 0 repeated requests");
    // The next upgrade is timed afresh; a failure (no box) ends with the button.
    notes.OnUpgradeButton(false, 40.0, "", 0);
    EXPECT_EQ(notes.OnUpgradeButton(true, 65.0, "failed: no response", 0).value_or(""),
              "upgrade ended: failed: no response after 25.0 s, 0 repeated requests");
    notes.OnBoxShown(66.0, true);  // no upgrade runs: nothing to time
    notes.OnUpgradeButton(false, 70.0, "", 0);
    EXPECT_EQ(notes.OnUpgradeButton(true, 71.0, "succeeded", 0).value_or(""), "upgrade ended: succeeded after 1.0 s, 0 repeated requests");
}

TEST(SessionNotes, TheSimulatorsPortAndTheReplyDrivenModeAreNamed) {
    SessionNotes notes(false);
    EXPECT_EQ(notes.OnPortButtonText(PORT_OPEN_BUTTON_TEXT, true).value_or(""),
              "port opened at 19200 bit/s (simulated board)");
    EXPECT_EQ(notes.OnUpgradeButton(false, 1.0, "", 0).value_or(""), "upgrade started (reply-driven)");
    EXPECT_EQ(notes.OnPortButtonText(PORT_CLOSED_BUTTON_TEXT, true).value_or(""), "port closed (simulated board)");
}

}  // namespace
