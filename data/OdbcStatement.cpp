#include "data/OdbcStatement.h"

#include "common/Error.h"

#include <cstring>
#include <QDate>
#include <QDateTime>
#include <QTime>

namespace korvalen::data {

std::vector<SQLWCHAR> odbcWide(const QString& text)
{
    std::vector<SQLWCHAR> result(std::size_t(text.size()) + 1, 0);
    std::memcpy(result.data(), text.utf16(), std::size_t(text.size()) * sizeof(SQLWCHAR));
    return result;
}

QString odbcText(const SQLWCHAR* text, qsizetype chars)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), chars);
}

OdbcDiagnostic odbcDiagnostic(SQLSMALLINT type, SQLHANDLE handle)
{
    OdbcDiagnostic d;
    QStringList texts;
    for (SQLSMALLINT i = 1; handle && i < 20; ++i) {
        SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLWCHAR message[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, i, state, &native, message,
                                          SQLSMALLINT(std::size(message)), &length)))
            break;
        if (d.state.isEmpty()) {
            d.state = odbcText(state, SQL_SQLSTATE_SIZE);
            d.native = int(native);
        }
        texts << odbcText(message, std::min<qsizetype>(length, qsizetype(std::size(message)) - 1))
                     .trimmed();
    }
    d.text = texts.join(QLatin1Char(' '));
    return d;
}

OdbcStatement::OdbcStatement(SQLHDBC connection, Failure fail) : m_fail(std::move(fail))
{
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &m_handle))) {
        m_handle = SQL_NULL_HSTMT;
        failWith(odbcDiagnostic(SQL_HANDLE_DBC, connection));
    }
}

OdbcStatement::~OdbcStatement()
{
    if (m_handle == SQL_NULL_HSTMT)
        return;
    if (m_needData)
        SQLCancel(m_handle);
    SQLFreeHandle(SQL_HANDLE_STMT, m_handle);
}

void OdbcStatement::prepare(const QString& sql)
{
    close();
    std::vector<SQLWCHAR> text = odbcWide(sql);
    check(SQLPrepareW(m_handle, text.data(), SQL_NTS));
}

void OdbcStatement::execDirect(const QString& sql)
{
    close();
    std::vector<SQLWCHAR> text = odbcWide(sql);
    const SQLRETURN r = SQLExecDirectW(m_handle, text.data(), SQL_NTS);
    if (r != SQL_NO_DATA)
        check(r);
}

void OdbcStatement::bind(int position, const QVariant& value)
{
    Param& p = m_params[position];
    p = Param{};
    SQLSMALLINT cType = SQL_C_WCHAR;
    SQLSMALLINT sqlType = SQL_WVARCHAR;
    SQLULEN size = 1;
    SQLSMALLINT digits = 0;
    auto store = [&p](const void* data, std::size_t bytes) {
        p.data.resize(std::max<std::size_t>(bytes, 1));
        std::memcpy(p.data.data(), data, bytes);
        p.length = SQLLEN(bytes);
    };
    if (value.isNull()) {
        p.data.resize(2);
        p.length = SQL_NULL_DATA;
    } else {
        switch (value.typeId()) {
        case QMetaType::Bool: {
            const unsigned char b = value.toBool() ? 1 : 0;
            store(&b, 1);
            cType = SQL_C_BIT;
            sqlType = SQL_BIT;
            break;
        }
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar: {
            const qint64 n = value.toLongLong();
            store(&n, sizeof n);
            cType = SQL_C_SBIGINT;
            sqlType = SQL_BIGINT;
            size = 19;
            break;
        }
        case QMetaType::Double:
        case QMetaType::Float: {
            const double d = value.toDouble();
            store(&d, sizeof d);
            cType = SQL_C_DOUBLE;
            sqlType = SQL_DOUBLE;
            size = 15;
            break;
        }
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            store(bytes.constData(), std::size_t(bytes.size()));
            cType = SQL_C_BINARY;
            size = std::max<SQLULEN>(SQLULEN(bytes.size()), 1);
            // Short values as varbinary(n), so that a binary key column is compared in its
            // own type (an index seek); longer ones as varbinary(max) (see bindBytes).
            sqlType = size > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
            break;
        }
        case QMetaType::QDateTime: {
            const QDateTime dt = value.toDateTime();
            const QDate d = dt.date();
            const QTime t = dt.time();
            const SQL_TIMESTAMP_STRUCT ts{SQLSMALLINT(d.year()),          SQLUSMALLINT(d.month()),
                                          SQLUSMALLINT(d.day()),          SQLUSMALLINT(t.hour()),
                                          SQLUSMALLINT(t.minute()),       SQLUSMALLINT(t.second()),
                                          SQLUINTEGER(t.msec()) * 1000000};
            store(&ts, sizeof ts);
            cType = SQL_C_TYPE_TIMESTAMP;
            sqlType = SQL_TYPE_TIMESTAMP;
            size = 23;
            digits = 3;
            break;
        }
        case QMetaType::QDate: {
            const QDate d = value.toDate();
            const SQL_DATE_STRUCT ds{SQLSMALLINT(d.year()), SQLUSMALLINT(d.month()),
                                     SQLUSMALLINT(d.day())};
            store(&ds, sizeof ds);
            cType = SQL_C_TYPE_DATE;
            sqlType = SQL_TYPE_DATE;
            size = 10;
            break;
        }
        case QMetaType::QTime: {
            const QTime t = value.toTime();
            const SQL_TIME_STRUCT ts{SQLUSMALLINT(t.hour()), SQLUSMALLINT(t.minute()),
                                     SQLUSMALLINT(t.second())};
            store(&ts, sizeof ts);
            cType = SQL_C_TYPE_TIME;
            sqlType = SQL_TYPE_TIME;
            size = 8;
            break;
        }
        default: {
            const QString text = value.toString();
            store(text.utf16(), std::size_t(text.size()) * sizeof(SQLWCHAR));
            size = std::max<SQLULEN>(SQLULEN(text.size()), 1);
            if (size > 4000) // beyond SQL Server's nvarchar(n)
                sqlType = SQL_WLONGVARCHAR;
            break;
        }
        }
    }
    check(SQLBindParameter(m_handle, SQLUSMALLINT(position), SQL_PARAM_INPUT, cType, sqlType, size,
                           digits, p.data.data(), SQLLEN(p.data.size()), &p.length));
}

void OdbcStatement::bindAll(int first, const QVariantList& values)
{
    for (int i = 0; i < values.size(); ++i)
        bind(first + i, values[i]);
}

void OdbcStatement::bindBytes(int position, const char* data, qint64 size)
{
    Param& p = m_params[position];
    p = Param{};
    p.length = SQLLEN(size);
    // Long binary whatever the size: FreeTDS declares SQL_VARBINARY as varbinary(8000) and
    // silently sends no more than 8,000 of its bytes; SQL_LONGVARBINARY becomes varbinary(max).
    check(SQLBindParameter(m_handle, SQLUSMALLINT(position), SQL_PARAM_INPUT, SQL_C_BINARY,
                           SQL_LONGVARBINARY, SQLULEN(std::max<qint64>(size, 1)), 0,
                           const_cast<char*>(data), SQLLEN(size), &p.length));
}

void OdbcStatement::bindStream(int position, qint64 size)
{
    Param& p = m_params[position];
    p = Param{};
    p.length = SQL_LEN_DATA_AT_EXEC(SQLLEN(size));
    check(SQLBindParameter(m_handle, SQLUSMALLINT(position), SQL_PARAM_INPUT, SQL_C_BINARY,
                           SQL_LONGVARBINARY, SQLULEN(size), 0,
                           reinterpret_cast<SQLPOINTER>(intptr_t(position)), 0, &p.length));
}

void OdbcStatement::execute(const std::function<void()>& feed)
{
    SQLFreeStmt(m_handle, SQL_CLOSE);
    SQLRETURN r = SQLExecute(m_handle);
    if (r == SQL_NEED_DATA) {
        m_needData = true;
        SQLPOINTER token = nullptr;
        r = SQLParamData(m_handle, &token);
        while (r == SQL_NEED_DATA) {
            if (feed)
                feed();
            r = SQLParamData(m_handle, &token);
        }
        m_needData = false;
    }
    if (r != SQL_NO_DATA) // NO_DATA: an update or delete that found no row
        check(r);
}

void OdbcStatement::putData(const char* data, qint64 size)
{
    check(SQLPutData(m_handle, const_cast<char*>(data), SQLLEN(size)));
}

qint64 OdbcStatement::rowCount()
{
    SQLLEN rows = -1;
    check(SQLRowCount(m_handle, &rows));
    return rows;
}

bool OdbcStatement::fetch()
{
    const SQLRETURN r = SQLFetch(m_handle);
    if (r == SQL_NO_DATA)
        return false;
    check(r);
    return true;
}

bool OdbcStatement::readBytes(int column, std::vector<char>& buffer,
                              const std::function<void(const char*, qint64, qint64)>& chunk)
{
    const SQLLEN capacity = SQLLEN(buffer.size());
    qint64 total = -1;
    for (bool first = true;; first = false) {
        SQLLEN indicator = 0;
        const SQLRETURN r = SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_BINARY, buffer.data(),
                                       capacity, &indicator);
        if (r == SQL_NO_DATA)
            return true;
        check(r);
        if (indicator == SQL_NULL_DATA)
            return false;
        if (first && indicator != SQL_NO_TOTAL)
            total = indicator;
        const bool more =
            r == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > capacity);
        const qint64 got = more ? capacity : indicator;
        if (got > 0)
            chunk(buffer.data(), got, total);
        if (!more)
            return true;
    }
}

QVariant OdbcStatement::text(int column)
{
    QString result;
    SQLWCHAR buffer[512];
    while (true) {
        SQLLEN indicator = 0;
        const SQLRETURN r = SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_WCHAR, buffer,
                                       sizeof buffer, &indicator);
        if (r == SQL_NO_DATA)
            break;
        check(r);
        if (indicator == SQL_NULL_DATA)
            return {};
        const qsizetype room = qsizetype(std::size(buffer)) - 1;
        const bool more =
            r == SQL_SUCCESS_WITH_INFO &&
            (indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof buffer - sizeof(SQLWCHAR)));
        result += odbcText(buffer, more ? room : indicator / SQLLEN(sizeof(SQLWCHAR)));
        if (!more)
            break;
    }
    return result;
}

qint64 OdbcStatement::integer(int column, bool* isNull)
{
    qint64 value = 0;
    SQLLEN indicator = 0;
    check(SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_SBIGINT, &value, sizeof value,
                     &indicator));
    if (isNull)
        *isNull = indicator == SQL_NULL_DATA;
    return indicator == SQL_NULL_DATA ? 0 : value;
}

void OdbcStatement::close()
{
    SQLFreeStmt(m_handle, SQL_CLOSE);
    SQLFreeStmt(m_handle, SQL_RESET_PARAMS);
    m_params.clear();
}

void OdbcStatement::check(SQLRETURN r)
{
    if (!SQL_SUCCEEDED(r))
        failWith(odbcDiagnostic(SQL_HANDLE_STMT, m_handle));
}

void OdbcStatement::failWith(const OdbcDiagnostic& diagnostic)
{
    m_fail(diagnostic);
    throw Error(diagnostic.text); // a Failure that did not throw
}

} // namespace korvalen::data
