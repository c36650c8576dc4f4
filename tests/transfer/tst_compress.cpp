#include "app/ProgressBar.h"
#include "common/Cancel.h"
#include "common/Error.h"
#include "support/ErrorOf.h"
#include "transfer/ParallelDeflate.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

using namespace korvalen;

namespace {

// Text-like runs mixed with random bytes: compresses to roughly half.
QByteArray MixedContent(qsizetype size, quint32 seed = 1)
{
    static const char* const words[] = {"файл ",     "record ",     "BLOB ", "zlib ",
                                        "Korvalen ", "0123456789 ", "\n",    "таблица "};
    QRandomGenerator rng(seed);
    QByteArray out;
    out.reserve(size + 512);
    while (out.size() < size) {
        if (rng.bounded(4) == 0) {
            for (int n = rng.bounded(64, 512); n > 0; --n)
                out.append(char(rng.generate()));
        } else {
            for (int n = rng.bounded(16, 128); n > 0; --n)
                out.append(words[rng.bounded(8)]);
        }
    }
    out.truncate(size);
    return out;
}

QByteArray RandomBytes(qsizetype size, quint32 seed = 2)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char& c : out)
        c = char(rng.generate());
    return out;
}

// Another zlib user's stream: zlib's one-shot compress2().
QByteArray Compress2(const QByteArray& data, int level)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()),
                  level) != Z_OK)
        qFatal("compress2 failed");
    out.truncate(qsizetype(size));
    return out;
}

// A stream that needs a preset dictionary.
QByteArray WithDictionary(const QByteArray& data)
{
    z_stream s{};
    deflateInit(&s, 1);
    const QByteArray dict("record BLOB zlib");
    deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dict.constData()), uInt(dict.size()));
    QByteArray out(qsizetype(deflateBound(&s, uLong(data.size()))), Qt::Uninitialized);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.truncate(qsizetype(s.total_out));
    deflateEnd(&s);
    return out;
}

// Everything zlib itself can decode from the bytes, stopping at the stream's end or a fault.
QByteArray InflateWhatZlibCan(const QByteArray& stream)
{
    z_stream s{};
    inflateInit(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    s.avail_in = uInt(stream.size());
    QByteArray out;
    char block[4096];
    int code;
    do {
        s.next_out = reinterpret_cast<Bytef*>(block);
        s.avail_out = sizeof block;
        code = inflate(&s, Z_NO_FLUSH);
        out.append(block, qsizetype(sizeof block - s.avail_out));
    } while (code == Z_OK && s.avail_out == 0);
    inflateEnd(&s);
    return out;
}

// Records every value written to its "Position" property.
class PositionLog : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int Position READ position WRITE setPosition)
    Q_PROPERTY(int Count READ count)
    Q_PROPERTY(QString Label READ label WRITE setLabel)

public:
    int position() const { return values.isEmpty() ? 0 : values.last(); }
    void setPosition(int value) { values << value; }
    int count() const { return int(values.size()); }
    QString label() const { return {}; }
    void setLabel(const QString&) {}

    QList<int> values;
};

// Requests a cancel once the copy is half way, with blocks in flight.
class CancelOnProgress : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int Position READ position WRITE setPosition)

public:
    int position() const { return m_position; }
    void setPosition(int value)
    {
        if (value > 50)
            RequestCancel();
        m_position = value;
    }

private:
    int m_position = 0;
};

// Holds an exclusive advisory lock on a file through a descriptor of its own, as a second
// copy of the program would.
class HeldLock
{
public:
    explicit HeldLock(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        m_locked = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool locked() const { return m_locked; }

private:
    int m_fd;
    bool m_locked = false;
};

bool CanLock(const QString& path)
{
    return HeldLock(path).locked();
}

void VerifyProgress(const QList<int>& values, int min, int max, int final)
{
    QVERIFY(!values.isEmpty());
    QCOMPARE(values.first(), min);
    QCOMPARE(values.last(), final);
    for (qsizetype i = 0; i < values.size(); ++i) {
        QVERIFY2(values[i] >= min && values[i] <= max, qPrintable(QString::number(values[i])));
        if (i > 0)
            QVERIFY2(values[i] >= values[i - 1], "progress went back");
    }
}

const QString Position = QStringLiteral("Position");

} // namespace

class TestCompress : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString& name) const { return m_dir->filePath(name); }

    static void write(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(data), data.size());
    }

    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("level");     // the level code
        QTest::addColumn<int>("zlibLevel"); // what it selects
        QTest::addColumn<QByteArray>("header");

        const QByteArray fastest = QByteArray::fromHex("7801");
        const QByteArray normal = QByteArray::fromHex("789c");
        const QByteArray best = QByteArray::fromHex("78da");
        const QByteArray text = MixedContent(100000);
        const qsizetype block = pipe::DeflateBlockSize;
        QTest::newRow("empty") << QByteArray() << 1 << 1 << fastest;
        QTest::newRow("1 byte") << QByteArray("k") << 1 << 1 << fastest;
        QTest::newRow("1024 bytes") << MixedContent(1024) << 1 << 1 << fastest;
        QTest::newRow("1025 bytes") << MixedContent(1025) << 1 << 1 << fastest;
        QTest::newRow("one block") << MixedContent(block) << 1 << 1 << fastest;
        // Compressed in parallel, a block at a time.
        QTest::newRow("one block and a byte") << MixedContent(block + 1) << 1 << 1 << fastest;
        QTest::newRow("8 whole blocks") << MixedContent(8 * block) << 1 << 1 << fastest;
        QTest::newRow("3 MiB mixed") << MixedContent(3 << 20) << 1 << 1 << fastest;
        QTest::newRow("random 300 KiB") << RandomBytes(300 << 10) << 1 << 1 << fastest;
        QTest::newRow("level code 0") << text << 0 << -1 << normal;
        QTest::newRow("level code 2") << text << 2 << 9 << best;
        QTest::newRow("level code 2, several blocks")
            << MixedContent(5 * block / 2) << 2 << 9 << best;
        QTest::newRow("unknown level code 7") << text << 7 << -1 << normal;
        QTest::newRow("unknown level code -1") << text << -1 << -1 << normal;
    }
    void roundTrip()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, level);
        QFETCH(int, zlibLevel);
        QFETCH(QByteArray, header);
        const QString source = path("source.bin");
        const QString packed = path("packed.z");
        const QString back = path("back.bin");
        write(source, content);

        QString failure = QStringLiteral("stale");
        const int result =
            CompressFile(source, packed, level, true, true, nullptr, 0, 50, Position, &failure);
        QVERIFY(failure.isEmpty());
        const QByteArray stream = read(packed);
        QCOMPARE(stream.left(2), header);
        // Content that fits into one block gives exactly zlib's own one-shot stream at that
        // level; longer content, compressed a block at a time, stays within 1 % of its size.
        const QByteArray oneShot = Compress2(content, zlibLevel);
        if (content.size() <= pipe::DeflateBlockSize)
            QCOMPARE(stream, oneShot);
        else
            QVERIFY2(
                stream.size() <= oneShot.size() + oneShot.size() / 100,
                qPrintable(
                    QStringLiteral("%1 bytes against %2").arg(stream.size()).arg(oneShot.size())));
        if (content.isEmpty())
            QCOMPARE(stream, QByteArray::fromHex("7801030000000001"));
        const int expected = content.isEmpty()
                                 ? int(stream.size())
                                 : int(std::nearbyint(100.0 * stream.size() / content.size()));
        QCOMPARE(result, expected);
        QVERIFY(CanLock(source) && CanLock(packed)); // locks released

        // Another zlib user inflates it.
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        QVERIFY2(!python.isEmpty(), "python3 is needed (scripts/deps test installs it)");
        QProcess process;
        process.start(python,
                      {QStringLiteral("-c"),
                       QStringLiteral("import sys, zlib\n"
                                      "data = open(sys.argv[1], 'rb').read()\n"
                                      "want = open(sys.argv[2], 'rb').read()\n"
                                      "sys.exit(0 if zlib.decompress(data) == want else 3)"),
                       packed, source});
        QVERIFY(process.waitForFinished(60000));
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 process.readAllStandardError().constData());

        QVERIFY(IsCompleteZlibStream(packed));
        QVERIFY(IsCompleteZlibStream(QByteArrayView(stream)));
        QVERIFY(DecompressFile(packed, back, true, true, nullptr, 50, 100, Position));
        QCOMPARE(read(back), content);
        QVERIFY(CanLock(packed) && CanLock(back));
    }

    void foreignStreams_data()
    {
        QTest::addColumn<int>("level");
        for (int level = 0; level <= 9; ++level)
            QTest::addRow("compress2 level %d", level) << level;
    }
    void foreignStreams()
    {
        QFETCH(int, level);
        const QByteArray content = MixedContent(200000, 7);
        const QByteArray stream = Compress2(content, level);
        write(path("in.z"), stream);
        QVERIFY(IsCompleteZlibStream(path("in.z")));
        QVERIFY(DecompressFile(path("in.z"), path("out"), false, true, nullptr, 0, 0, Position));
        QCOMPARE(read(path("out")), content);
    }

    void rejectedContent_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray content = MixedContent(20000, 3);
        const QByteArray stream = Compress2(content, 1);
        QTest::newRow("not a zlib header")
            << QByteArray("PK\x03\x04") + RandomBytes(3000) << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QByteArray badBlock = stream;
        badBlock[2] = char(badBlock[2] | 0x06); // reserved block type
        QTest::newRow("invalid deflate data") << badBlock << QByteArray();
        QTest::newRow("preset dictionary") << WithDictionary(content) << QByteArray();
        const QByteArray half = stream.left(stream.size() / 2);
        QTest::newRow("truncated in the middle") << half << InflateWhatZlibCan(half);
        QTest::newRow("Adler-32 missing") << stream.chopped(4) << content;
        // Ends inside a match whose rest did not fit into the block decoded before.
        const QByteArray endsInMatch = QByteArray::fromHex(
            "78daedc13101000000c2a0f54f6d067fa00000000000000000000000000000000000000000000000"
            "0000000000000000fefffffd000000007801ffffffffffffffffffffffffffffffffffffffffffff"
            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff01000000c2a0"
            "ffffffffffffffffcb4b010000000000000000000000000000000000bc01");
        QTest::newRow("truncated inside a match") << endsInMatch << InflateWhatZlibCan(endsInMatch);
        // The fault is found in the last chunk (bytes 19457..20000); the 19 before it are written.
        QByteArray badCheck = stream;
        badCheck[badCheck.size() - 1] = char(badCheck.back() ^ 0x01);
        QTest::newRow("wrong Adler-32") << badCheck << content.left(19 * 1024);
        QTest::newRow("trailing bytes") << stream + "xyz" << content;
        QTest::newRow("second stream") << stream + stream << content;
    }
    void rejectedContent()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, expected);
        write(path("in.z"), source);
        QVERIFY(!IsCompleteZlibStream(path("in.z")));
        QVERIFY(!IsCompleteZlibStream(QByteArrayView(source)));

        // Over an older, longer file: none of its bytes may stay past what was written.
        write(path("out"), QByteArray(30000, 'x'));
        PositionLog log;
        QVERIFY(!DecompressFile(path("in.z"), path("out"), true, true, &log, 50, 100, Position));
        QVERIFY(QFile::exists(path("out")));
        QCOMPARE(read(path("out")), expected);
        QCOMPARE(log.values.first(), 50);
        QVERIFY(CanLock(path("in.z")) && CanLock(path("out")));
    }

    // Create false writes from the start of an existing file and keeps what lies past the
    // written length; Create true truncates.
    void createMode_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<bool>("create");
        QTest::newRow("compress, Create false") << true << false;
        QTest::newRow("compress, Create true") << true << true;
        QTest::newRow("decompress, Create false") << false << false;
        QTest::newRow("decompress, Create true") << false << true;
    }
    void createMode()
    {
        QFETCH(bool, compress);
        QFETCH(bool, create);
        const QByteArray content(200, 'a');
        const QByteArray stream = Compress2(content, 1);
        // Longer than what is written; 201 bytes against a 200-byte source is 100.5 %.
        const QByteArray old(compress ? 201 : 300, 'x');
        write(path("in"), compress ? content : stream);
        write(path("out"), old);

        const QByteArray written = compress ? stream : content;
        if (compress) {
            QString failure;
            const int result = CompressFile(path("in"), path("out"), 1, false, create, nullptr, 0,
                                            50, Position, &failure);
            QVERIFY(failure.isEmpty());
            // Halves round to even: 100.5 gives 100.
            QCOMPARE(result, create ? int(std::nearbyint(100.0 * stream.size() / 200)) : 100);
        } else {
            QVERIFY(
                DecompressFile(path("in"), path("out"), false, create, nullptr, 0, 50, Position));
        }
        QCOMPARE(read(path("out")), create ? written : written + old.mid(written.size()));
    }

    void progress_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<int>("min");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("final");

        const QByteArray mixed = MixedContent(3 << 20, 5);
        QTest::newRow("compress 0..50") << true << mixed << 0 << 50 << 50;
        QTest::newRow("compress 50..100, incompressible")
            << true << RandomBytes(1 << 20) << 50 << 100 << 100;
        QTest::newRow("compress empty") << true << QByteArray() << 0 << 50 << 0;
        QTest::newRow("decompress 50..100") << false << Compress2(mixed, 1) << 50 << 100 << 100;
        // A stored stream: 89 bytes in 100. The output never outgrows it; 50 * 89 / 100 = 44.5,
        // which rounds to the even 44.
        const QByteArray stored = Compress2(RandomBytes(89), 0);
        QCOMPARE(stored.size(), 100);
        QTest::newRow("decompress, did not compress") << false << stored << 50 << 100 << 94;
        QTest::newRow("decompress 0..50, random 1 MiB")
            << false << Compress2(RandomBytes(1 << 20), 1) << 0 << 50 << 50;
        QTest::newRow("decompress empty source") << false << QByteArray() << 50 << 100 << 50;
    }
    void progress()
    {
        QFETCH(bool, compress);
        QFETCH(QByteArray, source);
        QFETCH(int, min);
        QFETCH(int, max);
        QFETCH(int, final);
        write(path("in"), source);
        const auto run = [&](QObject* target, const QString& dest) {
            if (compress)
                return CompressFile(path("in"), dest, 1, true, true, target, min, max, Position);
            return int(DecompressFile(path("in"), dest, true, true, target, min, max, Position));
        };

        PositionLog log;
        const int withLog = run(&log, path("log.out"));
        VerifyProgress(log.values, min, max, final);
        if (QTest::currentTestFailed())
            return;

        ProgressBar bar;
        bar.setPosition(min == 0 ? 100 : 0); // so that setting Min shows as a change
        QSignalSpy changes(&bar, &QProgressBar::valueChanged);
        const int withBar = run(&bar, path("bar.out"));
        QList<int> shown;
        for (const QList<QVariant>& change : changes)
            shown << change.at(0).toInt();
        VerifyProgress(shown, min, max, final);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(bar.value(), final);

        // No progress target: the same copy.
        QCOMPARE(run(nullptr, path("none.out")), withLog);
        QCOMPARE(withBar, withLog);
        QCOMPARE(read(path("none.out")), read(path("log.out")));
        QCOMPARE(read(path("bar.out")), read(path("log.out")));
    }

    void badProgressProperty_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QString>("property");
        QTest::newRow("compress, no such property") << true << QStringLiteral("Pos");
        QTest::newRow("compress, not an int") << true << QStringLiteral("Label");
        QTest::newRow("decompress, read-only") << false << QStringLiteral("Count");
        QTest::newRow("decompress, empty name") << false << QString();
    }
    void badProgressProperty()
    {
        QFETCH(bool, compress);
        QFETCH(QString, property);
        write(path("in"), Compress2("abc", 1));
        PositionLog log;
        const QString error = testing::errorOf([&] {
            if (compress)
                CompressFile(path("in"), path("out"), 1, true, true, &log, 0, 50, property);
            else
                DecompressFile(path("in"), path("out"), true, true, &log, 0, 50, property);
        });
        QVERIFY(error.contains(QStringLiteral("«%1»").arg(property)));
        QVERIFY(!QFile::exists(path("out")));
        QVERIFY(log.values.isEmpty());
    }

    void messagePump_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<bool>("pump");
        QTest::newRow("compress, pump") << true << true;
        QTest::newRow("compress, no pump") << true << false;
        QTest::newRow("decompress, pump") << false << true;
        QTest::newRow("decompress, no pump") << false << false;
    }
    void messagePump()
    {
        QFETCH(bool, compress);
        QFETCH(bool, pump);
        const QByteArray content = MixedContent(5000);
        write(path("in"), compress ? content : Compress2(content, 1));
        bool delivered = false;
        QObject context; // drops the call if it was never delivered
        QTimer::singleShot(0, &context, [&] { delivered = true; });
        if (compress)
            CompressFile(path("in"), path("out"), 1, pump, true, nullptr, 0, 50, Position);
        else
            DecompressFile(path("in"), path("out"), pump, true, nullptr, 0, 50, Position);
        QCOMPARE(delivered, pump);
    }

    // Files that cannot be opened: the error names the full path; nothing else is touched.
    void openErrors_data()
    {
        QTest::addColumn<int>("routine"); // 0 compress, 1 decompress, 2 stream check
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("dest");
        QTest::addColumn<bool>("create");
        QTest::addColumn<QString>("named");

        QTest::newRow("compress, missing Source") << 0 << "missing"
                                                  << "out" << true << "missing";
        QTest::newRow("decompress, missing Source") << 1 << "missing"
                                                    << "out" << true << "missing";
        QTest::newRow("check, missing file") << 2 << "missing"
                                             << "" << true << "missing";
        QTest::newRow("compress, Dest in a missing folder")
            << 0 << "in"
            << "no/such/out" << true << "no/such/out";
        QTest::newRow("decompress, Dest is a folder") << 1 << "in"
                                                      << "folder" << true << "folder";
        QTest::newRow("compress, Create false, no Dest") << 0 << "in"
                                                         << "out" << false << "out";
        QTest::newRow("decompress, Create false, no Dest") << 1 << "in"
                                                           << "out" << false << "out";
    }
    void openErrors()
    {
        QFETCH(int, routine);
        QFETCH(QString, source);
        QFETCH(QString, dest);
        QFETCH(bool, create);
        QFETCH(QString, named);
        write(path("in"), Compress2("abc", 1));
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder")));
        // Relative paths: the message still names the full path.
        const QString previous = QDir::currentPath();
        QDir::setCurrent(m_dir->path());
        const QString error = testing::errorOf([&] {
            if (routine == 0)
                CompressFile(source, dest, 1, true, create, nullptr, 0, 50, Position);
            else if (routine == 1)
                DecompressFile(source, dest, true, create, nullptr, 0, 50, Position);
            else
                IsCompleteZlibStream(source);
        });
        QDir::setCurrent(previous);
        QVERIFY2(error.contains(QStringLiteral("«%1»").arg(path(named))), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral(": ")), "no reason given");
        QVERIFY(!QFile::exists(path("out")));
    }

    // A full device: the failed write is an error naming the file, never success.
    void writeFailure_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("inLoop");
        // Small output is held back until the stream is finished: that failure is raised.
        QTest::newRow("compress, fails while finishing") << true << MixedContent(10000) << false;
        // Larger output is written during the loop: result 0 with the failure reported.
        QTest::newRow("compress, fails in the loop") << true << RandomBytes(1 << 20) << true;
        QTest::newRow("decompress") << false << MixedContent(10000) << false;
    }
    void writeFailure()
    {
        QFETCH(bool, compress);
        QFETCH(QByteArray, content);
        QFETCH(bool, inLoop);
        const QString full = QStringLiteral("/dev/full");
        if (!QFileInfo::exists(full))
            QSKIP("no /dev/full");
        write(path("in"), compress ? content : Compress2(content, 1));
        QString failure;
        int result = -1;
        const QString error = testing::errorOf([&] {
            if (compress)
                result = CompressFile(path("in"), full, 1, true, true, nullptr, 0, 50, Position,
                                      &failure);
            else
                DecompressFile(path("in"), full, true, true, nullptr, 0, 50, Position);
        });
        const QString reported = inLoop ? failure : error;
        QVERIFY2(reported.contains(QStringLiteral("«/dev/full»")), qPrintable(reported));
        QVERIFY2(reported.contains(QStringLiteral(": на диске не осталось места")), // ENOSPC
                 qPrintable(reported));
        if (inLoop) {
            QVERIFY(error.isEmpty());
            QCOMPARE(result, 0);
        }
    }

    // A write that fails far into a long copy, where a thread of its own writes Dest behind
    // the work: the failure reaches the call as it would have at once.
    void lateWriteFailure_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::newRow("compress") << true;
        QTest::newRow("decompress") << false;
    }
    void lateWriteFailure()
    {
        QFETCH(bool, compress);
        const QByteArray content = RandomBytes(3 << 20, 11);
        write(path("in"), compress ? content : Compress2(content, 1));
        // The largest file this process may write: past it, writes fail with EFBIG.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lowered = old;
        lowered.rlim_cur = 1 << 20;
        setrlimit(RLIMIT_FSIZE, &lowered);
        QString failure;
        int result = -1;
        const QString error = testing::errorOf([&] {
            if (compress)
                result = CompressFile(path("in"), path("out"), 1, false, true, nullptr, 0, 50,
                                      Position, &failure);
            else
                DecompressFile(path("in"), path("out"), false, true, nullptr, 0, 50, Position);
        });
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        const QString reported = compress ? failure : error;
        QVERIFY2(reported.contains(QStringLiteral("«%1»").arg(path("out"))), qPrintable(reported));
        QVERIFY2(reported.contains(QStringLiteral(": файл слишком велик")), // EFBIG
                 qPrintable(reported));
        if (compress) {
            QVERIFY(error.isEmpty());
            QCOMPARE(result, 0);
        }
        QVERIFY(CanLock(path("in")) && CanLock(path("out")));
    }

    // A read failure on Source is an error, not the end of the input.
    void readFailure_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QString>("source");
        QTest::newRow("compress, a folder") << true << QString();
        QTest::newRow("decompress, a folder") << false << QString();
        QTest::newRow("compress, unreadable memory") << true << QStringLiteral("/proc/self/mem");
        QTest::newRow("decompress, unreadable memory") << false << QStringLiteral("/proc/self/mem");
    }
    void readFailure()
    {
        QFETCH(bool, compress);
        QFETCH(QString, source);
        if (source.isEmpty())
            source = m_dir->path();
        else if (!QFileInfo::exists(source))
            QSKIP("no /proc");
        QString failure;
        int result = -1;
        const QString error = testing::errorOf([&] {
            if (compress)
                result = CompressFile(source, path("out"), 1, true, true, nullptr, 0, 50, Position,
                                      &failure);
            else
                DecompressFile(source, path("out"), true, true, nullptr, 0, 50, Position);
        });
        // The compressor reports it as a failure in its loop; the decompressor raises it.
        const QString reported = compress ? failure : error;
        QVERIFY2(reported.contains(QStringLiteral("«%1»").arg(source)), qPrintable(reported));
        if (compress) {
            QVERIFY(error.isEmpty());
            QCOMPARE(result, 0);
            QVERIFY(!IsCompleteZlibStream(path("out")));
        }
    }

    // A cancel requested while a copy runs stops it at the next chunk; the threads working for
    // it stop with it and both files are free again.
    void cancel_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::newRow("compress") << true;
        QTest::newRow("decompress") << false;
    }
    void cancel()
    {
        QFETCH(bool, compress);
        const QByteArray content = MixedContent(4 << 20, 9);
        write(path("in"), compress ? content : Compress2(content, 1));
        // An older, longer output: the broken-off copy leaves only what it wrote.
        const QByteArray old(content.size() + 4096, 'x');
        write(path("out"), old);
        CancelOnProgress target;
        bool cancelled = false;
        try {
            if (compress)
                CompressFile(path("in"), path("out"), 1, false, true, &target, 0, 100, Position);
            else
                DecompressFile(path("in"), path("out"), false, true, &target, 0, 100, Position);
        } catch (const Cancelled&) {
            cancelled = true;
        }
        ClearCancelRequest();
        QVERIFY(cancelled);
        QVERIFY(CanLock(path("in")) && CanLock(path("out")));
        const QByteArray written = read(path("out"));
        QVERIFY(!written.contains(QByteArray(64, 'x')));
        if (compress)
            QVERIFY(!IsCompleteZlibStream(path("out")));
        else
            QVERIFY(written.size() < content.size() && content.startsWith(written));
    }

    // DestLimit: a stream of exactly the limit is written whole; one byte more (the
    // Adler-32 at the very end) is refused; a limit far below the stream stops the copy
    // while most of Source is still unread. A refused copy leaves Dest within the limit and
    // unfinished, reports no loop failure, and releases both files.
    void destLimit_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::newRow("the stream's size") << "exact";
        QTest::newRow("one byte short") << "short";
        QTest::newRow("far below") << "far";
    }
    void destLimit()
    {
        QFETCH(QString, limit);
        // Random bytes do not compress: the stream is about as long as Source. Source is long
        // enough that the blocks in flight on every core cannot cover it.
        const qint64 far = 256 << 10;
        const qint64 inFlight = (2 * pipe::DeflateThreadCount() + 2) * pipe::DeflateBlockSize;
        const QByteArray content = RandomBytes(qsizetype(4 * (far + inFlight)), 5);
        write(path("in"), content);
        CompressFile(path("in"), path("whole"), 1, false, true, nullptr, 0, 100, Position);
        const qint64 stream = QFileInfo(path("whole")).size();
        const qint64 most = limit == QLatin1String("exact")   ? stream
                            : limit == QLatin1String("short") ? stream - 1
                                                              : far;
        PositionLog log;
        QString failure = QStringLiteral("stale");
        qint64 refused = -1;
        try {
            CompressFile(path("in"), path("out"), 1, false, true, &log, 0, 100, Position, &failure,
                         most);
        } catch (const StreamTooLarge& e) {
            refused = e.limit();
        }
        QVERIFY(failure.isEmpty());
        QVERIFY(CanLock(path("in")) && CanLock(path("out")));
        if (limit == QLatin1String("exact")) {
            QCOMPARE(refused, qint64(-1));
            QVERIFY(read(path("out")) == read(path("whole")));
            return;
        }
        QCOMPARE(refused, most);
        QVERIFY(QFileInfo(path("out")).size() <= most);
        QVERIFY(!IsCompleteZlibStream(path("out")));
        if (limit == QLatin1String("far"))
            QVERIFY2(log.values.last() < 50, qPrintable(QString::number(log.values.last())));
    }

    // A file another copy of the program holds is refused, and a held Dest is not truncated.
    void lockedFiles_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("dest");
        QTest::addColumn<bool>("create");
        QTest::newRow("compress, Source held") << true << "in"
                                               << "out" << true;
        QTest::newRow("compress, Dest held") << true << "out"
                                             << "out" << true;
        QTest::newRow("decompress, Source held") << false << "in"
                                                 << "out" << true;
        QTest::newRow("decompress, Dest held, Create false") << false << "out"
                                                             << "out" << false;
        QTest::newRow("compress into its own Source") << true << ""
                                                      << "in" << true;
        QTest::newRow("decompress into its own Source") << false << ""
                                                        << "in" << true;
    }
    void lockedFiles()
    {
        QFETCH(bool, compress);
        QFETCH(QString, held);
        QFETCH(QString, dest);
        QFETCH(bool, create);
        const QByteArray stream = Compress2(MixedContent(5000), 1);
        const QByteArray old("content that must survive");
        write(path("in"), stream);
        write(path("out"), old);
        std::optional<HeldLock> lock;
        if (!held.isEmpty()) {
            lock.emplace(path(held));
            QVERIFY(lock->locked());
        }
        const QString error = testing::errorOf([&] {
            if (compress)
                CompressFile(path("in"), path(dest), 1, true, create, nullptr, 0, 50, Position);
            else
                DecompressFile(path("in"), path(dest), true, create, nullptr, 0, 50, Position);
        });
        const QString named = path(held.isEmpty() ? dest : held);
        QVERIFY2(error.contains(QStringLiteral("«%1»").arg(named)), qPrintable(error));
        QCOMPARE(read(path("in")), stream);
        QCOMPARE(read(path("out")), old);
    }
};

QTEST_MAIN(TestCompress)
#include "tst_compress.moc"
