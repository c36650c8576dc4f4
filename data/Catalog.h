#pragma once

#include "data/Backend.h"

#include <functional>
#include <optional>
#include <QList>
#include <QString>
#include <QStringList>

// What a database's catalog rows say of a table: each backend runs the catalog queries and
// hands their rows to a pure function here, so that the description is checked without a
// server. buildIdentity is the one place a record's identity is assembled.
namespace korvalen::data {

// "name", a '"' inside doubled (PostgreSQL, SQLite, and ODBC drivers quoting that way).
QString doubleQuote(const QString& name);

// How a column takes part in a record's identity; nullopt where its values cannot be
// compared (BLOBs).
using IdentityPartOf = std::function<std::optional<IdentityPart>(const ColumnInfo&)>;
// Read as it is, found again by "quoted = ?"; none for a BLOB.
std::optional<IdentityPart> plainPart(const ColumnInfo& column, const QString& quoted);

// What differs between databases in a table's identity.
struct IdentityRules
{
    std::function<QString(const QString&)> quote;
    // A key column's part (a column the catalog did not list comes with its name alone);
    // nullopt makes the key unusable, and the table is identified as if it had none.
    IdentityPartOf keyPart;
    // A column's part among the values read (tables with neither key nor row identity).
    IdentityPartOf valuePart;
    // Put before each quoted key column of the ORDER BY (the table's name and a dot, where a
    // bare name would sort by the output column of that name); empty: bare.
    QString keyOrderPrefix;
    // The database's row identity (empty sql: none): what the backend reads for BLOB access,
    // the parts a record is found by, and the order it gives.
    QString rowIdSql;
    QList<IdentityPart> rowIdParts;
    QStringList rowIdOrderBy;
    bool rowIdBesideKey = false; // rowIdSql is read for a keyed table too
    bool rowIdOrdersKey = false; // and orders the rows of equal keys (SQLite's NULL keys)
    IdentityPart version;        // Identity::version; readSql empty: none
};

// The identity of a table of these columns and primary key (its column names in key order):
// by the key where it has a usable one, else by the row identity, else by the values read.
Identity buildIdentity(const QList<ColumnInfo>& columns, const QStringList& key,
                       const IdentityRules& rules);

namespace pg {

// The rows of PostgreSQL's catalog: the table found (kind as pg_class.relkind), its
// columns (base type name and category of a domain's base type, typmod of the column or
// domain), and its primary key's columns in key order with their formatted types.
struct CatalogObject
{
    QString oid, schema, name, kind;
};
struct CatalogColumn
{
    QString name, type, base, category;
    int typmod = -1;
};
struct KeyColumn
{
    QString name, type;
};
// Whether the identity of such a table asks whether other tables inherit from it.
bool asksInheritance(const CatalogObject& object, const QList<KeyColumn>& key);
// inherited: other tables inherit from it (asked only where asksInheritance says).
TableInfo describe(const CatalogObject& object, const QList<CatalogColumn>& columns,
                   const QStringList& unique, const QList<KeyColumn>& key, bool inherited);

} // namespace pg

namespace sqlite {

// pragma_table_list's row of the table (type: table, view or virtual; wr: WITHOUT ROWID),
// and pragma_table_xinfo's rows of its columns in order (pk: the place in the primary
// key from 1, 0 outside it; hidden 1: a virtual table's hidden column).
struct CatalogObject
{
    QString schema, name, type;
    bool withoutRowId = false;
};
struct CatalogColumn
{
    QString name, type;
    int pk = 0;
    int hidden = 0;
};
TableInfo describe(const CatalogObject& object, const QList<CatalogColumn>& columns,
                   const QStringList& unique);

} // namespace sqlite

namespace odbc {

// The rows of ODBC's catalog functions: SQLTables' row of the object (type TABLE or VIEW),
// SQLColumns' rows (those of another table or schema the name pattern matched are left
// out), SQLPrimaryKeys' (KEY_SEQ, COLUMN_NAME) and SQLStatistics' rows.
struct CatalogObject
{
    QString schema, name, type;
};
struct ColumnRow
{
    QString schema, table, name, typeName;
    int sqlType = 0;
    std::optional<qint64> size; // COLUMN_SIZE; none when NULL
    qint64 ordinal = 0;
};
struct KeyRow
{
    qint64 sequence = 0;
    QString column;
};
struct StatisticsRow
{
    std::optional<qint64> nonUnique; // NON_UNIQUE; none when NULL
    qint64 type = 0;                 // SQL_TABLE_STAT, or an index's type
    QString column;
};
// quote: the driver's identifier quoting.
TableInfo describe(const CatalogObject& object, const QList<ColumnRow>& columns,
                   const QList<KeyRow>& key, const QList<StatisticsRow>& statistics,
                   const std::function<QString(const QString&)>& quote);

} // namespace odbc

// Marks the columns of that name as part of a unique index.
void markUnique(TableInfo& info, const QString& column);

} // namespace korvalen::data
