#pragma once

#include "data/Connection.h"

#include <QList>
#include <QString>

namespace korvalen {

// The three columns of the working table a transfer works on.
struct Columns
{
    QString blob;     // holds the stored content
    QString filter;   // the value a record is picked by
    QString fileName; // the stored file's name
};

// The settings the window and the settings window work with, held for the whole run by
// the data module. The accessors carry the names the settings file gives the columns.
struct Settings
{
    QString Table;             // the working table
    Columns columns;           // its BLOB, filter and file-name columns
    bool FlagCompress = false; // compress on upload
    // Uploads also compare the server's SHA-256 of the stored content (the stored length is
    // always compared); off unless the file says so. Only korvalen-cli and the connection read it.
    bool CheckHash = false;

    QString& Fields() { return columns.blob; }
    const QString& Fields() const { return columns.blob; }
    QString& Filtr() { return columns.filter; }
    const QString& Filtr() const { return columns.filter; }
    QString& Def() { return columns.fileName; }
    const QString& Def() const { return columns.fileName; }

    // The four names are all set.
    bool complete() const
    {
        return !Table.isEmpty() && !Fields().isEmpty() && !Filtr().isEmpty() && !Def().isEmpty();
    }
};

// The keys of section "Table" of Settings.ini.
enum class SettingKey
{
    Table,
    Fields,
    Filtr,
    Def,
    FlagCompress,
    CheckHash
};

// Settings.ini in the folder of the program's files (ExeFolder).
QString SettingsFilePath();

// Writes one key of section "Table" of the file at path straight away (IniFile's errors are
// raised). The flag has a name of its own: a string literal would convert to bool first.
void WriteSetting(const QString& path, SettingKey key, const QString& value);
void WriteFlagSetting(const QString& path, SettingKey key, bool value);

// Reads the settings of section "Table" from the file at path: a missing file or key keeps
// the value in current, except the flags: FlagCompress defaults to true, CheckHash to false.
// Errors of IniFile (a file that is too large or not text) are raised.
Settings ReadSettingsFile(const QString& path, Settings current = {});

// Why def cannot be the file-name column of the table (an upload would rewrite the filter
// value or a key of the record), or empty when it can. fields: the table's columns.
QString FileNameColumnProblem(const QList<data::FieldDef>& fields, const QString& table,
                              const QString& filter, const QString& def);

} // namespace korvalen
