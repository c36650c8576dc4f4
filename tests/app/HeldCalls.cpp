/*
 * Stops one fsync, fdatasync, rename or unlink in mid-call, on the thread that made it. The linker
 * routes those calls to the __wrap_ functions, which hand the kind and path to reach(); on a match
 * with the one hold set by hold(), it blocks until release() or the time limit. The state is
 * shared under one mutex, so a test can poll waiting() while another thread sits in the call. The
 * first match uses the hold up.
 */
#include "HeldCalls.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <QFile>
#include <thread>
#include <unistd.h>

namespace held {

namespace {

// armed lasts from hold() to the first match and waiting only for the blocked span, while ran
// stays true until the next hold() or clear().
struct State
{
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    Call call = Call::Fsync;
    QString path;
    bool prefix = false;
    int failWith = 0;
    bool waiting = false;
    bool released = false;
    bool ran = false;
    std::thread::id holder;
    std::thread::id runner;
};

State& state()
{
    // Built on first use, so even a wrapped call made before main() finds it ready.
    static State s;
    return s;
}

} // namespace

QString pathOfFd(int fd)
{
    char target[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    // readlink() adds no terminating null, so the length must come from n; a failure gives an
    // empty path.
    return n > 0 ? QFile::decodeName(QByteArray(target, n)) : QString();
}

void hold(Call call, const QString& path, bool prefix, int failWith)
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.armed = true;
    s.call = call;
    s.path = path;
    s.prefix = prefix;
    s.failWith = failWith;
    s.waiting = s.released = s.ran = false;
    s.holder = std::this_thread::get_id();
}

void clear()
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.armed = s.waiting = s.released = s.ran = false;
    s.changed.notify_all();
}

bool waiting()
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.waiting;
}

void release()
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.released = true;
    s.changed.notify_all();
}

bool ran()
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.ran;
}

bool ranOnHoldingThread()
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.ran && s.runner == s.holder;
}

int reach(Call call, const QString& path)
{
    State& s = state();
    std::unique_lock lock(s.mutex);
    // A prefix is compared by characters, not by folders: "/a/b" matches "/a/bc" as well as
    // "/a/b/c".
    if (!s.armed || s.call != call || (s.prefix ? !path.startsWith(s.path) : path != s.path))
        return 0;
    // Disarmed before the wait gives up the mutex, or a second matching call would block too.
    s.armed = false;
    s.ran = true;
    s.runner = std::this_thread::get_id();
    s.waiting = true;
    // The mutex is free during the wait, which is what lets waiting() and release() in. When the
    // time runs out, the call goes on as if released.
    s.changed.wait_for(lock, std::chrono::seconds(20), [&s] { return s.released; });
    s.waiting = false;
    return s.failWith;
}

} // namespace held

// The program's own calls, wrapped at link time.
extern "C" {
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
}

namespace {

// Holds the call when it is the one held; -1 with errno set when it is to fail.
template <typename Real> int heldCall(held::Call call, const QString& path, Real real)
{
    // With a nonzero failWith the real call is never made: for EIO the caller gets -1 and errno
    // EIO, and the file stays as it was.
    if (const int error = held::reach(call, path)) {
        errno = error;
        return -1;
    }
    return real();
}

} // namespace

extern "C" {
int __wrap_fsync(int fd)
{
    return heldCall(held::Call::Fsync, held::pathOfFd(fd), [fd] { return __real_fsync(fd); });
}
int __wrap_fdatasync(int fd)
{
    return heldCall(held::Call::Fdatasync, held::pathOfFd(fd),
                    [fd] { return __real_fdatasync(fd); });
}
int __wrap_rename(const char* from, const char* to)
{
    return heldCall(held::Call::Rename, QFile::decodeName(to),
                    [from, to] { return __real_rename(from, to); });
}
int __wrap_unlink(const char* path)
{
    return heldCall(held::Call::Unlink, QFile::decodeName(path),
                    [path] { return __real_unlink(path); });
}
}
