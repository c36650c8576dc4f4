#pragma once

#include "data/OdbcStatement.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <QSqlError>
#include <QSqlRecord>
#include <QSqlResult>
#include <vector>

namespace korvalen::data {

// A Qt SQL result that runs its statement on a statement handle of our own on the
// connection of Qt's ODBC driver, so that QSqlQuery works as with the driver's own, for
// every ODBC driver: its calls that wait for the server go through the backend's waiter
// (OdbcStatement), so that the window's thread stays free while they run.
//
// Executing a statement also reads its first rows; the rest are read ahead in batches of at
// most BatchRows rows or what came within BatchTime, each batch one call of the waiter (so
// that a long list costs no thread per row), and the result is read to its end when its last
// row has come.
//
// Qt's ODBC driver would not do for FreeTDS: it speaks to it through the narrow API only (it
// takes FreeTDS's wide entry points for faulty), binds every text as varchar, which the
// server converts to the code page of the database's collation ('?' for every character
// outside it), and reads text as the client character set in buffers of the column's size,
// losing the whole value (an empty one comes back) when the text is longer than the buffer,
// since FreeTDS gives no total for converted text. This result binds texts as nvarchar
// (UTF-16 as they are, OdbcStatement::bind) and reads every text as UTF-16 in chunks.
//
// Forward only, as the data layer reads.
class OdbcResult : public QSqlResult
{
public:
    OdbcResult(const QSqlDriver* driver, SQLHDBC connection, OdbcStatement::Waiter wait);
    ~OdbcResult() override;

    static constexpr int BatchRows = 256;
    static constexpr std::chrono::milliseconds BatchTime{50};

protected:
    bool prepare(const QString& sql) override;
    bool exec() override;
    bool reset(const QString& sql) override;
    QVariant data(int column) override;
    bool isNull(int column) override;
    bool fetch(int row) override;
    bool fetchNext() override;
    bool fetchFirst() override;
    bool fetchLast() override;
    int size() override { return -1; }
    int numRowsAffected() override;
    QSqlRecord record() const override;

private:
    // The driver's connection is still open: after it closed, the statement handle went
    // with it.
    bool linkOpen() const;
    // Runs a step; a failure becomes the result's error (false).
    bool run(QSqlError::ErrorType type, const std::function<void()>& step);
    bool fail(QSqlError::ErrorType type, const OdbcDiagnostic& diagnostic);
    // Executes: the statement is ready, its values bound.
    bool start(const std::function<void()>& execute);
    void describe();
    // Reads the next batch of rows into m_ahead (inside a call of the waiter).
    void readAhead();
    QVariant readColumn(int column, int sqlType);

    std::unique_ptr<OdbcStatement> m_statement;
    OdbcDiagnostic m_failure;
    QSqlRecord m_record;
    QVariantList m_row;
    std::deque<QVariantList> m_ahead; // rows read, not yet fetched
    bool m_ended = true;              // the result has been read to its end
    std::vector<char> m_buffer;       // for binary values
};

} // namespace korvalen::data
