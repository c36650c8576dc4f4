// Moves one file into a BLOB column and back out through the data layer, as the
// upload and download do, and reports the time and the peak memory of each step.
//
//   korvalen_bench_data measure <label> upload|download <Settings.udl> <file>
//       runs the step in a child process and prints "<label> seconds: ..." and
//       "<label> peak memory MiB: ..." (the child's peak resident set size)
//   korvalen_bench_data upload|download <Settings.udl> <file>
//       the step itself: table "files", record whose "filter" is 'bench',
//       columns "fname" and "content"

#include "BenchSupport.h"
#include "common/Error.h"
#include "common/Paths.h"
#include "data/Connection.h"
#include "data/TableDataset.h"

#include <cstdio>
#include <QCoreApplication>

using namespace korvalen;
using namespace korvalen::data;

namespace {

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
    if (what == QLatin1String("upload")) {
        ds.edit();
        ds.setFieldText(QStringLiteral("fname"), ExtractBareName(file));
        ds.loadBlobFromFile(QStringLiteral("content"), file, progress);
        ds.post();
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
            (args[1] == QLatin1String("upload") || args[1] == QLatin1String("download")))
            return step(args[1], args[2], args[3]);
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    std::fprintf(stderr, "usage: %s measure <label> upload|download <Settings.udl> <file>\n",
                 argv[0]);
    return 2;
}
