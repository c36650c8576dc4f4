// Moves one file into a BLOB column and back out through the data layer, as the
// upload and download do, and reports the time and the peak memory of each step.
//
//   korvalen_bench_data measure <label> upload|upload-hash|download <Settings.udl> <file>
//       runs the step in a child process and prints "<label> seconds: ..." and
//       "<label> peak memory MiB: ..." (the child's peak resident set size)
//   korvalen_bench_data upload|upload-hash|download <Settings.udl> <file>
//       the step itself: table "files", record whose "filter" is 'bench',
//       columns "fname" and "content"; upload reads back the stored length,
//       upload-hash also the server's SHA-256 (the CheckHash setting). On
//       PostgreSQL an upload also prints "server peak memory MiB: ..." (the peak
//       resident set of its server process).

#include "BenchSupport.h"
#include "common/Error.h"
#include "common/Paths.h"
#include "data/Backend.h"
#include "data/Connection.h"
#include "data/TableDataset.h"

#include <cstdio>
#include <QCoreApplication>
#include <QFile>
#include <QSqlQuery>

using namespace korvalen;
using namespace korvalen::data;

namespace {

// The peak resident set of the PostgreSQL server process serving the connection, when the
// server runs on this machine.
void printServerPeak(Backend& backend)
{
    if (backend.settings().kind != ProviderKind::PostgreSql)
        return;
    QSqlQuery q = backend.exec(QStringLiteral("SELECT pg_backend_pid()"));
    if (!q.next())
        return;
    QFile status(QStringLiteral("/proc/%1/status").arg(q.value(0).toLongLong()));
    if (!status.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            std::printf("server peak memory MiB: %.1f\n",
                        line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0);
        }
    }
}

int step(const QString& what, const QString& udl, const QString& file)
{
    Connection connection;
    connection.setConnectionString(QStringLiteral("FILE NAME=") + udl);
    TableDataset ds(connection);
    ds.setTableName(QStringLiteral("files"));
    ds.setColumns({QStringLiteral("filter"), QStringLiteral("fname")});
    ds.setFilter(Filter::equals(QStringLiteral("filter"), QStringLiteral("bench")));
    ds.setFiltered(true);
    ds.open();
    qint64 chunks = 0;
    const BlobProgress progress = [&](qint64, qint64) { ++chunks; };
    if (what.startsWith(QLatin1String("upload"))) {
        connection.setHashCheck(what == QLatin1String("upload-hash"));
        ds.edit();
        ds.setFieldText(QStringLiteral("fname"), ExtractBareName(file));
        ds.loadBlobFromFile(QStringLiteral("content"), file, progress);
        ds.post();
        printServerPeak(connection.backend());
    } else {
        ds.saveBlobToFile(QStringLiteral("content"), file, progress);
    }
    return chunks > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        if (args.size() == 6 && args[1] == QLatin1String("measure"))
            return bench::MeasureChild(argv[0], args[2], args.mid(3));
        if (args.size() == 4 &&
            (args[1] == QLatin1String("upload") || args[1] == QLatin1String("upload-hash") ||
             args[1] == QLatin1String("download")))
            return step(args[1], args[2], args[3]);
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s measure <label> upload|upload-hash|download <Settings.udl> <file>\n",
                 argv[0]);
    return 2;
}
