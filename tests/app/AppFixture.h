#pragma once

#include "app/FileDialogs.h"
#include "common/MessageBox.h"

#include <functional>
#include <memory>
#include <QList>
#include <QSqlDatabase>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

class QRadioButton;

// What the window tests share: a database of their own on SQLite or on the
// PostgreSQL server of the test run, an exe folder of their own, recorded message
// boxes, and a way to act on a modal window while it runs.

// A database the tests fill with SQL. "sqlite" is a file in the test's folder;
// "postgresql" is the server named by KORVALEN_TEST_PG_*, with table names made
// unique so that parallel tests do not meet. "odbc-sqlite" and "odbc-postgresql" are the
// same databases, which the program reaches through MSDASQL and their ODBC drivers.
class TestDatabase
{
public:
    TestDatabase(const QString& backend, const QString& folder);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    static bool postgresAvailable();
    bool isPostgres() const { return m_backend.endsWith(QLatin1String("postgresql")); }
    // Whether the program reaches the database through an ODBC driver.
    bool viaOdbc() const { return m_backend.startsWith(QLatin1String("odbc-")); }

    // A table name unique to this run; the table is dropped by the destructor.
    QString table(const QString& base);
    QString blobType() const
    {
        return isPostgres() ? QStringLiteral("bytea") : QStringLiteral("BLOB");
    }
    QString keyType() const;

    void exec(const QString& sql, const QVariantList& values = {});
    // The first column of the first row the query returns; a null QVariant when none.
    QVariant value(const QString& sql, const QVariantList& values = {});
    // CREATE TABLE name (Id key, Interval varchar(100), FileName varchar(255), Content blob)
    // with one record per value (a null QVariant for a null filter value) and the
    // given file names.
    void createIntervals(const QString& table, const QVariantList& values,
                         const QVariantList& fileNames = {});

    // The init string of a Data Link file naming this database.
    QString initString() const;
    // Opens the fixture's own connection anew (after the server was restarted).
    void reconnect();
    QSqlDatabase database() const { return QSqlDatabase::database(m_connectionName); }

private:
    QString m_backend;
    QString m_folder;
    QString m_connectionName;
    QStringList m_tables;
};

// The exe folder of one test: Settings.udl, Settings.ini and temp/ live there.
class TestFolder
{
public:
    TestFolder();
    ~TestFolder();
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

    void writeUdl(const QString& initString) const;
    void writeIni(const QByteArray& bytes) const;
    QByteArray readIni() const;

private:
    QTemporaryDir m_dir;
};

// Records every message box instead of showing it.
class MessageRecorder
{
public:
    MessageRecorder();
    ~MessageRecorder();
    QList<korvalen::MessageBox::Message> messages;
    QStringList texts() const;
    int errors() const;

private:
    korvalen::MessageBox::Presenter m_previous;
};

// Answers the data module's file dialogs in advance: each execution takes the next
// answer (a path, or a cancel) and records what it was asked. An execution with no
// answer left fails the test and cancels.
class ScriptedFileDialogs
{
public:
    ScriptedFileDialogs();
    ~ScriptedFileDialogs();
    void choose(const QString& path) { m_answers << path; }
    void cancel() { m_answers << std::nullopt; }
    QList<TFileDialog::Request> asked;
    // Runs while each dialog is up, before it answers.
    std::function<void(const TFileDialog::Request&)> whileAsked;

private:
    QList<std::optional<QString>> m_answers;
    TFileDialog::Runner m_previous;
};

// Runs action as soon as widget is visible (for a modal window: inside its exec).
// A window the action leaves open is closed after a while, so a test never hangs.
void WhenShown(QWidget* widget, std::function<void()> action);

// Puts the list's content filter back as at program start (the settings start empty with
// each data module).
void ResetSettings();

class Project1;
class TForm1;
class TSettings;
namespace korvalen {
struct Settings;
}

// One run of the program on a database of its own, in a folder of its own.
struct ProgramRun
{
    explicit ProgramRun(const QString& backend);
    ~ProgramRun();
    // Settings.ini naming the table, Content, the filter column, FileName and the flag.
    QByteArray completeIni(const QString& table, const QString& filter = QStringLiteral("Interval"),
                           bool compress = true) const;
    void start();
    TForm1& form() const;
    TSettings& settings() const;
    // The data module's settings values.
    korvalen::Settings& values() const;
    QString panel(int i) const;
    QStringList items() const;
    bool controlsEnabled() const;
    bool loaded() const;
    QRadioButton* option(int i) const;

    TestFolder folder;
    TestDatabase db;
    MessageRecorder recorder;
    std::unique_ptr<Project1> project;
};

#define KORVALEN_BACKEND_ROWS()                                                                    \
    QTest::addColumn<QString>("backend");                                                          \
    QTest::newRow("sqlite") << QStringLiteral("sqlite");                                           \
    QTest::newRow("postgresql") << QStringLiteral("postgresql")

#define KORVALEN_FETCH_BACKEND()                                                                   \
    QFETCH(QString, backend);                                                                      \
    if (backend.endsWith(QLatin1String("postgresql")) && !TestDatabase::postgresAvailable())       \
    QSKIP("KORVALEN_TEST_PG_* not set")
