#pragma once

#include "data/Connection.h"

#include <QList>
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
    // "CheckHash": uploads also compare the server's SHA-256 of the stored content (the
    // stored length is always compared); off unless set.
    bool checkHash = false;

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

// Why def cannot be the file-name column of the table (an upload would rewrite the filter
// value or a key of the record), or empty when it can. fields: the table's columns.
QString FileNameColumnProblem(const QList<data::FieldDef>& fields, const QString& table,
                              const QString& filter, const QString& def);

} // namespace korvalen
