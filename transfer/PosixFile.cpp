/*
 * Restarts open, flock, read and write calls that a signal interrupted, and hands over or replaces
 * the descriptor an Fd owns.
 */
#include "transfer/PosixFile.h"

#include <cerrno>
#include <fcntl.h>
#include <QFile>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace korvalen::posix {

int Fd::release()
{
    return std::exchange(m_fd, -1);
}

void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int Open(const QString& path, int flags, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(name.constData(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int Flock(int fd, int operation)
{
    int result;
    do
        result = ::flock(fd, operation | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result;
}

qint64 Read(int fd, char* data, qint64 size)
{
    ssize_t n;
    do
        n = ::read(fd, data, size_t(size));
    while (n < 0 && errno == EINTR);
    return qint64(n);
}

int WriteAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        // write() may take only part of the data: if it takes 60 of 100 bytes, the next pass
        // offers the other 40.
        data += n;
        size -= n;
    }
    return 0;
}

int CloseWritten(Fd& fd)
{
    // Released first, so that the Fd cannot close the same number again. EINTR is neither reported
    // nor retried: on Linux the descriptor is already gone by then.
    if (::close(fd.release()) != 0 && errno != EINTR)
        return errno;
    return 0;
}

} // namespace korvalen::posix
