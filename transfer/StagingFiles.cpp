#include "transfer/StagingFiles.h"

#include "common/Aside.h"
#include "common/Cancel.h"
#include "common/Error.h"
#include "common/Pump.h"
#include "transfer/BlockPipe.h"
#include "transfer/PosixFile.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QRandomGenerator>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace korvalen::staging {

namespace {

using posix::Fd;
using posix::Reason;

QByteArray Encoded(const QString& path)
{
    return QFile::encodeName(path);
}

void WriteAll(int fd, const char* data, qint64 size, const QString& path)
{
    if (const int error = posix::WriteAll(fd, data, size))
        throw Error(QStringLiteral("Ошибка записи в файл «%1»: %2").arg(path, Reason(error)));
}

// Closes the descriptor, reporting a write error that close() brings to light.
void CloseWritten(Fd& fd, const QString& path)
{
    if (const int error = posix::CloseWritten(fd))
        throw Error(QStringLiteral("Ошибка записи в файл «%1»: %2").arg(path, Reason(error)));
}

// Removing a large file frees all of its blocks, which takes a while: done aside.
void RemoveAside(const QString& path) noexcept
{
    QByteArray encoded;
    try {
        encoded = Encoded(path);
    } catch (...) {
        return;
    }
    RunAsideNoThrow([&encoded] { ::unlink(encoded.constData()); });
}

// How a copy by the system itself ended.
enum class SystemCopy
{
    Ended,    // at the end of the source
    Stopped,  // asked to stop
    Declined, // the system cannot (any more): the rest is for the ordinary copy
};

// Copies in the kernel (copy_file_range) from the files' offsets on: the bytes never pass
// through this process, and a file system that shares blocks copies none. A failure
// declines rather than reports, leaving both offsets after the bytes copied, so that the
// ordinary copy carries on from there and names the file that failed. copied counts the
// bytes; a cancel request is looked at between steps.
SystemCopy CopyInSystem(int in, int out, std::atomic<qint64>& copied)
{
#ifdef __linux__
    // A few milliseconds of copying within the system's cache: a cancel waits no longer.
    constexpr size_t Step = 8 << 20;
    while (!CancelRequested()) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, Step, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return SystemCopy::Declined;
        if (n == 0)
            return SystemCopy::Ended;
        copied += n;
    }
    return SystemCopy::Stopped;
#else
    Q_UNUSED(in);
    Q_UNUSED(out);
    Q_UNUSED(copied);
    return SystemCopy::Declined;
#endif
}

QString FolderHeldText(const QString& folder)
{
    return QStringLiteral("Папка «%1» занята: другая копия программы сейчас передаёт через неё "
                          "файл")
        .arg(folder);
}

QString StagingPathText(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The abstract socket address that stands for a staged name: the folder's device and inode
// (one folder, however it is reached) and the name in one case, hashed to fit the address.
QByteArray NameAddress(const struct stat& folder, const QString& name)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(quint64(folder.st_dev)) + ':' +
                 QByteArray::number(quint64(folder.st_ino)) + '/');
    hash.addData(name.toCaseFolded().toUtf8());
    return QByteArray(1, '\0') + "korvalen-staging/" + hash.result().toHex();
}

// A socket bound to the abstract address, or -1 with errno set (EADDRINUSE: someone holds it).
int BindAbstract(const QByteArray& address)
{
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return -1;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    static_assert(sizeof where.sun_path >= 1 + 17 + 64);
    std::memcpy(where.sun_path, address.constData(), std::size_t(address.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(address.size()));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
        return -1;
    }
    return fd.release();
}

QString RandomSuffix()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString suffix;
    for (int i = 0; i < 6; ++i)
        suffix +=
            QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
    return suffix;
}

} // namespace

StagingLock::StagingLock(const QString& folder, const QString& name, const StagingWait& wait)
{
    Fd dir(posix::Open(folder, O_RDONLY | O_DIRECTORY));
    struct stat info
    {};
    if (dir.get() < 0 || ::fstat(dir.get(), &info) != 0)
        return;
    const QString folderPath = QFileInfo(folder).absoluteFilePath();
    const QByteArray address = NameAddress(info, name);
    bool folderDone = false; // held, or a file system that cannot hold it
    bool nameDone = false;
    QElapsedTimer waited;
    for (;;) {
        ThrowIfCancelRequested();
        QString held;
        if (!folderDone) {
            if (posix::Flock(dir.get(), LOCK_SH) == 0 || errno != EWOULDBLOCK)
                folderDone = true;
            else
                held = FolderHeldText(folderPath);
        }
        if (folderDone && !nameDone) {
            Fd bound(BindAbstract(address));
            if (bound.get() >= 0) {
                m_name.reset(bound.release());
                nameDone = true;
            } else if (errno == EADDRINUSE) {
                held = QStringLiteral("Промежуточный файл «%1» занят: другая копия программы "
                                      "сейчас передаёт файл с тем же именем")
                           .arg(StagingPathText(folderPath, name));
            } else if (posix::Flock(dir.get(), LOCK_EX) == 0 || errno != EWOULDBLOCK) {
                nameDone = true; // no such socket here: the whole folder stands for the name
            } else {
                held = FolderHeldText(folderPath);
            }
        }
        if (held.isEmpty())
            break;
        if (!waited.isValid()) {
            waited.start();
            if (wait.limit.count() > 0 && wait.waiting)
                wait.waiting(held);
        }
        if (waited.elapsed() >= wait.limit.count()) {
            if (wait.limit.count() > 0)
                held +=
                    QStringLiteral(" (ожидание %1 с истекло)")
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count());
            throw Error(held + QStringLiteral(". Повторите, когда она закончит"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_folder.reset(dir.release()); // holds the folder's lock until the transfer ends
}

StagedFile::StagedFile(QString path) : m_path(std::move(path)) {}

StagedFile::~StagedFile()
{
    remove();
}

void StagedFile::claim()
{
    // Never through a link, never blocking on a pipe someone left there.
    Fd fd(posix::Open(m_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        throw Error(
            error == ELOOP
                ? QStringLiteral("Не удалось создать файл «%1»: на его месте символьная ссылка")
                      .arg(m_path)
                : QStringLiteral("Не удалось создать файл «%1»: %2").arg(m_path, Reason(error)));
    }
    struct stat info
    {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw Error(QStringLiteral("Не удалось создать файл «%1»: на его месте не обычный файл")
                        .arg(m_path));
    // A file another program holds is left alone; one left by an earlier run is emptied,
    // so its old content can never be taken for this transfer's.
    if (posix::Flock(fd.get(), LOCK_EX) != 0 && errno == EWOULDBLOCK)
        throw Error(QStringLiteral("Файл «%1» занят: его использует другая программа").arg(m_path));
    if (::ftruncate(fd.get(), 0) != 0)
        throw Error(QStringLiteral("Не удалось очистить файл «%1»: %2").arg(m_path, Reason(errno)));
    m_claimed = true;
}

void StagedFile::remove() noexcept
{
    if (!m_claimed)
        return;
    m_claimed = false;
    RemoveAside(m_path);
}

bool SameFile(const QString& a, const QString& b)
{
    struct stat first
    {};
    struct stat second
    {};
    return ::stat(Encoded(a).constData(), &first) == 0 &&
           ::stat(Encoded(b).constData(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

void CheckRegularFile(const QString& path)
{
    struct stat info
    {};
    if (::stat(Encoded(path).constData(), &info) != 0)
        throw Error(QStringLiteral("Не удалось открыть файл «%1»: %2").arg(path, Reason(errno)));
    if (!S_ISREG(info.st_mode))
        throw Error(
            QStringLiteral("«%1» — не файл: загрузить можно только обычный файл").arg(path));
}

void CopyInChunks(const QString& source, const QString& dest, const QPointer<QObject>& progress,
                  int min, int max)
{
    Fd in(posix::Open(source, O_RDONLY));
    if (in.get() < 0)
        throw Error(QStringLiteral("Не удалось открыть файл «%1»: %2").arg(source, Reason(errno)));
    struct stat info
    {};
    const qint64 size = ::fstat(in.get(), &info) == 0 ? qint64(info.st_size) : 0;
    Fd out(posix::Open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW));
    if (out.get() < 0)
        throw Error(QStringLiteral("Не удалось создать файл «%1»: %2").arg(dest, Reason(errno)));

    const auto position = [&](qint64 copied) {
        const double share = size > 0 ? double(copied) / double(size) : 0.0;
        return min + int(std::nearbyint(double(max - min) * std::min(share, 1.0)));
    };
    SetProgress(progress, "Position", min);
    std::atomic<qint64> copied = 0;
    bool done = false;
    // A file whose size says nothing of its content (a system file that reads as more) is
    // read as any program reads it.
    if (size > 0) {
        const SystemCopy ended =
            RunAside([&] { return CopyInSystem(in.get(), out.get(), copied); },
                     [&] { SetProgress(progress, "Position", position(copied)); });
        ThrowIfCancelRequested();
        done = ended == SystemCopy::Ended;
    }
    if (!done) {
        // Reading and writing run on threads of their own, so that neither waits for the
        // other.
        pipe::BlockPool blocks(pipe::IoBlockSize);
        pipe::ReadAhead reader(blocks, [&](char* data, qsizetype count) {
            const qint64 n = posix::Read(in.get(), data, count);
            if (n < 0)
                throw Error(
                    QStringLiteral("Ошибка чтения файла «%1»: %2").arg(source, Reason(errno)));
            return qsizetype(n);
        });
        pipe::WriteBehind writer(blocks, [&](const char* data, qsizetype count) {
            WriteAll(out.get(), data, count, dest);
        });
        EventPump pump;
        for (;;) {
            pipe::Block block = reader.next();
            const qsizetype n = block.size;
            if (n == 0)
                break;
            writer.put(std::move(block));
            copied += n;
            pump();
            SetProgress(progress, "Position", position(copied));
        }
        writer.flush();
    }
    // Closing a file that was emptied and written anew starts the writeback of all of it
    // (ext4), a while for a large file: done aside.
    RunAside([&out, &dest] { CloseWritten(out, dest); });
}

DestinationFile::DestinationFile(const QString& dest)
{
    QFileInfo info(dest);
    // A link is written through, as an editor saving the file would.
    if (info.isSymLink())
        info = QFileInfo(info.symLinkTarget());
    m_dest = info.absoluteFilePath();
    struct stat existing
    {};
    const bool exists = ::stat(Encoded(m_dest).constData(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        throw Error(QStringLiteral("Не удалось записать файл «%1»: на его месте не обычный файл")
                        .arg(m_dest));

    const QString folder = info.absolutePath();
    const QString base = folder + QLatin1Char('/') + info.fileName() + QLatin1Char('.');
    Fd fd;
    int error = 0;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        QString candidate = base + RandomSuffix();
        int created = posix::Open(candidate, O_WRONLY | O_CREAT | O_EXCL);
        if (created < 0 && errno == ENAMETOOLONG) { // a name at the limit leaves no room
            candidate = folder + QStringLiteral("/korvalen.") + RandomSuffix();
            created = posix::Open(candidate, O_WRONLY | O_CREAT | O_EXCL);
        }
        error = errno;
        if (created >= 0) {
            fd.reset(created);
            m_temp = candidate;
        } else if (error != EEXIST) {
            break;
        }
    }
    if (fd.get() < 0)
        throw Error(QStringLiteral("Не удалось записать файл «%1»: в папке «%2» не создаётся "
                                   "новый файл: %3")
                        .arg(m_dest, folder, Reason(error)));
    if (exists)
        ::fchmod(fd.get(), existing.st_mode & 07777);
}

DestinationFile::~DestinationFile()
{
    if (!m_committed && !m_temp.isEmpty())
        RemoveAside(m_temp);
}

void DestinationFile::commit()
{
    // On disk before it replaces the old file, so a crash leaves one or the other. The
    // flush and the replacement (which frees the old file's blocks) take long for a large
    // file: both run aside while the window stays live.
    const QByteArray temp = Encoded(m_temp);
    const QByteArray dest = Encoded(m_dest);
    const int flushError = RunAside([this] {
        Fd fd(posix::Open(m_temp, O_WRONLY));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0)
            return errno;
        return posix::CloseWritten(fd);
    });
    if (flushError)
        throw Error(
            QStringLiteral("Ошибка записи в файл «%1»: %2").arg(m_temp, Reason(flushError)));
    // A cancel that came while the file was flushed still leaves the old one.
    ThrowIfCancelRequested();
    const int renameError = RunAside(
        [&temp, &dest] { return ::rename(temp.constData(), dest.constData()) == 0 ? 0 : errno; });
    if (renameError)
        throw Error(
            QStringLiteral("Не удалось заменить файл «%1»: %2").arg(m_dest, Reason(renameError)));
    m_committed = true;
}

} // namespace korvalen::staging
