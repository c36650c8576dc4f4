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
// given, which throws.
class OdbcStatement
{
public:
    using Failure = std::function<void(const OdbcDiagnostic&)>;

    OdbcStatement(SQLHDBC connection, Failure fail);
    ~OdbcStatement();
    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;

    SQLHSTMT handle() const { return m_handle; }

    // The connection was closed, and the handle freed with it: nothing is left to free.
    void forget()
    {
        m_handle = SQL_NULL_HSTMT;
        m_needData = false;
    }

    void prepare(const QString& sql);

    // Runs a statement without parameters as it is (SQL Server: a batch of its own).
    void execDirect(const QString& sql);

    // A value as the parameter at position (1-based); bindAll binds from first on.
    void bind(int position, const QVariant& value);
    void bindAll(int first, const QVariantList& values);

    // Bytes bound where they lie; they must stay there until the statement has run.
    void bindBytes(int position, const char* data, qint64 size);

    // A parameter whose size bytes execute() asks for (data at execution).
    void bindStream(int position, qint64 size);

    // Runs the prepared statement; feed sends the bytes of a data-at-execution parameter
    // with putData.
    void execute(const std::function<void()>& feed = {});

    void putData(const char* data, qint64 size);
    qint64 rowCount();
    // The next row; false after the last.
    bool fetch();

    // Reads a column of the current row in chunks of the buffer's size: chunk(data,
    // size, total), total -1 when the driver does not know it. False for NULL.
    bool readBytes(int column, std::vector<char>& buffer,
                   const std::function<void(const char*, qint64, qint64)>& chunk);

    // A column of the current row as text; a null QVariant for NULL.
    QVariant text(int column);

    // A column of the current row as an integer; null: *isNull set, 0 returned.
    qint64 integer(int column, bool* isNull = nullptr);

    // Raises the statement's diagnostics when r is not a success.
    void check(SQLRETURN r);

private:
    // Ends a result and drops the parameters, for the next prepare.
    void close();

    struct Param
    {
        std::vector<char> data;
        SQLLEN length = 0;
    };

    [[noreturn]] void failWith(const OdbcDiagnostic& diagnostic);

    Failure m_fail;
    SQLHSTMT m_handle = SQL_NULL_HSTMT;
    std::map<int, Param> m_params; // by position; nodes stay where they are
    bool m_needData = false;
};

} // namespace korvalen::data
