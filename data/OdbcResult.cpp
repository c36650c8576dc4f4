#include "data/OdbcResult.h"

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

OdbcResult::OdbcResult(const QSqlDriver* driver, SQLHDBC connection) : QSqlResult(driver)
{
    // A failure of the statement is kept for the result's error (run()); a statement that
    // could not be made leaves its reason there.
    try {
        m_statement = std::make_unique<OdbcStatement>(connection, [this](const OdbcDiagnostic& d) {
            m_failure = d;
            throw StatementFailed{};
        });
    } catch (const StatementFailed&) {
    }
}

OdbcResult::~OdbcResult()
{
    if (m_statement && !linkOpen())
        m_statement->forget();
}

bool OdbcResult::linkOpen() const
{
    return driver() && driver()->isOpen();
}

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
    if (!m_statement)
        return fail(type, m_failure);
    if (!linkOpen())
        return fail(type, {QStringLiteral("соединение с базой данных закрыто"), {}, 0});
    m_failure = {};
    try {
        step();
        return true;
    } catch (const StatementFailed&) {
        return fail(type, m_failure);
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
    return run(QSqlError::StatementError, [&] {
        execute();
        describe();
        setActive(true);
    });
}

bool OdbcResult::exec()
{
    return start([this] {
        const QVariantList values = boundValues();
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
    SQLSMALLINT count = 0;
    m_statement->check(SQLNumResultCols(m_statement->handle(), &count));
    for (SQLUSMALLINT i = 1; i <= count; ++i) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        m_statement->check(SQLDescribeColW(m_statement->handle(), i, name,
                                           SQLSMALLINT(std::size(name)), &nameLength, &type, &size,
                                           &digits, &nullable));
        QSqlField field(odbcText(name, std::clamp<qsizetype>(nameLength, 0, 255)),
                        metaTypeOf(type));
        field.setSqlType(type);
        field.setLength(size == 0 || size > SQLULEN(INT_MAX) ? -1 : int(size));
        m_record.append(field);
    }
    setSelect(count > 0);
}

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
        return QDateTime(QDate(t.year, t.month, t.day),
                         QTime(t.hour, t.minute, t.second, int(t.fraction / 1000000)));
    }
    default: // text, and every other type as its text
        return s.text(column);
    }
}

bool OdbcResult::fetchNext()
{
    m_row.clear();
    bool fetched = false;
    const bool ok = run(QSqlError::StatementError, [&] {
        fetched = m_statement->fetch();
        for (int i = 0; fetched && i < m_record.count(); ++i)
            m_row.append(readColumn(i + 1, m_record.field(i).typeID()));
    });
    if (!ok || !fetched) {
        m_row.clear();
        setAt(QSql::AfterLastRow);
        return false;
    }
    setAt(at() + 1);
    return true;
}

bool OdbcResult::fetchFirst()
{
    return at() == QSql::BeforeFirstRow && fetchNext();
}

bool OdbcResult::fetch(int row)
{
    return row == at() + 1 && at() >= QSql::BeforeFirstRow && fetchNext();
}

bool OdbcResult::fetchLast()
{
    return false; // forward only
}

QVariant OdbcResult::data(int column)
{
    return column >= 0 && column < m_row.size() ? m_row[column] : QVariant();
}

bool OdbcResult::isNull(int column)
{
    return data(column).isNull();
}

int OdbcResult::numRowsAffected()
{
    qint64 rows = -1;
    run(QSqlError::StatementError, [&] { rows = m_statement->rowCount(); });
    return int(rows);
}

QSqlRecord OdbcResult::record() const
{
    return m_record;
}

} // namespace korvalen::data
