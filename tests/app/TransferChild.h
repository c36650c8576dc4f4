#pragma once

#include "AppFixture.h"

#include <QElapsedTimer>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

// Drives the test program transfer_child (see transfer_child.cpp): the real upload and
// download in a process of its own, on the Settings.udl of an exe folder, which a test can
// kill, hold at a phase, or run several times at once.
class TransferChild
{
public:
    TransferChild(const QString& exeFolder, const QString& table);
    ~TransferChild();
    TransferChild(const TransferChild&) = delete;
    TransferChild& operator=(const TransferChild&) = delete;

    // Sends a command; hold names a phase to stop at until go().
    void upload(const QString& value, const QString& file, bool compress, const QString& hold = {});
    void download(const QString& value, const QString& dest, const QString& hold = {});
    void go();
    // Ends the input; the program then exits.
    void quit();

    // Reads up to the first line starting with prefix, or the command's last line if that
    // comes first, and returns it; empty when the program printed neither in time or ended.
    // Phases on the way are recorded.
    QString waitFor(const QString& prefix, int timeoutMs = 120000);
    // The command's last line: "ok", "error <text>" or "message <text>".
    QString result(int timeoutMs = 120000);
    // SIGKILL; returns the lines it printed before it died (its phases are recorded).
    QStringList kill();

    // The current command's phases and when each arrived, in ms after the command was sent.
    QList<QPair<QString, qint64>> phases;
    QString lastPhase() const { return phases.isEmpty() ? QString() : phases.last().first; }
    qint64 elapsed() const { return m_sent.elapsed(); }
    QProcess process;

private:
    void send(const QStringList& fields);
    // One line when it is there, after waiting at most timeoutMs.
    bool nextLine(QString& line, int timeoutMs);
    void record(const QString& line);

    QElapsedTimer m_sent;
};

// A table of intervals "r1".."rN" (Id, Interval, FileName, Content) in a database of the
// test's own (a SQLite file, or a table on the test PostgreSQL server), and an exe folder
// whose Settings.udl names it, for transfer_child.
struct ChildTable
{
    ChildTable(const QString& backend, int records);
    static QString value(int id) { return QStringLiteral("r%1").arg(id); }
    // What record `id` holds; a null value reads as empty.
    QString name(int id);
    QByteArray content(int id);
    void store(int id, const QVariant& name, const QVariant& content);
    QString temp() const { return folder.file(QStringLiteral("temp")); }
    // True once no session holds or awaits a lock on the table: on PostgreSQL, the session
    // of a killed program has then ended. Waits up to 30 s.
    bool waitUnlocked();

    TestFolder folder;
    TestDatabase db;
    QString table;
};
