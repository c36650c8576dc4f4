#include "settings/SettingsFile.h"

#include "settings/IniFile.h"

namespace korvalen {

StoredSettings ReadSettingsFile(const QString& path, StoredSettings current)
{
    const QString section = QStringLiteral("Table");
    const IniFile ini(path);
    current.table = ini.readString(section, QStringLiteral("Table"), current.table);
    current.fields = ini.readString(section, QStringLiteral("Fields"), current.fields);
    current.filtr = ini.readString(section, QStringLiteral("Filtr"), current.filtr);
    current.def = ini.readString(section, QStringLiteral("Def"), current.def);
    current.flagCompress = ini.readBool(section, QStringLiteral("FlagCompress"), true);
    return current;
}

} // namespace korvalen
