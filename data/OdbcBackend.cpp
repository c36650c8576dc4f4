#include "data/OdbcBackend.h"

#include "common/Cancel.h"
#include "common/Error.h"
#include "data/OdbcDriver.h"
#include "data/OdbcResult.h"
#include "data/OdbcStatement.h"
#include "data/PgBackend.h"
#include "data/SqlBrowser.h"
#include "data/SqliteBackend.h"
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

// SQLite's default largest string or BLOB (SQLITE_MAX_LENGTH); ODBC cannot ask for it.
constexpr qint64 SqliteMaxLength = 1000000000;

bool isCharacterType(int sqlType)
{
    return sqlType == SQL_CHAR || sqlType == SQL_VARCHAR || sqlType == SQL_WCHAR ||
           sqlType == SQL_WVARCHAR;
}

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

// The server's version from the driver's SQL_DBMS_VER ("15.0.8", "16.00.4135"): for
// PostgreSQL as server_version_num counts it, for SQL Server the major version.
int serverVersion(OdbcBackend::Engine engine, const QString& text)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    const int major = parts.value(0).toInt();
    if (engine == OdbcBackend::Engine::PostgreSql)
        return major >= 10 ? major * 10000 : major * 10000 + parts.value(1).toInt() * 100;
    return major;
}

// Whether one of the native error numbers of a failed statement passes the test (QODBC joins
// those of several records with ";").
bool anyNativeError(const QSqlError& error, bool (*test)(int))
{
    const QStringList codes = error.nativeErrorCode().split(QLatin1Char(';'));
    return std::any_of(codes.begin(), codes.end(),
                       [test](const QString& code) { return test(code.trimmed().toInt()); });
}

} // namespace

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
        m_engine = m_forced ? *m_forced : engineFor(infoText(SQL_DBMS_NAME));
        const QString quote = infoText(SQL_IDENTIFIER_QUOTE_CHAR).trimmed();
        m_quote = quote.size() == 1 ? quote[0] : QLatin1Char('"');
        m_serverVersion = serverVersion(m_engine, infoText(SQL_DBMS_VER));
        if (m_engine == Engine::SqlServer) {
            exec(QLatin1String(sqlserver::SessionSql));
            m_isolation = sqlserver::Isolation::ReadCommitted; // as every session starts
            m_snapshotReads = !m_snapshotRefused && snapshotAllowed();
            setIsolation(restingIsolation());
        }
        // SQLite opens any file; the first read shows whether it is a database.
        if (m_engine == Engine::Sqlite)
            exec(QStringLiteral("SELECT count(*) FROM sqlite_schema"));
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
    if (m_engine == Engine::SqlServer && sqlserver::recordBusy(d.native))
        raiseBusy(d.text);
    if (m_engine == Engine::SqlServer && m_snapshotReads && sqlserver::snapshotRefused(d.native)) {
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
    return m_engine == Engine::SqlServer && anyNativeError(error, sqlserver::recordBusy);
}

bool OdbcBackend::retryStatement(const QSqlError& error)
{
    // The database no longer allows SNAPSHOT, a view reads another database that does not,
    // or the table is memory-optimized: the read runs again at read committed.
    if (m_engine != Engine::SqlServer || !m_snapshotReads ||
        !anyNativeError(error, sqlserver::snapshotRefused))
        return false;
    refuseSnapshot();
    restoreIsolation();
    return m_isolation == sqlserver::Isolation::ReadCommitted;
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
        int preference;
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
    if (found.size() > 1 && found[0].preference == 2)
        raise(QStringLiteral("таблица «%1» есть в нескольких схемах").arg(table),
              QStringLiteral("перенесите нужную в схему пользователя по умолчанию или в dbo"));
    const Found& f = found[0];
    QList<sqlserver::CatalogColumn> columns;
    {
        QSqlQuery q = exec(QLatin1String(sqlserver::ColumnsSql), {f.id});
        while (q.next())
            columns.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toInt(),
                            q.value(3).toInt(), q.value(4).toString()});
    }
    QStringList key;
    {
        QSqlQuery q = exec(QLatin1String(sqlserver::KeySql), {f.id});
        while (q.next())
            key << q.value(0).toString();
    }
    TableInfo info = sqlserver::describe(f.schema, f.name, f.view, columns, key);
    QSqlQuery u = exec(QLatin1String(sqlserver::UniqueSql), {f.id});
    while (u.next())
        markUnique(info, u.value(0).toString());
    return info;
}

void OdbcBackend::markUnique(TableInfo& info, const QString& column)
{
    for (ColumnInfo& col : info.columns)
        col.unique = col.unique || col.name == column;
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
                Object o{s.text(1), s.text(2), s.text(3).toString(), s.text(4).toString()};
                if (o.name == table)
                    objects.append(o);
            }
        });
    }
    if (objects.isEmpty())
        raise(QStringLiteral("нет таблицы или представления «%1»").arg(table),
              QStringLiteral("объект не найден"));
    const Object& o = objects[0];
    const std::vector<SQLWCHAR> catalog = odbcWide(o.catalog.toString());
    const std::vector<SQLWCHAR> schema = odbcWide(o.schema.toString());
    const std::vector<SQLWCHAR> name = odbcWide(o.name);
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
        OdbcStatement s = statement(what);
        std::vector<SQLWCHAR> all = odbcWide(QStringLiteral("%"));
        QList<QPair<qint64, ColumnInfo>> columns;
        s.run(true, [&] {
            s.call([&] {
                return SQLColumnsW(s.handle(), arg(o.catalog, catalog), argLength(o.catalog),
                                   arg(o.schema, schema), argLength(o.schema),
                                   const_cast<SQLWCHAR*>(name.data()), SQL_NTS, all.data(),
                                   SQL_NTS);
            });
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
        });
        std::stable_sort(columns.begin(), columns.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [ordinal, col] : columns)
            info.columns << col;
    }
    QList<QPair<qint64, QString>> key;
    {
        OdbcStatement s = statement(what);
        s.run(true, [&] {
            s.call([&] {
                return SQLPrimaryKeysW(s.handle(), arg(o.catalog, catalog), argLength(o.catalog),
                                       arg(o.schema, schema), argLength(o.schema),
                                       const_cast<SQLWCHAR*>(name.data()), SQL_NTS);
            });
            while (s.fetch()) {
                const QString column = s.text(4).toString();
                key.append({s.integer(5), column});
                markUnique(info, column);
            }
        });
        std::sort(key.begin(), key.end());
    }
    {
        OdbcStatement s = statement(what);
        s.run(true, [&] {
            // A driver without index statistics leaves only the key marked.
            const bool listed = s.call(
                [&] {
                    return SQLStatisticsW(s.handle(), arg(o.catalog, catalog), argLength(o.catalog),
                                          arg(o.schema, schema), argLength(o.schema),
                                          const_cast<SQLWCHAR*>(name.data()), SQL_NTS,
                                          SQL_INDEX_UNIQUE, SQL_QUICK);
                },
                true);
            while (listed && s.fetch()) {
                // Columns in their order: NON_UNIQUE, TYPE, COLUMN_NAME.
                bool nonUniqueNull = false;
                const qint64 nonUnique = s.integer(4, &nonUniqueNull);
                const qint64 type = s.integer(7);
                const QString column = s.text(9).toString();
                if (type != SQL_TABLE_STAT && !nonUniqueNull && nonUnique == 0)
                    markUnique(info, column);
            }
        });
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

void OdbcBackend::setIsolation(sqlserver::Isolation level)
{
    if (m_isolation == level)
        return;
    m_isolation.reset(); // until it is known to be set
    if (m_engine == Engine::SqlServer) {
        exec(sqlserver::isolationSql(level));
    } else if (const int odbcLevel = level == sqlserver::Isolation::RepeatableRead
                                         ? SQL_TXN_REPEATABLE_READ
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

sqlserver::Isolation OdbcBackend::restingIsolation() const
{
    return m_engine == Engine::SqlServer && m_snapshotReads ? sqlserver::Isolation::Snapshot
                                                            : sqlserver::Isolation::ReadCommitted;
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
    switch (m_engine) {
    case Engine::Sqlite:
        // The write lock now, so the record read cannot change under the edit.
        begin(QStringLiteral("BEGIN IMMEDIATE"));
        return;
    case Engine::SqlServer:
    case Engine::PostgreSql:
        setIsolation(sqlserver::Isolation::ReadCommitted);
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
        // Slices of one value read by several statements must see one state of it: a
        // snapshot where SQL Server reads at it (which waits for no writer and holds no lock
        // that would keep one waiting), else the shared locks of repeatable read.
        setIsolation(m_snapshotReads ? sqlserver::Isolation::Snapshot
                                     : sqlserver::Isolation::RepeatableRead);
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
        if (m_engine == Engine::Sqlite) {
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

QString OdbcBackend::storedLengthSql(const QString& quotedColumn) const
{
    switch (m_engine) {
    case Engine::SqlServer:
        return sqlserver::storedLengthSql(quotedColumn);
    case Engine::PostgreSql:
        return Backend::storedLengthSql(quotedColumn);
    case Engine::Sqlite:
        return SqliteBackend::lengthSql(quotedColumn);
    case Engine::Other:
        break;
    }
    return {}; // no length function every database has
}

QString OdbcBackend::storedHashSql(const QString& quotedColumn) const
{
    switch (m_engine) {
    case Engine::SqlServer:
        return sqlserver::storedHashSql(quotedColumn, m_serverVersion);
    case Engine::PostgreSql:
        return PgBackend::hashSql(quotedColumn, m_serverVersion);
    case Engine::Sqlite:
    case Engine::Other:
        break;
    }
    return {};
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
    // edit's transaction and assembled by the update that posts the record; in a
    // large object when the user may not create temporary tables.
    const bool staged = PgBackend::prepareStagingTable(*this);
    OdbcStatement s = statement(QStringLiteral("ошибка передачи файла на сервер"));
    if (staged) {
        s.prepare(QStringLiteral(
            "INSERT INTO pg_temp.korvalen_upload (chunk, n) VALUES (?, CAST(? AS integer))"));
        sendChunks(source, size, progress, [&s](qint64 index, qint64, const char* data, qint64 n) {
            s.bindBytes(1, data, n);
            s.bind(2, index);
            s.execute();
        });
        return PgBackend::stagedAssignment();
    }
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
