#include "data/Catalog.h"

#include "data/OdbcBackend.h"
#include "data/SqliteBackend.h"

#include <algorithm>
#include <limits>
#include <sqlext.h>

namespace korvalen::data {

QString doubleQuote(const QString& name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1String("\""), QLatin1String("\"\"")) +
           QLatin1Char('"');
}

std::optional<IdentityPart> plainPart(const ColumnInfo& column, const QString& quoted)
{
    if (column.kind == FieldKind::Blob)
        return std::nullopt;
    return IdentityPart{quoted, quoted + QLatin1String(" = ?")};
}

void markUnique(TableInfo& info, const QString& column)
{
    for (ColumnInfo& col : info.columns)
        col.unique = col.unique || col.name == column;
}

Identity buildIdentity(const QList<ColumnInfo>& columns, const QStringList& key,
                       const IdentityRules& rules)
{
    Identity id;
    id.version = rules.version;
    if (rules.rowIdBesideKey)
        id.rowIdSql = rules.rowIdSql;
    if (!key.isEmpty()) {
        id.kind = Identity::Kind::Key;
        for (const QString& name : key) {
            const auto listed = std::find_if(columns.begin(), columns.end(),
                                             [&](const ColumnInfo& c) { return c.name == name; });
            ColumnInfo unlisted;
            unlisted.name = name;
            if (const auto part = rules.keyPart(listed != columns.end() ? *listed : unlisted))
                id.parts << *part;
            id.orderBy << rules.keyOrderPrefix + rules.quote(name);
        }
        if (id.parts.size() == key.size()) {
            if (rules.rowIdOrdersKey && !id.rowIdSql.isEmpty())
                id.orderBy << id.rowIdSql;
            return id;
        }
        id.parts.clear(); // a key of a type that cannot be compared: as without a key
        id.orderBy.clear();
    }
    if (!rules.rowIdParts.isEmpty()) {
        id.kind = Identity::Kind::RowId;
        id.rowIdSql = rules.rowIdSql;
        id.parts = rules.rowIdParts;
        id.orderBy = rules.rowIdOrderBy;
        return id;
    }
    // No key and no row identity (views): the record is found by the values read, and
    // refused when several match.
    id.kind = Identity::Kind::Values;
    for (const ColumnInfo& col : columns) {
        if (const auto part = rules.valuePart(col))
            id.parts << *part;
    }
    return id;
}

namespace pg {

namespace {

bool plainTable(const CatalogObject& object)
{
    return object.kind == QLatin1String("r");
}

ColumnInfo columnOf(const CatalogColumn& c)
{
    ColumnInfo col;
    col.name = c.name;
    col.typeName = c.type;
    if (c.base == QLatin1String("varchar") || c.base == QLatin1String("text"))
        col.kind = FieldKind::String;
    else if (c.base == QLatin1String("bytea"))
        col.kind = FieldKind::Blob;
    col.textLike = c.category == QLatin1String("S");
    if ((c.base == QLatin1String("varchar") || c.base == QLatin1String("bpchar")) && c.typmod > 4)
        col.maxLength = c.typmod - 4;
    return col;
}

} // namespace

bool asksInheritance(const CatalogObject& object, const QList<KeyColumn>& key)
{
    return key.isEmpty() && plainTable(object);
}

TableInfo describe(const CatalogObject& object, const QList<CatalogColumn>& columns,
                   const QStringList& unique, const QList<KeyColumn>& key, bool inherited)
{
    TableInfo info;
    info.name = object.name;
    info.schema = object.schema;
    info.view = object.kind == QLatin1String("v");
    info.sqlName = doubleQuote(object.schema) + QLatin1Char('.') + doubleQuote(object.name);
    for (const CatalogColumn& c : columns)
        info.columns << columnOf(c);
    for (const QString& column : unique)
        markUnique(info, column);

    IdentityRules rules;
    rules.quote = doubleQuote;
    QStringList keyNames;
    for (const KeyColumn& k : key)
        keyNames << k.name;
    // Key values travel as text and are cast back to the column's type, so that no
    // value loses precision on the way (timestamps, numeric, uuid).
    rules.keyPart = [&key](const ColumnInfo& col) {
        const QString quoted = doubleQuote(col.name);
        const auto k = std::find_if(key.begin(), key.end(),
                                    [&](const KeyColumn& c) { return c.name == col.name; });
        return IdentityPart{quoted + QLatin1String("::text"),
                            quoted + QLatin1String(" = CAST(? AS ") + k->type + QLatin1Char(')')};
    };
    // Views and the like: the server's order, the record found by the values read.
    rules.valuePart = [](const ColumnInfo& col) -> std::optional<IdentityPart> {
        if (col.kind == FieldKind::Blob)
            return std::nullopt;
        const QString text = doubleQuote(col.name) + QLatin1String("::text");
        return IdentityPart{text, text + QLatin1String(" = ?")};
    };
    rules.keyOrderPrefix = info.sqlName + QLatin1Char('.');
    if (plainTable(object)) {
        // ctid: the row's place in the table. It changes when the row is updated (the
        // list then shows the record where it now lies) and by VACUUM FULL or CLUSTER.
        rules.rowIdSql = QStringLiteral("ctid");
        rules.rowIdBesideKey = true;
        rules.rowIdParts << IdentityPart{QStringLiteral("ctid"),
                                         QStringLiteral("ctid = CAST(? AS tid)")};
        // The rows of tables that inherit from it are read with it, and a ctid names a
        // place in one table only: the table the row lies in (tableoid) is part of its
        // identity then.
        if (inherited) {
            rules.rowIdParts << IdentityPart{QStringLiteral("tableoid::text"),
                                             QStringLiteral("tableoid = CAST(? AS oid)")};
            rules.rowIdOrderBy << QStringLiteral("tableoid");
        }
        rules.rowIdOrderBy << QStringLiteral("ctid");
    }
    if (plainTable(object) || object.kind == QLatin1String("p"))
        // As text: libpq hands every value returned to execLong as text, and a
        // transaction id above 2^31 does not fit the integer Qt's driver makes of xid.
        rules.version = IdentityPart{QStringLiteral("xmin::text"), {}};
    info.identity = buildIdentity(info.columns, keyNames, rules);
    return info;
}

} // namespace pg

namespace sqlite {

TableInfo describe(const CatalogObject& object, const QList<CatalogColumn>& columns,
                   const QStringList& unique)
{
    TableInfo info;
    info.schema = object.schema;
    info.name = object.name;
    info.view = object.type == QLatin1String("view");
    info.sqlName = doubleQuote(info.schema) + QLatin1Char('.') + doubleQuote(info.name);
    QList<QPair<int, QString>> key;
    QStringList lowerNames;
    for (const CatalogColumn& c : columns) {
        if (c.hidden == 1) // hidden columns of virtual tables
            continue;
        ColumnInfo col;
        col.name = c.name;
        col.typeName = c.type;
        col.kind = SqliteBackend::classify(col.typeName);
        col.textLike = col.kind == FieldKind::String;
        col.unique = c.pk > 0;
        info.columns << col;
        lowerNames << col.name.toLower();
        if (c.pk > 0)
            key.append({c.pk, col.name});
    }
    std::sort(key.begin(), key.end());
    for (const QString& column : unique)
        markUnique(info, column);

    IdentityRules rules;
    rules.quote = doubleQuote;
    rules.keyPart = [](const ColumnInfo& col) {
        const QString quoted = doubleQuote(col.name);
        return IdentityPart{quoted, quoted + QLatin1String(" = ?")};
    };
    rules.valuePart = [](const ColumnInfo& col) { return plainPart(col, doubleQuote(col.name)); };
    // Qualified: a bare name would sort by the output column of that name.
    rules.keyOrderPrefix = info.sqlName + QLatin1Char('.');
    if (object.type == QLatin1String("table") && !object.withoutRowId) {
        // The first of the row id's names that no column takes.
        for (const char* alias : {"rowid", "_rowid_", "oid"}) {
            if (!lowerNames.contains(QLatin1String(alias))) {
                rules.rowIdSql = QLatin1String(alias);
                break;
            }
        }
    }
    if (!rules.rowIdSql.isEmpty()) {
        rules.rowIdBesideKey = true;
        rules.rowIdOrdersKey = true; // rows whose key is NULL (SQLite allows it) stay in order
        rules.rowIdParts << IdentityPart{rules.rowIdSql, rules.rowIdSql + QLatin1String(" = ?")};
        rules.rowIdOrderBy << rules.rowIdSql;
    }
    QStringList keyNames;
    for (const auto& [order, name] : key)
        keyNames << name;
    info.identity = buildIdentity(info.columns, keyNames, rules);
    return info;
}

} // namespace sqlite

namespace odbc {

namespace {

bool isCharacterType(int sqlType)
{
    return sqlType == SQL_CHAR || sqlType == SQL_VARCHAR || sqlType == SQL_WCHAR ||
           sqlType == SQL_WVARCHAR;
}

ColumnInfo columnOf(const ColumnRow& row)
{
    ColumnInfo col;
    col.name = row.name;
    col.typeName = row.typeName;
    col.kind = OdbcBackend::classifyOdbcType(row.sqlType, row.size.value_or(0));
    col.textLike = isCharacterType(row.sqlType);
    if (col.textLike && row.size && *row.size > 0)
        col.maxLength = int(std::min<qint64>(*row.size, std::numeric_limits<int>::max()));
    return col;
}

} // namespace

TableInfo describe(const CatalogObject& object, const QList<ColumnRow>& columns,
                   const QList<KeyRow>& key, const QList<StatisticsRow>& statistics,
                   const std::function<QString(const QString&)>& quote)
{
    TableInfo info;
    info.name = object.name;
    info.schema = object.schema;
    info.view = object.type.compare(QLatin1String("VIEW"), Qt::CaseInsensitive) == 0;
    info.sqlName =
        (info.schema.isEmpty() ? QString() : quote(info.schema) + '.') + quote(info.name);
    QList<QPair<qint64, ColumnInfo>> ordered;
    for (const ColumnRow& row : columns) {
        if (row.table == object.name && row.schema == object.schema)
            ordered.append({row.ordinal, columnOf(row)});
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [ordinal, col] : ordered)
        info.columns << col;

    QList<QPair<qint64, QString>> keyColumns;
    for (const KeyRow& k : key) {
        keyColumns.append({k.sequence, k.column});
        markUnique(info, k.column);
    }
    std::sort(keyColumns.begin(), keyColumns.end());
    for (const StatisticsRow& s : statistics) {
        if (s.type != SQL_TABLE_STAT && s.nonUnique == 0)
            markUnique(info, s.column);
    }

    IdentityRules rules;
    rules.quote = quote;
    rules.keyPart = [&quote](const ColumnInfo& col) {
        const QString quoted = quote(col.name);
        return IdentityPart{quoted, quoted + QLatin1String(" = ?")};
    };
    rules.valuePart = [&quote](const ColumnInfo& col) { return plainPart(col, quote(col.name)); };
    QStringList keyNames;
    for (const auto& [sequence, name] : keyColumns)
        keyNames << name;
    info.identity = buildIdentity(info.columns, keyNames, rules);
    return info;
}

} // namespace odbc

} // namespace korvalen::data
