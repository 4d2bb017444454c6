// Which command lines make the program an automation server.
#include <gtest/gtest.h>

#include "start_switches.h"

using automation::FindStartSwitch;
using automation::StartSwitch;

namespace {

// One row of the table below: a command line and the switch that must be found in it.
struct SwitchCase {
    QStringList arguments;
    StartSwitch expected;
};

// googletest prints the parameter of a failed row with this. It finds the operator through the
// type's namespace, so the two have to stay together. The quotes make a leading blank visible, as
// in " -Automation".
std::ostream& operator<<(std::ostream& out, const SwitchCase& c)
{
    return out << '"' << c.arguments.join(u' ').toStdString() << '"';
}

class StartSwitchTable : public testing::TestWithParam<SwitchCase> {};

TEST_P(StartSwitchTable, FindsTheSwitchThatChangesTheStart)
{
    EXPECT_EQ(FindStartSwitch(GetParam().arguments), GetParam().expected);
    // Both switches count as a start by automation, so the same row also gives the expected answer
    // of this function.
    EXPECT_EQ(automation::StartedByAutomation(GetParam().arguments), GetParam().expected != StartSwitch::None);
}

// Only a whole argument counts. "/dev/ttyUSB0" begins with a slash like a switch, but
// "dev/ttyUSB0" is not a switch word; in "--Automation" a dash is left over after the first one. A
// new switch needs rows for both leading characters and for its near misses.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, StartSwitchTable,
    testing::Values(
        SwitchCase{{}, StartSwitch::None},
        SwitchCase{{"-Embedding"}, StartSwitch::Embedding},
        SwitchCase{{"/Embedding"}, StartSwitch::Embedding},
        SwitchCase{{"-Automation"}, StartSwitch::Automation},
        SwitchCase{{"/Automation"}, StartSwitch::Automation},
        // Any case.
        SwitchCase{{"/embedding"}, StartSwitch::Embedding},
        SwitchCase{{"-AUTOMATION"}, StartSwitch::Automation},
        SwitchCase{{"/aUtOmAtIoN"}, StartSwitch::Automation},
        // Anywhere on the line, among other arguments (port paths).
        SwitchCase{{"/dev/ttyUSB0", "-Automation"}, StartSwitch::Automation},
        SwitchCase{{"/dev/ttyUSB0", "/Embedding", "/dev/pts/3"}, StartSwitch::Embedding},
        // Both: embedding counts first, whatever the order.
        SwitchCase{{"-Automation", "-Embedding"}, StartSwitch::Embedding},
        // Not switches: no leading '-' or '/', a second dash, a prefix or suffix, a path, an
        // abbreviation, other switches of the platform.
        SwitchCase{{"Automation"}, StartSwitch::None},
        SwitchCase{{"Embedding"}, StartSwitch::None},
        SwitchCase{{"--Automation"}, StartSwitch::None},
        SwitchCase{{"-Automation=1"}, StartSwitch::None},
        SwitchCase{{"-Automations"}, StartSwitch::None},
        SwitchCase{{"-Embed"}, StartSwitch::None},
        SwitchCase{{"/tmp/Automation"}, StartSwitch::None},
        SwitchCase{{"\\Automation"}, StartSwitch::None},
        SwitchCase{{" -Automation"}, StartSwitch::None},
        SwitchCase{{"-"}, StartSwitch::None},
        SwitchCase{{"/"}, StartSwitch::None},
        SwitchCase{{"-RegServer"}, StartSwitch::None},
        SwitchCase{{"/Unregserver"}, StartSwitch::None},
        SwitchCase{{"--version"}, StartSwitch::None}));

TEST(StartSwitch, OneArgumentIsOneSwitch)
{
    EXPECT_EQ(automation::SwitchOf(QStringLiteral("-automation")), StartSwitch::Automation);
    // An argument is not split at blanks: two switches inside one argument match neither word.
    EXPECT_EQ(automation::SwitchOf(QStringLiteral("-Automation -Embedding")), StartSwitch::None);
    // An empty argument has no leading character to look at and must simply give None.
    EXPECT_EQ(automation::SwitchOf(QString()), StartSwitch::None);
}

}  // namespace
