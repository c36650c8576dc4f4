#pragma once

#include "data/OdbcStatement.h"

#include <functional>
#include <memory>
#include <QSqlError>
#include <QSqlRecord>
#include <QSqlResult>
#include <vector>

namespace korvalen::data {

// A Qt SQL result that runs its statement on a statement handle of our own on the
// connection of Qt's ODBC driver, so that QSqlQuery works as with the driver's own.
//
// Qt's ODBC driver speaks to FreeTDS through the narrow API only (it takes FreeTDS's wide
// entry points for faulty). It then binds every text as varchar, which the server converts
// to the code page of the database's collation ('?' for every character outside it), and it
// reads text as the client character set in buffers of the column's size, losing the whole
// value (an empty one comes back) when the text is longer than the buffer, since FreeTDS
// gives no total for converted text. This result binds texts as nvarchar (UTF-16 as they
// are, OdbcStatement::bind) and reads every text as UTF-16 in chunks.
//
// Forward only, as the data layer reads; a row's values are read when it is fetched.
class OdbcResult : public QSqlResult
{
public:
    OdbcResult(const QSqlDriver* driver, SQLHDBC connection);
    ~OdbcResult() override;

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
    QVariant readColumn(int column, int sqlType);

    std::unique_ptr<OdbcStatement> m_statement;
    OdbcDiagnostic m_failure;
    QSqlRecord m_record;
    QVariantList m_row;
    std::vector<char> m_buffer; // for binary values
};

} // namespace korvalen::data
