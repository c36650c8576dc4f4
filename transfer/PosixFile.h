#pragma once

// Plain POSIX file calls shared by the compressed copy and the staging files: retried on
// EINTR, descriptors owned, errors returned as errno values for the caller to word.

#include "common/SystemError.h"

#include <QString>
#include <sys/types.h>

namespace korvalen::posix {

// The reason for an errno value, as every message words it.
inline QString Reason(int error)
{
    return SystemReason(error);
}

// Owns a file descriptor; closing it also drops an flock held through it.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return m_fd; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd;
};

// open() with O_CLOEXEC added; -1 with errno set on failure.
int Open(const QString& path, int flags, mode_t mode = 0666);

// flock() with LOCK_NB added: a held lock fails at once with EWOULDBLOCK.
int Flock(int fd, int operation);

// read() retried on EINTR: the bytes read (0 at the end of the file), or -1 with errno set.
qint64 Read(int fd, char* data, qint64 size);

// Writes all of data; 0, or the errno value of the failure (ENOSPC when nothing was written).
int WriteAll(int fd, const char* data, qint64 size);

// Closes the descriptor; 0, or the errno value of a write error that close() brings to light.
int CloseWritten(Fd& fd);

} // namespace korvalen::posix
