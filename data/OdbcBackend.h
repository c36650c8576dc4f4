#pragma once

#include "data/Backend.h"
#include "data/Dialect.h"
#include "data/OdbcStatement.h"
#include "data/SqlServerDialect.h"

#include <functional>
#include <memory>
#include <optional>

namespace korvalen::data {

class OdbcCatalogDialect;

// Any database behind an ODBC driver: the SQL Server providers (FreeTDS) and MSDASQL.
// Qt's QODBC driver makes the connection; every statement runs on a statement of our own
// on its connection handle (OdbcResult for the layer's queries, OdbcStatement for BLOB
// bytes and catalog functions), so that they all share the edit's transaction and locks.
// BLOB bytes move in chunks of ChunkSize.
//
// None of the drivers here runs statements asynchronously (SQL_ASYNC_MODE is SQL_AM_NONE),
// so every call that waits for the server (connecting, statements and their fetches, chunks
// sent and read, commit and rollback, the attributes that make a round trip) runs on a
// thread of its own while the window's thread processes events (await, through
// Backend::runAside), one call at a time on the connection. A cancel requested meanwhile
// reaches a statement of a transaction through SQLCancel from the waiting thread; the
// transaction is then rolled back on the same connection and Cancelled raised. The database
// behind the driver is found from the driver's DBMS name; its Dialect decides quoting, catalog
// queries, record identity, transactions and how BLOBs move:
//   SQL Server: [ ] quoting, sys.* catalog, .WRITE chunks in place or in a staging
//     table, SUBSTRING slices;
//   PostgreSQL: the PostgreSQL backend's catalog and identity, chunks staged in a
//     temporary table (or a large object), substring or lo_get slices;
//   SQLite: the SQLite backend's catalog and identity, its own BEGIN and COMMIT, SQLPutData /
//     SQLGetData;
//   anything else: ODBC catalog functions, the driver's identifier quote, the primary
//     key or else the values read, SQLPutData / SQLGetData.
class OdbcBackend : public Backend
{
public:
    enum class Engine
    {
        SqlServer,
        PostgreSql,
        Sqlite,
        Other
    };

    // engine: the dialect to speak instead of the one the DBMS name gives (tests of
    // the catalog-function route).
    explicit OdbcBackend(UdlSettings settings, std::optional<Engine> engine = {});
    ~OdbcBackend() override;

    void open() override;
    QString where() const override;
    QStringList tableNames() override;
    TableInfo tableInfo(const QString& table) override;
    QString quoteIdentifier(const QString& name) const override;
    void beginWrite() override;
    void beginRead() override;
    void commit() override;
    void rollback() noexcept override;
    QString lockClause(const TableInfo& table) const override;
    QString lockHint(const TableInfo& table) const override;
    QString returningClause(const TableInfo& table) const override;
    bool updateCountKnown(const TableInfo& table) const override;
    RowConverter rowConverter() const override;
    qint64 maxBlobSize() const override;
    bool selectBlocksWriters() const override { return m_dialect->selectBlocksWriters(); }
    QString exactValueSql(const QString& expression) const override
    {
        return m_dialect->exactValueSql(expression);
    }
    QVariant exactValue(const QVariant& read) const override { return m_dialect->exactValue(read); }
    QString storedLengthSql(const QString& quotedColumn) const override;
    QString storedHashSql(const QString& quotedColumn) const override;
    BlobAssignment writeBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                             QFile& source, qint64 size, const TextAssignments& texts,
                             const BlobProgress& progress) override;
    void readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                  QIODevice& sink, const BlobProgress& progress) override;

    // The database family a driver's SQL_DBMS_NAME names.
    static Engine engineFor(const QString& dbmsName);
    // The kind a column of the ODBC SQL type gets when no catalog of the database is
    // known: SQL_VARCHAR (and SQL_WVARCHAR, as Unicode drivers report varchar) is a
    // string and SQL_LONGVARBINARY a BLOB, as OLE DB's adVarChar and adLongVarBinary;
    // so is binary without a length limit.
    static FieldKind classifyOdbcType(int sqlType, qint64 columnSize);

    // The database name QODBC is given for an ODBC connection string.
    static QString qodbcDatabaseName(const QString& odbcConnectionString);

protected:
    QString openFailure(const QString& state, const QString& reason) const override;
    QSqlQuery newQuery() override;
    // A commit (OnCancel::Finish) runs to its end whatever is requested meanwhile.
    LongResult runLong(const QString& sql, const QVariantList& params, bool returnsRows,
                       OnCancel onCancel) override;
    void raiseIfStopped(QSqlQuery* failed) override;
    bool linkLost(const QSqlError& error) override;
    bool recordBusy(const QSqlError& error) const override;
    bool retryStatement(const QSqlError& error) override;
    QString readOnlyState() override { return m_dialect->readOnlyState(*this); }

private:
    // The TCP port of the Data Source's named instance, asked of the SQL Server Browser where
    // FreeTDS would ask it (-1: no such question); raises when it gives none.
    int instancePort();
    void* connectionHandle();
    // Runs calls on a thread of their own (see the class); stoppable: the calls of a
    // statement that a cancel may stop (only inside a transaction, never while a commit
    // runs). A stopped statement rolls the transaction back and raises Cancelled.
    void await(SQLHSTMT statement, bool stoppable, const std::function<void()>& calls);
    OdbcStatement::Waiter waiter();
    // A statement of ours whose failures raise an error of this backend (what: the step).
    OdbcStatement statement(const QString& what);
    // Calls on the connection handle (attributes, ending a transaction), through await.
    SQLRETURN onConnection(const std::function<SQLRETURN(SQLHDBC)>& calls);
    // SQLEndTran with completion, then back to autocommit.
    SQLRETURN endOdbcTransaction(SQLSMALLINT completion);
    QString infoText(unsigned short item);
    bool connectionDead();
    void setIsolation(Isolation level);
    // The level statements outside a transaction run at: SNAPSHOT where SQL Server reads
    // at it (m_snapshotReads), else read committed.
    Isolation restingIsolation() const;
    // Back to the resting level after a transaction; never throws.
    void restoreIsolation() noexcept;
    // SQL Server refused a read at SNAPSHOT: reads go back to locking ones on this connection
    // and the next ones it opens.
    void refuseSnapshot() noexcept;
    // Whether SQL Server's database lets reads run at SNAPSHOT (ALLOW_SNAPSHOT_ISOLATION ON).
    bool snapshotAllowed();
    // Raises a failure of a statement of our own as an error of this backend.
    std::function<void(const OdbcDiagnostic&)> failure(const QString& what);
    [[noreturn]] void lostOrRaise(const QString& what, const QString& reason, const QString& state);
    [[noreturn]] void raiseFailure(const QString& what, const OdbcDiagnostic& diagnostic);
    void beginOdbcTransaction();

    friend class OdbcCatalogDialect;
    // quote: the driver's identifier quote, for a database no dialect knows.
    std::unique_ptr<Dialect> dialectFor(Engine engine, QChar quote);
    QStringList catalogTableNames();
    // The catalog and the object SQLTables lists under exactly that name (the first of them);
    // raises when there is none.
    std::pair<QString, odbc::CatalogObject> findCatalogObject(const QString& table,
                                                              const QString& what);
    TableInfo catalogTableInfo(const QString& table);

    BlobAssignment writeSqlServer(const TableInfo& table, const ColumnInfo& column,
                                  const RowRef& row, QFile& source, qint64 size,
                                  const BlobProgress& progress);
    BlobAssignment writePostgreSql(QFile& source, qint64 size, const BlobProgress& progress);
    BlobAssignment writeWithPutData(const TableInfo& table, const ColumnInfo& column,
                                    const RowRef& row, QFile& source, qint64 size,
                                    const TextAssignments& texts, const BlobProgress& progress);
    void readSqlServer(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                       QIODevice& sink, const BlobProgress& progress);
    void readPostgreSql(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                        QIODevice& sink, const BlobProgress& progress);
    void readWhole(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                   QIODevice& sink, const BlobProgress& progress);
    // Reads size bytes as slices: the statement takes the position of the first byte
    // and a byte count, then the values given.
    void readSlices(const QString& sql, const QVariantList& after, qint64 size, QIODevice& sink,
                    const BlobProgress& progress);

    std::optional<Engine> m_forced;
    std::unique_ptr<Dialect> m_dialect; // the database's; before open, as for Engine::Other
    // The level set on the connection (PostgreSQL uses the first two); none: not known.
    std::optional<Isolation> m_isolation;
    int m_serverVersion = 0; // PostgreSQL: as server_version_num; SQL Server: the major version
    // SQL Server: reads run at SNAPSHOT (the database allows it) and never wait for a writer.
    bool m_snapshotReads = false;
    // SQL Server refused such a read once: not tried again while this backend lives.
    bool m_snapshotRefused = false;
    bool m_finishing = false; // a statement runs that a cancel must not stop (a commit)
    bool m_stopped = false;   // a cancel stopped the last statement awaited (failStatement)
};

} // namespace korvalen::data
