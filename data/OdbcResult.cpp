/*
 * Runs a query's statement through OdbcStatement and hands its rows to QSqlQuery from a queue.
 * prepare() and exec(), or reset() alone, lead to start(), which executes, describes the columns
 * and reads the first batch in a single waiter call; fetchNext() then empties m_ahead and asks for
 * another batch only when it is empty and m_ended is not set. Each of these steps passes through
 * run(), which turns failures into the result's last error. The SQL type that describe() stores in
 * m_record decides how readColumn() reads each value.
 */
#include "data/OdbcResult.h"

#include "common/Error.h"

#include <QDate>
#include <QDateTime>
#include <QSqlDriver>
#include <QSqlField>
#include <QTime>
#include <vector>

namespace korvalen::data {

namespace {

// SQL Server's time(n), as its ODBC drivers report it.
constexpr SQLSMALLINT SqlServerTime2 = -154;

// The type a column's values get, as Qt's ODBC driver gives them: numbers with decimals
// come as the driver's exact text (the layer converts floating-point ones).
QMetaType metaTypeOf(SQLSMALLINT sqlType)
{
    switch (sqlType) {
    case SQL_BIT:
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
        return QMetaType::fromType<qlonglong>();
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
        return QMetaType::fromType<QByteArray>();
    case SQL_DATE:
    case SQL_TYPE_DATE:
        return QMetaType::fromType<QDate>();
    case SQL_TIME:
    case SQL_TYPE_TIME:
    case SqlServerTime2:
        return QMetaType::fromType<QTime>();
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP:
        return QMetaType::fromType<QDateTime>();
    default:
        return QMetaType::fromType<QString>();
    }
}

// Thrown by the statement's failure handler; the diagnostic is in m_failure.
struct StatementFailed
{};

} // namespace

// The statement is made in the body, not in the initializer list, because the handler writes
// m_failure, which is constructed after m_statement. The handler also holds this, so the result
// must stay at its address.
OdbcResult::OdbcResult(const QSqlDriver* driver, SQLHDBC connection, OdbcStatement::Waiter wait)
    : QSqlResult(driver)
{
    // A failure of the statement is kept for the result's error (run()); a statement that
    // could not be made leaves its reason there.
    try {
        m_statement = std::make_unique<OdbcStatement>(
            connection,
            [this](const OdbcDiagnostic& d) {
                m_failure = d;
                throw StatementFailed{};
            },
            std::move(wait));
    } catch (const StatementFailed&) {
    }
}

// This body runs before m_statement is destroyed, so the statement gives up its handle first when
// the connection has already taken it away.
OdbcResult::~OdbcResult()
{
    if (m_statement && !linkOpen())
        m_statement->forget();
}

bool OdbcResult::linkOpen() const
{
    return driver() && driver()->isOpen();
}

// Returns false in every case, so that callers can return its result directly. The native code
// travels as text, 1205 as "1205".
bool OdbcResult::fail(QSqlError::ErrorType type, const OdbcDiagnostic& d)
{
    setLastError(QSqlError(
        QStringLiteral("QODBC: Unable to execute statement"),
        d.text.isEmpty() ? QStringLiteral("драйвер ODBC не сообщил причину ошибки") : d.text, type,
        QString::number(d.native)));
    return false;
}

bool OdbcResult::run(QSqlError::ErrorType type, const std::function<void()>& step)
{
    // m_failure is not cleared on this path: it holds the reason the statement could not be made,
    // and each later call reports it again.
    if (!m_statement)
        return fail(type, m_failure);
    if (!linkOpen())
        return fail(type, {QStringLiteral("соединение с базой данных закрыто"), {}, 0});
    m_failure = {};
    // Nothing may leave through Qt's frames: a failure, a cancel or a busy connection becomes
    // the result's error (the backend tells a cancel by its own note of it).
    try {
        step();
        return true;
    } catch (const StatementFailed&) {
        return fail(type, m_failure);
    } catch (const Error& e) {
        return fail(type, {e.message(), {}, 0});
    }
}

bool OdbcResult::prepare(const QString& sql)
{
    setActive(false);
    setAt(QSql::BeforeFirstRow);
    return run(QSqlError::StatementError, [&] { m_statement->prepare(sql); });
}

bool OdbcResult::start(const std::function<void()>& execute)
{
    setActive(false);
    setAt(QSql::BeforeFirstRow);
    m_record.clear();
    m_row.clear();
    m_ahead.clear();
    // Set before anything runs, so that a failed execution leaves no result for fetchNext() to
    // read on.
    m_ended = true;
    // One call of the waiter runs the statement and reads its first rows.
    const bool ok = run(QSqlError::StatementError, [&] {
        // The step may run on the waiter's thread and fills m_record and m_ahead without a lock;
        // that holds because this thread touches them again only after run() has returned.
        m_statement->run(true, [&] {
            execute();
            describe();
            // A statement without columns, such as a plain UPDATE, stays ended, and readAhead()
            // then fetches nothing.
            m_ended = !m_statement->hasColumns();
            readAhead();
        });
    });
    if (ok) {
        setSelect(m_record.count() > 0);
        setActive(true);
    }
    return ok;
}

bool OdbcResult::exec()
{
    const QVariantList values = boundValues();
    // Binding belongs inside the step, where a value that cannot be bound becomes the result's
    // error.
    return start([&] {
        m_statement->bindAll(1, values);
        m_statement->execute();
    });
}

bool OdbcResult::reset(const QString& sql)
{
    return start([&] { m_statement->execDirect(sql); });
}

void OdbcResult::describe()
{
    if (!m_statement->hasColumns())
        return;
    SQLSMALLINT count = 0;
    m_statement->check(SQLNumResultCols(m_statement->handle(), &count));
    for (SQLUSMALLINT i = 1; i <= count; ++i) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        m_statement->check(SQLDescribeColW(m_statement->handle(), i, name,
                                           SQLSMALLINT(std::size(name)), &nameLength, &type, &size,
                                           &digits, &nullable));
        // nameLength reports the full name even when it was cut to fit: for 300 characters the
        // clamp gives 255, the most the buffer holds beside its terminator.
        QSqlField field(odbcText(name, std::clamp<qsizetype>(nameLength, 0, 255)),
                        metaTypeOf(type));
        field.setSqlType(type);
        // A size of 0, or one that does not fit an int, becomes -1, Qt's mark for an unknown
        // length.
        field.setLength(size == 0 || size > SQLULEN(INT_MAX) ? -1 : int(size));
        m_record.append(field);
    }
}

void OdbcResult::readAhead()
{
    const auto until = std::chrono::steady_clock::now() + BatchTime;
    // The time is checked after each row, so a batch brings at least one row unless the result
    // ends or fails. With exactly 256 quick rows the first batch fills up without meeting the end;
    // a second, empty one sets m_ended.
    for (int n = 0; n < BatchRows && !m_ended; ++n) {
        if (!m_statement->fetch()) {
            m_ended = true; // and read to its end
            return;
        }
        QVariantList row;
        row.reserve(m_record.count());
        // Columns are read in ascending order, which SQLGetData requires of drivers without
        // SQL_GD_ANY_ORDER. ODBC counts them from 1, the record from 0.
        for (int i = 0; i < m_record.count(); ++i)
            row.append(readColumn(i + 1, m_record.field(i).typeID()));
        // Only complete rows are queued: a column that fails throws before this, and the part-read
        // row is dropped.
        m_ahead.push_back(std::move(row));
        if (std::chrono::steady_clock::now() >= until)
            return;
    }
}

// Expects the statement on a fetched row. NULL comes back as an invalid QVariant whatever the
// column's type.
QVariant OdbcResult::readColumn(int column, int sqlType)
{
    OdbcStatement& s = *m_statement;
    const SQLHSTMT h = s.handle();
    SQLLEN indicator = 0;
    switch (sqlType) {
    case SQL_BIT:
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: {
        bool null = false;
        const qint64 value = s.integer(column, &null);
        return null ? QVariant() : QVariant(qlonglong(value));
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
        QByteArray bytes;
        m_buffer.resize(8000);
        if (!s.readBytes(column, m_buffer,
                         [&bytes](const char* data, qint64 n, qint64) { bytes.append(data, n); }))
            return {};
        return bytes;
    }
    case SQL_DATE:
    case SQL_TYPE_DATE: {
        DATE_STRUCT d{};
        s.check(SQLGetData(h, SQLUSMALLINT(column), SQL_C_DATE, &d, sizeof d, &indicator));
        return indicator == SQL_NULL_DATA ? QVariant() : QVariant(QDate(d.year, d.month, d.day));
    }
    case SQL_TIME:
    case SQL_TYPE_TIME:
    case SqlServerTime2: {
        TIME_STRUCT t{};
        s.check(SQLGetData(h, SQLUSMALLINT(column), SQL_C_TIME, &t, sizeof t, &indicator));
        return indicator == SQL_NULL_DATA ? QVariant()
                                          : QVariant(QTime(t.hour, t.minute, t.second));
    }
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP: {
        TIMESTAMP_STRUCT t{};
        s.check(SQLGetData(h, SQLUSMALLINT(column), SQL_C_TIMESTAMP, &t, sizeof t, &indicator));
        if (indicator == SQL_NULL_DATA)
            return {};
        // fraction counts billionths of a second; dividing by 1000000 cuts it to milliseconds,
        // 123456700 to 123.
        return QDateTime(QDate(t.year, t.month, t.day),
                         QTime(t.hour, t.minute, t.second, int(t.fraction / 1000000)));
    }
    default: // text, and every other type as its text
        return s.text(column);
    }
}

bool OdbcResult::fetchNext()
{
    // A batch that failed part way hands over the rows it read first; the error stays.
    if (m_ahead.empty() && !m_ended && !run(QSqlError::StatementError, [this] {
            m_statement->run(true, [this] { readAhead(); });
        }))
        m_ended = true;
    if (m_ahead.empty()) {
        m_row.clear();
        setAt(QSql::AfterLastRow);
        return false;
    }
    m_row = std::move(m_ahead.front());
    m_ahead.pop_front();
    // BeforeFirstRow is -1, so the first row gets position 0.
    setAt(at() + 1);
    return true;
}

bool OdbcResult::fetchFirst()
{
    // Works only while no row has been fetched, since rows taken from the queue are not kept.
    return at() == QSql::BeforeFirstRow && fetchNext();
}

bool OdbcResult::fetch(int row)
{
    // AfterLastRow is -2, so asking for row -1 after the end would pass the first test alone; the
    // second one stops it.
    return row == at() + 1 && at() >= QSql::BeforeFirstRow && fetchNext();
}

bool OdbcResult::fetchLast()
{
    return false; // forward only
}

QVariant OdbcResult::data(int column)
{
    // m_row is empty before the first row and after the last, so a read there gives a null value,
    // as an unknown column does.
    return column >= 0 && column < m_row.size() ? m_row[column] : QVariant();
}

bool OdbcResult::isNull(int column)
{
    return data(column).isNull();
}

int OdbcResult::numRowsAffected()
{
    // Without a statement the answer is -1, Qt's value for a count that cannot be determined.
    return m_statement ? int(m_statement->rowCount()) : -1;
}

QSqlRecord OdbcResult::record() const
{
    return m_record;
}

} // namespace korvalen::data
