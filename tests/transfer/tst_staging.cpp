#include "common/Error.h"
#include "transfer/StagingFiles.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using korvalen::StagingPath;
using namespace korvalen::staging;

namespace {

QByteArray Content(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void Put(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
}

mode_t Mode(const QString& path)
{
    struct stat info
    {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

// The staging folder's names and files: a stored or chosen file name becomes a staging
// path by its bare name only, always directly inside the staging folder; what another
// program left there is never followed or written through; the user's destination is
// replaced whole, keeping what it was.
class TestStaging : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void init() { QVERIFY(m_dir.isValid()); }
    void cleanup()
    {
        QDir dir(m_dir.path());
        for (const QString& name :
             dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            QVERIFY(dir.remove(name) || QDir(dir.filePath(name)).removeRecursively());
    }

    void stagingPath_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected"); // empty: refused
        const QString f = QStringLiteral("/exe/temp/");
        QTest::newRow("bare name") << f << "map.xlsx"
                                   << "/exe/temp/map.xlsx";
        QTest::newRow("windows path") << f << "C:\\data\\map.xlsx"
                                      << "/exe/temp/map.xlsx";
        QTest::newRow("windows dots") << f << "..\\..\\x"
                                      << "/exe/temp/x";
        QTest::newRow("unix dots") << f << "../../x"
                                   << "/exe/temp/x";
        QTest::newRow("mixed separators") << f << "a/b\\c.txt"
                                          << "/exe/temp/c.txt";
        QTest::newRow("network share") << f << "\\\\server\\share\\f"
                                       << "/exe/temp/f";
        QTest::newRow("three dots") << f << "..."
                                    << "/exe/temp/...";
        QTest::newRow("dots and blanks") << f << " .. "
                                         << "/exe/temp/ .. ";
        QTest::newRow("cyrillic") << f << "папка\\Карта.xlsx"
                                  << "/exe/temp/Карта.xlsx";
        QTest::newRow("folder without slash") << "/exe/temp"
                                              << "x"
                                              << "/exe/temp/x";
        for (const char* refused : {"", ".", "..", "dir/", "dir\\", "x/..", "x\\.", "..\\"})
            QTest::addRow("refused «%s»", refused) << f << QString::fromLatin1(refused) << "";
        QTest::newRow("refused NUL")
            << f << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << "";
    }
    void stagingPath()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QString result;
        QString error;
        try {
            result = StagingPath(folder, name);
        } catch (const korvalen::Error& e) {
            error = e.message();
        }
        QCOMPARE(result, expected);
        if (expected.isEmpty()) {
            QVERIFY2(error.startsWith(QStringLiteral("Имя файла «")), qPrintable(error));
            return;
        }
        QVERIFY(error.isEmpty());
        const QString inside = QDir::cleanPath(folder) + QLatin1Char('/');
        QVERIFY(result.startsWith(inside));
        const QString bare = result.mid(inside.size());
        QVERIFY(!bare.contains(QLatin1Char('/')) && !bare.contains(QLatin1Char('\\')));
        QVERIFY(bare != QLatin1String(".") && bare != QLatin1String(".."));
    }

    // What an earlier run or another program left at the staged file's place: a file is
    // emptied and taken; a link (to a file or to nothing), a pipe or a folder is refused
    // and neither it nor what it points at changes.
    void claimLeftovers_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<QString>("refusal"); // empty: claimed
        QTest::newRow("nothing") << ""
                                 << "";
        QTest::newRow("file left by a run") << "file"
                                            << "";
        QTest::newRow("link to a file") << "link"
                                        << "символьная ссылка";
        QTest::newRow("link to nothing") << "dangling link"
                                         << "символьная ссылка";
        QTest::newRow("pipe without a reader") << "pipe"
                                               << "Не удалось создать файл";
        QTest::newRow("pipe with a reader") << "read pipe"
                                            << "не обычный файл";
        QTest::newRow("folder") << "folder"
                                << "Не удалось создать файл";
    }
    void claimLeftovers()
    {
        QFETCH(QString, planted);
        QFETCH(QString, refusal);
        const QString staged = m_dir.filePath(QStringLiteral("map.bin"));
        const QString outside = m_dir.filePath(QStringLiteral("outside.txt"));
        Put(outside, "THEIRS");
        int reader = -1;
        const auto closeReader = qScopeGuard([&] {
            if (reader >= 0)
                ::close(reader);
        });
        if (planted == QLatin1String("file")) {
            Put(staged, "STALE");
        } else if (planted.endsWith(QLatin1String("link"))) {
            QVERIFY(
                QFile::link(planted == QLatin1String("link") ? outside : outside + ".new", staged));
        } else if (planted.endsWith(QLatin1String("pipe"))) {
            QCOMPARE(::mkfifo(QFile::encodeName(staged).constData(), 0600), 0);
            // With a reader (one that never reads) opening it for writing succeeds: the file
            // type refuses it then.
            if (planted == QLatin1String("read pipe"))
                QVERIFY((reader = ::open(QFile::encodeName(staged).constData(),
                                         O_RDONLY | O_NONBLOCK)) >= 0);
        } else if (planted == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(staged));
        }
        const QFileInfo before(staged);

        QString error;
        {
            StagedFile file(staged);
            try {
                file.claim();
            } catch (const korvalen::Error& e) {
                error = e.message();
            }
            if (refusal.isEmpty()) {
                QCOMPARE(error, QString());
                QVERIFY(QFileInfo(staged).isFile() && !QFileInfo(staged).isSymLink());
                QCOMPARE(Content(staged), QByteArray());
            }
        }
        QCOMPARE(Content(outside), QByteArray("THEIRS"));
        QVERIFY(!QFileInfo::exists(outside + ".new"));
        if (refusal.isEmpty()) {
            QVERIFY(!QFileInfo::exists(staged)); // the claimed file is removed with it
            return;
        }
        QVERIFY2(error.contains(refusal) && error.contains(staged), qPrintable(error));
        const QFileInfo after(staged);
        QCOMPARE(after.isSymLink(), before.isSymLink());
        QCOMPARE(after.isDir(), before.isDir());
        QVERIFY(before.isSymLink() || QFileInfo::exists(staged)); // not removed: never claimed
    }

    // A staged name is held by one transfer at a time, in any case of letters; other names
    // are staged side by side. A copy that holds the whole folder (an older Korvalen) keeps
    // every transfer out. With no wait a held name is refused at once; a wait ends when the
    // holder lets go, or with an error when its limit passes.
    void stagingLockPerName()
    {
        const QString folder = m_dir.path() + QLatin1Char('/');
        const auto refusal = [&](const QString& name, const StagingWait& wait = {}) {
            try {
                const StagingLock lock(folder, name, wait);
            } catch (const korvalen::Error& e) {
                return e.message();
            }
            return QString();
        };
        {
            const StagingLock held(folder, QStringLiteral("Карта.xlsx"));
            const StagingLock beside(folder, QStringLiteral("other.xlsx"));
            QCOMPARE(refusal(QStringLiteral("third.xlsx")), QString());
            for (const QString& name :
                 {QStringLiteral("Карта.xlsx"), QStringLiteral("КАРТА.XLSX")}) {
                const QString error = refusal(name);
                QVERIFY2(error.startsWith(
                             QStringLiteral("Промежуточный файл «%1%2» занят").arg(folder, name)),
                         qPrintable(error));
            }
            // Another folder's file of that name is another file.
            QTemporaryDir elsewhere;
            const StagingLock there(elsewhere.path(), QStringLiteral("Карта.xlsx"));
        }
        QCOMPARE(refusal(QStringLiteral("Карта.xlsx")), QString());

        int whole = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
        const auto closeWhole = qScopeGuard([&whole] {
            if (whole >= 0)
                ::close(whole);
        });
        QVERIFY(whole >= 0 && ::flock(whole, LOCK_EX | LOCK_NB) == 0);
        QString error = refusal(QStringLiteral("any.bin"));
        QVERIFY2(error.startsWith(QStringLiteral("Папка «%1» занята").arg(folder)),
                 qPrintable(error));

        // Waiting: told once; the wait ends when the folder is let go.
        QStringList told;
        StagingWait wait{std::chrono::seconds(30), [&](const QString& held) { told << held; }};
        std::thread letGo([&whole] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::close(std::exchange(whole, -1));
        });
        const auto joined = qScopeGuard([&letGo] { letGo.join(); });
        QElapsedTimer timer;
        timer.start();
        error = refusal(QStringLiteral("any.bin"), wait);
        QCOMPARE(error, QString());
        QVERIFY(timer.elapsed() >= 150);
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().startsWith(QStringLiteral("Папка «%1» занята").arg(folder)),
                 qPrintable(told.first()));

        const StagingLock held(folder, QStringLiteral("map.bin"));
        wait.limit = std::chrono::milliseconds(300);
        told.clear();
        timer.restart();
        error = refusal(QStringLiteral("map.bin"), wait);
        QVERIFY(timer.elapsed() >= 300);
        QVERIFY2(error.contains(QStringLiteral("занят")) &&
                     error.contains(QStringLiteral("истекло")),
                 qPrintable(error));
        QCOMPARE(told.size(), 1);
    }

    // The destination is replaced by a new file that keeps the old one's permissions; a
    // link is written through and stays a link.
    void destinationKeepsPermissions_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("viaLink");
        QTest::newRow("private file") << 0600 << false;
        QTest::newRow("executable") << 0755 << false;
        QTest::newRow("link to a private file") << 0600 << true;
    }
    void destinationKeepsPermissions()
    {
        QFETCH(int, mode);
        QFETCH(bool, viaLink);
        const QString target = m_dir.filePath(QStringLiteral("map.bin"));
        const QString chosen = viaLink ? m_dir.filePath(QStringLiteral("link.bin")) : target;
        Put(target, "PREVIOUS");
        QVERIFY(::chmod(QFile::encodeName(target).constData(), mode_t(mode)) == 0);
        if (viaLink)
            QVERIFY(QFile::link(target, chosen));
        {
            DestinationFile out(chosen);
            QCOMPARE(out.destination(), target);
            Put(out.writePath(), "NEW");
            out.commit();
        }
        QCOMPARE(Content(chosen), QByteArray("NEW"));
        QCOMPARE(Mode(target), mode_t(mode));
        QCOMPARE(QFileInfo(chosen).isSymLink(), viaLink);
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(),
                 viaLink ? 2 : 1);
    }

    // The plain copy: every byte in order however many blocks it takes, also from another
    // file system (where the system's own copy declines), the progress ending at max, and a
    // source that cannot be read is an error naming it.
    void copyInChunks_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<bool>("elsewhere");
        QTest::newRow("empty") << qsizetype(0) << false;
        QTest::newRow("one byte") << qsizetype(1) << false;
        QTest::newRow("many blocks and a part") << qsizetype((17 << 20) + 123) << false;
        QTest::newRow("from another file system") << qsizetype((17 << 20) + 123) << true;
    }
    void copyInChunks()
    {
        QFETCH(qsizetype, size);
        QFETCH(bool, elsewhere);
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char((i * 7 + i / 4093) & 0xFF);
        std::optional<QTemporaryDir> other;
        if (elsewhere) {
            if (!QFileInfo(QStringLiteral("/dev/shm")).isDir())
                QSKIP("no /dev/shm");
            other.emplace(QStringLiteral("/dev/shm/tst_staging-XXXXXX"));
            QVERIFY(other->isValid());
        }
        const QString source =
            (elsewhere ? other->path() : m_dir.path()) + QStringLiteral("/source.bin");
        const QString dest = m_dir.filePath(QStringLiteral("dest.bin"));
        Put(source, bytes);
        Put(dest, "longer content that was there before");
        QObject bar;
        bar.setProperty("Position", -1);
        CopyInChunks(source, dest, &bar, 10, 20);
        QCOMPARE(Content(dest), bytes);
        QCOMPARE(bar.property("Position").toInt(), size > 0 ? 20 : 10);

        QString error;
        try {
            CopyInChunks(m_dir.path(), dest, nullptr, 0, 0);
        } catch (const korvalen::Error& e) {
            error = e.message();
        }
        QVERIFY2(error.contains(QStringLiteral("«%1»").arg(m_dir.path())), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestStaging)
#include "tst_staging.moc"
