/*
 * Maps the settings onto keys of one section of an ini file and judges whether a column may hold
 * the file's name. Each read or write builds its own IniFile, so nothing is cached between calls
 * and each write reaches the disk by itself. Reading starts from the values the caller passes in
 * and hands them back overlaid with what the file holds.
 */
#include "settings/SettingsFile.h"

#include "common/Paths.h"
#include "settings/IniFile.h"

#include <algorithm>

namespace korvalen {

namespace {
const QString Section = QStringLiteral("Table");

QString KeyName(SettingKey key)
{
    switch (key) {
    case SettingKey::Table:
        return QStringLiteral("Table");
    case SettingKey::Fields:
        return QStringLiteral("Fields");
    case SettingKey::Filtr:
        return QStringLiteral("Filtr");
    case SettingKey::Def:
        return QStringLiteral("Def");
    case SettingKey::FlagCompress:
        return QStringLiteral("FlagCompress");
    case SettingKey::CheckHash:
        return QStringLiteral("CheckHash");
    }
    // Reached only by a value outside the enumeration; a new key needs a case above, or it is
    // looked up under an empty name.
    return {};
}
} // namespace

QString SettingsFilePath()
{
    return ExeFolder() + QStringLiteral("Settings.ini");
}

void WriteSetting(const QString& path, SettingKey key, const QString& value)
{
    IniFile(path).writeString(Section, KeyName(key), value);
}

void WriteFlagSetting(const QString& path, SettingKey key, bool value)
{
    IniFile(path).writeBool(Section, KeyName(key), value);
}

QString FileNameColumnProblem(const QList<data::FieldDef>& fields, const QString& table,
                              const QString& filter, const QString& def)
{
    // Tested before the unique rule, so a column that breaks both rules is reported as the filter
    // clash.
    if (def == filter)
        return QStringLiteral("Поле имени файла «%1» совпадает с полем фильтр: каждая загрузка "
                              "файла меняла бы фильтр-значение записи. Выберите другое поле "
                              "имени файла")
            .arg(def);
    // A name the list lacks raises no problem here; StoredChoiceProblem looks the columns up
    // before it calls this.
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const data::FieldDef& f) { return f.name == def; });
    if (field != fields.end() && field->unique)
        return QStringLiteral("Поле имени файла «%1» входит в первичный ключ или уникальное "
                              "ограничение таблицы «%2»: загрузка файла переписала бы его "
                              "значение. Выберите другое поле имени файла")
            .arg(def, table);
    return {};
}

Settings ReadSettingsFile(const QString& path, Settings current)
{
    const IniFile ini(path);
    // value is both the default and the target, so a missing key puts back what was already there.
    const auto read = [&](SettingKey key, QString& value) {
        value = ini.readString(Section, KeyName(key), value);
    };
    read(SettingKey::Table, current.Table);
    read(SettingKey::Fields, current.Fields());
    read(SettingKey::Filtr, current.Filtr());
    read(SettingKey::Def, current.Def());
    current.FlagCompress = ini.readBool(Section, KeyName(SettingKey::FlagCompress), true);
    current.CheckHash = ini.readBool(Section, KeyName(SettingKey::CheckHash), false);
    return current;
}

} // namespace korvalen
