#pragma once

#include <QString>

namespace korvalen {

// The five settings of section "Table" of Settings.ini, as the window and the command line
// both read them.
struct StoredSettings
{
    QString table;            // "Table": the working table
    QString fields;           // "Fields": the BLOB column
    QString filtr;            // "Filtr": the filter column
    QString def;              // "Def": the file-name column
    bool flagCompress = true; // "FlagCompress": compress on upload

    // The four names are all set.
    bool complete() const
    {
        return !table.isEmpty() && !fields.isEmpty() && !filtr.isEmpty() && !def.isEmpty();
    }
};

// Reads the settings from the file at path: a missing file or key keeps the value in
// current, except the flag, which defaults to true. Errors of IniFile (a file that is too
// large or not text) are raised.
StoredSettings ReadSettingsFile(const QString& path, StoredSettings current = {});

} // namespace korvalen
