/*
 * Gives the tests a database, a temporary program folder, recorded message boxes, scripted file
 * dialogs and a running program. TestDatabase prepares tables over its own connection and
 * describes the same database to the program through initString(). TestFolder points the program
 * at a temporary folder, where the connection and settings files are written. ProgramRun ties
 * these together: its constructor writes the connection file, the test may then write
 * Settings.ini, and start() creates the program. The recorder and the dialog script replace global
 * hooks and put the previous ones back when destroyed.
 */
#include "AppFixture.h"

#include "app/Controls.h"
#include "app/Project1.h"
#include "app/U_Dm.h"
#include "app/Unit1.h"
#include "common/Paths.h"
#include "settings/U_Settings.h"

#include <cstdio>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QRadioButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QToolBar>
#include <QtTest>
#include <QWidget>

namespace {

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

// Doubles inner quotes, so a"b becomes "a""b". This form serves both SQL identifiers and values in
// the init string. A copy is made because replace() changes the string in place.
QString quoted(const QString& value)
{
    return QLatin1Char('"') + QString(value).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
           QLatin1Char('"');
}

// One sequence shared by connection names and table names, so a number is not used twice within
// the process.
int& counter()
{
    static int n = 0;
    return n;
}

} // namespace

// Any backend that is not PostgreSQL gets a database file in folder, opened here through Qt's own
// SQLite driver even when the program reaches it over ODBC. A failure to open ends the test
// process through qFatal.
TestDatabase::TestDatabase(const QString& backend, const QString& folder)
    : m_backend(backend), m_folder(folder),
      m_connectionName(QStringLiteral("fixture%1").arg(++counter()))
{
    QSqlDatabase db;
    if (isPostgres()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
        db.setHostName(env("KORVALEN_TEST_PG_HOST"));
        db.setPort(env("KORVALEN_TEST_PG_PORT").toInt());
        db.setUserName(env("KORVALEN_TEST_PG_USER"));
        db.setPassword(env("KORVALEN_TEST_PG_PASSWORD"));
        db.setDatabaseName(env("KORVALEN_TEST_PG_DB"));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(folder + QStringLiteral("/test.sqlite"));
    }
    if (!db.open())
        qFatal("fixture database: %s", qPrintable(db.lastError().text()));
}

TestDatabase::~TestDatabase()
{
    for (const QString& table : std::as_const(m_tables)) {
        // The query lives only inside the loop body, because removeDatabase needs every query and
        // handle of the connection to be gone first.
        QSqlQuery query(QSqlDatabase::database(m_connectionName));
        query.exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(quoted(table)));
    }
    QSqlDatabase::database(m_connectionName).close();
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool TestDatabase::postgresAvailable()
{
    return !env("KORVALEN_TEST_PG_HOST").isEmpty();
}

// A PostgreSQL server may be shared by several test processes, so the process id and a counter are
// added: base "t" in process 4321 with counter 7 becomes t_4321_7. The SQLite file belongs to one
// folder and keeps the plain name. The name is recorded before the table exists, which the
// destructor's DROP TABLE IF EXISTS allows for.
QString TestDatabase::table(const QString& base)
{
    const QString name = isPostgres() ? QStringLiteral("%1_%2_%3")
                                            .arg(base)
                                            .arg(QCoreApplication::applicationPid())
                                            .arg(++counter())
                                      : base;
    m_tables << name;
    return name;
}

// Both types number the rows themselves, which createIntervals relies on when it inserts without
// an "Id".
QString TestDatabase::keyType() const
{
    return isPostgres() ? QStringLiteral("serial PRIMARY KEY")
                        : QStringLiteral("INTEGER PRIMARY KEY");
}

void TestDatabase::exec(const QString& sql, const QVariantList& values)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName));
    bool ok = false;
    if (values.isEmpty()) { // PostgreSQL prepares no DDL
        ok = query.exec(sql);
    } else {
        ok = query.prepare(sql);
        for (const QVariant& value : values)
            query.addBindValue(value);
        ok = ok && query.exec();
    }
    if (!ok)
        qFatal("fixture SQL %s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
}

// Returns the first column of the first row, or an invalid QVariant when the query gives no row.
QVariant TestDatabase::value(const QString& sql, const QVariantList& values)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName));
    bool ok = query.prepare(sql);
    for (const QVariant& v : values)
        query.addBindValue(v);
    ok = ok && query.exec();
    if (!ok)
        qFatal("fixture SQL %s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    return query.next() ? query.value(0) : QVariant();
}

void TestDatabase::createIntervals(const QString& table, const QVariantList& values,
                                   const QVariantList& fileNames)
{
    exec(QStringLiteral("CREATE TABLE %1 (\"Id\" %2, \"Interval\" varchar(100), "
                        "\"FileName\" varchar(255), \"Content\" %3)")
             .arg(quoted(table), keyType(), blobType()));
    for (int i = 0; i < values.size(); ++i) {
        // QList::value() gives an invalid QVariant past the end, so fileNames may be shorter than
        // values: with three values and one name, the second and third rows get a NULL file name.
        // Nulls are bound as null strings to match the varchar columns. "Content" is left NULL.
        const QVariant name = fileNames.value(i);
        exec(QStringLiteral("INSERT INTO %1 (\"Interval\", \"FileName\") VALUES (?, ?)")
                 .arg(quoted(table)),
             {values[i].isNull() ? QVariant(QMetaType::fromType<QString>()) : values[i],
              name.isNull() ? QVariant(QMetaType::fromType<QString>()) : name});
    }
}

QString TestDatabase::initString() const
{
    const QString file = m_folder + QStringLiteral("/test.sqlite");
    // The ODBC string has semicolons of its own, so it is quoted as one value; otherwise the outer
    // string would be split at the first of them.
    if (m_backend == QLatin1String("odbc-sqlite")) // BigInt=1: 64-bit integers
        return QStringLiteral("Provider=MSDASQL;Extended Properties=") +
               quoted(QStringLiteral("DRIVER={SQLite3};DATABASE=%1;BigInt=1").arg(file));
    if (!isPostgres())
        return QStringLiteral("Provider=SQLite;Data Source=") + file;
    if (viaOdbc()) // BoolsAsChar=0: booleans as booleans
        return QStringLiteral("Provider=MSDASQL;Extended Properties=") +
               quoted(QStringLiteral("DRIVER={PostgreSQL Unicode};SERVER=%1;PORT=%2;DATABASE=%3;"
                                     "BoolsAsChar=0")
                          .arg(env("KORVALEN_TEST_PG_HOST"), env("KORVALEN_TEST_PG_PORT"),
                               env("KORVALEN_TEST_PG_DB"))) +
               QStringLiteral(";User ID=%1;Password=%2")
                   .arg(quoted(env("KORVALEN_TEST_PG_USER")),
                        quoted(env("KORVALEN_TEST_PG_PASSWORD")));
    // A single arg() call with several arguments fills all the places in one pass, so a "%1"
    // inside a password is not taken for a placeholder.
    return QStringLiteral(
               "Provider=PostgreSQL;Data Source=%1:%2;Initial Catalog=%3;User ID=%4;Password=%5")
        .arg(env("KORVALEN_TEST_PG_HOST"), env("KORVALEN_TEST_PG_PORT"), env("KORVALEN_TEST_PG_DB"),
             env("KORVALEN_TEST_PG_USER"), quoted(env("KORVALEN_TEST_PG_PASSWORD")));
}

void TestDatabase::reconnect()
{
    // false looks the connection up without opening it, so a lost connection is closed first and
    // then opened explicitly.
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    db.close();
    if (!db.open())
        qFatal("fixture database: %s", qPrintable(db.lastError().text()));
}

namespace {

// A modal window that no test scripted would wait for a person forever: one that
// stays up for 20 s is closed, with a warning, so the test fails instead of hanging.
void startModalWatchdog()
{
    // One timer serves the whole process, however many folders the tests create. The application
    // object owns it, so that object must exist before the first TestFolder.
    static QTimer* watchdog = nullptr;
    if (watchdog)
        return;
    watchdog = new QTimer(QCoreApplication::instance());
    watchdog->setInterval(1000);
    QObject::connect(watchdog, &QTimer::timeout, [] {
        static QPointer<QWidget> modal;
        static int seconds = 0;
        QWidget* current = QApplication::activeModalWidget();
        // Counts only while the same window stays on top; a new one starts at 0, so the limit is
        // reached on the 21st tick that sees it. QPointer turns null when the window dies, so a
        // later window at the same address does not inherit the count.
        seconds = current && current == modal ? seconds + 1 : 0;
        modal = current;
        if (current && seconds >= 20) {
            qWarning("closing a modal window no test scripted: %s",
                     current->metaObject()->className());
            current->close();
        }
    });
    watchdog->start();
}

} // namespace

TestFolder::TestFolder()
{
    startModalWatchdog();
    QDir(m_dir.path()).mkdir(QStringLiteral("temp"));
    korvalen::SetExeFolderForTesting(m_dir.path());
}

TestFolder::~TestFolder()
{
    korvalen::SetExeFolderForTesting({});
}

// The file is UTF-16 with a byte order mark for little-endian. utf16() yields the host's byte
// order, so the mark is right on a little-endian machine; each unit takes two bytes, hence size()
// * 2.
void TestFolder::writeUdl(const QString& initString) const
{
    const QString text = QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB "
                                        "initstring\r\n") +
                         initString + QStringLiteral("\r\n");
    QFile out(file(QStringLiteral("Settings.udl")));
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write("\xFF\xFE");
    out.write(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

void TestFolder::writeIni(const QByteArray& bytes) const
{
    QFile out(file(QStringLiteral("Settings.ini")));
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
}

// A missing file and an empty one both read as an empty array.
QByteArray TestFolder::readIni() const
{
    QFile in(file(QStringLiteral("Settings.ini")));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

MessageRecorder::MessageRecorder()
{
    // Every box shown is also written to the test's output, where scripts/test looks for
    // passwords.
    m_previous = korvalen::MessageBox::setPresenter([this](const korvalen::MessageBox::Message& m) {
        std::fprintf(stderr, "message box \"%s\": %s\n", m.caption.toUtf8().constData(),
                     m.text.toUtf8().constData());
        messages << m;
    });
}

MessageRecorder::~MessageRecorder()
{
    // The presenter holds this, so it has to be replaced before the recorder is gone. Nested
    // recorders must end in reverse order, or an outdated presenter is put back.
    korvalen::MessageBox::setPresenter(m_previous);
}

QStringList MessageRecorder::texts() const
{
    QStringList result;
    for (const auto& m : messages)
        result << m.text;
    return result;
}

int MessageRecorder::errors() const
{
    return int(std::count_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.icon == korvalen::MessageBox::Icon::Error;
    }));
}

ScriptedFileDialogs::ScriptedFileDialogs()
{
    m_previous = TFileDialog::setRunner([this](const TFileDialog::Request& request) {
        // The request is recorded before whileAsked runs, so the callback already finds it in
        // asked and can look at the program while the dialog would be open.
        asked << request;
        if (whileAsked)
            whileAsked(request);
        if (m_answers.isEmpty()) {
            // qFail marks the test as failed but does not leave this function, so a result without
            // a value is still returned.
            QTest::qFail("a file dialog the test did not answer", __FILE__, __LINE__);
            return std::optional<QString>();
        }
        return m_answers.takeFirst();
    });
}

ScriptedFileDialogs::~ScriptedFileDialogs()
{
    TFileDialog::setRunner(m_previous);
}

// Has to be called before a modal window is opened, since exec() blocks the caller; the timer goes
// on firing in the window's own event loop. The widget owns the timer, so a widget that is never
// shown takes it along when destroyed.
void WhenShown(QWidget* widget, std::function<void()> action)
{
    auto* poll = new QTimer(widget);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, widget, [poll, widget, action] {
        if (!widget->isVisible())
            return;
        // Stopped before the action, which may run an event loop of its own in which the timer
        // would fire again. deleteLater is used because the timer is still emitting its signal.
        poll->stop();
        poll->deleteLater();
        action();
        // The 20 seconds start once the action has returned, so the time it takes itself does not
        // count.
        QTimer::singleShot(20000, widget, [widget] {
            if (widget->isVisible()) {
                qWarning("closing a window the test left open");
                widget->close();
            }
        });
    });
    poll->start();
}

void ResetSettings()
{
    // ContentFilter is global and would otherwise carry a filter from one test into the next.
    ContentFilter = korvalen::data::Filter::none();
}

// db is built from folder.path(), so folder must be declared before db in the class; it is then
// also destroyed after it.
ProgramRun::ProgramRun(const QString& backend) : db(backend, folder.path())
{
    ResetSettings();
    folder.writeUdl(db.initString());
}

// Defined here, where Project1.h is included, because destroying the held program needs its
// complete type.
ProgramRun::~ProgramRun() = default;

// The column names match those createIntervals creates. With filter "Interval" and compress true,
// the text holds Filtr=Interval and FlagCompress=1.
QByteArray ProgramRun::completeIni(const QString& table, const QString& filter, bool compress) const
{
    return "[Table]\nTable=" + table.toUtf8() + "\nFields=Content\nFiltr=" + filter.toUtf8() +
           "\nDef=FileName\nFlagCompress=" + (compress ? "1" : "0") + "\n";
}

void ProgramRun::start()
{
    // form(), settings() and values() go through project, so they may be used only after this.
    project = std::make_unique<Project1>();
    form().show();
}

TForm1& ProgramRun::form() const
{
    return project->Form1();
}

TSettings& ProgramRun::settings() const
{
    return project->Settings();
}

korvalen::Settings& ProgramRun::values() const
{
    return project->DM().settings;
}

QString ProgramRun::panel(int i) const
{
    return form().StatusBar1->panelText(i);
}

QStringList ProgramRun::items() const
{
    QStringList texts;
    for (int i = 0; i < form().ComboBox1->count(); ++i)
        texts << form().ComboBox1->itemText(i);
    return texts;
}

bool ProgramRun::controlsEnabled() const
{
    return form().ToolBar1->isEnabled() && form().RadioGroup1->isEnabled() &&
           form().ComboBox1->isEnabled();
}

bool ProgramRun::loaded() const
{
    // Recognised by the exact text of the first panel, so a change to that message in the program
    // has to be made here too.
    return panel(0) == QStringLiteral("Загрузка данных завершена...");
}

QRadioButton* ProgramRun::option(int i) const
{
    // Buttons are counted in child order, normally the order of creation; i must be within their
    // number, as at() does not accept an index out of range.
    return form().RadioGroup1->findChildren<QRadioButton*>().at(i);
}
