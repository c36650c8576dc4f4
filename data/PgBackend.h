#pragma once

#include "data/Backend.h"
#include "data/Dialect.h"

#include <memory>

struct pg_conn;
struct pg_result;

namespace korvalen::data {

// A result of libpq's, cleared when dropped.
struct PgResultClear
{
    void operator()(pg_result* r) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultClear>;

// PostgreSQL through Qt's QPSQL driver; BLOB bytes through libpq on the driver's own
// connection: uploads are staged in a temporary table (or a large object) inside the
// edit's transaction and assembled into the bytea column by the update that posts the
// record; downloads read the value in binary chunks from a cursor.
class PgBackend : public Backend
{
public:
    explicit PgBackend(UdlSettings settings);

    void open() override;
    QString where() const override;
    QStringList tableNames() override;
    TableInfo tableInfo(const QString& table) override;
    void beginWrite() override;
    void beginRead() override;
    QString lockClause(const TableInfo& table) const override
    {
        return m_dialect.lockClause(table);
    }
    QString returningClause(const TableInfo& table) const override
    {
        return m_dialect.returningClause(table);
    }
    qint64 maxBlobSize() const override { return m_dialect.maxBlobSize(); }
    QString storedHashSql(const QString& quotedColumn) const override
    {
        return m_dialect.storedHashSql(quotedColumn, m_serverVersion);
    }
    BlobAssignment writeBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                             QFile& source, qint64 size, const TextAssignments& texts,
                             const BlobProgress& progress) override;
    void readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                  QIODevice& sink, const BlobProgress& progress) override;

    // The statement with the layer's "?" placeholders numbered as libpq's $1, $2, ...;
    // a "?" inside a quoted identifier or a string literal stays as it is. (The layer
    // writes no comments, dollar quotes or E'' strings.)
    static QString numberedPlaceholders(const QString& sql);

    // The BLOB transport, for any backend whose statements reach a PostgreSQL server
    // (this one, and ODBC through the PostgreSQL driver). Uploads: makes the session's staging
    // table korvalen_upload ready and empty (chunks go in as (chunk, n)); false when the user may
    // not create temporary tables.
    static bool prepareStagingTable(Backend& backend);
    // What the update that posts the record assigns: the staged chunks, assembled first
    // into one value beside them (a long statement), or a large object (unlinked after the
    // update).
    static BlobAssignment assembleStaged(Backend& backend);
    static BlobAssignment largeObjectAssignment(Backend& backend, const QString& oid);
    // Downloads: where the value lies (no ctid for a view), its size (-1 for NULL), and
    // whether the server keeps it compressed; raises when the record is gone or not one.
    // compressionFunction: the server has pg_column_compression (14+).
    struct BlobProbe
    {
        QString tableOid, ctid;
        qint64 size = -1;
        bool compressed = false;
    };
    static BlobProbe probeBlob(Backend& backend, const TableInfo& table, const ColumnInfo& column,
                               const RowRef& row, bool compressionFunction);
    // A large object made of the record's value, to be unlinked after reading; raises unless
    // the value is the record's one and its length is still size.
    static QString largeObjectOf(Backend& backend, const TableInfo& table, const ColumnInfo& column,
                                 const RowRef& row, qint64 size);

protected:
    // Sends the statement through libpq's asynchronous API and waits for it between
    // rounds of pending events; a cancel request reaches the server as its cancel
    // request (a stoppable statement). The values returned come as text.
    LongResult runLong(const QString& sql, const QVariantList& params, bool returnsRows,
                       OnCancel onCancel) override;
    // Qt's driver prepares with PREPARE and frees with DEALLOCATE: two round trips a statement.
    bool keepsPrepared() const override { return true; }
    bool keepsDescriptions() const override { return true; }
    bool linkLost(const QSqlError& error) override;
    bool recordBusy(const QSqlError& error) const override;
    QString readOnlyState() override { return m_dialect.readOnlyState(*this); }

private:
    pg_conn* handle();
    // Raises the libpq connection's last error.
    [[noreturn]] void raisePq(const QString& what);
    BlobAssignment stageInTemporaryTable(QFile& source, qint64 size, const BlobProgress& progress);
    BlobAssignment stageInLargeObject(QFile& source, qint64 size, const BlobProgress& progress);
    // Runs a statement as runLong does, with its results as text or binary; returns its
    // result (rows or a command's).
    PgResult runAwaited(const QByteArray& statement, const QVariantList& params, bool binaryResults,
                        OnCancel onCancel);
    // A download's rows: a result larger than about 128 KiB crosses the connection several
    // times slower (1 GiB in results of 1 MiB: 11-12 s; of 128 KiB: 3.6 s; of 8 KiB: 8 s),
    // while the server's own work is the same. A fetch takes a chunk's worth.
    static constexpr qint64 SliceSize = 128 * 1024;
    // Writes the size bytes of a value to sink from a cursor on select (with ? for params),
    // whose rows are (offset, slice of SliceSize bytes): raises unless they are exactly the
    // value's slices in order.
    void readCursor(const QString& select, const QVariantList& params, qint64 size, QIODevice& sink,
                    const BlobProgress& progress);

    PgDialect m_dialect;
    ServerAddress m_address;
    int m_serverVersion = 0;
};

} // namespace korvalen::data
