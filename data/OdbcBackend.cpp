#include "data/OdbcBackend.h"

#include "common/Cancel.h"
#include "common/Error.h"
#include "data/Catalog.h"
#include "data/OdbcDriver.h"
#include "data/OdbcResult.h"
#include "data/OdbcStatement.h"
#include "data/PgBackend.h"
#include "data/SqlBrowser.h"
#include "data/SqlServerDialect.h"

#include <algorithm>
#include <limits>
#include <QFile>
#include <QLocale>
#include <QSqlDriver>
#include <QSqlField>
#include <vector>

namespace korvalen::data {

namespace {

bool containsAny(const QString& text, std::initializer_list<const char*> parts)
{
    for (const char* part : parts) {
        if (text.contains(QLatin1String(part), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// FreeTDS says no more than this when it reached the server and the exchange before the
// login broke off: the encryption or the Kerberos step failed.
constexpr char FreeTdsHandshakeFailed[] = "Adaptive Server connection failed";

// Whether the driver's words tell of a failed Kerberos login (Integrated Security=SSPI).
bool kerberosFailed(const UdlSettings& settings, const QString& reason)
{
    return settings.kind == ProviderKind::SqlServer && settings.integratedSecurity() &&
           containsAny(reason, {FreeTdsHandshakeFailed, "kerberos", "gssapi", "sspi provider",
                                "gss failure"});
}

// Whether they tell of an encrypted connection that could not be made where the Data Link
// asks for one.
bool encryptionFailed(const UdlSettings& settings, const QString& reason)
{
    return encryptionRequest(settings).required() &&
           containsAny(reason, {FreeTdsHandshakeFailed, "ssl provider", "certificate", "tls",
                                "encryption"});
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
    if (settings.kind == ProviderKind::SqlServer && settings.integratedSecurity() &&
        !kerberosFailed(settings, message))
        return QStringLiteral(". Вход Integrated Security=SSPI выполняется через Kerberos: нужен "
                              "билет Kerberos пользователя (kinit) для сервера, принимающего "
                              "такой вход; иначе укажите в файле подключения User ID и Password");
    return {};
}

// Whether one of the native error numbers of a failed statement passes the test (QODBC joins
// those of several records with ";").
bool anyNativeError(const QSqlError& error, const std::function<bool(int)>& test)
{
    const QStringList codes = error.nativeErrorCode().split(QLatin1Char(';'));
    return std::any_of(codes.begin(), codes.end(),
                       [&test](const QString& code) { return test(code.trimmed().toInt()); });
}

// A row of SQLColumns. Columns are read in their order: some drivers allow nothing else.
odbc::ColumnRow columnRow(OdbcStatement& s)
{
    odbc::ColumnRow row;
    row.schema = s.text(2).toString();
    row.table = s.text(3).toString();
    row.name = s.text(4).toString();
    row.sqlType = int(s.integer(5));
    row.typeName = s.text(6).toString();
    bool noSize = false;
    const qint64 size = s.integer(7, &noSize);
    if (!noSize)
        row.size = size;
    row.ordinal = s.integer(17);
    return row;
}

// A row of SQLStatistics: NON_UNIQUE, TYPE, COLUMN_NAME, in their order.
odbc::StatisticsRow statisticsRow(OdbcStatement& s)
{
    odbc::StatisticsRow row;
    bool nonUniqueNull = false;
    const qint64 nonUnique = s.integer(4, &nonUniqueNull);
    if (!nonUniqueNull)
        row.nonUnique = nonUnique;
    row.type = s.integer(7);
    row.column = s.text(9).toString();
    return row;
}

} // namespace

// A database no dialect knows: ODBC's catalog functions and the driver's identifier quote.
class OdbcCatalogDialect : public Dialect
{
public:
    OdbcCatalogDialect(OdbcBackend& backend, QChar quote) : m_backend(backend), m_quote(quote) {}

    QString quote(const QString& name) const override
    {
        if (m_quote == QLatin1Char('"'))
            return doubleQuote(name);
        const QChar close = m_quote == QLatin1Char('[') ? QLatin1Char(']') : m_quote;
        return m_quote + QString(name).replace(close, QString(2, close)) + close;
    }
    QStringList tableNames(Backend&) const override { return m_backend.catalogTableNames(); }
    TableInfo tableInfo(Backend&, const QString& table) const override
    {
        return m_backend.catalogTableInfo(table);
    }

private:
    OdbcBackend& m_backend;
    QChar m_quote;
};

std::unique_ptr<Dialect> OdbcBackend::dialectFor(Engine engine, QChar quote)
{
    switch (engine) {
    case Engine::SqlServer:
        return std::make_unique<SqlServerDialect>();
    case Engine::PostgreSql:
        return std::make_unique<PgDialect>();
    case Engine::Sqlite:
        return std::make_unique<SqliteDialect>();
    case Engine::Other:
        break;
    }
    return std::make_unique<OdbcCatalogDialect>(*this, quote);
}

QString OdbcBackend::qodbcDatabaseName(const QString& odbc)
{
    // QODBC takes any string holding ".dsn" (a server sql.dsnet.corp, a database
    // Reports.DSN, such a password) for the name of a file DSN and puts "FILEDSN=" in
    // front of it. Leading with an empty entry makes that an empty FILEDSN, which the
    // driver manager passes over.
    if (odbc.contains(QLatin1String(".dsn"), Qt::CaseInsensitive) &&
        !splitOdbcString(odbc).contains(QStringLiteral("FILEDSN")))
        return QLatin1Char(';') + odbc;
    return odbc;
}

OdbcBackend::OdbcBackend(UdlSettings settings, std::optional<Engine> engine)
    : Backend(std::move(settings)), m_forced(engine),
      m_dialect(dialectFor(Engine::Other, QLatin1Char('"')))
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

QString OdbcBackend::openFailure(const QString& state, const QString& reason) const
{
    const UdlSettings& s = settings();
    const bool kerberos = kerberosFailed(s, reason);
    if (encryptionFailed(s, reason))
        return QStringLiteral("не удалось подключиться: шифрованное соединение не установлено%1 — "
                              "сервер не поддерживает шифрование, или его сертификат не прошёл "
                              "проверку%2, а файл подключения Settings.udl требует шифрования "
                              "(«%3»); без шифрования подключение не выполняется")
            .arg(kerberos ? QStringLiteral(" или вход через Kerberos не выполнен") : QString(),
                 kerberos ? QStringLiteral(", или нет билета Kerberos (kinit)") : QString(),
                 encryptionRequest(s).asked);
    if (kerberos)
        return QStringLiteral("не удалось подключиться: вход через Kerberos (Integrated "
                              "Security=SSPI) не выполнен — нужен билет Kerberos пользователя "
                              "(kinit) для службы MSSQLSvc этого сервера, и сервер должен "
                              "принимать такой вход; иначе укажите User ID и Password в файле "
                              "подключения Settings.udl");
    return openFailureText(state, reason);
}

int OdbcBackend::instancePort()
{
    const UdlSettings& s = settings();
    if (s.kind != ProviderKind::SqlServer)
        return -1;
    const ServerAddress a = parseSqlServerDataSource(s.dataSource(), s.origin);
    // Other drivers ask the Browser themselves, as Microsoft's clients do.
    if (a.instance.isEmpty() || a.port > 0 ||
        odbcDriverFamily(sqlServerDriver(s)) != OdbcDriverFamily::FreeTds)
        return -1;
    // FreeTDS would ask 16 times a second apart before it said no more than that the server
    // is unavailable.
    constexpr auto Wait = std::chrono::milliseconds(1500);
    // The window stays live meanwhile: the lookup and the wait run aside.
    const BrowserAnswer answer = runAside([&] { return askSqlBrowser(a.host, a.instance, Wait); });
    const QString byPort =
        QStringLiteral("или укажите порт экземпляра в Data Source в виде «%1,порт» в файле "
                       "подключения Settings.udl")
            .arg(a.host);
    switch (answer.outcome) {
    case BrowserAnswer::Outcome::Port:
        return answer.port;
    case BrowserAnswer::Outcome::UnknownHost:
        raise(openFailureText({}, answer.detail), answer.detail);
    case BrowserAnswer::Outcome::NoTcp:
        raise(QStringLiteral("не удалось подключиться: экземпляр «%1» на «%2» не принимает "
                             "подключений по TCP/IP — включите для него протокол TCP/IP в SQL "
                             "Server Configuration Manager %3")
                  .arg(a.instance, a.host, byPort),
              QStringLiteral("служба SQL Server Browser не назвала порт TCP экземпляра"));
    case BrowserAnswer::Outcome::NoAnswer:
    case BrowserAnswer::Outcome::Refused:
        break;
    }
    raise(QStringLiteral("не удалось подключиться: служба SQL Server Browser на «%1» (порт UDP "
                         "1434) не назвала порт экземпляра «%2» — проверьте имя экземпляра, что "
                         "служба SQL Server Browser запущена и порт UDP 1434 не закрыт "
                         "брандмауэром, %3")
              .arg(a.host, a.instance, byPort),
          answer.outcome == BrowserAnswer::Outcome::Refused
              ? QStringLiteral("порт UDP 1434 закрыт")
              : QStringLiteral("нет ответа за %1 с")
                    .arg(QLocale(QLocale::Russian).toString(double(Wait.count()) / 1000, 'g', 2)));
}

void OdbcBackend::open()
{
    const int port = instancePort();
    QSqlDatabase& d = addDatabase(QStringLiteral("QODBC"));
    // The whole ODBC string as the database name: QODBC passes it on as it is.
    d.setDatabaseName(qodbcDatabaseName(odbcConnectionString(settings(), port)));
    d.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=15"));
    // numeric and decimal values come as their exact text, not as a rounded double.
    d.setNumericalPrecisionPolicy(QSql::HighPrecision);
    try {
        // Connecting waits for the server (the login timeout, a named instance's Browser).
        openDatabase(true);
    } catch (const Error& e) {
        close();
        throw Error(e.message() + connectHint(e.message(), settings()));
    }
    m_isolation.reset();
    m_snapshotReads = false;
    try {
        const Engine engine = m_forced ? *m_forced : engineFor(infoText(SQL_DBMS_NAME));
        const QString quote = infoText(SQL_IDENTIFIER_QUOTE_CHAR).trimmed();
        m_dialect = dialectFor(engine, quote.size() == 1 ? quote[0] : QLatin1Char('"'));
        m_serverVersion = m_dialect->serverVersion(infoText(SQL_DBMS_VER));
        if (const QString session = m_dialect->sessionSql(); !session.isEmpty())
            exec(session);
        if (m_dialect->readsAtSnapshot()) {
            m_isolation = Isolation::ReadCommitted; // as every session starts
            m_snapshotReads = !m_snapshotRefused && snapshotAllowed();
            setIsolation(restingIsolation());
        }
    } catch (...) {
        close();
        throw;
    }
}

QSqlQuery OdbcBackend::newQuery()
{
    return QSqlQuery(new OdbcResult(db().driver(), connectionHandle(), waiter()));
}

OdbcStatement::Waiter OdbcBackend::waiter()
{
    return [this](SQLHSTMT statement, bool stoppable, const std::function<void()>& calls) {
        await(statement, stoppable, calls);
    };
}

OdbcStatement OdbcBackend::statement(const QString& what)
{
    return OdbcStatement(connectionHandle(), failure(what), waiter());
}

void OdbcBackend::await(SQLHSTMT statement, bool stoppable, const std::function<void()>& calls)
{
    requireIdle();
    m_stopped = false;
    // As on the other backends, a cancel stops the statements of a transaction (an edit, a
    // download's read), and reads outside one where they are stoppable, never a commit or
    // rollback.
    stoppable = stoppable && statement != SQL_NULL_HSTMT && (inTransaction() || readsStoppable()) &&
                !m_finishing && !broken();
    bool stopped = false;
    std::function<void()> stop;
    if (stoppable) {
        // From this thread while the other one waits in the driver: the driver asks the
        // server to stop the statement (FreeTDS an ATTENTION, psqlODBC a cancel request, the
        // SQLite driver sqlite3_interrupt), and the call ends with an error.
        stop = [&stopped, statement] {
            stopped = true;
            SQLCancel(statement);
        };
    }
    std::exception_ptr failed;
    try {
        runAside(calls, stop);
    } catch (...) {
        failed = std::current_exception();
    }
    if (stopped) {
        // Whether the statement was stopped or had just ended, nothing of it may stay.
        rollback();
        m_stopped = true;
        throw Cancelled();
    }
    if (failed)
        std::rethrow_exception(failed);
}

SQLRETURN OdbcBackend::onConnection(const std::function<SQLRETURN(SQLHDBC)>& calls)
{
    SQLHDBC dbc = connectionHandle();
    SQLRETURN r = SQL_ERROR;
    await(SQL_NULL_HSTMT, false, [&] { r = calls(dbc); });
    return r;
}

void OdbcBackend::raiseIfStopped(QSqlQuery* failed)
{
    // A statement of one of our results that a cancel stopped: rolled back already.
    if (std::exchange(m_stopped, false)) {
        if (failed)
            *failed = QSqlQuery();
        throw Cancelled();
    }
}

Backend::LongResult OdbcBackend::runLong(const QString& sql, const QVariantList& params,
                                         bool returnsRows, OnCancel onCancel)
{
    const bool finishing = std::exchange(m_finishing, onCancel == OnCancel::Finish);
    const auto restore = qScopeGuard([this, finishing] { m_finishing = finishing; });
    return Backend::runLong(sql, params, returnsRows, onCancel);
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
    return odbcText(buffer, std::min<qsizetype>(length / qsizetype(sizeof(SQLWCHAR)), 255));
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

std::function<void(const OdbcDiagnostic&)> OdbcBackend::failure(const QString& what)
{
    return [this, what](const OdbcDiagnostic& d) { raiseFailure(what, d); };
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
    raiseStatementFailure(what, text, state.startsWith(QLatin1String("08")) || linkLost({}));
}

void OdbcBackend::raiseFailure(const QString& what, const OdbcDiagnostic& d)
{
    // Not a lost link: the transaction is ended by the caller as for any failure.
    if (m_dialect->recordBusy(d.native))
        raiseBusy(d.text);
    if (m_snapshotReads && m_dialect->snapshotRefused(d.native)) {
        // The caller's rollback takes the session back to read committed.
        refuseSnapshot();
        raiseStatementFailure(what + QStringLiteral(": база данных не разрешила чтение снимка "
                                                    "(SNAPSHOT); повторите команду — чтение "
                                                    "пойдёт с обычными блокировками"),
                              d.text, false);
    }
    lostOrRaise(what, d.text, d.state);
}

bool OdbcBackend::recordBusy(const QSqlError& error) const
{
    return anyNativeError(error, [this](int n) { return m_dialect->recordBusy(n); });
}

bool OdbcBackend::retryStatement(const QSqlError& error)
{
    // The database no longer allows SNAPSHOT, a view reads another database that does not,
    // or the table is memory-optimized: the read runs again at read committed.
    if (!m_snapshotReads ||
        !anyNativeError(error, [this](int n) { return m_dialect->snapshotRefused(n); }))
        return false;
    refuseSnapshot();
    restoreIsolation();
    return m_isolation == Isolation::ReadCommitted;
}

bool OdbcBackend::snapshotAllowed()
{
    try {
        QSqlQuery q = exec(QLatin1String(sqlserver::SnapshotStateSql));
        bool on = false;
        while (q.next()) // to the end: a result left unread is cancelled on the wire
            on = q.value(0).toInt() == sqlserver::SnapshotStateOn;
        return on;
    } catch (const Error&) {
        if (broken())
            throw;
        return false; // not known: reads lock, as they always may
    }
}

void OdbcBackend::refuseSnapshot() noexcept
{
    m_snapshotRefused = true;
    m_snapshotReads = false;
}

QString OdbcBackend::quoteIdentifier(const QString& name) const
{
    return m_dialect->quote(name);
}

QStringList OdbcBackend::tableNames()
{
    return m_dialect->tableNames(*this);
}

TableInfo OdbcBackend::tableInfo(const QString& table)
{
    return m_dialect->tableInfo(*this, table);
}

QStringList OdbcBackend::catalogTableNames()
{
    OdbcStatement s = statement(QStringLiteral("не удалось получить список таблиц"));
    std::vector<SQLWCHAR> all = odbcWide(QStringLiteral("%"));
    std::vector<SQLWCHAR> types = odbcWide(QStringLiteral("TABLE,VIEW"));
    QStringList names;
    s.run(true, [&] {
        s.call([&] {
            return SQLTablesW(s.handle(), nullptr, 0, nullptr, 0, all.data(), SQL_NTS, types.data(),
                              SQL_NTS);
        });
        while (s.fetch())
            names << s.text(3).toString();
    });
    return names;
}

std::pair<QString, odbc::CatalogObject> OdbcBackend::findCatalogObject(const QString& table,
                                                                       const QString& what)
{
    std::optional<std::pair<QString, odbc::CatalogObject>> found;
    OdbcStatement s = statement(what);
    std::vector<SQLWCHAR> name = odbcWide(table);
    std::vector<SQLWCHAR> types = odbcWide(QStringLiteral("TABLE,VIEW"));
    s.run(true, [&] {
        s.call([&] {
            return SQLTablesW(s.handle(), nullptr, 0, nullptr, 0, name.data(), SQL_NTS,
                              types.data(), SQL_NTS);
        });
        // The name is a search pattern ("_" matches any character): exact matches only.
        while (s.fetch()) {
            const QString catalog = s.text(1).toString(), schema = s.text(2).toString();
            const QString objectName = s.text(3).toString(), type = s.text(4).toString();
            if (objectName == table && !found)
                found = {catalog, {schema, objectName, type}};
        }
    });
    if (!found)
        raise(QStringLiteral("нет таблицы или представления «%1»").arg(table),
              QStringLiteral("объект не найден"));
    return *found;
}

TableInfo OdbcBackend::catalogTableInfo(const QString& table)
{
    const QString what = QStringLiteral("не удалось прочитать описание таблицы «%1»").arg(table);
    const auto [catalogName, object] = findCatalogObject(table, what);
    // An empty catalog or schema would ask for objects without one: none given instead.
    struct Argument
    {
        explicit Argument(const QString& text) : empty(text.isEmpty()), wide(odbcWide(text)) {}
        SQLWCHAR* data() { return empty ? nullptr : wide.data(); }
        SQLSMALLINT length() const { return empty ? 0 : SQL_NTS; }
        bool empty;
        std::vector<SQLWCHAR> wide;
    };
    Argument catalog(catalogName), schema(object.schema);
    std::vector<SQLWCHAR> name = odbcWide(object.name);
    // Runs a catalog function on a statement of its own and reads its rows (mayFail: a
    // function the driver may not have gives none).
    auto readRows = [&](const std::function<SQLRETURN(SQLHSTMT)>& function,
                        const std::function<void(OdbcStatement&)>& read, bool mayFail = false) {
        OdbcStatement s = statement(what);
        s.run(true, [&] {
            const bool listed = s.call([&] { return function(s.handle()); }, mayFail);
            while (listed && s.fetch())
                read(s);
        });
    };
    QList<odbc::ColumnRow> columns;
    std::vector<SQLWCHAR> all = odbcWide(QStringLiteral("%"));
    readRows(
        [&](SQLHSTMT h) {
            return SQLColumnsW(h, catalog.data(), catalog.length(), schema.data(), schema.length(),
                               name.data(), SQL_NTS, all.data(), SQL_NTS);
        },
        [&](OdbcStatement& s) { columns.append(columnRow(s)); });
    QList<odbc::KeyRow> key;
    readRows(
        [&](SQLHSTMT h) {
            return SQLPrimaryKeysW(h, catalog.data(), catalog.length(), schema.data(),
                                   schema.length(), name.data(), SQL_NTS);
        },
        [&](OdbcStatement& s) {
            const QString column = s.text(4).toString();
            key.append({s.integer(5), column});
        });
    QList<odbc::StatisticsRow> statistics;
    // A driver without index statistics leaves only the key marked.
    readRows(
        [&](SQLHSTMT h) {
            return SQLStatisticsW(h, catalog.data(), catalog.length(), schema.data(),
                                  schema.length(), name.data(), SQL_NTS, SQL_INDEX_UNIQUE,
                                  SQL_QUICK);
        },
        [&](OdbcStatement& s) { statistics.append(statisticsRow(s)); }, true);
    return odbc::describe(object, columns, key, statistics,
                          [this](const QString& n) { return quoteIdentifier(n); });
}

void OdbcBackend::setIsolation(Isolation level)
{
    if (m_isolation == level)
        return;
    m_isolation.reset(); // until it is known to be set
    if (const QString sql = m_dialect->isolationSql(level); !sql.isEmpty()) {
        exec(sql);
    } else if (const int odbcLevel = level == Isolation::RepeatableRead ? SQL_TXN_REPEATABLE_READ
                                                                        : SQL_TXN_READ_COMMITTED;
               !SQL_SUCCEEDED(onConnection([odbcLevel](SQLHDBC dbc) {
                   return SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION,
                                            reinterpret_cast<SQLPOINTER>(intptr_t(odbcLevel)), 0);
               }))) {
        const OdbcDiagnostic d = odbcDiagnostic(SQL_HANDLE_DBC, connectionHandle());
        lostOrRaise(QStringLiteral("не удалось задать уровень изоляции транзакции"), d.text,
                    d.state);
    }
    m_isolation = level;
}

Isolation OdbcBackend::restingIsolation() const
{
    return m_snapshotReads ? Isolation::Snapshot : Isolation::ReadCommitted;
}

void OdbcBackend::restoreIsolation() noexcept
{
    // A read's repeatable read would otherwise stay on the connection, and the list reads
    // that follow would hold the shared locks of every row they read until they end; after
    // an edit, SQL Server's reads go back to SNAPSHOT where they run at it.
    if (m_isolation == restingIsolation() || broken() || !isOpen())
        return;
    try {
        setIsolation(restingIsolation());
    } catch (...) {
        m_isolation.reset(); // set anew by the next begin
    }
}

void OdbcBackend::beginOdbcTransaction()
{
    // The driver's manual-commit mode, as Qt's driver sets it (FreeTDS: SET
    // IMPLICIT_TRANSACTIONS ON on the server).
    if (!SQL_SUCCEEDED(onConnection([](SQLHDBC dbc) {
            return SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(intptr_t(SQL_AUTOCOMMIT_OFF)), 0);
        }))) {
        const OdbcDiagnostic d = odbcDiagnostic(SQL_HANDLE_DBC, connectionHandle());
        lostOrRaise(QStringLiteral("не удалось начать транзакцию"), d.text, d.state);
    }
    begin();
}

SQLRETURN OdbcBackend::endOdbcTransaction(SQLSMALLINT completion)
{
    // Ends the transaction, then leaves manual-commit mode, as Qt's driver does.
    return onConnection([completion](SQLHDBC dbc) {
        const SQLRETURN r = SQLEndTran(SQL_HANDLE_DBC, dbc, completion);
        if (!SQL_SUCCEEDED(r))
            return r;
        return SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                                 reinterpret_cast<SQLPOINTER>(intptr_t(SQL_AUTOCOMMIT_ON)), 0);
    });
}

void OdbcBackend::beginWrite()
{
    if (const QString sql = m_dialect->beginWriteSql(); !sql.isEmpty()) {
        begin(sql);
        return;
    }
    if (m_dialect->setsIsolation())
        setIsolation(Isolation::ReadCommitted);
    beginOdbcTransaction();
}

void OdbcBackend::beginRead()
{
    if (const QString sql = m_dialect->beginReadSql(); !sql.isEmpty()) {
        begin(sql);
        return;
    }
    // Slices of one value read by several statements must see one state of it: a
    // snapshot where SQL Server reads at it (which waits for no writer and holds no lock
    // that would keep one waiting), else the shared locks of repeatable read.
    if (m_dialect->setsIsolation())
        setIsolation(m_snapshotReads ? Isolation::Snapshot : Isolation::RepeatableRead);
    beginOdbcTransaction();
}

void OdbcBackend::commit()
{
    if (m_dialect->ownTransactions()) {
        Backend::commit();
        return;
    }
    // A cancel requested meanwhile is too late: the commit is the owner's (await stops
    // nothing of it).
    if (!SQL_SUCCEEDED(endOdbcTransaction(SQL_COMMIT))) {
        const OdbcDiagnostic d = odbcDiagnostic(SQL_HANDLE_DBC, connectionHandle());
        rollback();
        lostOrRaise(QStringLiteral("не удалось завершить транзакцию"), d.text, d.state);
    }
    endTransaction();
    restoreIsolation();
}

void OdbcBackend::rollback() noexcept
{
    // The call under way is the transaction owner's; it rolls back once that ends.
    if (!inTransaction() || awaiting())
        return;
    endTransaction();
    if (broken() || !isOpen())
        return;
    try {
        bool ended = false;
        if (m_dialect->ownTransactions()) {
            // The transaction began with a statement (BEGIN IMMEDIATE) and ends with one; a
            // statement stopped by a cancel may have ended it already.
            OdbcStatement s(
                connectionHandle(), [](const OdbcDiagnostic& d) { throw Error(d.text); }, waiter());
            try {
                s.execDirect(QStringLiteral("ROLLBACK"));
                ended = true;
            } catch (const Error&) {
            }
        } else {
            ended = SQL_SUCCEEDED(endOdbcTransaction(SQL_ROLLBACK));
        }
        if (!ended && connectionDead())
            setBroken();
    } catch (const Error&) {
        setBroken(); // no handle to end it with: the next command connects anew
    }
    restoreIsolation();
}

QString OdbcBackend::lockClause(const TableInfo& table) const
{
    return m_dialect->lockClause(table);
}

QString OdbcBackend::lockHint(const TableInfo& table) const
{
    return m_dialect->lockHint(table);
}

QString OdbcBackend::returningClause(const TableInfo& table) const
{
    return m_dialect->returningClause(table);
}

bool OdbcBackend::updateCountKnown(const TableInfo& table) const
{
    return m_dialect->updateCountKnown(table);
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
    return m_dialect->maxBlobSize();
}

QString OdbcBackend::storedLengthSql(const QString& quotedColumn) const
{
    return m_dialect->storedLengthSql(quotedColumn); // none for a database no dialect knows
}

QString OdbcBackend::storedHashSql(const QString& quotedColumn) const
{
    return m_dialect->storedHashSql(quotedColumn, m_serverVersion);
}

BlobAssignment OdbcBackend::writeBlob(const TableInfo& table, const ColumnInfo& column,
                                      const RowRef& row, QFile& source, qint64 size,
                                      const TextAssignments& texts, const BlobProgress& progress)
{
    switch (m_dialect->blobRoute()) {
    case Dialect::BlobRoute::SqlServerChunks:
        return writeSqlServer(table, column, row, source, size, progress);
    case Dialect::BlobRoute::PgChunks:
        return writePostgreSql(source, size, progress);
    case Dialect::BlobRoute::Streamed:
        break;
    }
    return writeWithPutData(table, column, row, source, size, texts, progress);
}

BlobAssignment OdbcBackend::writeSqlServer(const TableInfo& table, const ColumnInfo& column,
                                           const RowRef& row, QFile& source, qint64 size,
                                           const BlobProgress& progress)
{
    OdbcStatement s = statement(QStringLiteral("ошибка передачи файла на сервер"));
    bool inPlace = sqlserver::writesInPlace(table, column);
    if (inPlace) {
        // An update trigger must see one update carrying the whole content, and a table
        // that keeps history would keep a copy for every chunk appended: then the content is
        // staged like any other.
        QSqlQuery q = exec(QLatin1String(sqlserver::WriteRouteSql), {table.sqlName});
        inPlace = false; // no row: the table is not found as a table
        while (q.next()) // to the end: a result left unread is cancelled on the wire
            inPlace = sqlserver::appendsInPlace(q.record());
    }
    if (inPlace) {
        s.prepare(sqlserver::clearSql(table, column, row.whereSql));
        s.bindAll(1, row.params);
        s.execute();
        if (s.rowCount() != 1)
            raise(QStringLiteral("запись для загрузки файла не найдена"),
                  QStringLiteral("изменено строк: %1").arg(s.rowCount()));
        s.prepare(sqlserver::appendSql(table, column, row.whereSql));
        s.bindAll(2, row.params);
        sendChunks(source, size, progress, [&s](qint64, qint64, const char* data, qint64 n) {
            s.bindBytes(1, data, n);
            s.execute();
        });
        return BlobAssignment{};
    }
    // Each a batch of its own, so that the temporary table lives for the session.
    s.execDirect(QLatin1String(sqlserver::StageCreateSql));
    s.execDirect(QLatin1String(sqlserver::StageEmptySql));
    s.execDirect(QLatin1String(sqlserver::StageStartSql));
    s.prepare(QLatin1String(sqlserver::StageAppendSql));
    sendChunks(source, size, progress, [&s](qint64, qint64, const char* data, qint64 n) {
        s.bindBytes(1, data, n);
        s.execute();
    });
    return BlobAssignment{QLatin1String(sqlserver::StagedValueSql),
                          {},
                          [this] { exec(QLatin1String(sqlserver::StageEmptySql)); },
                          {}};
}

BlobAssignment OdbcBackend::writePostgreSql(QFile& source, qint64 size,
                                            const BlobProgress& progress)
{
    // As the PostgreSQL backend does: staged in a temporary table (no WAL) inside the
    // edit's transaction and assembled there for the update that posts the record; in a
    // large object when the user may not create temporary tables.
    if (PgBackend::prepareStagingTable(*this)) {
        {
            OdbcStatement s = statement(QStringLiteral("ошибка передачи файла на сервер"));
            s.prepare(QStringLiteral(
                "INSERT INTO pg_temp.korvalen_upload (chunk, n) VALUES (?, CAST(? AS integer))"));
            sendChunks(source, size, progress,
                       [&s](qint64 index, qint64, const char* data, qint64 n) {
                           s.bindBytes(1, data, n);
                           s.bind(2, index);
                           s.execute();
                       });
        }
        return PgBackend::assembleStaged(*this);
    }
    OdbcStatement s = statement(QStringLiteral("ошибка передачи файла на сервер"));
    QString oid;
    {
        QSqlQuery q = exec(QStringLiteral("SELECT lo_create(0)::text"));
        q.next();
        oid = q.value(0).toString();
    }
    s.prepare(QStringLiteral("SELECT lo_put(CAST(? AS oid), CAST(? AS bigint), ?)"));
    s.bind(1, oid);
    sendChunks(source, size, progress, [&s](qint64, qint64 offset, const char* data, qint64 n) {
        s.bind(2, offset);
        s.bindBytes(3, data, n);
        s.execute();
    });
    return PgBackend::largeObjectAssignment(*this, oid);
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
    OdbcStatement s = statement(QStringLiteral("ошибка передачи файла в базу данных"));
    s.prepare(QLatin1String("UPDATE ") + table.sqlName + QLatin1String(" SET ") +
              sets.join(QLatin1String(", ")) + QLatin1String(" WHERE ") + row.whereSql);
    s.bindAll(1, values);
    s.bindStream(int(values.size()) + 1, size);
    s.bindAll(int(values.size()) + 2, row.params);
    s.execute([&] {
        sendChunks(source, size, progress,
                   [&s](qint64, qint64, const char* data, qint64 n) { s.putData(data, n); });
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
    switch (m_dialect->blobRoute()) {
    case Dialect::BlobRoute::SqlServerChunks:
        readSqlServer(table, column, row, sink, progress);
        return;
    case Dialect::BlobRoute::PgChunks:
        readPostgreSql(table, column, row, sink, progress);
        return;
    case Dialect::BlobRoute::Streamed:
        break;
    }
    readWhole(table, column, row, sink, progress);
}

void OdbcBackend::readSlices(const QString& sql, const QVariantList& after, qint64 size,
                             QIODevice& sink, const BlobProgress& progress)
{
    const QString what = QStringLiteral("ошибка чтения поля с сервера");
    OdbcStatement s = statement(what);
    s.prepare(sql);
    s.bindAll(3, after);
    std::vector<char> buffer(std::size_t(std::min(size, ChunkSize)));
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min(ChunkSize, size - done);
        qint64 got = 0;
        // The slice is asked for and read in one call of the waiter; the file is written
        // here.
        s.run(true, [&] {
            s.bind(1, done + 1);
            s.bind(2, n);
            s.execute();
            if (s.fetch())
                got = s.readInto(1, buffer.data(), n);
        });
        // A slice may come shorter than asked (SQL Server's SUBSTRING of an image may
        // stop at 8000 bytes): the next one starts where it ended.
        if (got <= 0 || got > n)
            raise(what, QStringLiteral("запись изменилась во время чтения"));
        writeChunk(sink, buffer.data(), got);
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
        OdbcStatement s = statement(QStringLiteral("ошибка чтения поля с сервера"));
        s.prepare(sqlserver::sizeSql(table, column, row.whereSql));
        s.run(true, [&] {
            s.bindAll(1, row.params);
            s.execute();
            while (s.fetch()) {
                ++rows;
                bool null = false;
                const qint64 n = s.integer(1, &null);
                size = null ? -1 : n;
            }
        });
    }
    requireOneRecord(table, rows);
    if (size > 0)
        readSlices(sqlserver::sliceSql(table, column, row.whereSql), row.params, size, sink,
                   progress);
}

void OdbcBackend::readPostgreSql(const TableInfo& table, const ColumnInfo& column,
                                 const RowRef& row, QIODevice& sink, const BlobProgress& progress)
{
    // Slices by ctid, or, when the server keeps the value compressed (each slice would
    // decompress it from the start) or there is no ctid (views), slices of a large object
    // made from the value.
    const PgBackend::BlobProbe probe = PgBackend::probeBlob(*this, table, column, row, false);
    if (probe.size <= 0)
        return;
    if (!probe.ctid.isEmpty() && !probe.compressed) {
        readSlices(QStringLiteral("SELECT substring(%1 FROM CAST(? AS integer) FOR CAST(? AS "
                                  "integer)) FROM %2 WHERE tableoid = CAST(? AS oid) AND ctid = "
                                  "CAST(? AS tid)")
                       .arg(quoteIdentifier(column.name), table.sqlName),
                   {probe.tableOid, probe.ctid}, probe.size, sink, progress);
        return;
    }
    const QString oid = PgBackend::largeObjectOf(*this, table, column, row, probe.size);
    readSlices(QStringLiteral("SELECT lo_get(o, s - 1, c) FROM (SELECT CAST(? AS bigint) AS s, "
                              "CAST(? AS integer) AS c, CAST(? AS oid) AS o) AS a"),
               {oid}, probe.size, sink, progress);
    exec(QStringLiteral("SELECT lo_unlink(CAST(? AS oid))"), {oid});
}

void OdbcBackend::readWhole(const TableInfo& table, const ColumnInfo& column, const RowRef& row,
                            QIODevice& sink, const BlobProgress& progress)
{
    // The value comes in chunks of SQLGetData; the SQLite driver holds it whole while
    // the row is current.
    OdbcStatement s = statement(QStringLiteral("ошибка чтения поля из базы данных"));
    s.prepare(QLatin1String("SELECT ") + quoteIdentifier(column.name) + QLatin1String(" FROM ") +
              table.sqlName + QLatin1String(" WHERE ") + row.whereSql);
    s.bindAll(1, row.params);
    s.execute();
    if (!s.fetch())
        requireOneRecord(table, 0);
    std::vector<char> buffer(static_cast<std::size_t>(ChunkSize));
    qint64 done = 0;
    s.readBytes(1, buffer, [&](const char* data, qint64 n, qint64 total) {
        writeChunk(sink, data, n);
        done += n;
        if (progress)
            progress(done, total);
    });
    if (s.fetch())
        requireOneRecord(table, 2);
}

} // namespace korvalen::data
