#pragma once

#include <QString>

// Holds one call of the program under test while it is under way, so that a test can see
// what the window does meanwhile: fsync, fdatasync, rename and unlink made by the program's
// own code (the test links with -Wl,--wrap for them), or a point the test reaches itself
// (a database's commit hook). The held call waits until the test releases it, at most
// 20 s, and then goes on, or fails with the errno value given.
namespace held {

enum class Call
{
    Fsync,
    Fdatasync,
    Rename, // matched by its new path
    Unlink,
    Commit // reached through reach()
};

// Holds the first call of that kind on path (or on any path starting with it, prefix).
void hold(Call call, const QString& path, bool prefix = false, int failWith = 0);
// Forgets the hold and what it saw.
void clear();
// Whether the held call is waiting now.
bool waiting();
// Lets it go on.
void release();
// Whether a held call ran, and whether that was on the thread that set the hold.
bool ran();
bool ranOnHoldingThread();
// Called at a point of the test's own: holds it when it matches. Returns the errno value to
// fail with (0: go on).
int reach(Call call, const QString& path);
// The path an open descriptor names.
QString pathOfFd(int fd);

} // namespace held
