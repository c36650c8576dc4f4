// Faults around the real upload and download, each run by transfer_child in a process of its
// own.

#include "AppFixture.h"
#include "TestFiles.h"
#include "TransferChild.h"

#include <QtTest>

namespace {

const QString ChangedSinceRead =
    QStringLiteral("изменена или удалена другим пользователем после чтения");

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

    QTemporaryDir m_files; // the user's files

    QString userFile(const QString& name) const { return m_files.filePath(name); }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_files.isValid()); }

    void cleanup()
    {
        for (const QString& name : Listing(m_files.path()))
            QVERIFY(QFile::remove(userFile(name)) || QDir(userFile(name)).removeRecursively());
    }

    // Another program changes the record after this upload has read it and before it
    // writes: the upload is refused with the optimistic-locking error, the other's work
    // stays, and the next upload works. The other's write holds a lock until the upload has
    // read the record and waits for its own lock (PostgreSQL: the table locked against
    // writers; SQLite: the write lock, which the upload waits for up to its busy timeout).
    void changedBetweenReadAndWrite_data() { KORVALEN_BACKEND_ROWS(); }
    void changedBetweenReadAndWrite()
    {
        KORVALEN_FETCH_BACKEND();
        ChildTable run(backend, 1);
        run.store(1, QStringLiteral("old.bin"), QByteArray("old"));
        WriteFile(userFile(QStringLiteral("mine.bin")), "mine");
        TransferChild mine(run.folder.path(), run.table);

        run.db.exec(run.db.isPostgres() ? QStringLiteral("BEGIN")
                                        : QStringLiteral("BEGIN IMMEDIATE"));
        if (run.db.isPostgres())
            run.db.exec(QStringLiteral("LOCK TABLE \"%1\" IN EXCLUSIVE MODE").arg(run.table));
        run.store(1, QStringLiteral("theirs.bin"), QByteArray("theirs"));
        mine.upload(ChildTable::value(1), userFile(QStringLiteral("mine.bin")), false);
        if (run.db.isPostgres()) {
            QTRY_COMPARE_WITH_TIMEOUT(
                run.db
                    .value(QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_class c ON "
                                          "c.oid = l.relation WHERE c.relname = ? AND NOT "
                                          "l.granted"),
                           {run.table})
                    .toInt(),
                1, 30000);
        } else {
            // It reads the record at once, then waits for the write lock up to 10 s.
            QCOMPARE(mine.waitFor(QStringLiteral("phase")), QStringLiteral("phase staging"));
            QTest::qWait(3000);
        }
        run.db.exec(QStringLiteral("COMMIT"));
        const QString result = mine.result();
        QVERIFY2(result.startsWith(QLatin1String("error ")) && result.contains(ChangedSinceRead),
                 qPrintable(result));
        QCOMPARE(run.name(1), QStringLiteral("theirs.bin"));
        QCOMPARE(run.content(1), QByteArray("theirs"));
        QCOMPARE(Listing(run.temp()), QStringList());

        mine.upload(ChildTable::value(1), userFile(QStringLiteral("mine.bin")), false);
        QCOMPARE(mine.result(), QStringLiteral("ok"));
        QCOMPARE(run.name(1), QStringLiteral("mine.bin"));
        QCOMPARE(run.content(1), QByteArray("mine"));
    }
};

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
