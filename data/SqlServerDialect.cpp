#include "data/SqlServerDialect.h"

#include "data/Catalog.h"

#include <QRegularExpression>

namespace korvalen::data::sqlserver {

namespace {

bool isOneOf(const QString& type, std::initializer_list<const char*> names)
{
    for (const char* n : names) {
        if (type.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isDateTime(const QString& type)
{
    return isOneOf(type,
                   {"date", "datetime", "datetime2", "smalldatetime", "datetimeoffset", "time"});
}

bool isCharacter(const QString& type)
{
    return isOneOf(type, {"char", "varchar", "nchar", "nvarchar"});
}

bool isWide(const QString& type)
{
    return isOneOf(type, {"nchar", "nvarchar"});
}

// "varchar(20)", "nvarchar(max)", "datetime2(3)", "int": the type as it is declared.
QString declaredType(const CatalogColumn& c)
{
    const QString type = c.type.toLower();
    if (isCharacter(type) || isOneOf(type, {"binary", "varbinary"})) {
        if (c.maxLength < 0)
            return type + QLatin1String("(max)");
        return QStringLiteral("%1(%2)").arg(type).arg(isWide(type) ? c.maxLength / 2 : c.maxLength);
    }
    if (isOneOf(type, {"datetime2", "datetimeoffset", "time"}))
        return QStringLiteral("%1(%2)").arg(type).arg(c.scale);
    return type;
}

// The comparison of a varchar or char column with a text parameter. Texts are bound as
// nvarchar (UTF-16, so that no character is lost on the way): compared with the column as
// it is, the parameter would convert the column and scan under a SQL collation. Converted in
// the column's collation (whose code page it then takes), the index can seek; what the
// conversion cut or replaced the layer's exact comparison of the values read sorts out.
// Empty for other columns.
QString narrowEquals(const CatalogColumn& c)
{
    if (!isCharacter(c.type) || isWide(c.type) || c.maxLength < 0)
        return {};
    static const QRegularExpression collationName(QStringLiteral("^[A-Za-z0-9_]+$"));
    const QString collate = collationName.match(c.collation).hasMatch()
                                ? QLatin1String(" COLLATE ") + c.collation
                                : QString();
    return QStringLiteral("%1 = CAST(?%2 AS %3)").arg(quote(c.name), collate, declaredType(c));
}

// How a column takes part in a record's identity; false when its values cannot be
// compared (BLOBs, sql_variant, CLR types).
bool identityPart(const CatalogColumn& c, IdentityPart& part)
{
    const QString q = quote(c.name);
    // real and float values read as text and bound back need not compare equal.
    if (classify(c.type, c.maxLength) == FieldKind::Blob ||
        isOneOf(c.type, {"sql_variant", "geometry", "geography", "hierarchyid", "real", "float"}))
        return false;
    if (isDateTime(c.type)) {
        // Read as text with every fractional digit and converted back: a value bound as
        // a timestamp would lose what lies below the millisecond.
        part = {QStringLiteral("CONVERT(nvarchar(40), %1, 121)").arg(q),
                QStringLiteral("%1 = CONVERT(%2, ?, 121)").arg(q, declaredType(c))};
    } else if (const QString equals = narrowEquals(c); !equals.isEmpty()) {
        part = {q, equals};
    } else if (isOneOf(c.type, {"text", "ntext", "xml"})) {
        const QString text = QStringLiteral("CAST(%1 AS nvarchar(max))").arg(q);
        part = {text, text + QLatin1String(" = ?")};
    } else {
        part = {q, q + QLatin1String(" = ?")};
    }
    return true;
}

} // namespace

QString quote(const QString& name)
{
    return QLatin1Char('[') + QString(name).replace(QLatin1String("]"), QLatin1String("]]")) +
           QLatin1Char(']');
}

FieldKind classify(const QString& type, int maxLength)
{
    if (type.compare(QLatin1String("varchar"), Qt::CaseInsensitive) == 0 && maxLength >= 0)
        return FieldKind::String;
    if (type.compare(QLatin1String("image"), Qt::CaseInsensitive) == 0 ||
        (type.compare(QLatin1String("varbinary"), Qt::CaseInsensitive) == 0 && maxLength < 0))
        return FieldKind::Blob;
    return FieldKind::Other;
}

TableInfo describe(const QString& schema, const QString& name, bool view,
                   const QList<CatalogColumn>& columns, const QStringList& key)
{
    TableInfo info;
    info.name = name;
    info.schema = schema;
    info.view = view;
    info.sqlName = quote(schema) + QLatin1Char('.') + quote(name);
    IdentityRules rules;
    for (const CatalogColumn& c : columns) {
        ColumnInfo col;
        col.name = c.name;
        col.typeName = declaredType(c);
        col.kind = classify(c.type, c.maxLength);
        col.textLike = isCharacter(c.type);
        col.equalsSql = narrowEquals(c);
        if (isCharacter(c.type) && c.maxLength >= 0)
            col.maxLength = isWide(c.type) ? c.maxLength / 2 : c.maxLength;
        info.columns << col;
        if (rules.version.readSql.isEmpty() && isOneOf(c.type, {"timestamp", "rowversion"}))
            rules.version = IdentityPart{quote(c.name), {}};
    }
    rules.quote = quote;
    rules.keyPart = [&columns](const ColumnInfo& col) -> std::optional<IdentityPart> {
        IdentityPart part;
        for (const CatalogColumn& c : columns) {
            if (c.name == col.name && identityPart(c, part))
                return part;
        }
        return std::nullopt;
    };
    rules.valuePart = rules.keyPart;
    if (!view) {
        // The row's file, page and slot. It stays while the row stays where it is; a
        // rebuild of the table renumbers rows, and a record found at a place where
        // another one now lies differs in its values or row version: refused, never
        // changed.
        rules.rowIdSql = QStringLiteral("%%physloc%%");
        rules.rowIdParts << IdentityPart{rules.rowIdSql, rules.rowIdSql + QLatin1String(" = ?")};
        rules.rowIdOrderBy << rules.rowIdSql;
    }
    info.identity = buildIdentity(info.columns, key, rules);
    return info;
}

const char* const TableNamesSql =
    "SELECT o.name FROM (SELECT name, object_id, schema_id FROM sys.tables WHERE "
    "is_ms_shipped = 0 UNION ALL SELECT name, object_id, schema_id FROM sys.views WHERE "
    "is_ms_shipped = 0) o WHERE NOT EXISTS (SELECT 1 FROM sys.extended_properties p WHERE "
    "p.class = 1 AND p.major_id = o.object_id AND p.minor_id = 0 AND p.name = "
    "N'microsoft_database_tools_support') ORDER BY o.name, SCHEMA_NAME(o.schema_id)";

const char* const FindObjectSql =
    "SELECT o.object_id, s.name, o.name, RTRIM(o.type), CASE WHEN s.name = SCHEMA_NAME() THEN 0 "
    "WHEN s.name = N'dbo' THEN 1 ELSE 2 END AS preference FROM sys.objects o JOIN sys.schemas s ON "
    "s.schema_id = o.schema_id WHERE o.name = ? AND o.type IN ('U', 'V') AND o.is_ms_shipped = "
    "0 ORDER BY preference, s.name";

const char* const ColumnsSql =
    "SELECT c.name, COALESCE(b.name, t.name), c.max_length, c.scale, c.collation_name FROM "
    "sys.columns c JOIN "
    "sys.types t ON t.user_type_id = c.user_type_id LEFT JOIN sys.types b ON t.is_user_defined "
    "= 1 AND b.user_type_id = t.system_type_id WHERE c.object_id = ? ORDER BY c.column_id";

const char* const KeySql =
    "SELECT c.name FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id "
    "AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND "
    "c.column_id = ic.column_id WHERE i.object_id = ? AND i.is_primary_key = 1 ORDER BY "
    "ic.key_ordinal";

const char* const UniqueSql =
    "SELECT DISTINCT c.name FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
    "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id "
    "AND c.column_id = ic.column_id WHERE i.object_id = ? AND i.is_unique = 1 AND "
    "ic.is_included_column = 0";

bool recordBusy(int nativeError)
{
    return nativeError == LockTimeoutError || nativeError == DeadlockVictimError;
}

QString isolationSql(Isolation level)
{
    const char* name = "READ COMMITTED";
    switch (level) {
    case Isolation::ReadCommitted:
        break;
    case Isolation::RepeatableRead:
        name = "REPEATABLE READ";
        break;
    case Isolation::Snapshot:
        name = "SNAPSHOT";
        break;
    }
    return QLatin1String("SET TRANSACTION ISOLATION LEVEL ") + QLatin1String(name);
}

const char* const SnapshotStateSql =
    "SELECT snapshot_isolation_state FROM sys.databases WHERE database_id = DB_ID()";

// A sql_variant, which not every driver reads: cast to text.
const char* const UpdateabilitySql =
    "SELECT CAST(DATABASEPROPERTYEX(DB_NAME(), 'Updateability') AS nvarchar(128))";

bool snapshotRefused(int nativeError)
{
    return nativeError == 3952 || nativeError == 41332;
}

bool writesInPlace(const TableInfo& table, const ColumnInfo& column)
{
    return !table.view && table.identity.kind == Identity::Kind::Key &&
           column.typeName == QLatin1String("varbinary(max)");
}

const char* const WriteRouteSql =
    "SELECT (SELECT COUNT(*) FROM sys.triggers r WHERE r.parent_id = t.object_id AND "
    "r.is_disabled = 0 AND OBJECTPROPERTY(r.object_id, 'ExecIsUpdateTrigger') = 1), t.* FROM "
    "sys.tables t WHERE t.object_id = OBJECT_ID(?)";

bool appendsInPlace(const QSqlRecord& row)
{
    if (row.isEmpty() || row.value(0).toInt() != 0)
        return false;
    // A column this server's sys.tables lacks is a feature it does not have.
    const auto is = [&row](const char* column, int value) {
        const int at = row.indexOf(QLatin1String(column));
        return at >= 0 && !row.isNull(at) && row.value(at).toInt() == value;
    };
    constexpr int SystemVersioned = 2; // temporal_type: SYSTEM_VERSIONED_TEMPORAL_TABLE
    constexpr int UpdatableLedger = 2; // ledger_type: UPDATABLE_LEDGER_TABLE
    return !is("temporal_type", SystemVersioned) && !is("is_tracked_by_cdc", 1) &&
           !is("ledger_type", UpdatableLedger);
}

QString clearSql(const TableInfo& table, const ColumnInfo& column, const QString& where)
{
    return QStringLiteral("UPDATE %1 SET %2 = 0x WHERE %3")
        .arg(table.sqlName, quote(column.name), where);
}

QString appendSql(const TableInfo& table, const ColumnInfo& column, const QString& where)
{
    // The cast keeps the chunk a varbinary(max) whatever type the driver declares for it.
    return QStringLiteral("UPDATE %1 SET %2.WRITE(CAST(? AS varbinary(max)), NULL, NULL) WHERE %3")
        .arg(table.sqlName, quote(column.name), where);
}

const char* const StageCreateSql =
    "IF OBJECT_ID(N'tempdb..#korvalen_upload') IS NULL CREATE TABLE #korvalen_upload (data "
    "varbinary(max) NOT NULL)";
const char* const StageEmptySql = "DELETE FROM #korvalen_upload";
const char* const StageStartSql = "INSERT INTO #korvalen_upload (data) VALUES (0x)";
const char* const StageAppendSql =
    "UPDATE #korvalen_upload SET data.WRITE(CAST(? AS varbinary(max)), NULL, NULL)";
const char* const StagedValueSql = "(SELECT data FROM #korvalen_upload)";

QString sizeSql(const TableInfo& table, const ColumnInfo& column, const QString& where)
{
    return QStringLiteral("SELECT DATALENGTH(%1) FROM %2 WHERE %3")
        .arg(quote(column.name), table.sqlName, where);
}

QString sliceSql(const TableInfo& table, const ColumnInfo& column, const QString& where)
{
    return QStringLiteral("SELECT SUBSTRING(%1, ?, ?) FROM %2 WHERE %3")
        .arg(quote(column.name), table.sqlName, where);
}

QString storedLengthSql(const QString& quotedColumn)
{
    return QStringLiteral("DATALENGTH(%1)").arg(quotedColumn);
}

QString storedHashSql(const QString& quotedColumn, int majorVersion)
{
    // HASHBYTES takes no image: the cast makes one a varbinary(max).
    return majorVersion >= 13 ? QStringLiteral("HASHBYTES('SHA2_256', CAST(%1 AS varbinary(max)))")
                                    .arg(quotedColumn)
                              : QString();
}

} // namespace korvalen::data::sqlserver
