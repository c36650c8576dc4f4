#include "settings/SettingsFile.h"

#include "settings/IniFile.h"

#include <algorithm>

namespace korvalen {

QString FileNameColumnProblem(const QList<data::FieldDef>& fields, const QString& table,
                              const QString& filter, const QString& def)
{
    if (def == filter)
        return QStringLiteral("Поле имени файла «%1» совпадает с полем фильтр: каждая загрузка "
                              "файла меняла бы фильтр-значение записи. Выберите другое поле "
                              "имени файла")
            .arg(def);
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const data::FieldDef& f) { return f.name == def; });
    if (field != fields.end() && field->unique)
        return QStringLiteral("Поле имени файла «%1» входит в первичный ключ или уникальное "
                              "ограничение таблицы «%2»: загрузка файла переписала бы его "
                              "значение. Выберите другое поле имени файла")
            .arg(def, table);
    return {};
}

StoredSettings ReadSettingsFile(const QString& path, StoredSettings current)
{
    const QString section = QStringLiteral("Table");
    const IniFile ini(path);
    current.table = ini.readString(section, QStringLiteral("Table"), current.table);
    current.fields = ini.readString(section, QStringLiteral("Fields"), current.fields);
    current.filtr = ini.readString(section, QStringLiteral("Filtr"), current.filtr);
    current.def = ini.readString(section, QStringLiteral("Def"), current.def);
    current.flagCompress = ini.readBool(section, QStringLiteral("FlagCompress"), true);
    current.checkHash = ini.readBool(section, QStringLiteral("CheckHash"), false);
    return current;
}

} // namespace korvalen
