// Faults around the real upload and download, each run by transfer_child in a process of its
// own: a staging folder or destination on a full or read-only device, another program's
// change between an upload's read and its write. Each test prints a summary line of what it
// injected and verified.

#include "AppFixture.h"
#include "TestFiles.h"
#include "TransferChild.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <QCryptographicHash>
#include <QDir>
#include <QScopeGuard>
#include <QtTest>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

QByteArray Sha(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QString SystemReason(int error)
{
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

// Mounts made here live in a mount namespace of the test's main thread (and the programs it
// starts), so none outlives the test. Needs root (CAP_SYS_ADMIN).
bool PrivateMounts()
{
    static const bool ready = [] {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return ready;
}

class Mount
{
public:
    // A tmpfs of `bytes` over folder; null when it cannot be mounted.
    static std::unique_ptr<Mount> Tmpfs(const QString& folder, qint64 bytes)
    {
        const QByteArray path = QFile::encodeName(folder);
        const QByteArray options = "size=" + QByteArray::number(bytes);
        if (!PrivateMounts() ||
            ::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) != 0)
            return nullptr;
        return std::unique_ptr<Mount>(new Mount(path));
    }
    // The folder bound over itself, read-only; null when it cannot be mounted.
    static std::unique_ptr<Mount> ReadOnly(const QString& folder)
    {
        const QByteArray path = QFile::encodeName(folder);
        if (!PrivateMounts() ||
            ::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
            return nullptr;
        auto mount = std::unique_ptr<Mount>(new Mount(path));
        if (::mount(nullptr, path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                    nullptr) != 0)
            return nullptr;
        return mount;
    }
    ~Mount() { ::umount2(m_path.constData(), MNT_DETACH); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    explicit Mount(QByteArray path) : m_path(std::move(path)) {}
    QByteArray m_path;
};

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
