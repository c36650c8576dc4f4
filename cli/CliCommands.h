#pragma once

#include "common/Paths.h"

#include <optional>
#include <QString>
#include <QStringList>

namespace korvalen::cli {

// Exit codes of every command.
enum ExitCode
{
    AllDone = 0,
    SomeFailed = 1,
    UsageError = 2, // also a configuration error
    NothingMatched = 3,
};

// How long a transfer waits by default for the staging folder, or a staged name, that another
// transfer holds (--wait).
constexpr int DefaultWaitSeconds = 600;

// A command line taken apart: the command, its arguments and its options.
struct Invocation
{
    QString command;
    QStringList arguments;
    bool json = false;
    QString configFolder; // --config; empty: FilesFolderOf decides
    bool withFile = false;
    bool withoutFile = false;
    std::optional<bool> compress; // --compress / --no-compress; unset: the setting decides
    bool force = false;
    QString mapFile;
    bool stopOnError = false;
    std::optional<QString> record;        // --record: the record's key, in place of the value
    int waitSeconds = DefaultWaitSeconds; // --wait
};

// The folder of Settings.ini, Settings.udl and temp for a run: the --config folder when one
// is given, else the one the executable's place gives (ChooseFilesFolder).
FilesFolder FilesFolderOf(const QString& configFolder);

class Output;

// Runs the command, printing to out; the result is the exit code. Configuration errors give
// UsageError.
int Run(const Invocation& invocation, const Output& out);

// A filter value as a folder name, reversibly: "%", "/", "\", control characters and the
// characters Windows refuses in names (":*?\"<>|") become %XX (UTF-8 bytes, upper-case hex);
// "." and ".." become "%2E" and "%2E%2E"; the empty value becomes "%".
QString FolderNameFor(const QString& value);
// The inverse of FolderNameFor.
QString ValueOfFolderName(const QString& folder);

} // namespace korvalen::cli
