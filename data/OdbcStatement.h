#pragma once

#include <functional>
#include <map>
#include <QString>
#include <QVariant>
#include <sql.h>
#include <sqlext.h>
#include <vector>

namespace korvalen::data {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR holds UTF-16");

// What the driver said of a failure: its texts joined, the first SQLSTATE and the first
// native error number (the database's own).
struct OdbcDiagnostic
{
    QString text;
    QString state;
    int native = 0;
};

// The diagnostic records of a handle (SQL_HANDLE_DBC, SQL_HANDLE_STMT, ...).
OdbcDiagnostic odbcDiagnostic(SQLSMALLINT handleType, SQLHANDLE handle);

// Text for the wide API, zero-terminated; text the wide API gave.
std::vector<SQLWCHAR> odbcWide(const QString& text);
QString odbcText(const SQLWCHAR* text, qsizetype chars);

// A statement on an ODBC connection handle: values and bytes bound straight from our
// buffers, results read with SQLGetData in chunks. Every failure goes to the Failure
// given, which throws; it is called on the thread that called the statement.
//
// Every call that may wait for the server (executing, fetching, sending and reading data,
// catalog functions, ending a result) goes through the Waiter given, which runs it on a
// thread of its own while the caller's thread goes on processing events (OdbcBackend), one
// call at a time per connection; the calls made inside run() go there together. Its owner
// keeps the statement while a call of it runs (an event handler meanwhile may not drop it). A
// result is read to its end (SQLMoreResults until SQL_NO_DATA) before it is closed: closing one
// that the server is still sending makes FreeTDS cancel it (an ATTENTION), which inside a
// transaction a server need not take lightly.
class OdbcStatement
{
public:
    using Failure = std::function<void(const OdbcDiagnostic&)>;
    // Runs calls for the statement handle; stoppable: a cancel requested meanwhile may stop
    // them (SQLCancel on the handle).
    using Waiter =
        std::function<void(SQLHSTMT handle, bool stoppable, const std::function<void()>& calls)>;

    // Without a waiter the calls run right where they are made.
    OdbcStatement(SQLHDBC connection, Failure fail, Waiter wait = {});
    ~OdbcStatement();
    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;

    SQLHSTMT handle() const { return m_handle; }

    // The connection was closed, and the handle freed with it: nothing is left to free.
    void forget()
    {
        m_handle = SQL_NULL_HSTMT;
        m_needData = false;
        m_pending = false;
    }

    // Runs calls through the waiter (the statement's own calls inside it run where they are);
    // a failure inside reaches the Failure once calls are done. stoppable as for the Waiter.
    void run(bool stoppable, const std::function<void()>& calls);

    void prepare(const QString& sql);

    // Runs a statement without parameters as it is (SQL Server: a batch of its own).
    void execDirect(const QString& sql);

    // Runs a call of the driver that starts a result (a catalog function such as SQLTablesW);
    // returns whether it succeeded, and raises its failure unless mayFail.
    bool call(const std::function<SQLRETURN()>& start, bool mayFail = false);

    // A value as the parameter at position (1-based); bindAll binds from first on.
    void bind(int position, const QVariant& value);
    void bindAll(int first, const QVariantList& values);

    // Bytes bound where they lie; they must stay there until the statement has run.
    void bindBytes(int position, const char* data, qint64 size);

    // A parameter whose size bytes execute() asks for (data at execution).
    void bindStream(int position, qint64 size);

    // Runs the prepared statement; feed sends the bytes of a data-at-execution parameter
    // with putData (on the calling thread, between the calls that wait).
    void execute(const std::function<void()>& feed = {});

    void putData(const char* data, qint64 size);
    // The rows the last statement changed, as the driver counted them right after it ran.
    qint64 rowCount() const { return m_rows; }
    // Whether the last statement returns rows.
    bool hasColumns() const { return m_columns > 0; }
    // The next row; false after the last, when the result has been read to its end.
    bool fetch();

    // Reads a column of the current row in chunks of the buffer's size: chunk(data,
    // size, total), total -1 when the driver does not know it. False for NULL.
    bool readBytes(int column, std::vector<char>& buffer,
                   const std::function<void(const char*, qint64, qint64)>& chunk);
    // Reads a column of the current row into data, at most capacity bytes: the bytes read,
    // -1 for NULL. A value longer than capacity reads capacity + 1 (capacity bytes kept).
    qint64 readInto(int column, char* data, qint64 capacity);

    // A column of the current row as text; a null QVariant for NULL.
    QVariant text(int column);

    // A column of the current row as an integer; null: *isNull set, 0 returned.
    qint64 integer(int column, bool* isNull = nullptr);

    // Raises the statement's diagnostics when r is not a success.
    void check(SQLRETURN r);

private:
    // Reads what is left of the results to their end and closes them; resetParams drops
    // the parameters too, for the next prepare.
    void finish(bool resetParams);
    // Notes what a statement that ran left: its count of rows and whether it returns any;
    // one that returns none is read to its end at once.
    void settle(SQLRETURN r);
    void drain();

    struct Param
    {
        std::vector<char> data;
        SQLLEN length = 0;
    };

    [[noreturn]] void failWith(const OdbcDiagnostic& diagnostic);

    Failure m_fail;
    Waiter m_wait;
    SQLHSTMT m_handle = SQL_NULL_HSTMT;
    std::map<int, Param> m_params; // by position; nodes stay where they are
    bool m_needData = false;
    bool m_pending = false; // a result may still come from the server (drain)
    qint64 m_rows = -1;
    SQLSMALLINT m_columns = 0;
};

} // namespace korvalen::data
