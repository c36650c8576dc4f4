/*
 * Runs ODBC statements and moves their parameters and column values between Qt types and the
 * driver's buffers. Calls that may wait on the server are wrapped in run(), which passes them to
 * the waiter when there is one; a driver failure inside becomes a FailedAside and is raised again
 * on the calling thread. The usual path is prepare, bind, execute and fetch, then the column
 * readers for the current row. settle() records what a statement left, and m_pending tells drain()
 * and finish() whether results remain to be read before the handle is used again.
 */
#include "data/OdbcStatement.h"

#include "common/Error.h"

#include <cstring>
#include <optional>
#include <QDate>
#include <QDateTime>
#include <QScopeGuard>
#include <QTime>
#include <utility>

namespace korvalen::data {

// The vector has one unit more than the text, left at zero: "abc" gives four units. Callers that
// pass SQL_NTS depend on that terminator.
std::vector<SQLWCHAR> odbcWide(const QString& text)
{
    std::vector<SQLWCHAR> result(std::size_t(text.size()) + 1, 0);
    std::memcpy(result.data(), text.utf16(), std::size_t(text.size()) * sizeof(SQLWCHAR));
    return result;
}

// chars counts UTF-16 units, not bytes, so the text needs no terminator.
QString odbcText(const SQLWCHAR* text, qsizetype chars)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), chars);
}

// Records are numbered from 1 and read until the driver has no more, 19 at most; a null handle
// gives an empty diagnostic. It has to run before the next ODBC call on the same handle, which
// would discard the records.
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
        // length is the message's full length even when the driver cut it to fit: for 1500
        // characters, the 1023 that the buffer holds are taken.
        texts << odbcText(message, std::min<qsizetype>(length, qsizetype(std::size(message)) - 1))
                     .trimmed();
    }
    d.text = texts.join(QLatin1Char(' '));
    return d;
}

namespace {

// A failure met on the waiter's thread, carried back to the statement's own.
struct FailedAside
{
    OdbcDiagnostic diagnostic;
};

// The statement whose calls this thread runs now (inside OdbcStatement::run): its own calls
// made there run where they are, and its failures are carried back.
thread_local const OdbcStatement* runningHere = nullptr;

} // namespace

OdbcStatement::OdbcStatement(SQLHDBC connection, Failure fail, Waiter wait)
    : m_fail(std::move(fail)), m_wait(std::move(wait))
{
    // Without a statement handle the reason is recorded on the connection, so the diagnostic is
    // read there. failWith throws, so the destructor does not run for this object.
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &m_handle))) {
        m_handle = SQL_NULL_HSTMT;
        failWith(odbcDiagnostic(SQL_HANDLE_DBC, connection));
    }
}

OdbcStatement::~OdbcStatement()
{
    if (m_handle == SQL_NULL_HSTMT)
        return;
    // A destructor must not let an exception out, and run() can throw from the waiter or through
    // the Failure.
    try {
        // A statement still waiting for parameter data has no result to read, so it is cancelled
        // instead of drained. This happens when feed throws in the middle of execute().
        if (m_needData)
            run(false, [this] { SQLCancel(m_handle); });
        else if (m_pending)
            run(false, [this] { drain(); });
    } catch (...) {
        // The connection is busy with another call or gone: the handle goes as it is.
    }
    SQLFreeHandle(SQL_HANDLE_STMT, m_handle);
}

void OdbcStatement::run(bool stoppable, const std::function<void()>& calls)
{
    // A nested call is already where the waiter put the outer one. Handing it over again would ask
    // for a second call while the first still runs.
    if (runningHere == this) {
        calls();
        return;
    }
    // Another call of this statement that an event handler would make meanwhile goes to the
    // waiter too, which refuses it.
    const auto body = [this, &calls] {
        // The previous value is kept because calls of one statement may be made inside another's
        // run(); the guard puts it back on an exception too.
        const OdbcStatement* outer = std::exchange(runningHere, this);
        const auto restore = qScopeGuard([outer] { runningHere = outer; });
        calls();
    };
    std::optional<OdbcDiagnostic> failure;
    try {
        if (m_wait)
            m_wait(m_handle, stoppable, body);
        else
            body();
    } catch (FailedAside& f) {
        failure = std::move(f.diagnostic);
    }
    // Raised after the waiter has returned, so the Failure runs on the caller's thread and not
    // inside calls.
    if (failure)
        failWith(*failure);
}

void OdbcStatement::drain()
{
    // Each call moves to the next result, dropping what is left of the current one, until
    // there is none; a failure of one ends the reading.
    for (int i = 0; m_pending && i < 100000; ++i) {
        // SQL_NO_DATA is not a success code, so the normal end and a failure both leave here.
        // m_pending is cleared either way, which makes a second drain() do nothing.
        if (!SQL_SUCCEEDED(SQLMoreResults(m_handle)))
            break;
    }
    m_pending = false;
}

void OdbcStatement::finish(bool resetParams)
{
    if (m_pending)
        drain();
    // SQL_CLOSE is accepted when no cursor is open, so this also suits a handle that has run
    // nothing yet.
    SQLFreeStmt(m_handle, SQL_CLOSE);
    if (resetParams) {
        // The driver lets go of its pointers into m_params before the buffers they point to are
        // destroyed.
        SQLFreeStmt(m_handle, SQL_RESET_PARAMS);
        m_params.clear();
    }
}

void OdbcStatement::settle(SQLRETURN r)
{
    // Set before anything can throw, so that after a failure the next finish() still reads what
    // the server has left. The counts are reset here too, so none survive from the statement
    // before.
    m_pending = true;
    m_rows = -1;
    m_columns = 0;
    if (r == SQL_NO_DATA) { // an update or delete that found no row, a batch of settings
        m_rows = 0;
        drain();
        return;
    }
    check(r);
    check(SQLNumResultCols(m_handle, &m_columns));
    if (m_columns > 0)
        return; // read to its end by fetch()
    SQLLEN rows = -1;
    // The count belongs to the current result, so it is taken before drain() moves on. An update
    // of three rows leaves m_columns 0 and m_rows 3.
    check(SQLRowCount(m_handle, &rows));
    m_rows = rows;
    drain();
}

// Parameters bound earlier are dropped here, so binding comes after prepare().
void OdbcStatement::prepare(const QString& sql)
{
    const std::vector<SQLWCHAR> text = odbcWide(sql);
    run(false, [&] {
        finish(true);
        check(SQLPrepareW(m_handle, const_cast<SQLWCHAR*>(text.data()), SQL_NTS));
    });
}

void OdbcStatement::execDirect(const QString& sql)
{
    const std::vector<SQLWCHAR> text = odbcWide(sql);
    run(true, [&] {
        finish(true);
        settle(SQLExecDirectW(m_handle, const_cast<SQLWCHAR*>(text.data()), SQL_NTS));
    });
}

bool OdbcStatement::call(const std::function<SQLRETURN()>& start, bool mayFail)
{
    bool ok = false;
    run(true, [&] {
        finish(false);
        const SQLRETURN r = start();
        ok = SQL_SUCCEEDED(r);
        // With mayFail a failed start is not settled, so m_rows and m_columns keep their earlier
        // values. SQL_NO_DATA also makes the return value false, but without mayFail it is settled
        // as an empty result and raises nothing.
        if (ok || !mayFail)
            settle(r);
    });
    return ok;
}

// The driver keeps the addresses of p.data and p.length and reads them at execution, so the entry
// must stay unchanged until then. Binding a position again replaces its entry.
void OdbcStatement::bind(int position, const QVariant& value)
{
    Param& p = m_params[position];
    p = Param{};
    SQLSMALLINT cType = SQL_C_WCHAR;
    SQLSMALLINT sqlType = SQL_WVARCHAR;
    SQLULEN size = 1;
    SQLSMALLINT digits = 0;
    auto store = [&p](const void* data, std::size_t bytes) {
        // At least one byte is allotted so that an empty value still has a buffer address; its
        // length stays 0, which keeps it apart from NULL.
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
            // The largest 64-bit signed integer has 19 digits.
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
            // The last field counts nanoseconds: 250 ms becomes 250000000.
            const SQL_TIMESTAMP_STRUCT ts{SQLSMALLINT(d.year()),          SQLUSMALLINT(d.month()),
                                          SQLUSMALLINT(d.day()),          SQLUSMALLINT(t.hour()),
                                          SQLUSMALLINT(t.minute()),       SQLUSMALLINT(t.second()),
                                          SQLUINTEGER(t.msec()) * 1000000};
            store(&ts, sizeof ts);
            cType = SQL_C_TYPE_TIMESTAMP;
            sqlType = SQL_TYPE_TIMESTAMP;
            // The length of "yyyy-mm-dd hh:mm:ss.fff", with three digits after the point.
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
            // The length of "hh:mm:ss"; SQL_TIME_STRUCT has no field for milliseconds.
            size = 8;
            break;
        }
        default: {
            const QString text = value.toString();
            store(text.utf16(), std::size_t(text.size()) * sizeof(SQLWCHAR));
            // The column size is in UTF-16 units while p.length is in bytes: "abc" has size 3 and
            // length 6.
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
    // With first 2, three values go to positions 2, 3 and 4.
    for (int i = 0; i < values.size(); ++i)
        bind(first + i, values[i]);
}

void OdbcStatement::bindBytes(int position, const char* data, qint64 size)
{
    Param& p = m_params[position];
    p = Param{};
    // p.data stays empty, as the bytes remain the caller's; the entry holds just the length that
    // the driver reads at execution. A size of 0 sends an empty value, not NULL.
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
    // The macro encodes the size as a negative number, 5000 as -5100, which tells the driver to
    // ask for the bytes during execution.
    p.length = SQL_LEN_DATA_AT_EXEC(SQLLEN(size));
    check(SQLBindParameter(m_handle, SQLUSMALLINT(position), SQL_PARAM_INPUT, SQL_C_BINARY,
                           SQL_LONGVARBINARY, SQLULEN(size), 0,
                           reinterpret_cast<SQLPOINTER>(intptr_t(position)), 0, &p.length));
}

void OdbcStatement::execute(const std::function<void()>& feed)
{
    SQLRETURN r = SQL_SUCCESS;
    run(true, [&] {
        // Bindings are kept, so a prepared statement can be executed again with the same
        // parameters or with some bound anew.
        finish(false);
        r = SQLExecute(m_handle);
        if (r != SQL_NEED_DATA)
            settle(r);
    });
    if (r != SQL_NEED_DATA)
        return;
    // From here until SQLParamData returns something else, an exception from feed leaves the
    // statement waiting for data, and the destructor relies on this flag to cancel it.
    m_needData = true;
    SQLPOINTER token = nullptr;
    const auto paramData = [&] {
        run(true, [&] {
            // The first call names the parameter wanted; each later one ends the data just sent
            // and either names the next or completes the statement. One streamed parameter thus
            // means two calls here with one feed between them.
            r = SQLParamData(m_handle, &token);
            if (r != SQL_NEED_DATA) {
                // Cleared before settle(), which may throw when the statement itself failed: by
                // then there is no request for data left to cancel.
                m_needData = false;
                settle(r);
            }
        });
    };
    paramData();
    while (r == SQL_NEED_DATA) {
        if (feed)
            feed();
        paramData();
    }
}

void OdbcStatement::putData(const char* data, qint64 size)
{
    // Successive pieces are appended to the parameter being asked for, so this belongs inside the
    // feed given to execute().
    run(true, [&] { check(SQLPutData(m_handle, const_cast<char*>(data), SQLLEN(size))); });
}

bool OdbcStatement::fetch()
{
    bool fetched = false;
    run(true, [&] {
        const SQLRETURN r = SQLFetch(m_handle);
        if (r == SQL_NO_DATA) {
            drain();
            return;
        }
        check(r);
        fetched = true;
    });
    return fetched;
}

// Each piece is read in its own run() and handed to chunk afterwards, on the calling thread. With
// a 4-byte buffer and a 10-byte value the indicators are 10, 6 and 2, giving pieces of 4, 4 and 2
// bytes. An empty value returns true without calling chunk.
bool OdbcStatement::readBytes(int column, std::vector<char>& buffer,
                              const std::function<void(const char*, qint64, qint64)>& chunk)
{
    const SQLLEN capacity = SQLLEN(buffer.size());
    qint64 total = -1;
    for (bool first = true;; first = false) {
        SQLLEN indicator = 0;
        SQLRETURN r = SQL_SUCCESS;
        run(true, [&] {
            r = SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_BINARY, buffer.data(), capacity,
                           &indicator);
        });
        if (r == SQL_NO_DATA)
            return true;
        check(r);
        if (indicator == SQL_NULL_DATA)
            return false;
        // The indicator is what remained before the call, so the first one alone gives the whole
        // size.
        if (first && indicator != SQL_NO_TOTAL)
            total = indicator;
        // A success with info may carry an unrelated warning, so the indicator decides whether the
        // value was cut.
        const bool more =
            r == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > capacity);
        const qint64 got = more ? capacity : indicator;
        if (got > 0)
            chunk(buffer.data(), got, total);
        if (!more)
            return true;
    }
}

// Unlike readBytes, the whole loop is one run(). With capacity 4, a 6-byte value fills the room,
// then the extra byte finds more and 5 is returned; a 4-byte value ends at the first read and
// returns 4.
qint64 OdbcStatement::readInto(int column, char* data, qint64 capacity)
{
    qint64 got = 0;
    bool null = false;
    run(true, [&] {
        while (true) {
            // Once the room is full, one byte more shows a value longer than it.
            char extra = 0;
            const bool full = got >= capacity;
            const SQLLEN room = full ? 1 : SQLLEN(capacity - got);
            SQLLEN indicator = 0;
            const SQLRETURN r = SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_BINARY,
                                           full ? &extra : data + got, room, &indicator);
            if (r == SQL_NO_DATA)
                return;
            check(r);
            if (indicator == SQL_NULL_DATA) {
                null = true;
                return;
            }
            if (full) {
                // SQL_NO_TOTAL is not 0 either, so a remainder of unknown size also counts as too
                // long.
                if (indicator != 0)
                    got = capacity + 1;
                return;
            }
            const bool more =
                r == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > room);
            got += more ? room : indicator;
            if (!more)
                return;
        }
    });
    return null ? -1 : got;
}

QVariant OdbcStatement::text(int column)
{
    QString result;
    bool null = false;
    run(true, [&] {
        SQLWCHAR buffer[512];
        while (true) {
            SQLLEN indicator = 0;
            const SQLRETURN r = SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_WCHAR, buffer,
                                           sizeof buffer, &indicator);
            if (r == SQL_NO_DATA)
                break;
            check(r);
            if (indicator == SQL_NULL_DATA) {
                null = true;
                return;
            }
            // The driver ends each piece with a zero unit, so 512 units carry 511 characters. A
            // text of 600 characters reports 1200 bytes and gives 511, then reports 178 and gives
            // the last 89.
            const qsizetype room = qsizetype(std::size(buffer)) - 1;
            const bool more = r == SQL_SUCCESS_WITH_INFO &&
                              (indicator == SQL_NO_TOTAL ||
                               indicator >= SQLLEN(sizeof buffer - sizeof(SQLWCHAR)));
            result += odbcText(buffer, more ? room : indicator / SQLLEN(sizeof(SQLWCHAR)));
            if (!more)
                break;
        }
    });
    // An empty text still gives a valid QVariant holding a string, so callers can tell it from
    // NULL.
    return null ? QVariant() : QVariant(result);
}

qint64 OdbcStatement::integer(int column, bool* isNull)
{
    qint64 value = 0;
    SQLLEN indicator = 0;
    run(true, [&] {
        check(SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_SBIGINT, &value, sizeof value,
                         &indicator));
    });
    if (isNull)
        *isNull = indicator == SQL_NULL_DATA;
    return indicator == SQL_NULL_DATA ? 0 : value;
}

// SQL_NO_DATA and SQL_NEED_DATA are not successes, so callers that expect them test for them
// first. The diagnostic is read at once, on the thread of the failed call; inside this statement's
// run() it is then thrown for run() to raise, elsewhere it goes straight to the Failure.
void OdbcStatement::check(SQLRETURN r)
{
    if (SQL_SUCCEEDED(r))
        return;
    OdbcDiagnostic diagnostic = odbcDiagnostic(SQL_HANDLE_STMT, m_handle);
    if (runningHere == this)
        throw FailedAside{std::move(diagnostic)};
    failWith(diagnostic);
}

void OdbcStatement::failWith(const OdbcDiagnostic& diagnostic)
{
    m_fail(diagnostic);
    throw Error(diagnostic.text); // a Failure that did not throw
}

} // namespace korvalen::data
