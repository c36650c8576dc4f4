/*
 * Runs transfer_child as a child process, exchanging lines over its standard input and output, and
 * sets up the table it works on. Each command is one tab-separated line; waitFor() and result()
 * then read through nextLine(), which records phases, until a result line ends the command. Output
 * is read only inside these methods and kill(), so a phase's time is when the test read it. Read a
 * command's result before sending the next, or its leftover lines are taken for the new command's.
 */
#include "TransferChild.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

TransferChild::TransferChild(const QString& exeFolder, const QString& table)
{
    // The child's error output goes to the test's own, so it never mixes with the lines parsed
    // here.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/transfer_child"),
                  {exeFolder, table});
    process.waitForStarted();
}

TransferChild::~TransferChild()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

void TransferChild::send(const QStringList& fields)
{
    phases.clear();
    m_sent.start();
    // Fields are not escaped: a tab or line break inside one would split it.
    process.write(fields.join(QLatin1Char('\t')).toUtf8() + '\n');
    process.waitForBytesWritten();
}

void TransferChild::upload(const QString& value, const QString& file, bool compress,
                           const QString& hold)
{
    // Without a hold the last field is sent empty, so the line has five fields either way.
    send({QStringLiteral("upload"), value, file,
          compress ? QStringLiteral("1") : QStringLiteral("0"), hold});
}

void TransferChild::download(const QString& value, const QString& dest, const QString& hold)
{
    send({QStringLiteral("download"), value, dest, hold});
}

void TransferChild::go()
{
    process.write("go\n");
    process.waitForBytesWritten();
}

void TransferChild::quit()
{
    process.closeWriteChannel();
    process.waitForFinished(60000);
}

void TransferChild::record(const QString& line)
{
    if (line.startsWith(QLatin1String("phase ")))
        phases.append({line.mid(6), m_sent.elapsed()});
}

bool TransferChild::nextLine(QString& line, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Buffered lines are tried before the process state and the deadline, so they are still
    // returned after the child has died or with a timeout of 0; kill() depends on this.
    while (!process.canReadLine()) {
        if (process.state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        // The time left may have dropped to 0 since the check above; the floor keeps the wait at 1
        // ms.
        process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    // canReadLine() ensured a line break at the end, which is cut off here.
    line = QString::fromUtf8(process.readLine()).chopped(1);
    record(line);
    return true;
}

namespace {

bool IsResult(const QString& line)
{
    return line == QLatin1String("ok") || line.startsWith(QLatin1String("error ")) ||
           line.startsWith(QLatin1String("message "));
}

} // namespace

QString TransferChild::waitFor(const QString& prefix, int timeoutMs)
{
    // One deadline covers all lines read: with 1000 ms and a line after 400, the next has 600
    // left.
    const QDeadlineTimer deadline(timeoutMs);
    QString line;
    while (nextLine(line, int(deadline.remainingTime()))) {
        if (line.startsWith(prefix) || IsResult(line))
            return line;
    }
    return {};
}

QString TransferChild::result(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QString line;
    while (nextLine(line, int(deadline.remainingTime()))) {
        if (IsResult(line))
            return line;
    }
    return {};
}

QStringList TransferChild::kill()
{
    process.kill();
    process.waitForFinished();
    QStringList lines;
    QString line;
    // The child has ended, so this only empties the buffer; a last line cut off before its line
    // break is left out.
    while (nextLine(line, 0))
        lines << line;
    return lines;
}

// db is built from folder.path(), so folder must stay declared before db.
ChildTable::ChildTable(const QString& backend, int records) : db(backend, folder.path())
{
    table = db.table(QStringLiteral("Files"));
    QVariantList values;
    // Ascending order matters: name(), content() and store() find the record of value(id) by Id =
    // id.
    for (int id = 1; id <= records; ++id)
        values << value(id);
    db.createIntervals(table, values);
    folder.writeUdl(db.initString());
}

QString ChildTable::name(int id)
{
    // A table name cannot be a bound value, so it is put into the text; the quotes keep PostgreSQL
    // from folding its case.
    return db
        .value(QStringLiteral("SELECT \"FileName\" FROM \"%1\" WHERE \"Id\" = ?").arg(table), {id})
        .toString();
}

QByteArray ChildTable::content(int id)
{
    return db
        .value(QStringLiteral("SELECT \"Content\" FROM \"%1\" WHERE \"Id\" = ?").arg(table), {id})
        .toByteArray();
}

void ChildTable::store(int id, const QVariant& name, const QVariant& content)
{
    db.exec(QStringLiteral("UPDATE \"%1\" SET \"FileName\" = ?, \"Content\" = ? WHERE \"Id\" = ?")
                .arg(table),
            {name, content, id});
}

bool ChildTable::waitUnlocked()
{
    if (!db.isPostgres())
        return true; // SQLite: the next user of the file rolls a dead writer's journal back
    const QDeadlineTimer deadline(30000);
    // pg_locks lists waiting requests as well as held locks. This query reads only the catalogs,
    // so it does not count itself.
    while (db.value(QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                   "l.relation WHERE c.relname = ?"),
                    {table})
               .toInt() > 0) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}
