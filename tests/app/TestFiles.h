#pragma once

#include <memory>
#include <QByteArray>
#include <QString>
#include <QStringList>

// Files and content for the transfer tests.

// size bytes that zlib cannot shrink; the same for the same seed.
QByteArray RandomBytes(qsizetype size, quint32 seed = 7);
// Text that zlib shrinks to a small fraction.
QByteArray Compressible(qsizetype size);
QByteArray Zlib(const QByteArray& data, int level = 1);
// The whole stream inflated; empty when it is not one complete stream.
QByteArray Inflate(const QByteArray& stream);
void WriteFile(const QString& path, const QByteArray& data);
// The file's bytes, "<missing>" when it cannot be read.
QByteArray ReadFile(const QString& path);
// Every entry of the folder, hidden ones too.
QStringList Listing(const QString& folder);

// A mount over a folder (or a file) for one test, undone by the destructor. Mounts live in a
// mount namespace of the test's main thread (and the programs it starts), so none outlives
// the test. Needs root (CAP_SYS_ADMIN): the factories give null where none can be made.
class Mount
{
public:
    // A tmpfs of `bytes` over folder.
    static std::unique_ptr<Mount> Tmpfs(const QString& folder, qint64 bytes);
    // The folder or file bound over itself with the mounts inside it, read-only (those
    // mounts keep what they were).
    static std::unique_ptr<Mount> ReadOnly(const QString& path);
    // The same, writable: made before a read-only mount over a folder holding it, a place
    // there that still takes writes.
    static std::unique_ptr<Mount> Writable(const QString& path);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    explicit Mount(QByteArray path) : m_path(std::move(path)) {}
    QByteArray m_path;
};
