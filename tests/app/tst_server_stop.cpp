// The PostgreSQL server stopped at once (pg_ctl stop -m immediate) while the program
// (transfer_child) uploads or downloads, and started again: a clear error, the record and
// the destination as they were, and the next command of the same program works on a new
// connection. Stops the shared test server, so CTest runs it alone.

#include "AppFixture.h"
#include "TestFiles.h"
#include "TransferChild.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>
#include <unistd.h>

namespace {

// Runs pg_ctl on the test server (as its owner when we are root); true when it succeeded.
bool PgCtl(const QStringList& arguments)
{
    const QString data = qEnvironmentVariable("KORVALEN_TEST_PG_DATA");
    QStringList command =
        QStringList{qEnvironmentVariable("KORVALEN_TEST_PG_BIN") + QStringLiteral("/pg_ctl"),
                    QStringLiteral("-D"), data, QStringLiteral("-w")} +
        arguments;
    if (::geteuid() == 0)
        command = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"),
                              QStringLiteral("postgres"), QStringLiteral("--")} +
                  command;
    QProcess p;
    p.start(command.takeFirst(), command);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning("pg_ctl: %s", p.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool StopServer()
{
    return PgCtl({QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("stop")});
}

// Started with the options it last ran with.
bool StartServer()
{
    const QString log =
        QFileInfo(qEnvironmentVariable("KORVALEN_TEST_PG_DATA")).path() + "/server.log";
    return PgCtl({QStringLiteral("-l"), log, QStringLiteral("restart")});
}

bool ServerRunning()
{
    return PgCtl({QStringLiteral("status")});
}

} // namespace

class TestServerStop : public QObject
{
    Q_OBJECT

    QTemporaryDir m_files;
    int m_stops = 0;
    int m_errors = 0;
    int m_completed = 0;
    int m_nextWorked = 0;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        if (!TestDatabase::postgresAvailable())
            QSKIP("KORVALEN_TEST_PG_* not set");
        if (qEnvironmentVariable("KORVALEN_TEST_PG_BIN").isEmpty() ||
            qEnvironmentVariable("KORVALEN_TEST_PG_DATA").isEmpty())
            QSKIP("KORVALEN_TEST_PG_BIN and KORVALEN_TEST_PG_DATA not set: cannot stop the "
                  "server");
    }

    void cleanupTestCase()
    {
        if (m_stops > 0)
            qInfo("SUMMARY server stopped mid-transfer: %d immediate stops and starts; %d "
                  "transfers ended with a clear error leaving the record and the destination "
                  "as they were, %d completed on a new connection; %d next commands in the "
                  "same program worked",
                  m_stops, m_errors, m_completed, m_nextWorked);
    }

    // hold: where the program is when the server stops. back: the server is started again
    // before the program goes on (else after it has met the stopped server).
    void stoppedMidTransfer_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QString>("hold");
        QTest::addColumn<bool>("back");
        QTest::addColumn<bool>("completes");
        // Before its first statement the upload reconnects; an edit's transaction is lost
        // with the link; a download that held no transaction reads again.
        QTest::newRow("upload, staging, server down") << true << "staging" << false << false;
        QTest::newRow("upload, staging, server back") << true << "staging" << true << true;
        QTest::newRow("upload, streaming, server down") << true << "streaming" << false << false;
        QTest::newRow("upload, streaming, server back") << true << "streaming" << true << false;
        QTest::newRow("upload, posting, server down") << true << "posting" << false << false;
        QTest::newRow("upload, posting, server back") << true << "posting" << true << false;
        QTest::newRow("download, reading, server down") << false << "reading" << false << false;
        QTest::newRow("download, reading, server back") << false << "reading" << true << true;
    }
    void stoppedMidTransfer()
    {
        QFETCH(bool, upload);
        QFETCH(QString, hold);
        QFETCH(bool, back);
        QFETCH(bool, completes);
        ChildTable run(QStringLiteral("postgresql"), 1);
        // Several chunks each way.
        const QByteArray old = RandomBytes(3 << 20, 1);
        run.store(1, QStringLiteral("old.bin"), old);
        const QByteArray data = RandomBytes(3 << 20, 2);
        const QString source = m_files.filePath(QStringLiteral("new.bin"));
        WriteFile(source, data);
        const QString destFolder = m_files.filePath(QStringLiteral("dest"));
        QVERIFY(QDir().mkpath(destFolder));
        const QString dest = destFolder + QStringLiteral("/old.bin");
        WriteFile(dest, "EARLIER");
        const auto cleanup = qScopeGuard([&] { QDir(destFolder).removeRecursively(); });

        TransferChild child(run.folder.path(), run.table);
        const auto command = [&](const QString& at) {
            if (upload)
                child.upload(ChildTable::value(1), source, false, at);
            else
                child.download(ChildTable::value(1), dest, at);
        };
        command(hold);
        QCOMPARE(child.waitFor(QStringLiteral("held")), QStringLiteral("held ") + hold);
        const auto restart = qScopeGuard([] {
            if (!ServerRunning())
                StartServer();
        });
        QVERIFY(StopServer());
        ++m_stops;
        if (back)
            QVERIFY(StartServer());
        child.go();
        const QString result = child.result();
        if (!back)
            QVERIFY(StartServer());
        run.db.reconnect();

        if (completes) {
            QCOMPARE(result, QStringLiteral("ok"));
            ++m_completed;
        } else {
            QVERIFY2(result.startsWith(QLatin1String("error ")) &&
                         (result.contains(QStringLiteral("связь с сервером потеряна")) ||
                          result.contains(QStringLiteral("не удалось подключиться"))),
                     qPrintable(result));
            QVERIFY(!result.contains(qEnvironmentVariable("KORVALEN_TEST_PG_PASSWORD")));
            QCOMPARE(run.name(1), QStringLiteral("old.bin"));
            QCOMPARE(run.content(1), old);
            QCOMPARE(ReadFile(dest), QByteArray("EARLIER"));
            QCOMPARE(Listing(destFolder), QStringList{QStringLiteral("old.bin")});
            ++m_errors;
            // The same program, the next command.
            command({});
            QCOMPARE(child.result(), QStringLiteral("ok"));
            ++m_nextWorked;
        }
        if (upload) {
            QCOMPARE(run.name(1), QStringLiteral("new.bin"));
            QCOMPARE(run.content(1), data);
        } else {
            QCOMPARE(ReadFile(dest), old);
        }
        QCOMPARE(Listing(run.temp()), QStringList());
        QCOMPARE(Listing(destFolder), QStringList{QStringLiteral("old.bin")});
    }
};

QTEST_MAIN(TestServerStop)
#include "tst_server_stop.moc"
