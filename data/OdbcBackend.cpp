#include "data/OdbcBackend.h"

#include "common/Error.h"
#include "data/PgBackend.h"
#include "data/SqliteBackend.h"
#include "data/SqlServerDialect.h"

#include <cstring>
#include <limits>
#include <map>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QSqlDriver>
#include <QSqlField>
#include <QTime>
#include <sql.h>
#include <sqlext.h>
#include <vector>

namespace korvalen::data {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR holds UTF-16");

namespace {

// SQLite's default largest string or BLOB (SQLITE_MAX_LENGTH); ODBC cannot ask for it.
constexpr qint64 SqliteMaxLength = 1000000000;

std::vector<SQLWCHAR> wide(const QString& text)
{
    std::vector<SQLWCHAR> result(std::size_t(text.size()) + 1, 0);
    std::memcpy(result.data(), text.utf16(), std::size_t(text.size()) * sizeof(SQLWCHAR));
    return result;
}

QString fromWide(const SQLWCHAR* text, qsizetype chars)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), chars);
}

struct Diagnostic
{
    QString text;
    QString state; // SQLSTATE of the first record
};

// The diagnostic records of a handle, joined.
Diagnostic diagnose(SQLSMALLINT type, SQLHANDLE handle)
{
    Diagnostic d;
    QStringList texts;
    for (SQLSMALLINT i = 1; handle && i < 20; ++i) {
        SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLWCHAR message[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, i, state, &native, message,
                                          SQLSMALLINT(std::size(message)), &length)))
            break;
        if (d.state.isEmpty())
            d.state = fromWide(state, SQL_SQLSTATE_SIZE);
        texts << fromWide(message, std::min<qsizetype>(length, qsizetype(std::size(message)) - 1))
                     .trimmed();
    }
    d.text = texts.join(QLatin1Char(' '));
    return d;
}

bool isCharacterType(int sqlType)
{
    return sqlType == SQL_CHAR || sqlType == SQL_VARCHAR || sqlType == SQL_WCHAR ||
           sqlType == SQL_WVARCHAR;
}

// What a failed connection needs besides the driver's words.
QString connectHint(const QString& message, const UdlSettings& settings)
{
    if (message.contains(QLatin1String("Can't open lib")) ||
        message.contains(QLatin1String("Data source name not found")))
        return QStringLiteral(". Драйвер ODBC или источник данных не найден: установите драйвер "
                              "(для SQL Server — пакет tdsodbc с драйвером «FreeTDS») и "
                              "проверьте имя драйвера в /etc/odbcinst.ini и имя источника "
                              "данных в /etc/odbc.ini");
    if (settings.kind == ProviderKind::SqlServer && settings.integratedSecurity())
        return QStringLiteral(". Вход Integrated Security=SSPI выполняется через Kerberos: нужен "
                              "билет Kerberos пользователя (kinit) для сервера, принимающего "
                              "такой вход; иначе укажите в файле подключения User ID и Password");
    return {};
}

} // namespace

// A statement of our own on the driver's connection: bytes and values bound straight
// from our buffers, results read with SQLGetData. Errors are raised by the backend.
class OdbcBackend::Statement
{
public:
    Statement(OdbcBackend& backend, QString what) : m_backend(backend), m_what(std::move(what))
    {
        SQLHDBC dbc = backend.connectionHandle();
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &m_handle))) {
            m_handle = SQL_NULL_HSTMT;
            const Diagnostic d = diagnose(SQL_HANDLE_DBC, dbc);
            backend.lostOrRaise(m_what, d.text, d.state);
        }
    }
    ~Statement()
    {
        if (m_needData)
            SQLCancel(m_handle);
        SQLFreeHandle(SQL_HANDLE_STMT, m_handle);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    SQLHSTMT handle() const { return m_handle; }

    void prepare(const QString& sql)
    {
        close();
        std::vector<SQLWCHAR> text = wide(sql);
        check(SQLPrepareW(m_handle, text.data(), SQL_NTS));
    }

    // Runs a statement without parameters as it is (SQL Server: a batch of its own).
    void execDirect(const QString& sql)
    {
        close();
        std::vector<SQLWCHAR> text = wide(sql);
        const SQLRETURN r = SQLExecDirectW(m_handle, text.data(), SQL_NTS);
        if (r != SQL_NO_DATA)
            check(r);
    }

    void bind(int position, const QVariant& value)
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
                sqlType = SQL_VARBINARY;
                size = std::max<SQLULEN>(SQLULEN(bytes.size()), 1);
                break;
            }
            case QMetaType::QDateTime: {
                const QDateTime dt = value.toDateTime();
                const QDate d = dt.date();
                const QTime t = dt.time();
                const SQL_TIMESTAMP_STRUCT ts{
                    SQLSMALLINT(d.year()),          SQLUSMALLINT(d.month()),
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
        check(SQLBindParameter(m_handle, SQLUSMALLINT(position), SQL_PARAM_INPUT, cType, sqlType,
                               size, digits, p.data.data(), SQLLEN(p.data.size()), &p.length));
    }

    void bindAll(int first, const QVariantList& values)
    {
        for (int i = 0; i < values.size(); ++i)
            bind(first + i, values[i]);
    }

    // Bytes bound where they lie; they must stay there until the statement has run.
    void bindBytes(int position, const char* data, qint64 size)
    {
        Param& p = m_params[position];
        p = Param{};
        p.length = SQLLEN(size);
        check(SQLBindParameter(m_handle, SQLUSMALLINT(position), SQL_PARAM_INPUT, SQL_C_BINARY,
                               SQL_VARBINARY, SQLULEN(std::max<qint64>(size, 1)), 0,
                               const_cast<char*>(data), SQLLEN(size), &p.length));
    }

    // A parameter whose size bytes execute() asks for (data at execution).
    void bindStream(int position, qint64 size)
    {
        Param& p = m_params[position];
        p = Param{};
        p.length = SQL_LEN_DATA_AT_EXEC(SQLLEN(size));
        check(SQLBindParameter(m_handle, SQLUSMALLINT(position), SQL_PARAM_INPUT, SQL_C_BINARY,
                               SQL_LONGVARBINARY, SQLULEN(size), 0,
                               reinterpret_cast<SQLPOINTER>(intptr_t(position)), 0, &p.length));
    }

    // Runs the prepared statement; feed sends the bytes of a data-at-execution parameter
    // with putData.
    void execute(const std::function<void()>& feed = {})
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

    void putData(const char* data, qint64 size)
    {
        check(SQLPutData(m_handle, const_cast<char*>(data), SQLLEN(size)));
    }

    qint64 rowCount()
    {
        SQLLEN rows = -1;
        check(SQLRowCount(m_handle, &rows));
        return rows;
    }

    bool fetch()
    {
        const SQLRETURN r = SQLFetch(m_handle);
        if (r == SQL_NO_DATA)
            return false;
        check(r);
        return true;
    }

    // Reads a column of the current row in chunks of the buffer's size: chunk(data,
    // size, total), total -1 when the driver does not know it. False for NULL.
    bool readBytes(int column, std::vector<char>& buffer,
                   const std::function<void(const char*, qint64, qint64)>& chunk)
    {
        const SQLLEN capacity = SQLLEN(buffer.size());
        qint64 total = -1;
        for (bool first = true;; first = false) {
            SQLLEN indicator = 0;
            const SQLRETURN r = SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_BINARY,
                                           buffer.data(), capacity, &indicator);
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

    // A column of the current row as text; a null QVariant for NULL.
    QVariant text(int column)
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
            const bool more = r == SQL_SUCCESS_WITH_INFO &&
                              (indicator == SQL_NO_TOTAL ||
                               indicator >= SQLLEN(sizeof buffer - sizeof(SQLWCHAR)));
            result += fromWide(buffer, more ? room : indicator / SQLLEN(sizeof(SQLWCHAR)));
            if (!more)
                break;
        }
        return result;
    }

    // A column of the current row as an integer; null: *isNull set, 0 returned.
    qint64 integer(int column, bool* isNull = nullptr)
    {
        qint64 value = 0;
        SQLLEN indicator = 0;
        check(SQLGetData(m_handle, SQLUSMALLINT(column), SQL_C_SBIGINT, &value, sizeof value,
                         &indicator));
        if (isNull)
            *isNull = indicator == SQL_NULL_DATA;
        return indicator == SQL_NULL_DATA ? 0 : value;
    }

    void close()
    {
        SQLFreeStmt(m_handle, SQL_CLOSE);
        SQLFreeStmt(m_handle, SQL_RESET_PARAMS);
        m_params.clear();
    }

    void check(SQLRETURN r)
    {
        if (SQL_SUCCEEDED(r))
            return;
        const Diagnostic d = diagnose(SQL_HANDLE_STMT, m_handle);
        m_backend.lostOrRaise(m_what, d.text, d.state);
    }

private:
    struct Param
    {
        std::vector<char> data;
        SQLLEN length = 0;
    };

    OdbcBackend& m_backend;
    QString m_what;
    SQLHSTMT m_handle = SQL_NULL_HSTMT;
    std::map<int, Param> m_params; // by position; nodes stay where they are
    bool m_needData = false;
};

OdbcBackend::OdbcBackend(UdlSettings settings, std::optional<Engine> engine)
    : Backend(std::move(settings)), m_forced(engine)
{}

OdbcBackend::~OdbcBackend() = default;

OdbcBackend::Engine OdbcBackend::engineFor(const QString& dbmsName)
{
    const QString name = dbmsName.trimmed();
    if (name.startsWith(QLatin1String("Microsoft SQL Server"), Qt::CaseInsensitive))
        return Engine::SqlServer;
    if (name.startsWith(QLatin1String("PostgreSQL"), Qt::CaseInsensitive))
        return Engine::PostgreSql;
    if (name.startsWith(QLatin1String("SQLite"), Qt::CaseInsensitive))
        return Engine::Sqlite;
    return Engine::Other;
}

FieldKind OdbcBackend::classifyOdbcType(int sqlType, qint64 columnSize)
{
    // A driver spoken to through the wide API (as Qt's driver does) reports varchar
    // as SQL_WVARCHAR, so both are strings here.
    if (sqlType == SQL_VARCHAR || sqlType == SQL_WVARCHAR)
        return FieldKind::String;
    // A binary type without a length limit is long binary too (the SQLite driver reports
    // BLOB as SQL_BINARY of size 0).
    if (sqlType == SQL_LONGVARBINARY ||
        ((sqlType == SQL_BINARY || sqlType == SQL_VARBINARY) &&
         (columnSize <= 0 || columnSize >= std::numeric_limits<qint32>::max())))
        return FieldKind::Blob;
    return FieldKind::Other;
}

QString OdbcBackend::where() const
{
    const UdlSettings& s = settings();
    if (s.kind == ProviderKind::SqlServer)
        return QStringLiteral("сервер SQL Server «%1», база данных «%2»")
            .arg(s.dataSource(), s.initialCatalog());
    const QMap<QString, QString> odbc = splitOdbcString(odbcConnectionString(s));
    auto first = [&odbc](std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            const QString v = odbc.value(QLatin1String(key)).trimmed();
            if (!v.isEmpty())
                return v;
        }
        return QString();
    };
    const QString dsn = first({"DSN", "FILEDSN"});
    QString text =
        dsn.isEmpty() ? QStringLiteral("источник данных ODBC (драйвер «%1»)").arg(first({"DRIVER"}))
                      : QStringLiteral("источник данных ODBC «%1»").arg(dsn);
    QString server = first({"SERVER", "SERVERNAME", "HOST"});
    if (!server.isEmpty()) {
        if (const QString port = first({"PORT"}); !port.isEmpty())
            server += QLatin1Char(':') + port;
        text += QStringLiteral(", сервер «%1»").arg(server);
    }
    if (const QString database = first({"DATABASE", "DB", "DBNAME"}); !database.isEmpty())
        text += QStringLiteral(", база данных «%1»").arg(database);
    return text;
}

void OdbcBackend::open()
{
    QSqlDatabase& d = addDatabase(QStringLiteral("QODBC"));
    // The whole ODBC string as the database name: QODBC passes it on as it is.
    d.setDatabaseName(odbcConnectionString(settings()));
    d.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=15"));
    // numeric and decimal values come as their exact text, not as a rounded double.
    d.setNumericalPrecisionPolicy(QSql::HighPrecision);
    try {
        openDatabase();
    } catch (const Error& e) {
        close();
        throw Error(e.message() + connectHint(e.message(), settings()));
    }
    m_isolation = 0;
    try {
        m_engine = m_forced ? *m_forced : engineFor(infoText(SQL_DBMS_NAME));
        const QString quote = infoText(SQL_IDENTIFIER_QUOTE_CHAR).trimmed();
        m_quote = quote.size() == 1 ? quote[0] : QLatin1Char('"');
        // A DSN may leave SQL Server's default, which cuts large values at 4 KiB.
        if (m_engine == Engine::SqlServer)
            exec(QStringLiteral("SET TEXTSIZE 2147483647"));
        // SQLite opens any file; the first read shows whether it is a database.
        if (m_engine == Engine::Sqlite)
            exec(QStringLiteral("SELECT count(*) FROM sqlite_schema"));
    } catch (...) {
        close();
        throw;
    }
}

void* OdbcBackend::connectionHandle()
{
    const QVariant v = db().driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "void*") != 0 ||
        !*static_cast<void* const*>(v.constData()))
        throw Error(
            QStringLiteral("%1: драйвер QODBC не дал доступа к соединению ODBC").arg(where()));
    return *static_cast<void* const*>(v.constData());
}

QString OdbcBackend::infoText(unsigned short item)
{
    SQLWCHAR buffer[256] = {};
    SQLSMALLINT length = 0;
    SQLHDBC dbc = connectionHandle();
    if (!SQL_SUCCEEDED(SQLGetInfoW(dbc, item, buffer, sizeof buffer - sizeof(SQLWCHAR), &length)))
        return {};
    return fromWide(buffer, std::min<qsizetype>(length / qsizetype(sizeof(SQLWCHAR)), 255));
}

bool OdbcBackend::connectionDead()
{
    if (!db().isValid() || !db().isOpen()) // never connected: nothing was lost
        return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    return SQL_SUCCEEDED(SQLGetConnectAttr(connectionHandle(), SQL_ATTR_CONNECTION_DEAD, &dead, 0,
                                           nullptr)) &&
           dead == SQL_CD_TRUE;
}

bool OdbcBackend::linkLost(const QSqlError&)
{
    try {
        return connectionDead();
    } catch (const Error&) {
        return true;
    }
}

void OdbcBackend::lostOrRaise(const QString& what, const QString& reason, const QString& state)
{
    const QString text =
        reason.isEmpty() ? QStringLiteral("драйвер ODBC не сообщил причину ошибки") : reason;
    // SQLSTATE class 08: connection exceptions.
    if (state.startsWith(QLatin1String("08")) || linkLost({})) {
        setBroken();
        endTransaction();
        raise(what, QStringLiteral("связь с сервером потеряна (%1)").arg(text));
    }
    raise(what, text);
}

QString OdbcBackend::quoteIdentifier(const QString& name) const
{
    if (m_engine == Engine::SqlServer)
        return sqlserver::quote(name);
    if (m_engine == Engine::Other && m_quote != QLatin1Char('"')) {
        const QChar close = m_quote == QLatin1Char('[') ? QLatin1Char(']') : m_quote;
        return m_quote + QString(name).replace(close, QString(2, close)) + close;
    }
    return Backend::quoteIdentifier(name);
}

QStringList OdbcBackend::tableNames()
{
    switch (m_engine) {
    case Engine::SqlServer:
        return sqlServerTableNames();
    case Engine::PostgreSql:
        return PgBackend::catalogTableNames(*this);
    case Engine::Sqlite:
        return SqliteBackend::catalogTableNames(*this);
    case Engine::Other:
        break;
    }
    return catalogTableNames();
}

TableInfo OdbcBackend::tableInfo(const QString& table)
{
    switch (m_engine) {
    case Engine::SqlServer:
        return sqlServerTableInfo(table);
    case Engine::PostgreSql:
        return PgBackend::catalogTableInfo(*this, table);
    case Engine::Sqlite:
        return SqliteBackend::catalogTableInfo(*this, table);
    case Engine::Other:
        break;
    }
    return catalogTableInfo(table);
}

QStringList OdbcBackend::sqlServerTableNames()
{
    QSqlQuery q = exec(QLatin1String(sqlserver::TableNamesSql));
    QStringList names;
    while (q.next())
        names << q.value(0).toString();
    return names;
}

TableInfo OdbcBackend::sqlServerTableInfo(const QString& table)
{
    struct Found
    {
        QVariant id;
        QString schema, name;
        bool view;
        int rank;
    };
    QList<Found> found;
    {
        QSqlQuery q = exec(QLatin1String(sqlserver::FindObjectSql), {table});
        while (q.next())
            found.append({q.value(0), q.value(1).toString(), q.value(2).toString(),
                          q.value(3).toString().trimmed() == QLatin1String("V"),
                          q.value(4).toInt()});
    }
    if (found.isEmpty())
        raise(QStringLiteral("нет таблицы или представления «%1»").arg(table),
              QStringLiteral("объект не найден"));
    if (found.size() > 1 && found[0].rank == 2)
        raise(QStringLiteral("таблица «%1» есть в нескольких схемах").arg(table),
              QStringLiteral("перенесите нужную в схему пользователя по умолчанию или в dbo"));
    const Found& f = found[0];
    QList<sqlserver::CatalogColumn> columns;
    {
        QSqlQuery q = exec(QLatin1String(sqlserver::ColumnsSql), {f.id});
        while (q.next())
            columns.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toInt(),
                            q.value(3).toInt()});
    }
    QStringList key;
    {
        QSqlQuery q = exec(QLatin1String(sqlserver::KeySql), {f.id});
        while (q.next())
            key << q.value(0).toString();
    }
    return sqlserver::describe(f.schema, f.name, f.view, columns, key);
}

QStringList OdbcBackend::catalogTableNames()
{
    Statement s(*this, QStringLiteral("не удалось получить список таблиц"));
    std::vector<SQLWCHAR> all = wide(QStringLiteral("%"));
    std::vector<SQLWCHAR> types = wide(QStringLiteral("TABLE,VIEW"));
    s.check(
        SQLTablesW(s.handle(), nullptr, 0, nullptr, 0, all.data(), SQL_NTS, types.data(), SQL_NTS));
    QStringList names;
    while (s.fetch())
        names << s.text(3).toString();
    return names;
}

TableInfo OdbcBackend::catalogTableInfo(const QString& table)
{
    struct Object
    {
        QVariant catalog, schema;
        QString name, type;
    };
    const QString what = QStringLiteral("не удалось прочитать описание таблицы «%1»").arg(table);
    QList<Object> objects;
    {
        Statement s(*this, what);
        std::vector<SQLWCHAR> name = wide(table);
        std::vector<SQLWCHAR> types = wide(QStringLiteral("TABLE,VIEW"));
        s.check(SQLTablesW(s.handle(), nullptr, 0, nullptr, 0, name.data(), SQL_NTS, types.data(),
                           SQL_NTS));
        // The name is a search pattern ("_" matches any character): exact matches only.
        while (s.fetch()) {
            Object o{s.text(1), s.text(2), s.text(3).toString(), s.text(4).toString()};
            if (o.name == table)
                objects.append(o);
        }
    }
    if (objects.isEmpty())
        raise(QStringLiteral("нет таблицы или представления «%1»").arg(table),
              QStringLiteral("объект не найден"));
    const Object& o = objects[0];
    const std::vector<SQLWCHAR> catalog = wide(o.catalog.toString());
    const std::vector<SQLWCHAR> schema = wide(o.schema.toString());
    const std::vector<SQLWCHAR> name = wide(o.name);
    // An empty catalog or schema would ask for objects without one: none given instead.
    auto arg = [](const QVariant& v, const std::vector<SQLWCHAR>& w) {
        return v.toString().isEmpty() ? nullptr : const_cast<SQLWCHAR*>(w.data());
    };
    auto argLength = [](const QVariant& v) {
        return v.toString().isEmpty() ? SQLSMALLINT(0) : SQLSMALLINT(SQL_NTS);
    };

    TableInfo info;
    info.name = o.name;
    info.schema = o.schema.toString();
    info.view = o.type.compare(QLatin1String("VIEW"), Qt::CaseInsensitive) == 0;
    info.sqlName = (info.schema.isEmpty() ? QString() : quoteIdentifier(info.schema) + '.') +
                   quoteIdentifier(info.name);
    {
        Statement s(*this, what);
        std::vector<SQLWCHAR> all = wide(QStringLiteral("%"));
        s.check(SQLColumnsW(s.handle(), arg(o.catalog, catalog), argLength(o.catalog),
                            arg(o.schema, schema), argLength(o.schema),
                            const_cast<SQLWCHAR*>(name.data()), SQL_NTS, all.data(), SQL_NTS));
        QList<QPair<qint64, ColumnInfo>> columns;
        while (s.fetch()) {
            // Columns are read in their order: some drivers allow nothing else.
            const QVariant schemaOf = s.text(2);
            const QString tableOf = s.text(3).toString();
            ColumnInfo col;
            col.name = s.text(4).toString();
            const int sqlType = int(s.integer(5));
            col.typeName = s.text(6).toString();
            bool noSize = false;
            const qint64 size = s.integer(7, &noSize);
            const qint64 ordinal = s.integer(17);
            if (tableOf != o.name || schemaOf.toString() != o.schema.toString())
                continue;
            col.kind = classifyOdbcType(sqlType, noSize ? 0 : size);
            col.textLike = isCharacterType(sqlType);
            if (col.textLike && !noSize && size > 0)
                col.maxLength = int(std::min<qint64>(size, std::numeric_limits<int>::max()));
            columns.append({ordinal, col});
        }
        std::stable_sort(columns.begin(), columns.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [ordinal, col] : columns)
            info.columns << col;
    }
    QList<QPair<qint64, QString>> key;
    {
        Statement s(*this, what);
        s.check(SQLPrimaryKeysW(s.handle(), arg(o.catalog, catalog), argLength(o.catalog),
                                arg(o.schema, schema), argLength(o.schema),
                                const_cast<SQLWCHAR*>(name.data()), SQL_NTS));
        while (s.fetch()) {
            const QString column = s.text(4).toString();
            key.append({s.integer(5), column});
        }
        std::sort(key.begin(), key.end());
    }
    Identity& id = info.identity;
    if (!key.isEmpty()) {
        id.kind = Identity::Kind::Key;
        for (const auto& [seq, column] : key) {
            const QString quoted = quoteIdentifier(column);
            id.parts << IdentityPart{quoted, quoted + QLatin1String(" = ?")};
            id.orderBy << quoted;
        }
        return info;
    }
    // No key: the record is found by the values read, and refused when several match.
    id.kind = Identity::Kind::Values;
    for (const ColumnInfo& col : info.columns) {
        if (col.kind == FieldKind::Blob)
            continue;
        const QString quoted = quoteIdentifier(col.name);
        id.parts << IdentityPart{quoted, quoted + QLatin1String(" = ?")};
    }
    return info;
}

void OdbcBackend::setIsolation(bool repeatableRead)
{
    const int level = repeatableRead ? SQL_TXN_REPEATABLE_READ : SQL_TXN_READ_COMMITTED;
    if (m_isolation == level)
        return;
    SQLHDBC dbc = connectionHandle();
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION,
                                         reinterpret_cast<SQLPOINTER>(intptr_t(level)), 0))) {
        const Diagnostic d = diagnose(SQL_HANDLE_DBC, dbc);
        lostOrRaise(QStringLiteral("не удалось задать уровень изоляции транзакции"), d.text,
                    d.state);
    }
    m_isolation = level;
}

void OdbcBackend::beginOdbcTransaction()
{
    if (!db().transaction())
        raise(QStringLiteral("не удалось начать транзакцию"), db().lastError());
    begin();
}

void OdbcBackend::beginWrite()
{
    switch (m_engine) {
    case Engine::Sqlite:
        // The write lock now, so the record read cannot change under the edit.
        begin(QStringLiteral("BEGIN IMMEDIATE"));
        return;
    case Engine::SqlServer:
    case Engine::PostgreSql:
        setIsolation(false);
        break;
    case Engine::Other:
        break;
    }
    beginOdbcTransaction();
}

void OdbcBackend::beginRead()
{
    switch (m_engine) {
    case Engine::Sqlite:
        begin(QStringLiteral("BEGIN"));
        return;
    case Engine::SqlServer:
    case Engine::PostgreSql:
        // Slices of one value read by several statements must see one state of it.
        setIsolation(true);
        break;
    case Engine::Other:
        break;
    }
    beginOdbcTransaction();
}

void OdbcBackend::commit()
{
    if (m_engine == Engine::Sqlite) {
        Backend::commit();
        return;
    }
    if (!db().commit()) {
        const QSqlError error = db().lastError();
        rollback();
        raise(QStringLiteral("не удалось завершить транзакцию"), error);
    }
    endTransaction();
}

void OdbcBackend::rollback() noexcept
{
    if (m_engine == Engine::Sqlite) {
        Backend::rollback();
        return;
    }
    if (!inTransaction())
        return;
    endTransaction();
    if (broken() || !isOpen())
        return;
    if (!db().rollback() && linkLost(db().lastError()))
        setBroken();
}

QString OdbcBackend::lockClause(const TableInfo& table) const
{
    return m_engine == Engine::PostgreSql ? PgBackend::lockClauseFor(table) : QString();
}

QString OdbcBackend::lockHint(const TableInfo&) const
{
    return m_engine == Engine::SqlServer ? QLatin1String(sqlserver::LockHint) : QString();
}

QString OdbcBackend::returningClause(const TableInfo& table) const
{
    return m_engine == Engine::PostgreSql ? PgBackend::returningClauseFor(table) : QString();
}

bool OdbcBackend::updateCountKnown(const TableInfo& table) const
{
    // SQLite reports no rows for views updated by INSTEAD OF triggers.
    return m_engine != Engine::Sqlite || !table.view;
}

RowConverter OdbcBackend::rowConverter() const
{
    // QODBC keeps decimal values exact only by giving every floating-point column as the
    // driver's text too ("100.0"), and gives bit as an integer: both become what the
    // other backends give.
    return [](const QSqlRecord& record, QVariantList& row) {
        for (int i = 0; i < record.count() && i < row.size(); ++i) {
            QVariant& v = row[i];
            if (v.isNull())
                continue;
            const int type = record.field(i).typeID();
            if (type == SQL_FLOAT || type == SQL_REAL || type == SQL_DOUBLE) {
                bool ok = false;
                const double d = v.toString().toDouble(&ok);
                if (ok)
                    v = d;
            } else if (type == SQL_BIT) {
                v = v.toInt() != 0;
            }
        }
    };
}

qint64 OdbcBackend::maxBlobSize() const
{
    switch (m_engine) {
    case Engine::SqlServer:
        return sqlserver::MaxBlobSize;
    case Engine::PostgreSql:
        return PgBackend::MaxBytea;
    case Engine::Sqlite:
        return SqliteMaxLength;
    case Engine::Other:
        break;
    }
    return std::numeric_limits<qint64>::max();
}

BlobAssignment OdbcBackend::writeBlob(const TableInfo& table, const ColumnInfo& column,
                                      const RowRef& row, QFile& source, qint64 size,
                                      const TextAssignments& texts, const BlobProgress& progress)
{
    switch (m_engine) {
    case Engine::SqlServer:
        return writeSqlServer(table, column, row, source, size, progress);
    case Engine::PostgreSql:
        return writePostgreSql(source, size, progress);
    case Engine::Sqlite:
    case Engine::Other:
        break;
    }
    return writeWithPutData(table, column, row, source, size, texts, progress);
}

void OdbcBackend::sendChunks(Statement& statement, QFile& source, qint64 size,
                             const BlobProgress& progress, const ChunkBinder& bind)
{
    std::vector<char> buffer(std::size_t(std::min(size, ChunkSize)));
    qint64 index = 0;
    for (qint64 done = 0; done < size; ++index) {
        const qint64 n = std::min(ChunkSize, size - done);
        readChunk(source, buffer.data(), n);
        bind(index, done, buffer.data(), n);
        statement.execute();
        done += n;
        if (progress)
            progress(done, size);
    }
}

BlobAssignment OdbcBackend::writeSqlServer(const TableInfo& table, const ColumnInfo& column,
                                           const RowRef& row, QFile& source, qint64 size,
                                           const BlobProgress& progress)
{
    Statement s(*this, QStringLiteral("ошибка передачи файла на сервер"));
    if (sqlserver::writesInPlace(table, column)) {
        s.prepare(sqlserver::clearSql(table, column, row.whereSql));
        s.bindAll(1, row.params);
        s.execute();
        if (s.rowCount() != 1)
            raise(QStringLiteral("запись для загрузки файла не найдена"),
                  QStringLiteral("изменено строк: %1").arg(s.rowCount()));
        s.prepare(sqlserver::appendSql(table, column, row.whereSql));
        s.bindAll(2, row.params);
        sendChunks(s, source, size, progress,
                   [&s](qint64, qint64, const char* data, qint64 n) { s.bindBytes(1, data, n); });
        return BlobAssignment{};
    }
    // Each a batch of its own, so that the temporary table lives for the session.
    s.execDirect(QLatin1String(sqlserver::StageCreateSql));
    s.execDirect(QLatin1String(sqlserver::StageEmptySql));
    s.execDirect(QLatin1String(sqlserver::StageStartSql));
    s.prepare(QLatin1String(sqlserver::StageAppendSql));
    sendChunks(s, source, size, progress,
               [&s](qint64, qint64, const char* data, qint64 n) { s.bindBytes(1, data, n); });
    return BlobAssignment{QLatin1String(sqlserver::StagedValueSql),
                          {},
                          [this] { exec(QLatin1String(sqlserver::StageEmptySql)); },
                          {}};
}

BlobAssignment OdbcBackend::writePostgreSql(QFile& source, qint64 size,
                                            const BlobProgress& progress)
{
    // As the PostgreSQL backend does: staged in a temporary table (no WAL) inside the
    // edit's transaction and assembled by the update that posts the record; in a
    // large object when the user may not create temporary tables.
    bool exists = false;
    bool mayCreate = false;
    {
        QSqlQuery q = exec(QStringLiteral("SELECT to_regclass('pg_temp.korvalen_upload') IS NOT "
                                          "NULL, has_database_privilege(current_database(), "
                                          "'TEMPORARY')"));
        q.next();
        exists = q.value(0).toBool();
        mayCreate = q.value(1).toBool();
    }
    Statement s(*this, QStringLiteral("ошибка передачи файла на сервер"));
    if (exists || mayCreate) {
        if (exists) {
            exec(QStringLiteral("TRUNCATE pg_temp.korvalen_upload"));
        } else {
            exec(QStringLiteral("CREATE TEMPORARY TABLE korvalen_upload (n integer, chunk bytea) "
                                "ON COMMIT DELETE ROWS"));
            exec(QStringLiteral(
                "ALTER TABLE pg_temp.korvalen_upload ALTER chunk SET STORAGE EXTERNAL"));
        }
        s.prepare(QStringLiteral(
            "INSERT INTO pg_temp.korvalen_upload (chunk, n) VALUES (?, CAST(? AS integer))"));
        sendChunks(s, source, size, progress,
                   [&s](qint64 index, qint64, const char* data, qint64 n) {
                       s.bindBytes(1, data, n);
                       s.bind(2, index);
                   });
        return BlobAssignment{QStringLiteral("(SELECT string_agg(chunk, ''::bytea ORDER BY n) "
                                             "FROM pg_temp.korvalen_upload)"),
                              {},
                              {},
                              {}};
    }
    QString oid;
    {
        QSqlQuery q = exec(QStringLiteral("SELECT lo_create(0)::text"));
        q.next();
        oid = q.value(0).toString();
    }
    s.prepare(QStringLiteral("SELECT lo_put(CAST(? AS oid), CAST(? AS bigint), ?)"));
    s.bind(1, oid);
    sendChunks(s, source, size, progress, [&s](qint64, qint64 offset, const char* data, qint64 n) {
        s.bind(2, offset);
        s.bindBytes(3, data, n);
    });
    // The large object lives only inside the transaction: a rollback removes it, and the
    // update that posts the record unlinks it once its bytes are in the column.
    return BlobAssignment{
        QStringLiteral("lo_get(CAST(? AS oid))"),
        {oid},
        [this, oid] { exec(QStringLiteral("SELECT lo_unlink(CAST(? AS oid))"), {oid}); },
        {}};
}

BlobAssignment OdbcBackend::writeWithPutData(const TableInfo& table, const ColumnInfo& column,
                                             const RowRef& row, QFile& source, qint64 size,
                                             const TextAssignments& texts,
                                             const BlobProgress& progress)
{
    // One update with the texts and the content, sent in chunks at execution. Whether
    // the driver keeps the chunks until the statement runs is its own affair (the SQLite
    // driver does: the whole value is in memory once).
    QStringList sets;
    QVariantList values;
    for (const auto& [name, text] : texts) {
        sets << quoteIdentifier(name) + QLatin1String(" = ?");
        values << text;
    }
    sets << quoteIdentifier(column.name) + QLatin1String(" = ?");
    Statement s(*this, QStringLiteral("ошибка передачи файла в базу данных"));
    s.prepare(QLatin1String("UPDATE ") + table.sqlName + QLatin1String(" SET ") +
              sets.join(QLatin1String(", ")) + QLatin1String(" WHERE ") + row.whereSql);
    s.bindAll(1, values);
    s.bindStream(int(values.size()) + 1, size);
    s.bindAll(int(values.size()) + 2, row.params);
    std::vector<char> buffer(std::size_t(std::min(size, ChunkSize)));
    qint64 done = 0;
    s.execute([&] {
        while (done < size) {
            const qint64 n = std::min(ChunkSize, size - done);
            readChunk(source, buffer.data(), n);
            s.putData(buffer.data(), n);
            done += n;
            if (progress)
                progress(done, size);
        }
    });
    if (updateCountKnown(table) && s.rowCount() != 1)
        raise(QStringLiteral("запись для загрузки файла не найдена"),
              QStringLiteral("изменено строк: %1").arg(s.rowCount()));
    BlobAssignment written;
    written.textsWritten = true;
    return written;
}

void OdbcBackend::readBlob(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                           QIODevice& sink, const BlobProgress& progress)
{
    switch (m_engine) {
    case Engine::SqlServer:
        readSqlServer(table, column, row, sink, progress);
        return;
    case Engine::PostgreSql:
        readPostgreSql(table, column, row, sink, progress);
        return;
    case Engine::Sqlite:
    case Engine::Other:
        break;
    }
    readWhole(table, column, row, sink, progress);
}

void OdbcBackend::readSlices(const QString& sql, const QVariantList& after, qint64 size,
                             QIODevice& sink, const BlobProgress& progress)
{
    const QString what = QStringLiteral("ошибка чтения поля с сервера");
    Statement s(*this, what);
    s.prepare(sql);
    s.bindAll(3, after);
    std::vector<char> buffer(std::size_t(std::min(size, ChunkSize)));
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min(ChunkSize, size - done);
        s.bind(1, done + 1);
        s.bind(2, n);
        s.execute();
        qint64 got = 0;
        if (s.fetch()) {
            s.readBytes(1, buffer, [&](const char* data, qint64 k, qint64) {
                writeChunk(sink, data, k);
                got += k;
            });
        }
        // A slice may come shorter than asked (SQL Server's SUBSTRING of an image may
        // stop at 8000 bytes): the next one starts where it ended.
        if (got <= 0 || got > n)
            raise(what, QStringLiteral("запись изменилась во время чтения"));
        done += got;
        if (progress)
            progress(done, size);
    }
}

void OdbcBackend::readSqlServer(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                                QIODevice& sink, const BlobProgress& progress)
{
    qint64 size = -1;
    int rows = 0;
    {
        Statement s(*this, QStringLiteral("ошибка чтения поля с сервера"));
        s.prepare(sqlserver::sizeSql(table, column, row.whereSql));
        s.bindAll(1, row.params);
        s.execute();
        while (s.fetch()) {
            ++rows;
            bool null = false;
            const qint64 n = s.integer(1, &null);
            size = null ? -1 : n;
        }
    }
    if (rows == 0)
        raise(QStringLiteral("запись таблицы «%1» больше не существует").arg(table.name),
              QStringLiteral("0 строк"));
    if (rows > 1)
        raise(QStringLiteral("запись таблицы «%1» нельзя определить однозначно").arg(table.name),
              QStringLiteral("несколько строк"));
    if (size > 0)
        readSlices(sqlserver::sliceSql(table, column, row.whereSql), row.params, size, sink,
                   progress);
}

void OdbcBackend::readPostgreSql(const TableInfo& table, const ColumnInfo& column,
                                 const RowRef& row, QIODevice& sink, const BlobProgress& progress)
{
    // As the PostgreSQL backend does: binary slices by ctid, or, when the server keeps
    // the value compressed (each slice would decompress it from the start) or there is
    // no ctid (views), slices of a large object made from the value.
    const QString quoted = quoteIdentifier(column.name);
    const bool sliceable = !table.identity.rowIdSql.isEmpty();
    QString tableOid, ctid;
    qint64 size = -1;
    bool viaLargeObject = !sliceable;
    {
        QSqlQuery q =
            exec(QLatin1String("SELECT ") +
                     (sliceable ? QStringLiteral("tableoid::text, ctid::text")
                                : QStringLiteral("NULL, NULL")) +
                     QStringLiteral(", octet_length(%1), pg_column_size(%1) < octet_length(%1) "
                                    "FROM ")
                         .arg(quoted) +
                     table.sqlName + QLatin1String(" WHERE ") + row.whereSql,
                 row.params);
        int rows = 0;
        while (q.next()) {
            ++rows;
            tableOid = q.value(0).toString();
            ctid = q.value(1).toString();
            size = q.value(2).isNull() ? -1 : q.value(2).toLongLong();
            viaLargeObject = viaLargeObject || q.value(3).toBool();
        }
        if (rows == 0)
            raise(QStringLiteral("запись таблицы «%1» больше не существует").arg(table.name),
                  QStringLiteral("0 строк"));
        if (rows > 1)
            raise(
                QStringLiteral("запись таблицы «%1» нельзя определить однозначно").arg(table.name),
                QStringLiteral("несколько строк"));
    }
    if (size <= 0)
        return;
    if (!viaLargeObject) {
        readSlices(QStringLiteral("SELECT substring(%1 FROM CAST(? AS integer) FOR CAST(? AS "
                                  "integer)) FROM %2 WHERE tableoid = CAST(? AS oid) AND ctid = "
                                  "CAST(? AS tid)")
                       .arg(quoted, table.sqlName),
                   {tableOid, ctid}, size, sink, progress);
        return;
    }
    QString oid;
    {
        QSqlQuery q = exec(QLatin1String("SELECT lo_from_bytea(0, ") + quoted +
                               QLatin1String(")::text FROM ") + table.sqlName +
                               QLatin1String(" WHERE ") + row.whereSql,
                           row.params);
        if (q.next())
            oid = q.value(0).toString();
        while (q.next()) {
        }
    }
    if (oid.isEmpty())
        raise(QStringLiteral("запись таблицы «%1» больше не существует").arg(table.name),
              QStringLiteral("0 строк"));
    readSlices(QStringLiteral("SELECT lo_get(o, s - 1, c) FROM (SELECT CAST(? AS bigint) AS s, "
                              "CAST(? AS integer) AS c, CAST(? AS oid) AS o) AS a"),
               {oid}, size, sink, progress);
    exec(QStringLiteral("SELECT lo_unlink(CAST(? AS oid))"), {oid});
}

void OdbcBackend::readWhole(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                            QIODevice& sink, const BlobProgress& progress)
{
    // The value comes in chunks of SQLGetData; the SQLite driver holds it whole while
    // the row is current.
    Statement s(*this, QStringLiteral("ошибка чтения поля из базы данных"));
    s.prepare(QLatin1String("SELECT ") + quoteIdentifier(column.name) + QLatin1String(" FROM ") +
              table.sqlName + QLatin1String(" WHERE ") + row.whereSql);
    s.bindAll(1, row.params);
    s.execute();
    if (!s.fetch())
        raise(QStringLiteral("запись таблицы «%1» больше не существует").arg(table.name),
              QStringLiteral("0 строк"));
    std::vector<char> buffer(static_cast<std::size_t>(ChunkSize));
    qint64 done = 0;
    s.readBytes(1, buffer, [&](const char* data, qint64 n, qint64 total) {
        writeChunk(sink, data, n);
        done += n;
        if (progress)
            progress(done, total);
    });
    if (s.fetch())
        raise(QStringLiteral("запись таблицы «%1» нельзя определить однозначно").arg(table.name),
              QStringLiteral("несколько строк"));
}

} // namespace korvalen::data
