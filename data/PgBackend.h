#pragma once

#include "data/Backend.h"

struct pg_conn;

namespace korvalen::data {

// PostgreSQL through Qt's QPSQL driver; BLOB bytes through libpq on the driver's own
// connection: uploads are staged in a temporary table (or a large object) inside the
// edit's transaction and assembled into the bytea column by the update that posts the
// record; downloads read
// binary slices of the value, or a large object made from it when the server keeps
// the value compressed (slices of a compressed value cost a decompression each).
class PgBackend : public Backend
{
public:
    explicit PgBackend(UdlSettings settings);

    void open() override;
    QString where() const override;
    QStringList tableNames() override;
    TableInfo tableInfo(const QString& table) override;
    void beginRead() override;
    QString lockClause(const TableInfo& table) const override;
    QString returningClause(const TableInfo& table) const override;
    qint64 maxBlobSize() const override;
    BlobAssignment writeBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                             QFile& source, qint64 size, const TextAssignments& texts,
                             const BlobProgress& progress) override;
    void readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                  QIODevice& sink, const BlobProgress& progress) override;

protected:
    bool linkLost(const QSqlError& error) override;

private:
    pg_conn* handle();
    // Raises the libpq connection's last error.
    [[noreturn]] void raisePq(const QString& what);
    BlobAssignment stageInTemporaryTable(bool exists, QFile& source, qint64 size,
                                         const BlobProgress& progress);
    BlobAssignment stageInLargeObject(QFile& source, qint64 size, const BlobProgress& progress);
    void readSlices(const QString& sql, const QString& tableOid, const QString& ctid, qint64 size,
                    QIODevice& sink, const BlobProgress& progress);
    void readLargeObject(unsigned oid, qint64 size, QIODevice& sink, const BlobProgress& progress);

    ServerAddress m_address;
};

} // namespace korvalen::data
