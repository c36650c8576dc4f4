#pragma once

#include "data/Backend.h"

struct sqlite3;

namespace korvalen::data {

// SQLite through Qt's QSQLITE driver; BLOB bytes through SQLite's incremental BLOB
// I/O on the driver's own handle.
class SqliteBackend : public Backend
{
public:
    explicit SqliteBackend(UdlSettings settings);

    void open() override;
    QString where() const override;
    QStringList tableNames() override;
    TableInfo tableInfo(const QString& table) override;
    void beginWrite() override;
    bool updateCountKnown(const TableInfo& table) const override { return !table.view; }
    qint64 maxBlobSize() const override;
    QString storedLengthSql(const QString& quotedColumn) const override;
    BlobAssignment writeBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                             QFile& source, qint64 size, const TextAssignments& texts,
                             const BlobProgress& progress) override;
    void readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                  QIODevice& sink, const BlobProgress& progress) override;

    // The kind a declared column type gets (see the README's classification table).
    static FieldKind classify(const QString& declaredType);
    // The catalog queries, for any backend whose statements reach a SQLite database
    // (this one, and ODBC through the SQLite driver).
    static QStringList catalogTableNames(Backend& backend);
    static TableInfo catalogTableInfo(Backend& backend, const QString& table);

protected:
    bool recordBusy(const QSqlError& error) const override;

private:
    sqlite3* handle() const;
    [[noreturn]] void raiseSqlite(const QString& what);

    QString m_path;
};

} // namespace korvalen::data
