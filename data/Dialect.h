#pragma once

#include "data/Backend.h"
#include "data/Catalog.h"
#include "data/SqlServerDialect.h"

#include <limits>

namespace korvalen::data {

// What the layer says differently to each database, whichever driver carries it: quoting,
// the catalog, the clauses of an edit's statements, the largest BLOB and the read-back of a
// stored one, the errors of a record another session holds, and how transactions begin and
// at which isolation. The ODBC backend chooses one when it opens and learns the database;
// the native PostgreSQL and SQLite backends take their catalog and clauses from theirs.
class Dialect
{
public:
    virtual ~Dialect() = default;

    virtual QString quote(const QString& name) const { return doubleQuote(name); }
    // Bare names of the user's tables and views; the description of one (raises through the
    // backend when it does not exist).
    virtual QStringList tableNames(Backend& backend) const = 0;
    virtual TableInfo tableInfo(Backend& backend, const QString& table) const = 0;

    // See Backend::lockClause, lockHint, returningClause and updateCountKnown.
    virtual QString lockClause(const TableInfo&) const { return {}; }
    virtual QString lockHint(const TableInfo&) const { return {}; }
    virtual QString returningClause(const TableInfo&) const { return {}; }
    virtual bool updateCountKnown(const TableInfo&) const { return true; }

    virtual qint64 maxBlobSize() const { return std::numeric_limits<qint64>::max(); }
    virtual bool selectBlocksWriters() const { return false; }
    virtual QString exactValueSql(const QString&) const { return {}; }
    virtual QVariant exactValue(const QVariant& read) const { return read; }
    // The stored length in bytes of a BLOB column and the server's SHA-256 of it (empty:
    // none); serverVersion as serverVersion() reads it.
    virtual QString storedLengthSql(const QString&) const { return {}; }
    virtual QString storedHashSql(const QString&, int /*serverVersion*/) const { return {}; }
    // The server's version from the driver's version text ("15.0.8", "16.00.4135"): by
    // default the major version.
    virtual int serverVersion(const QString& text) const;

    // Why the session cannot write (a hot standby, a read-only database or file), as the
    // end of a sentence; empty: writable, or the database cannot tell. See
    // Backend::readOnlyReason.
    virtual QString readOnlyState(Backend&) const { return {}; }

    // How BLOB bytes move through ODBC: in chunks by statements of the database's own, or
    // streamed by the driver (SQLPutData, SQLGetData).
    enum class BlobRoute
    {
        SqlServerChunks, // .WRITE in place or a staging table; SUBSTRING slices
        PgChunks,        // a staging table or a large object; substring or lo_get slices
        Streamed
    };
    virtual BlobRoute blobRoute() const { return BlobRoute::Streamed; }

    // The statement every session runs first; empty: none.
    virtual QString sessionSql() const { return {}; }
    // Whether a native error number says that another session holds what a statement needs.
    virtual bool recordBusy(int /*nativeError*/) const { return false; }

    // The statements that begin a write and a read transaction where the database's own
    // statements do it (SQLite); empty: the driver's manual-commit mode, which a commit or
    // rollback of the driver ends.
    virtual QString beginWriteSql() const { return {}; }
    virtual QString beginReadSql() const { return {}; }
    // Whether transactions begin and end by such statements (COMMIT, ROLLBACK).
    bool ownTransactions() const { return !beginReadSql().isEmpty(); }
    // Whether transactions run at the levels the layer sets (read committed for an edit,
    // repeatable read or a snapshot for a read) rather than the driver's default.
    virtual bool setsIsolation() const { return false; }
    // The statement that sets a level; empty: the driver's SQL_ATTR_TXN_ISOLATION does.
    virtual QString isolationSql(Isolation) const { return {}; }
    // Whether reads may run at SNAPSHOT where the database allows it, and whether an error
    // number says that such a read was refused.
    virtual bool readsAtSnapshot() const { return false; }
    virtual bool snapshotRefused(int /*nativeError*/) const { return false; }
};

class SqlServerDialect : public Dialect
{
public:
    QString quote(const QString& name) const override { return sqlserver::quote(name); }
    QStringList tableNames(Backend& backend) const override;
    TableInfo tableInfo(Backend& backend, const QString& table) const override;
    QString lockHint(const TableInfo&) const override { return QLatin1String(sqlserver::LockHint); }
    qint64 maxBlobSize() const override { return sqlserver::MaxBlobSize; }
    QString storedLengthSql(const QString& quotedColumn) const override
    {
        return sqlserver::storedLengthSql(quotedColumn);
    }
    QString storedHashSql(const QString& quotedColumn, int serverVersion) const override
    {
        return sqlserver::storedHashSql(quotedColumn, serverVersion);
    }
    BlobRoute blobRoute() const override { return BlobRoute::SqlServerChunks; }
    QString sessionSql() const override { return QLatin1String(sqlserver::SessionSql); }
    bool recordBusy(int nativeError) const override { return sqlserver::recordBusy(nativeError); }
    bool setsIsolation() const override { return true; }
    QString isolationSql(Isolation level) const override { return sqlserver::isolationSql(level); }
    QString readOnlyState(Backend& backend) const override;
    bool readsAtSnapshot() const override { return true; }
    bool snapshotRefused(int nativeError) const override
    {
        return sqlserver::snapshotRefused(nativeError);
    }
};

class PgDialect : public Dialect
{
public:
    // Largest bytea value: one allocation of the server (1 GiB - 1) less the length header.
    static constexpr qint64 MaxBytea = 0x3fffffff - 4;

    QStringList tableNames(Backend& backend) const override;
    TableInfo tableInfo(Backend& backend, const QString& table) const override;
    QString lockClause(const TableInfo& table) const override;
    QString returningClause(const TableInfo& table) const override;
    qint64 maxBlobSize() const override { return MaxBytea; }
    QString storedLengthSql(const QString& quotedColumn) const override;
    // PostgreSQL 11 and later (serverVersion as server_version_num gives it); empty before.
    QString storedHashSql(const QString& quotedColumn, int serverVersion) const override;
    // As server_version_num counts it.
    int serverVersion(const QString& text) const override;
    BlobRoute blobRoute() const override { return BlobRoute::PgChunks; }
    bool setsIsolation() const override { return true; }
    QString readOnlyState(Backend& backend) const override;
};

class SqliteDialect : public Dialect
{
public:
    // SQLite's default largest string or BLOB (SQLITE_MAX_LENGTH), for a connection that
    // cannot ask for its own limit.
    static constexpr qint64 DefaultMaxLength = 1000000000;

    QStringList tableNames(Backend& backend) const override;
    TableInfo tableInfo(Backend& backend, const QString& table) const override;
    // SQLite reports no rows for views updated by INSTEAD OF triggers.
    bool updateCountKnown(const TableInfo& table) const override { return !table.view; }
    qint64 maxBlobSize() const override { return DefaultMaxLength; }
    // A select holds the database's read lock, which a writer's commit waits for.
    bool selectBlocksWriters() const override { return true; }
    // quote()'s literal, parsed back.
    QString exactValueSql(const QString& expression) const override;
    QVariant exactValue(const QVariant& read) const override;
    // Read from the record's header alone.
    QString storedLengthSql(const QString& quotedColumn) const override;
    // SQLite opens any file; the first read shows whether it is a database.
    QString sessionSql() const override
    {
        return QStringLiteral("SELECT count(*) FROM sqlite_schema");
    }
    // The write lock at once, so the record read cannot change under the edit.
    // From the connection's settings and the database file's and folder's permissions, as
    // the session can learn them.
    QString readOnlyState(Backend& backend) const override;
    QString beginWriteSql() const override { return QStringLiteral("BEGIN IMMEDIATE"); }
    QString beginReadSql() const override { return QStringLiteral("BEGIN"); }
};

} // namespace korvalen::data
