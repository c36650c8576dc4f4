#pragma once

// The database routes the data-layer suites run on. A route is one way the program
// reaches a database: a provider in Settings.udl plus the database behind it. Every
// route gets a database of its own (unique per process), so suites can run in
// parallel against the same PostgreSQL server. The ODBC routes (MSDASQL to the
// PostgreSQL and SQLite ODBC drivers) join as further entries of routes().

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
    void setUp(const QString& folder) override
    {
        m_path = QDir(folder).filePath(QStringLiteral("Файлы тест.db"));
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

private:
    QString m_path;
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
        const QString name = QStringLiteral("pg-maintenance");
        QString error;
        {
            QSqlDatabase db = connect(name, env("KORVALEN_TEST_PG_DB"));
            QSqlQuery q(db);
            if (!q.exec(sql))
                error = q.lastError().text();
        }
        QSqlDatabase::removeDatabase(name);
        if (!error.isEmpty())
            throw std::runtime_error(error.toStdString());
    }
    QString initString() const override
    {
        return QStringLiteral("Provider=PostgreSQL;Data Source=%1:%2;Initial Catalog=%3;User "
                              "ID=%4;Password=%5;Persist Security Info=True")
            .arg(env("KORVALEN_TEST_PG_HOST"), env("KORVALEN_TEST_PG_PORT"), m_database,
                 udlQuote(env("KORVALEN_TEST_PG_USER")),
                 udlQuote(env("KORVALEN_TEST_PG_PASSWORD")));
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

inline std::vector<std::unique_ptr<Route>> routes()
{
    std::vector<std::unique_ptr<Route>> list;
    list.push_back(std::make_unique<SqliteRoute>());
    list.push_back(std::make_unique<PostgreSqlRoute>());
    return list;
}

} // namespace korvalen::testing
