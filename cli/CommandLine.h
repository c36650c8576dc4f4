#pragma once

#include "cli/CliCommands.h"

#include <QString>
#include <QStringList>

namespace korvalen::cli {

// A command line of korvalen-cli, checked: what to do, and for a command its Invocation.
struct CommandLine
{
    enum class Action
    {
        Run,     // run invocation.command
        Help,    // --help: print the help
        Version, // --version: the version and the folder of the files (invocation.configFolder)
        Usage    // a usage error: say `error`; invocation.command is the command, if known
    };

    Action action = Action::Run;
    Invocation invocation;
    QString error;
};

// Takes the arguments after the program's name apart.
CommandLine ParseCommandLine(const QStringList& args);

// Whether --json is among the arguments: known before the command line is checked, so that a
// usage error also ends with the summary a script reads.
bool WantsJson(const QStringList& args);

} // namespace korvalen::cli
