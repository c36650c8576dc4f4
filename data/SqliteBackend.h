#pragma once

#include "common/Pump.h"
#include "data/Backend.h"
#include "data/Dialect.h"

#include <optional>
#include <QElapsedTimer>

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
    bool updateCountKnown(const TableInfo& table) const override
    {
        return m_dialect.updateCountKnown(table);
    }
    qint64 maxBlobSize() const override;
    bool selectBlocksWriters() const override { return m_dialect.selectBlocksWriters(); }
    QString exactValueSql(const QString& expression) const override
    {
        return m_dialect.exactValueSql(expression);
    }
    QVariant exactValue(const QVariant& read) const override { return m_dialect.exactValue(read); }
    QString storedLengthSql(const QString& quotedColumn) const override
    {
        return m_dialect.storedLengthSql(quotedColumn);
    }
    BlobAssignment writeBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                             QFile& source, qint64 size, const TextAssignments& texts,
                             const BlobProgress& progress) override;
    void readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                  QIODevice& sink, const BlobProgress& progress) override;

    // The kind a declared column type gets (see the classification table in docs/data-layer.md).
    static FieldKind classify(const QString& declaredType);

protected:
    bool recordBusy(const QSqlError& error) const override;
    // A statement that a cancel stopped between its steps or in its wait for a lock.
    void raiseIfStopped(QSqlQuery* failed) override;
    // Also a file SQLite itself opened read-only (a file it could not open for writing).
    QString readOnlyState() override;
    // Runs the statement on a thread of its own through SQLite's API, on the driver's
    // connection, which nothing else uses meanwhile: a single step may write a whole value
    // (zeroblob, a bound file) without calling back, and COMMIT syncs the database file. A
    // cancel stops a stoppable statement at its next progress callback.
    LongResult runLong(const QString& sql, const QVariantList& params, bool returnsRows,
                       OnCancel onCancel) override;

private:
    sqlite3* handle() const;
    // SQLite calls these while a statement works (every few thousand steps of its virtual
    // machine) and while it waits for another connection's lock; non-zero from betweenSteps
    // stops the statement, zero from whileBusy ends the wait with "database is locked".
    int betweenSteps();
    int whileBusy(int count);
    // Whether a cancel stops the statement that runLong runs aside now.
    bool stopAside() const;
    // On the caller's thread: pumps the window's events unless a cancel is pending, then
    // whether the cancel stops the statement (stopHere).
    bool pumpOrStop();
    // Whether a cancel stops the statement that runs on this thread now; remembered for
    // raiseIfStopped.
    bool stopHere();
    [[noreturn]] void raiseSqlite(const QString& what);
    // Whether an update of the table fires a trigger.
    bool hasUpdateTriggers(const TableInfo& table);
    // Writes the file into the value of that row, which has room for exactly size bytes.
    void writeInPlace(const QString& schema, const QString& table, const QString& column,
                      qint64 rowId, QFile& source, qint64 size, const BlobProgress& progress);

    SqliteDialect m_dialect;
    QString m_path;
    bool m_asideStoppable = false;   // the statement runLong runs aside stops at a cancel
    std::optional<EventPump> m_pump; // while a stoppable read runs on this thread
    QElapsedTimer m_busySince;
    bool m_stopped = false;
};

} // namespace korvalen::data
