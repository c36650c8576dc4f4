#pragma once

#include "transfer/PosixFile.h"

#include <chrono>
#include <functional>
#include <QPointer>
#include <QString>

class QObject;

// File handling of the upload and download: the staging folder, the staged file, the
// user's destination and plain chunked copies. Used by ExportFile and ImportFile.

namespace korvalen::staging {

// How a transfer waits for a staged name (or the staging folder) that another transfer
// holds. A zero limit refuses at once, as the window does.
struct StagingWait
{
    std::chrono::milliseconds limit{0};
    // Told once, when the wait begins, what is held: a sentence for the user.
    std::function<void(const QString& held)> waiting;
};

// Holds one staged name of the staging folder for one transfer, so that no other transfer,
// in this copy of the program or another, creates, empties, reads or deletes a staged file of
// that name meanwhile (the name folded to one case: a folder on a file system that ignores
// case gives "A.txt" and "a.txt" one file). Transfers of different names run side by side.
//
// The name is held by binding a socket to an abstract address made of the folder's device,
// inode and the name (Linux; released by the system when the program ends, however it ends);
// the folder itself is held with a shared flock, so that a program holding it exclusively (an
// older copy of Korvalen, which holds the whole folder) and this one keep out of each other.
// Where no such socket can be bound, the folder is held exclusively instead. A held name or
// folder is waited for as StagingWait says, cancel requests (common/Cancel.h) looked at every
// 50 ms; when the limit passes an Error says what is held. A folder that cannot be opened (a
// missing one) or locked (a file system without flock on folders) is used without the lock:
// the staged file's creation then reports what is wrong.
class StagingLock
{
public:
    StagingLock(const QString& folder, const QString& name, const StagingWait& wait = {});
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;

private:
    posix::Fd m_folder;
    posix::Fd m_name;
};

// The staged file of one transfer. claim() creates it, or empties a file an earlier run
// left there, never through a symbolic link and never over anything but a regular file;
// from then on the file is this transfer's and remove() (or the destructor) deletes it.
// A file that was never claimed is never deleted.
class StagedFile
{
public:
    explicit StagedFile(QString path);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const QString& path() const { return m_path; }
    void claim();
    // Deletes the file if it was claimed; a failed deletion is not reported.
    void remove() noexcept;

private:
    QString m_path;
    bool m_claimed = false;
};

// Whether two paths name the same existing file (symbolic links followed, hard links
// included).
bool SameFile(const QString& a, const QString& b);

// Raises an Error naming the file unless it exists and is a regular file (symbolic links
// followed): a folder or a device is no file to store.
void CheckRegularFile(const QString& path);

// Copies source into dest (created or emptied) in chunks, pumping events as it goes.
// With a progress target its "Position" runs from min to max with the bytes copied.
// Read and write failures raise an Error naming the file.
void CopyInChunks(const QString& source, const QString& dest, const QPointer<QObject>& progress,
                  int min, int max);

// The user's destination, written as a new file in its folder and renamed over it once
// complete: a failure leaves a file already there as it was, and the new file is removed.
// An existing destination keeps its permissions; a symbolic link is written through.
class DestinationFile
{
public:
    explicit DestinationFile(const QString& dest);
    ~DestinationFile();
    DestinationFile(const DestinationFile&) = delete;
    DestinationFile& operator=(const DestinationFile&) = delete;

    // The file to write into.
    const QString& writePath() const { return m_temp; }
    const QString& destination() const { return m_dest; }
    // Puts the written file in place of the destination.
    void commit();

private:
    QString m_dest;
    QString m_temp;
    bool m_committed = false;
};

} // namespace korvalen::staging
