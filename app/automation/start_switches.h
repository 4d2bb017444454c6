// The start switches: "Embedding" or "Automation" after a '-' or a '/', in any case, make the
// program an automation server for this run; nothing else on the command line changes the start.
#pragma once

#include <QString>
#include <QStringList>

namespace automation {

enum class StartSwitch {
    None,
    Embedding,   // started by a client that embeds the object
    Automation,  // started by a client (or by the bus, through the activation file)
};

// The switch that one argument stands for, or None. The whole argument must be the switch:
// "-Automation", "/embedding"; "--Automation", "-Automation=1" and "/tmp/Automation" are not.
StartSwitch SwitchOf(const QString& argument);

// The switch of a command line given without the program's name. Embedding counts before
// Automation when both are given; either one means the program was started by automation.
StartSwitch FindStartSwitch(const QStringList& arguments);

inline bool StartedByAutomation(const QStringList& arguments)
{
    return FindStartSwitch(arguments) != StartSwitch::None;
}

}  // namespace automation
