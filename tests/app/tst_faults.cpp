// Faults around the real upload and download, each run by transfer_child in a process of its
// own: the program killed at random points of its uploads, a staging folder or destination
// on a full or read-only device, and several programs uploading to the same records at once.
// Randomised tests print their seed; KORVALEN_TEST_SEED=<seed> makes the same choices again
// (where a kill lands still depends on timing). Each test prints a summary line of what it
// injected and verified.

#include "AppFixture.h"
#include "TestFiles.h"
#include "TransferChild.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>
#include <unistd.h>

namespace {

quint32 Seed(const char* test)
{
    bool ok = false;
    quint32 seed = qEnvironmentVariable("KORVALEN_TEST_SEED").toUInt(&ok);
    if (!ok)
        seed = QRandomGenerator::global()->generate();
    qInfo("%s: seed %u (KORVALEN_TEST_SEED=%u replays it)", test, seed, seed);
    return seed;
}

QByteArray Sha(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The reasons the messages give for the faults made here, in Russian.
QString SystemReason(int error)
{
    switch (error) {
    case ENOSPC:
        return QStringLiteral(": на диске не осталось места");
    case EROFS:
        return QStringLiteral(": файловая система доступна только для чтения");
    case EACCES:
        return QStringLiteral(": отказано в доступе");
    case ENOTDIR:
        return QStringLiteral(": часть пути не является папкой");
    }
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file as an upload stores it: its bare name, its content's hash, compressed or not.
struct Upload
{
    QString name;
    QByteArray sha;
    bool compressed = false;
};

// Whether the record holds exactly that file: its name, and content that is the whole file
// (inflated when it was compressed).
bool Holds(const QString& name, const QByteArray& content, const Upload& upload)
{
    return name == upload.name && Sha(upload.compressed ? Inflate(content) : content) == upload.sha;
}

const QString ChangedSinceRead =
    QStringLiteral("изменена или удалена другим пользователем после чтения");

// "changed" (the optimistic-locking error), "locked" (another upload holds the record or
// the database), else empty.
QString Refusal(const QString& result)
{
    if (result.contains(ChangedSinceRead))
        return QStringLiteral("changed");
    if (result.contains(QLatin1String("could not obtain lock on row")) ||
        result.contains(QLatin1String("database is locked")))
        return QStringLiteral("locked");
    return {};
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

    QTemporaryDir m_files; // the user's files
    int m_deviceFaults = 0;
    int m_deviceNextWorked = 0;

    QString userFile(const QString& name) const { return m_files.filePath(name); }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_files.isValid()); }

    void cleanup()
    {
        for (const QString& name : Listing(m_files.path()))
            QVERIFY(QFile::remove(userFile(name)) || QDir(userFile(name)).removeRecursively());
    }

    void cleanupTestCase()
    {
        if (m_deviceFaults > 0)
            qInfo("SUMMARY full or read-only folders: %d faults injected, each a clear error "
                  "with nothing stored and no file changed; %d next commands in the same "
                  "program worked",
                  m_deviceFaults, m_deviceNextWorked);
    }

    // The program killed at a random point of each of 20 uploads (while it stages and
    // compresses the file, while the content travels, while the record is posted): every
    // record then holds its old file or, for the one uploaded to, the new file, whole and
    // under its own name; the next upload to it works, also of a file of the same name, and
    // never stores the staged copy the killed program left.
    void killedUploads_data() { KORVALEN_BACKEND_ROWS(); }
    void killedUploads()
    {
        KORVALEN_FETCH_BACKEND();
        QRandomGenerator rng(Seed(QTest::currentDataTag()));
        constexpr int Records = 3;
        constexpr int Kills = 20;
        constexpr qsizetype Size = 4 << 20; // a few chunks for each phase
        ChildTable run(backend, Records);
        QList<Upload> held;
        for (int id = 1; id <= Records; ++id) {
            const QByteArray data = RandomBytes(1000, rng.generate());
            run.store(id, QStringLiteral("first%1.bin").arg(id), data);
            held << Upload{QStringLiteral("first%1.bin").arg(id), Sha(data), false};
        }
        QVERIFY(QDir().mkdir(userFile(QStringLiteral("again"))));

        // How long each phase lasts here, compressed and not: uploads let run to the end.
        const QStringList phases{"staging", "streaming", "posting"};
        QHash<bool, QList<qint64>> lasts;
        for (const bool compress : {true, false}) {
            const QString file = userFile(QStringLiteral("measure.bin"));
            const QByteArray data = RandomBytes(Size, rng.generate());
            WriteFile(file, data);
            TransferChild child(run.folder.path(), run.table);
            child.upload(ChildTable::value(1), file, compress);
            QCOMPARE(child.result(), QStringLiteral("ok"));
            const qint64 end = child.elapsed();
            QCOMPARE(child.phases.size(), 3);
            for (int p = 0; p < 3; ++p)
                lasts[compress] << (p < 2 ? child.phases[p + 1].second : end) -
                                       child.phases[p].second;
            held[0] = Upload{QStringLiteral("measure.bin"), Sha(data), compress};
        }

        QMap<QString, int> killedIn; // the last phase the program reached, or "finished"
        int kept = 0;
        int replaced = 0;
        int staleLeft = 0;
        for (int i = 0; i < Kills; ++i) {
            const int r = int(rng.bounded(Records));
            const bool compress = rng.bounded(2) == 1;
            const int phase = i % 3;
            const int delay = int(rng.bounded(int(lasts[compress][phase]) + 1));
            const QString name = QStringLiteral("kill%1.bin").arg(i);
            const QByteArray data = RandomBytes(Size + rng.bounded(65536), rng.generate());
            WriteFile(userFile(name), data);
            const Upload upload{name, Sha(data), compress};
            const QString where = QStringLiteral("kill %1 (record %2, %3, %4 ms into %5)")
                                      .arg(i)
                                      .arg(r + 1)
                                      .arg(compress ? "compressed" : "plain")
                                      .arg(delay)
                                      .arg(phases[phase]);

            TransferChild child(run.folder.path(), run.table);
            child.upload(ChildTable::value(r + 1), userFile(name), compress);
            const QString reached = child.waitFor(QStringLiteral("phase ") + phases[phase]);
            QVERIFY2(reached.startsWith(QLatin1String("phase")), qPrintable(where + reached));
            QThread::msleep(delay);
            const bool finished = child.kill().contains(QStringLiteral("ok"));
            const QString killedAt = finished ? QStringLiteral("finished") : child.lastPhase();
            ++killedIn[killedAt];
            QVERIFY2(run.waitUnlocked(), qPrintable(where));

            for (int id = 1; id <= Records; ++id) {
                const QString storedName = run.name(id);
                const QByteArray content = run.content(id);
                if (id == r + 1 && Holds(storedName, content, upload)) {
                    // Nothing is committed before the record is posted.
                    QVERIFY2(
                        killedAt == QLatin1String("posting") ||
                            killedAt == QLatin1String("finished"),
                        qPrintable(where + QStringLiteral(": stored, killed while ") + killedAt));
                    held[r] = upload;
                    ++replaced;
                } else {
                    QVERIFY2(!(finished && id == r + 1), qPrintable(where + ": reported done"));
                    QVERIFY2(Holds(storedName, content, held[id - 1]),
                             qPrintable(where + QStringLiteral(": record %1 holds %2, %3 bytes")
                                                    .arg(id)
                                                    .arg(storedName)
                                                    .arg(content.size())));
                    kept += id == r + 1;
                }
            }

            // A file of the same name from elsewhere: stored whole, not the staged leftover.
            staleLeft += QFileInfo::exists(run.temp() + QLatin1Char('/') + name);
            const QString again = userFile(QStringLiteral("again/") + name);
            const QByteArray againData = RandomBytes(Size / 4, rng.generate());
            WriteFile(again, againData);
            TransferChild next(run.folder.path(), run.table);
            next.upload(ChildTable::value(r + 1), again, compress);
            QCOMPARE(next.result(), QStringLiteral("ok"));
            held[r] = Upload{name, Sha(againData), compress};
            QVERIFY2(Holds(run.name(r + 1), run.content(r + 1), held[r]), qPrintable(where));
            QCOMPARE(Listing(run.temp()), QStringList());
            QVERIFY(QFile::remove(userFile(name)) && QFile::remove(again));
        }
        qInfo("SUMMARY killed uploads (%s): %d uploads killed (%d while staging, %d while "
              "streaming, %d while posting, %d after they had finished); the record then held "
              "its old file %d times and the new one %d times, no record a mix; %d staged "
              "copies left by a kill, none stored; %d next uploads to the record verified",
              qPrintable(backend), Kills, killedIn.value(QStringLiteral("staging")),
              killedIn.value(QStringLiteral("streaming")),
              killedIn.value(QStringLiteral("posting")), killedIn.value(QStringLiteral("finished")),
              kept, replaced, staleLeft, Kills);
    }

    // 4 programs, each making 25 uploads of files of its own to the same 3 records, all at
    // once. Each upload is stored whole or refused (changed since it was read, or held by
    // another upload); every one reported stored was committed exactly once, nothing refused
    // was, and each record holds the last one committed to it.
    void concurrentUploads_data() { KORVALEN_BACKEND_ROWS(); }
    void concurrentUploads()
    {
        KORVALEN_FETCH_BACKEND();
        QRandomGenerator rng(Seed(QTest::currentDataTag()));
        constexpr int Records = 3;
        constexpr int Programs = 4;
        constexpr int Uploads = 25;
        ChildTable run(backend, Records);
        // Every update committed to the table, in its order per record (a record's updates
        // are serialised by its lock). PostgreSQL keeps the content too; SQLite writes the
        // content after the update, so only the name is logged there.
        const QString log = run.db.table(QStringLiteral("Log"));
        if (run.db.isPostgres()) {
            run.db.exec(QStringLiteral("CREATE TABLE \"%1\" (n bigserial PRIMARY KEY, rec int, "
                                       "name text, content bytea)")
                            .arg(log));
            run.db.exec(QStringLiteral("CREATE FUNCTION \"%1\"() RETURNS trigger AS $$ BEGIN "
                                       "INSERT INTO \"%1\" (rec, name, content) VALUES "
                                       "(NEW.\"Id\", NEW.\"FileName\", NEW.\"Content\"); "
                                       "RETURN NULL; END $$ LANGUAGE plpgsql")
                            .arg(log));
            run.db.exec(QStringLiteral("CREATE TRIGGER logged AFTER UPDATE ON \"%1\" FOR EACH "
                                       "ROW EXECUTE FUNCTION \"%2\"()")
                            .arg(run.table, log));
        } else {
            run.db.exec(QStringLiteral("CREATE TABLE \"%1\" (n INTEGER PRIMARY KEY, rec int, "
                                       "name text, content blob)")
                            .arg(log));
            run.db.exec(QStringLiteral("CREATE TRIGGER logged AFTER UPDATE ON \"%1\" BEGIN "
                                       "INSERT INTO \"%2\" (rec, name) VALUES (NEW.\"Id\", "
                                       "NEW.\"FileName\"); END")
                            .arg(run.table, log));
        }
        const auto dropFunction = qScopeGuard([&] {
            if (run.db.isPostgres())
                run.db.exec(QStringLiteral("DROP FUNCTION \"%1\"() CASCADE").arg(log));
        });

        // Each program in an exe folder of its own, as on four machines.
        QList<std::shared_ptr<TestFolder>> folders;
        QList<std::shared_ptr<TransferChild>> programs;
        QHash<QString, QPair<int, Upload>> planned; // name: record, file
        QList<QStringList> names(Programs);
        for (int p = 0; p < Programs; ++p) {
            folders << std::make_shared<TestFolder>();
            folders[p]->writeUdl(run.db.initString());
            for (int u = 0; u < Uploads; ++u) {
                const QString name = QStringLiteral("p%1u%2.bin").arg(p).arg(u);
                const QByteArray data = RandomBytes(16384 + rng.bounded(1 << 20), rng.generate());
                WriteFile(userFile(name), data);
                planned[name] = {1 + int(rng.bounded(Records)),
                                 Upload{name, Sha(data), rng.bounded(2) == 1}};
                names[p] << name;
            }
        }
        for (int p = 0; p < Programs; ++p)
            programs << std::make_shared<TransferChild>(folders[p]->path(), run.table);
        for (int p = 0; p < Programs; ++p) {
            for (const QString& name : std::as_const(names[p]))
                programs[p]->upload(ChildTable::value(planned[name].first), userFile(name),
                                    planned[name].second.compressed);
            programs[p]->process.closeWriteChannel();
        }

        QSet<QString> stored;
        QMap<QString, int> refused;
        for (int p = 0; p < Programs; ++p) {
            for (const QString& name : std::as_const(names[p])) {
                const QString result = programs[p]->result();
                if (result == QLatin1String("ok")) {
                    stored << name;
                } else {
                    const QString why = Refusal(result);
                    QVERIFY2(!why.isEmpty(), qPrintable(name + QLatin1String(": ") + result));
                    ++refused[why];
                }
            }
            QVERIFY(programs[p]->process.waitForFinished(60000));
        }

        QSqlQuery history(run.db.database());
        QVERIFY(history.exec(
            QStringLiteral("SELECT rec, name, content FROM \"%1\" ORDER BY n").arg(log)));
        QHash<int, QString> last;
        int committed = 0;
        while (history.next()) {
            const QString name = history.value(1).toString();
            QVERIFY2(stored.remove(name), qPrintable(name + " committed but not reported "
                                                            "stored, or committed twice"));
            QCOMPARE(history.value(0).toInt(), planned[name].first);
            if (run.db.isPostgres())
                QVERIFY2(Holds(name, history.value(2).toByteArray(), planned[name].second),
                         qPrintable(name + " torn"));
            last[planned[name].first] = name;
            ++committed;
        }
        QVERIFY2(stored.isEmpty(),
                 qPrintable(QStringList(stored.values()).join(QLatin1String(", ")) +
                            " reported stored, not committed"));
        for (int id = 1; id <= Records; ++id) {
            if (!last.contains(id)) {
                QVERIFY(run.name(id).isEmpty() && run.content(id).isEmpty());
                continue;
            }
            QVERIFY2(Holds(run.name(id), run.content(id), planned[last[id]].second),
                     qPrintable(QStringLiteral("record %1 holds %2, not the last stored %3")
                                    .arg(id)
                                    .arg(run.name(id), last[id])));
        }
        qInfo("SUMMARY concurrent uploads (%s): %d programs x %d uploads at once to %d records: "
              "%d stored and verified (the log of commits matches them one for one, each "
              "record holds the last of them), %d refused as changed since read, %d refused "
              "as held by another upload; none lost, none torn",
              qPrintable(backend), Programs, Uploads, Records, committed,
              refused.value(QStringLiteral("changed")), refused.value(QStringLiteral("locked")));
        // Refusing every upload would pass every check above.
        QVERIFY2(committed > 0, "no upload was stored");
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

    // While an upload holds a record (its content on its way), another program's upload to
    // that record is refused at once and stores nothing; one to another record goes ahead.
    // PostgreSQL locks records one by one (SQLite's lock is the whole file's).
    void recordHeldByAnotherUpload()
    {
        if (!TestDatabase::postgresAvailable())
            QSKIP("KORVALEN_TEST_PG_* not set");
        ChildTable run(QStringLiteral("postgresql"), 2);
        run.store(1, QStringLiteral("old.bin"), QByteArray("old"));
        const QByteArray big = RandomBytes(3 << 20);
        WriteFile(userFile(QStringLiteral("first.bin")), big);
        WriteFile(userFile(QStringLiteral("second.bin")), "second");
        TestFolder otherFolder;
        otherFolder.writeUdl(run.db.initString());
        TransferChild first(run.folder.path(), run.table);
        TransferChild second(otherFolder.path(), run.table);

        first.upload(ChildTable::value(1), userFile(QStringLiteral("first.bin")), false,
                     QStringLiteral("streaming"));
        QCOMPARE(first.waitFor(QStringLiteral("held")), QStringLiteral("held streaming"));
        second.upload(ChildTable::value(1), userFile(QStringLiteral("second.bin")), true);
        const QString result = second.result(10000);
        QVERIFY2(Refusal(result) == QLatin1String("locked") &&
                     result.contains(QStringLiteral("запись занята другим пользователем")),
                 qPrintable(result));
        QCOMPARE(run.name(1), QStringLiteral("old.bin"));
        second.upload(ChildTable::value(2), userFile(QStringLiteral("second.bin")), true);
        QCOMPARE(second.result(), QStringLiteral("ok"));
        QCOMPARE(Inflate(run.content(2)), QByteArray("second"));

        first.go();
        QCOMPARE(first.result(), QStringLiteral("ok"));
        QCOMPARE(run.name(1), QStringLiteral("first.bin"));
        QCOMPARE(run.content(1), big);
        second.upload(ChildTable::value(1), userFile(QStringLiteral("second.bin")), true);
        QCOMPARE(second.result(), QStringLiteral("ok"));
        QCOMPARE(run.name(1), QStringLiteral("second.bin"));
    }

    // The staging folder or the download's destination on a full device (a small tmpfs) or
    // read-only (a read-only bind mount for root, whom permissions do not stop; the mode
    // otherwise), or a file where the staging folder should be: a clear error naming the
    // file and the reason, nothing stored, the record, the source and an earlier
    // destination as they were, nothing left behind; the next command works once the
    // fault is gone.
    void fullOrReadOnlyFolder_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("staging"); // else the destination's folder
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("compress");
        QTest::newRow("upload, staging full, compressed") << true << true << "full" << true;
        QTest::newRow("upload, staging full") << true << true << "full" << false;
        QTest::newRow("upload, staging read-only") << true << true << "read-only" << true;
        QTest::newRow("upload, staging is a file") << true << true << "file" << true;
        QTest::newRow("download, staging full") << false << true << "full" << false;
        QTest::newRow("download, staging read-only") << false << true << "read-only" << false;
        QTest::newRow("download, destination full") << false << false << "full" << false;
        QTest::newRow("download, destination read-only") << false << false << "read-only" << false;
    }
    void fullOrReadOnlyFolder()
    {
        QFETCH(bool, upload);
        QFETCH(bool, staging);
        QFETCH(QString, fault);
        QFETCH(bool, compress);
        if (!TestDatabase::postgresAvailable())
            QSKIP("KORVALEN_TEST_PG_* not set");
        ChildTable run(QStringLiteral("postgresql"), 1);
        const QByteArray old = RandomBytes(1 << 20, 1);
        const QByteArray oldStored = Zlib(old);
        run.store(1, QStringLiteral("old.bin"), oldStored);
        const QByteArray data = RandomBytes(1 << 20, 2);
        const QString source = userFile(QStringLiteral("new.bin"));
        WriteFile(source, data);
        const QString destFolder = userFile(QStringLiteral("dest"));
        QVERIFY(QDir().mkpath(destFolder));
        const QString dest = destFolder + QStringLiteral("/old.bin");
        const QString folder = staging ? run.temp() : destFolder;
        const auto cleanup = qScopeGuard([&] { QDir(destFolder).removeRecursively(); });

        std::unique_ptr<Mount> mount;
        std::function<void()> undo = [&] { mount.reset(); };
        int reason = 0;
        if (fault == QLatin1String("full")) {
            mount = Mount::Tmpfs(folder, 256 << 10);
            if (!mount)
                QSKIP("no tmpfs can be mounted here (needs root); tst_transfer's file size "
                      "limit stands in for a full device");
            reason = ENOSPC;
        }
        WriteFile(dest, "EARLIER");
        if (fault == QLatin1String("read-only")) {
            if (::geteuid() == 0) {
                mount = Mount::ReadOnly(folder);
                if (!mount)
                    QSKIP("root ignores permissions, and no read-only bind mount can be made "
                          "here");
                reason = EROFS;
            } else {
                QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
                undo = [folder] {
                    QFile::setPermissions(folder,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                };
                reason = EACCES;
            }
        } else if (fault == QLatin1String("file")) {
            QVERIFY(QDir(folder).removeRecursively());
            WriteFile(folder, "a file, not a folder");
            undo = [folder] { QFile::remove(folder) && QDir().mkdir(folder); };
            reason = ENOTDIR;
        }
        const QString named = staging ? run.temp() + (upload ? QStringLiteral("/new.bin")
                                                             : QStringLiteral("/old.bin"))
                                      : dest;

        TransferChild child(run.folder.path(), run.table);
        if (upload)
            child.upload(ChildTable::value(1), source, compress);
        else
            child.download(ChildTable::value(1), dest);
        const QString result = child.result();
        ++m_deviceFaults;
        QVERIFY2(result.startsWith(QLatin1String("error ")) && result.contains(named) &&
                     result.contains(SystemReason(reason)),
                 qPrintable(result));
        QCOMPARE(run.name(1), QStringLiteral("old.bin"));
        QCOMPARE(run.content(1), oldStored);
        QCOMPARE(ReadFile(source), data);
        QCOMPARE(ReadFile(dest), QByteArray("EARLIER"));
        QCOMPARE(Listing(destFolder), QStringList{QStringLiteral("old.bin")});
        if (QFileInfo(run.temp()).isDir())
            QCOMPARE(Listing(run.temp()), QStringList());

        undo();
        if (upload)
            child.upload(ChildTable::value(1), source, compress);
        else
            child.download(ChildTable::value(1), dest);
        QCOMPARE(child.result(), QStringLiteral("ok"));
        if (upload) {
            QVERIFY(Holds(run.name(1), run.content(1),
                          Upload{QStringLiteral("new.bin"), Sha(data), compress}));
        } else {
            QCOMPARE(ReadFile(dest), old);
        }
        QCOMPARE(Listing(run.temp()), QStringList());
        ++m_deviceNextWorked;
    }
};

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
