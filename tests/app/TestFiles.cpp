/*
 * Supplies repeatable content, a zlib round trip that calls the library directly, plain file
 * access and temporary mounts. The content comes from seeded generators, so a failure can be
 * reproduced. The mount factories first go through PrivateMounts(), which moves the calling thread
 * into its own mount namespace; the object they return keeps the path that its destructor
 * unmounts. Callers must check for null.
 */
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>
#include <sched.h>
#include <sys/mount.h>
#include <zlib.h>

QByteArray RandomBytes(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char& c : out)
        c = char(rng.generate());
    return out;
}

QByteArray Compressible(qsizetype size)
{
    QByteArray out;
    QRandomGenerator rng(3);
    // Whole lines are added until size is reached and the surplus is cut, so the length is exact
    // but the last line may be incomplete.
    while (out.size() < size)
        out += "record " + QByteArray::number(rng.bounded(1000)) + ": value " +
               QByteArray::number(rng.bounded(100)) + "\n";
    out.truncate(size);
    return out;
}

QByteArray Zlib(const QByteArray& data, int level)
{
    // compressBound() gives the worst case, so the output fits even when the data grows;
    // compress2() then replaces size with the real length.
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()), level);
    out.truncate(qsizetype(size));
    return out;
}

QByteArray Inflate(const QByteArray& stream)
{
    // Zeroed fields make zlib use its default allocator.
    z_stream s{};
    inflateInit(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    s.avail_in = uInt(stream.size());
    QByteArray out;
    char block[65536];
    int code;
    // Each pass fills at most one block: 150000 bytes come out as 65536, 65536 and 18928. A
    // truncated stream runs out of input and ends with an error code instead of Z_STREAM_END,
    // hence the empty result.
    do {
        s.next_out = reinterpret_cast<Bytef*>(block);
        s.avail_out = sizeof block;
        code = inflate(&s, Z_NO_FLUSH);
        out.append(block, qsizetype(sizeof block - s.avail_out));
    } while (code == Z_OK);
    inflateEnd(&s);
    return code == Z_STREAM_END ? out : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // On failure the macro returns from this function only; the calling test is marked failed but
    // runs on.
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(data), data.size());
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList Listing(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                  QDir::System);
}

namespace {

bool PrivateMounts()
{
    // Done once per process, and a failure is remembered too. The new namespace starts with copies
    // of the mounts, and shared ones would still pass changes back to the system; making the whole
    // tree private prevents that.
    static const bool ready = [] {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return ready;
}

} // namespace

std::unique_ptr<Mount> Mount::Tmpfs(const QString& folder, qint64 bytes)
{
    const QByteArray path = QFile::encodeName(folder);
    const QByteArray options = "size=" + QByteArray::number(bytes);
    if (!PrivateMounts() ||
        ::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) != 0)
        return nullptr;
    return std::unique_ptr<Mount>(new Mount(path));
}

std::unique_ptr<Mount> Mount::ReadOnly(const QString& path)
{
    auto mount = Writable(path);
    // A bind mount ignores the read-only flag when it is made, so a remount has to set it. If that
    // fails, returning null destroys mount, which takes the bind away again.
    if (mount && ::mount(nullptr, mount->m_path.constData(), nullptr,
                         MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return nullptr;
    return mount;
}

std::unique_ptr<Mount> Mount::Writable(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    if (!PrivateMounts() ||
        ::mount(name.constData(), name.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return nullptr;
    return std::unique_ptr<Mount>(new Mount(name));
}

Mount::~Mount()
{
    ::umount2(m_path.constData(), MNT_DETACH);
}
