#pragma once

#include "data/Backend.h"

#include <QList>
#include <QString>
#include <QStringList>

// What the layer says to SQL Server: identifier quoting, the catalog queries, the
// column classification, the record identity, and the statements that move BLOB
// content in chunks. Pure functions of names and catalog rows, so that they are
// checked without a server.
namespace korvalen::data::sqlserver {

// [name], a "]" inside doubled.
QString quote(const QString& name);

// One column as sys.columns and sys.types describe it.
struct CatalogColumn
{
    QString name;
    QString type;        // the system type; an alias type's base type
    int maxLength = 0;   // bytes, as sys.columns.max_length; -1 for (max)
    int scale = 0;       // fractional-second digits of datetime2, datetimeoffset and time
    QString collation{}; // of a character column, as sys.columns.collation_name; else empty
};

// String: varchar(n) only; Blob: image and varbinary(max); every other type: Other.
FieldKind classify(const QString& type, int maxLength);

// The table's columns, order and identity from its catalog rows (key: the primary
// key's columns in key order). Tables with a key are ordered and found by it; tables
// without one by %%physloc%%, the row's place in the table; views by the values read.
// A rowversion (timestamp) column is the row version.
TableInfo describe(const QString& schema, const QString& name, bool view,
                   const QList<CatalogColumn>& columns, const QStringList& key);

// Statements every session runs first: values whole (SQL Server otherwise cuts text and
// image values at 4 KiB), a count for every update (a server or login with NOCOUNT on
// would make every update look as if it found no row), and a bounded wait for a record
// another session holds (10 s, as SQLite waits), which then fails with LockTimeoutError.
inline const char* const SessionSql =
    "SET TEXTSIZE 2147483647; SET NOCOUNT OFF; SET LOCK_TIMEOUT 10000";
constexpr int LockTimeoutError = 1222;
// The server ended the transaction to break a deadlock; running it again can succeed.
constexpr int DeadlockVictimError = 1205;
// Whether an error number says that another session holds what the statement needs.
bool recordBusy(int nativeError);

// The isolation levels the layer uses, each set by a statement of its own: FreeTDS sets only
// the four ODBC levels through SQL_ATTR_TXN_ISOLATION (not SNAPSHOT), and skips a level it
// believes already set, which a level set by statement would make it believe wrongly.
QString isolationSql(Isolation level);

// Whether the database lets a transaction read at SNAPSHOT: one row, its
// snapshot_isolation_state (1 when ALLOW_SNAPSHOT_ISOLATION is ON; 0 OFF, 2 and 3 on the way
// off and on). Such reads see the last committed state and never wait for a writer's lock.
extern const char* const SnapshotStateSql;
// One row: the database's updateability, "READ_ONLY" for a read-only database, a readable
// secondary of an availability group included.
extern const char* const UpdateabilitySql;
constexpr int SnapshotStateOn = 1;
// Whether an error number says that a read at SNAPSHOT was refused: the database (or another
// one a view reads) does not allow it (3952), or the table is memory-optimized (41332).
bool snapshotRefused(int nativeError);

// Catalog queries. TableNames: bare names of user tables and views, ordered by name
// then schema. FindObject (? = name): object_id, schema, name, type ('U' or 'V'),
// preference (0: the user's default schema, 1: dbo, 2: another), best first.
// Columns (? = object_id): name, type, max_length, scale, collation_name; Key (? =
// object_id): the key's column names. The rows describe() takes.
extern const char* const TableNamesSql;
extern const char* const FindObjectSql;
extern const char* const ColumnsSql;
extern const char* const KeySql;
// Names of the columns in a unique index of the object (primary key and unique
// constraints included); parameter: its object_id.
extern const char* const UniqueSql;

// Table hint of the select that re-reads the record an edit starts on: the row stays
// locked for the edit, and another edit of it fails at once instead of waiting.
inline const char* const LockHint = " WITH (UPDLOCK, ROWLOCK, NOWAIT)";

// A varbinary(max) column of a table with a primary key is written in place:
// ClearSql, then AppendSql once for every chunk (? = the chunk, then the row's
// values). Anything else (image, views, tables without a key, whose row may move as
// it grows) is staged in a temporary varbinary(max) and assigned by the update that
// posts the record.
bool writesInPlace(const TableInfo& table, const ColumnInfo& column);
// What else decides it, asked of such a table (? = its quoted name): one row, the count of
// its enabled update triggers, then every column sys.tables has on that server.
// appendsInPlace() reads that row: a table with an update trigger (which must see one update
// carrying the whole file), a system-versioned (temporal) table, a table tracked by change
// data capture and an updatable ledger table (each of which keeps a copy of the row for every
// update, so that chunks appended one by one would leave about N²/2 bytes of partial copies of
// an N-byte file) are staged like the rest. The columns are found by name: temporal_type came
// with SQL Server 2016, ledger_type with 2022, and Azure SQL Database has both while it
// reports version 12. No row (the table is not found) stages too.
extern const char* const WriteRouteSql;
bool appendsInPlace(const QSqlRecord& row);
QString clearSql(const TableInfo& table, const ColumnInfo& column, const QString& where);
QString appendSql(const TableInfo& table, const ColumnInfo& column, const QString& where);

// The staging table of a session: created once, emptied before and after each upload.
extern const char* const StageCreateSql;
extern const char* const StageEmptySql;
extern const char* const StageStartSql;
extern const char* const StageAppendSql; // ? = the chunk
extern const char* const StagedValueSql;

// Reads: the size of the value (NULL for NULL), then slices (? = first byte from 1,
// ? = byte count, then the row's values).
QString sizeSql(const TableInfo& table, const ColumnInfo& column, const QString& where);
QString sliceSql(const TableInfo& table, const ColumnInfo& column, const QString& where);

// The read-back of an upload: the stored length in bytes, and the server's SHA-256 of
// the value (HASHBYTES takes more than 8,000 bytes from SQL Server 2016, major version
// 13, on; empty before).
QString storedLengthSql(const QString& quotedColumn);
QString storedHashSql(const QString& quotedColumn, int majorVersion);

// Largest varbinary(max) or image value.
constexpr qint64 MaxBlobSize = 2147483647;

} // namespace korvalen::data::sqlserver
