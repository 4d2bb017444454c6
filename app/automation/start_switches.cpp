/*
 * Compares whole arguments with two words, ignoring case, and reduces a command line to a single
 * switch.
 */
#include "start_switches.h"

namespace automation {

StartSwitch SwitchOf(const QString& argument)
{
    // The size test comes first, so argument[0] is not read from an empty string.
    if (argument.size() < 2 || (argument[0] != u'-' && argument[0] != u'/'))
        return StartSwitch::None;
    const QStringView word = QStringView(argument).mid(1);
    if (word.compare(u"Embedding", Qt::CaseInsensitive) == 0)
        return StartSwitch::Embedding;
    if (word.compare(u"Automation", Qt::CaseInsensitive) == 0)
        return StartSwitch::Automation;
    return StartSwitch::None;
}

StartSwitch FindStartSwitch(const QStringList& arguments)
{
    StartSwitch found = StartSwitch::None;
    for (const QString& argument : arguments) {
        const StartSwitch s = SwitchOf(argument);
        if (s == StartSwitch::Embedding)
            return s;
        // Remembered, not returned: "-Automation /Embedding" must still give Embedding.
        if (s == StartSwitch::Automation)
            found = s;
    }
    return found;
}

}  // namespace automation
