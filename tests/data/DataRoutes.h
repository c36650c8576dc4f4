#pragma once

// The database routes the data-layer suites run on. A route is one way the program
// reaches a database: a provider in Settings.udl plus the database behind it. Every
// route gets a database of its own (unique per process), so suites can run in
// parallel against the same PostgreSQL server. The ODBC routes go through MSDASQL to
// the PostgreSQL and SQLite ODBC drivers, and through a SQL Server provider (FreeTDS)
// to the server KORVALEN_TEST_MSSQL names.

#include <memory>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringEncoder>
#include <QVariant>
#include <stdexcept>
#include <vector>

namespace korvalen::testing {

class Route
{
public:
    virtual ~Route() = default;
    virtual QString name() const = 0;
    // The database family behind the route, for cases that differ by database.
    virtual QString engine() const = 0;
    // Whether the backend sees any change of a row through a row version.
    virtual bool hasRowVersion() const { return false; }
    // Whether the program reaches the database through an ODBC driver.
    bool viaOdbc() const
    {
        return name().startsWith(QLatin1String("odbc-")) || engine() == QLatin1String("sqlserver");
    }
    // Empty when the route can run; otherwise why it is skipped.
    virtual QString unavailable() const { return {}; }
    virtual void setUp(const QString& folder) = 0;
    virtual void tearDown() = 0;
    // The init string of the route's Data Link.
    virtual QString initString() const = 0;
    // A second, independent connection to the same database: fixtures, checks, and
    // the "other user" of the locking cases.
    QSqlDatabase admin() const { return QSqlDatabase::database(adminName()); }
    // Column type for an abstract one: blob, text, int.
    virtual QString type(const QString& abstract) const = 0;

    // Runs a statement on the admin connection; a failure throws (QtTest reports it).
    QSqlQuery run(const QString& sql, const QVariantList& params = {}) const
    {
        QSqlQuery q(admin());
        bool ok = params.isEmpty() ? q.exec(sql) : q.prepare(sql);
        if (ok && !params.isEmpty()) {
            for (const QVariant& p : params)
                q.addBindValue(p);
            ok = q.exec();
        }
        if (!ok)
            throw std::runtime_error(
                (sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
        return q;
    }

    // Writes the Data Link as Windows writes it: UTF-16LE with a byte-order mark, CRLF.
    QString writeUdl(const QString& folder) const
    {
        const QString path = QDir(folder).filePath(QStringLiteral("Settings.udl"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write Settings.udl");
        QStringEncoder encoder(QStringEncoder::Utf16LE);
        f.write("\xFF\xFE", 2);
        f.write(encoder(QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB "
                                       "initstring\r\n") +
                        initString() + QStringLiteral("\r\n")));
        return path;
    }

protected:
    QString adminName() const { return QStringLiteral("admin-") + name(); }

    // Runs a statement on a short-lived connection of its own, made by connect(name) and
    // removed afterwards (the server's maintenance database: creating and dropping the
    // route's database); a failure throws.
    template <typename Connect>
    static void runOnOwnConnection(const QString& name, Connect connect, const QString& sql)
    {
        QString error;
        {
            QSqlDatabase db = connect(name);
            QSqlQuery q(db);
            if (!q.exec(sql))
                error = q.lastError().text();
        }
        QSqlDatabase::removeDatabase(name);
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());
    }
};

// A Data Link value in double quotes, a quote inside doubled.
inline QString udlQuote(const QString& value)
{
    return QLatin1Char('"') + QString(value).replace(QLatin1String("\""), QLatin1String("\"\"")) +
           QLatin1Char('"');
}

class SqliteRoute : public Route
{
public:
    QString name() const override { return QStringLiteral("sqlite"); }
    QString engine() const override { return QStringLiteral("sqlite"); }
    virtual QString fileName() const { return QStringLiteral("Файлы тест.db"); }
    void setUp(const QString& folder) override
    {
        m_path = QDir(folder).filePath(fileName());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), adminName());
        db.setDatabaseName(m_path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
    }
    void tearDown() override
    {
        QSqlDatabase::database(adminName()).close();
        QSqlDatabase::removeDatabase(adminName());
    }
    QString initString() const override
    {
        return QStringLiteral("Provider=SQLite;Data Source=") + udlQuote(m_path);
    }
    QString type(const QString& abstract) const override
    {
        if (abstract == QLatin1String("blob"))
            return QStringLiteral("BLOB");
        if (abstract == QLatin1String("int"))
            return QStringLiteral("INTEGER");
        return QStringLiteral("TEXT");
    }

protected:
    QString m_path;
};

// MSDASQL through the SQLite ODBC driver to the same kind of file. BigInt=1: the
// driver reports INTEGER columns as 32-bit numbers without it. The file name is
// ASCII: Debian's driver has no wide entry points, and unixODBC mangles non-ASCII
// letters of a wide connection string on the way to it.
class OdbcSqliteRoute : public SqliteRoute
{
public:
    QString name() const override { return QStringLiteral("odbc-sqlite"); }
    QString fileName() const override { return QStringLiteral("files odbc.db"); }
    QString initString() const override
    {
        return QStringLiteral("Provider=MSDASQL.1;Extended Properties=") +
               udlQuote(QStringLiteral("DRIVER={SQLite3};DATABASE=%1;BigInt=1").arg(m_path));
    }
};

class PostgreSqlRoute : public Route
{
public:
    QString name() const override { return QStringLiteral("postgresql"); }
    QString engine() const override { return QStringLiteral("postgresql"); }
    bool hasRowVersion() const override { return true; }
    static QString env(const char* key) { return qEnvironmentVariable(key); }
    QString unavailable() const override
    {
        if (env("KORVALEN_TEST_PG_HOST").isEmpty() || env("KORVALEN_TEST_PG_PORT").isEmpty())
            return QStringLiteral("KORVALEN_TEST_PG_* not set: no PostgreSQL server for this run "
                                  "(scripts/test starts one)");
        return {};
    }
    QSqlDatabase connect(const QString& connection, const QString& database) const
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(env("KORVALEN_TEST_PG_HOST"));
        db.setPort(env("KORVALEN_TEST_PG_PORT").toInt());
        db.setUserName(env("KORVALEN_TEST_PG_USER"));
        db.setPassword(env("KORVALEN_TEST_PG_PASSWORD"));
        db.setDatabaseName(database);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        return db;
    }
    void setUp(const QString&) override
    {
        m_database = QStringLiteral("korvalen_t_%1_%2")
                         .arg(QCoreApplication::applicationPid())
                         .arg(QRandomGenerator::global()->generate() % 1000000);
        maintenance(QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8' TEMPLATE template0")
                        .arg(m_database));
        connect(adminName(), m_database);
    }
    void tearDown() override
    {
        QSqlDatabase::database(adminName()).close();
        QSqlDatabase::removeDatabase(adminName());
        maintenance(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_database));
    }
    // A statement on the server's maintenance database, on a connection of its own.
    void maintenance(const QString& sql) const
    {
        runOnOwnConnection(
            QStringLiteral("pg-maintenance"),
            [this](const QString& name) { return connect(name, env("KORVALEN_TEST_PG_DB")); }, sql);
    }
    QString initString() const override
    {
        return initStringFor(env("KORVALEN_TEST_PG_USER"), env("KORVALEN_TEST_PG_PASSWORD")) +
               QStringLiteral(";Persist Security Info=True");
    }
    // The route's init string for another login to its database.
    virtual QString initStringFor(const QString& user, const QString& password) const
    {
        return QStringLiteral("Provider=PostgreSQL;Data Source=%1:%2;Initial Catalog=%3;User "
                              "ID=%4;Password=%5")
            .arg(env("KORVALEN_TEST_PG_HOST"), env("KORVALEN_TEST_PG_PORT"), m_database,
                 udlQuote(user), udlQuote(password));
    }
    QString type(const QString& abstract) const override
    {
        if (abstract == QLatin1String("blob"))
            return QStringLiteral("bytea");
        if (abstract == QLatin1String("int"))
            return QStringLiteral("integer");
        return QStringLiteral("varchar(200)");
    }
    QString database() const { return m_database; }

private:
    QString m_database;
};

// MSDASQL through the PostgreSQL ODBC driver (its Unicode variant) to the same server.
// BoolsAsChar=0: the driver gives booleans as the texts "1" and "0" without it;
class OdbcPostgreSqlRoute : public PostgreSqlRoute
{
public:
    QString name() const override { return QStringLiteral("odbc-postgresql"); }
    QString initStringFor(const QString& user, const QString& password) const override
    {
        return QStringLiteral("Provider=MSDASQL;Extended Properties=") +
               udlQuote(QStringLiteral("DRIVER={PostgreSQL Unicode};SERVER=%1;PORT=%2;DATABASE=%3;"
                                       "BoolsAsChar=0")
                            .arg(env("KORVALEN_TEST_PG_HOST"), env("KORVALEN_TEST_PG_PORT"),
                                 database())) +
               QStringLiteral(";User ID=%1;Password=%2").arg(udlQuote(user), udlQuote(password));
    }
};

// A SQL Server provider (FreeTDS) to the server KORVALEN_TEST_MSSQL describes, an ODBC
// style string: "Server=host[,port];UID=user;PWD=password[;Driver=name]". Each run
// creates a database of its own (Cyrillic collation, so that varchar holds Cyrillic)
// and drops it afterwards.
class SqlServerRoute : public Route
{
public:
    QString name() const override { return QStringLiteral("sqlserver"); }
    QString engine() const override { return QStringLiteral("sqlserver"); }
    QString unavailable() const override
    {
        if (qEnvironmentVariable("KORVALEN_TEST_MSSQL").isEmpty())
            return QStringLiteral("KORVALEN_TEST_MSSQL not set: no SQL Server for this run "
                                  "(\"Server=host,port;UID=user;PWD=password\")");
        return {};
    }
    // A value of KORVALEN_TEST_MSSQL ("Server", "UID", "PWD", "Driver"), braces removed.
    static QString setting(const QString& key)
    {
        const QStringList pairs =
            qEnvironmentVariable("KORVALEN_TEST_MSSQL").split(QLatin1Char(';'));
        for (const QString& pair : pairs) {
            const qsizetype eq = pair.indexOf(QLatin1Char('='));
            if (eq > 0 && pair.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0) {
                QString v = pair.mid(eq + 1).trimmed();
                if (v.startsWith(QLatin1Char('{')) && v.endsWith(QLatin1Char('}')))
                    v = v.mid(1, v.size() - 2);
                return v;
            }
        }
        return {};
    }
    QSqlDatabase connect(const QString& connection, const QString& database) const
    {
        QString server = setting(QStringLiteral("Server"));
        QString port;
        if (const qsizetype comma = server.lastIndexOf(QLatin1Char(',')); comma > 0) {
            port = server.mid(comma + 1);
            server = server.left(comma);
        }
        const QString driver = setting(QStringLiteral("Driver"));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), connection);
        db.setDatabaseName(
            QStringLiteral("DRIVER={%1};SERVER={%2};%3DATABASE={%4};UID={%5};PWD={%6};"
                           "TDS_Version=7.4;ClientCharset=UTF-8;TextSize=2147483647")
                .arg(driver.isEmpty() ? QStringLiteral("FreeTDS") : driver, server,
                     port.isEmpty() ? QString() : QStringLiteral("PORT=%1;").arg(port), database,
                     setting(QStringLiteral("UID")), setting(QStringLiteral("PWD"))));
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
        return db;
    }
    void setUp(const QString&) override
    {
        m_database = QStringLiteral("korvalen_t_%1_%2")
                         .arg(QCoreApplication::applicationPid())
                         .arg(QRandomGenerator::global()->generate() % 1000000);
        master(QStringLiteral("CREATE DATABASE %1 COLLATE Cyrillic_General_CI_AS").arg(m_database));
        connect(adminName(), m_database);
    }
    void tearDown() override
    {
        QSqlDatabase::database(adminName()).close();
        QSqlDatabase::removeDatabase(adminName());
        master(QStringLiteral("ALTER DATABASE %1 SET SINGLE_USER WITH ROLLBACK IMMEDIATE")
                   .arg(m_database));
        master(QStringLiteral("DROP DATABASE %1").arg(m_database));
    }
    void master(const QString& sql) const
    {
        runOnOwnConnection(
            QStringLiteral("mssql-master"),
            [this](const QString& name) { return connect(name, QStringLiteral("master")); }, sql);
    }
    QString initString() const override
    {
        QString driver = setting(QStringLiteral("Driver"));
        return QStringLiteral("Provider=SQLNCLI11;Data Source=%1;Initial Catalog=%2;User ID=%3;"
                              "Password=%4%5")
            .arg(udlQuote(setting(QStringLiteral("Server"))), m_database,
                 udlQuote(setting(QStringLiteral("UID"))), udlQuote(setting(QStringLiteral("PWD"))),
                 driver.isEmpty() ? QString() : QStringLiteral(";Driver=") + udlQuote(driver));
    }
    QString type(const QString& abstract) const override
    {
        if (abstract == QLatin1String("blob"))
            return QStringLiteral("varbinary(max)");
        if (abstract == QLatin1String("int"))
            return QStringLiteral("int");
        return QStringLiteral("varchar(200)");
    }

private:
    QString m_database;
};

inline std::vector<std::unique_ptr<Route>> routes()
{
    std::vector<std::unique_ptr<Route>> list;
    list.push_back(std::make_unique<SqliteRoute>());
    list.push_back(std::make_unique<PostgreSqlRoute>());
    list.push_back(std::make_unique<OdbcSqliteRoute>());
    list.push_back(std::make_unique<OdbcPostgreSqlRoute>());
    list.push_back(std::make_unique<SqlServerRoute>());
    return list;
}

} // namespace korvalen::testing
