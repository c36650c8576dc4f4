// The PostgreSQL server restarts under an open connection: the command that meets
// the broken link fails cleanly (an edit in progress is lost, nothing half-written),
// and the next command works on a new connection. Runs through PostgreSQL's own
// provider and through the ODBC driver. Restarts the shared test server, so CTest runs
// it alone.

#include "common/Error.h"
#include "common/Paths.h"
#include "data/Connection.h"
#include "data/TableDataset.h"
#include "DataRoutes.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace korvalen;
using namespace korvalen::data;
using namespace korvalen::testing;

// The slots share one row of the table files, and each upload overwrites it. A test therefore
// compares stored() only with content it has just written itself, and the order of the data rows
// does not matter.
class TestReconnect : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared before m_route because members are built in order of declaration: the constructor
    // binds m_route to *m_owned, which must already hold the route.
    std::unique_ptr<PostgreSqlRoute> m_owned;
    PostgreSqlRoute& m_route;
    // Set once setUp has returned, so cleanupTestCase does not tear down a route that was skipped.
    bool m_ready = false;

    static void restartServer()
    {
        const QString bin = qEnvironmentVariable("KORVALEN_TEST_PG_BIN");
        const QString data = qEnvironmentVariable("KORVALEN_TEST_PG_DATA");
        // Mode fast drops open sessions instead of waiting for them to end, and -w returns only
        // once the server is up again. The next command thus meets a dead link to a running
        // server, not a refused connection.
        QStringList command{bin + QStringLiteral("/pg_ctl"),
                            QStringLiteral("-D"),
                            data,
                            QStringLiteral("-l"),
                            QFileInfo(data).path() + QStringLiteral("/server.log"),
                            QStringLiteral("-m"),
                            QStringLiteral("fast"),
                            QStringLiteral("-w"),
                            QStringLiteral("restart")};
        // pg_ctl refuses to run as root. The "--" ends runuser's own options, so -D and the rest
        // reach pg_ctl.
        if (geteuid() == 0) // the server runs as the postgres user
            command = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"),
                                  QStringLiteral("postgres"), QStringLiteral("--")} +
                      command;
        QProcess p;
        // start() takes the argument list by reference, so it sees the list after takeFirst() has
        // removed the program from it.
        p.start(command.takeFirst(), command);
        QVERIFY(p.waitForFinished(60000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    }

    // Makes one whole edit through the connection under test: open the row whose filter is 'v',
    // change the name, load the content from a file, post. An Error from any step goes up to the
    // caller.
    void upload(Connection& c, const QString& name, const QByteArray& content)
    {
        TableDataset ds(c);
        ds.setTableName(QStringLiteral("files"));
        ds.setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
        ds.setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("v")));
        ds.setFiltered(true);
        ds.open();
        ds.edit();
        ds.setFieldText(QStringLiteral("fname"), name);
        QFile f(m_dir.filePath(QStringLiteral("in.bin")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        // Closed before the load, so that buffered bytes are in the file when it is read by name.
        f.close();
        ds.loadBlobFromFile(QStringLiteral("content"), f.fileName());
        ds.post();
    }

    // Reads through the fixture's route, not the Connection under test, so it shows what the
    // server really holds. With no row the values are empty and the comparison fails.
    QPair<QString, QByteArray> stored()
    {
        QSqlQuery q = m_route.run(QStringLiteral("SELECT fname, content FROM files"));
        q.next();
        return {q.value(0).toString(), q.value(1).toByteArray()};
    }

    // The admin connection of the fixture is broken by the restart too.
    void reopenAdmin()
    {
        // A QSqlDatabase copy refers to the same connection, so closing and opening it here renews
        // the fixture's one.
        QSqlDatabase admin = m_route.admin();
        admin.close();
        QVERIFY(admin.open());
    }

public:
    explicit TestReconnect(std::unique_ptr<PostgreSqlRoute> route)
        : m_owned(std::move(route)), m_route(*m_owned)
    {}

private Q_SLOTS:
    void initTestCase()
    {
        if (const QString why = m_route.unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        if (qEnvironmentVariable("KORVALEN_TEST_PG_BIN").isEmpty() ||
            qEnvironmentVariable("KORVALEN_TEST_PG_DATA").isEmpty())
            QSKIP("KORVALEN_TEST_PG_BIN and KORVALEN_TEST_PG_DATA not set: cannot restart the "
                  "server");
        m_route.setUp(m_dir.path());
        m_ready = true;
        SetExeFolderForTesting(m_dir.path());
        m_route.run(QStringLiteral("CREATE TABLE files (id integer PRIMARY KEY, \"filter\" text, "
                                   "fname text, content bytea)"));
        // The value 'v' is what upload() filters by; without this row there would be nothing to
        // edit.
        m_route.run(QStringLiteral("INSERT INTO files VALUES (1, 'v', 'old.bin', 'old')"));
    }
    void cleanupTestCase()
    {
        if (m_ready)
            m_route.tearDown();
        SetExeFolderForTesting({});
    }

    // Each restart is followed by a different kind of command, so each kind meets the broken link
    // itself: the table list, the field list (4 columns) and a whole edit.
    void nextCommandWorksAfterRestart()
    {
        Connection c;
        c.setConnectionString(QStringLiteral("FILE NAME=") + m_route.writeUdl(m_dir.path()));
        QVERIFY(c.tableNames().contains(QStringLiteral("files")));
        restartServer();
        QVERIFY(c.tableNames().contains(QStringLiteral("files")));
        QVERIFY(c.connected());
        restartServer();
        QCOMPARE(c.fields(QStringLiteral("files")).size(), 4);
        restartServer();
        upload(c, QStringLiteral("a.bin"), QByteArray("after restart"));
        reopenAdmin();
        QCOMPARE(stored(), qMakePair(QStringLiteral("a.bin"), QByteArray("after restart")));
    }

    void editInterruptedByRestart_data()
    {
        // The step says what is left to do after the restart. "load" loads the blob and posts,
        // "post" has loaded it before and only posts, "other" posts just the changed name after
        // two foreign commands.
        QTest::addColumn<QString>("step");
        QTest::newRow("before load") << "load";
        QTest::newRow("before post") << "post";
        QTest::newRow("another command reconnected first") << "other";
    }
    void editInterruptedByRestart()
    {
        QFETCH(QString, step);
        Connection c;
        c.setConnectionString(QStringLiteral("FILE NAME=") + m_route.writeUdl(m_dir.path()));
        upload(c, QStringLiteral("before.bin"), QByteArray("before"));
        QFile f(m_dir.filePath(QStringLiteral("big.bin")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3 * 1024 * 1024, 'q'));
        f.close();
        {
            // The inner block destroys the dataset of the lost edit before the connection is used
            // for the next upload.
            TableDataset ds(c);
            ds.setTableName(QStringLiteral("files"));
            ds.setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
            ds.open();
            ds.edit();
            ds.setFieldText(QStringLiteral("fname"), QStringLiteral("lost.bin"));
            if (step == QLatin1String("post"))
                ds.loadBlobFromFile(QStringLiteral("content"), f.fileName());
            restartServer();
            // Another command meets the broken link first (the edit's transaction holds
            // the connection, so it is not retried); the edit then stops too.
            // A second one connects anew; the edit must not go on over the new link.
            if (step == QLatin1String("other")) {
                QVERIFY_THROWS_EXCEPTION(Error, c.tableNames());
                QVERIFY(c.tableNames().contains(QStringLiteral("files")));
            }
            // Stays empty if nothing is thrown, and then the check of the text below fails: an
            // edit that seems to succeed is an error here.
            QString message;
            try {
                if (step == QLatin1String("load"))
                    ds.loadBlobFromFile(QStringLiteral("content"), f.fileName());
                ds.post();
            } catch (const Error& e) {
                message = e.message();
            }
            // Either text will do: "connection to the server lost" or "was interrupted during the
            // edit".
            QVERIFY2(message.contains(QStringLiteral("связь с сервером потеряна")) ||
                         message.contains(QStringLiteral("прервалась во время правки")),
                     qPrintable(message));
            QVERIFY(!message.contains(qEnvironmentVariable("KORVALEN_TEST_PG_PASSWORD")));
            // The failed edit must also leave the editing state, not only report an error.
            QVERIFY(!ds.editing());
        }
        reopenAdmin();
        // The row still holds the upload made before the edit: neither "lost.bin" nor any of the 3
        // MiB blob got in.
        QCOMPARE(stored(), qMakePair(QStringLiteral("before.bin"), QByteArray("before")));
        upload(c, QStringLiteral("next.bin"), QByteArray("next"));
        QCOMPARE(stored(), qMakePair(QStringLiteral("next.bin"), QByteArray("next")));
    }
};

// Runs the whole class once for each route and returns the sum of failures, so one failing route
// is enough for a nonzero exit code. The casts give both pointers one type, which the braced list
// needs. Each test object owns its route and deletes it at the end of its turn.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (auto* route : {static_cast<PostgreSqlRoute*>(new PostgreSqlRoute),
                        static_cast<PostgreSqlRoute*>(new OdbcPostgreSqlRoute)}) {
        TestReconnect test{std::unique_ptr<PostgreSqlRoute>(route)};
        failures += QTest::qExec(&test, argc, argv);
    }
    return failures;
}
#include "tst_reconnect.moc"
