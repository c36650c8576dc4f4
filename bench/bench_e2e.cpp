// End-to-end upload and download as the main window's commands run them: ExportFile and
// ImportFile with the data module's kind of dialog (scripted), the window's progress bar
// and status bar shown offscreen, the working table as a reload leaves it, and the staging
// folder of an exe folder. Reports the time and the peak memory of each step.
//
//   korvalen_bench_e2e generate <file> <bytes>
//       writes semi-compressible content (text-like runs and random runs; zlib level 1
//       brings it to roughly half)
//   korvalen_bench_e2e measure <label> upload|download <exe folder> <file> <compress 0|1>
//       runs the step in a child process and prints "<label> seconds: ..." and
//       "<label> peak memory MiB: ..." (the child's peak resident set size)
//   korvalen_bench_e2e upload|download <exe folder> <file> <compress 0|1>
//       the step itself, on <exe folder>/Settings.udl: table "files", the record whose
//       "filter" is 'bench', columns "fname" and "content"; <file> is what the open dialog
//       answers (upload) or the save dialog (download). Prints "stall ms: ...": the longest
//       time in which a 10 ms timer on the main thread did not fire during the command
//       (the window frozen that long)

#include "app/Controls.h"
#include "app/FileDialogs.h"
#include "app/ProgressBar.h"
#include "BenchSupport.h"
#include "common/Error.h"
#include "common/Paths.h"
#include "data/Connection.h"
#include "data/TableDataset.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <algorithm>
#include <cstdio>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QVBoxLayout>

using namespace korvalen;

namespace {

int Step(const QString& what, const QString& folder, const QString& file, bool compress)
{
    SetExeFolderForTesting(folder);

    // The main window's bars, shown (offscreen), so the pumps paint as they would.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* bar = new ProgressBar(&window);
    auto* status = new StatusBar({200, 200, 50}, &window);
    layout->addWidget(bar);
    layout->addWidget(status);
    window.show();

    TFileDialog::setRunner([&file](const TFileDialog::Request&) { return file; });
    TFileDialog dialog(what == QLatin1String("upload") ? TFileDialog::Kind::Open
                                                       : TFileDialog::Kind::Save,
                       QStringLiteral("Все файлы|*.*"));

    data::Connection connection;
    connection.setConnectionString(QStringLiteral("FILE NAME=") + ExeFolder() +
                                   QStringLiteral("Settings.udl"));
    data::TableDataset table(connection);
    table.setTableName(QStringLiteral("files"));
    // As the list's reload leaves it.
    table.setColumns({QStringLiteral("filter")});
    table.open();

    int moves = 0;
    QObject::connect(bar, &QProgressBar::valueChanged, [&moves] { ++moves; });

    // A timer that stops firing while a statement or a loop holds the thread.
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 stall = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        stall = std::max(stall, now - lastTick);
        lastTick = now;
    });
    clock.start();
    tick.start();
    if (what == QLatin1String("upload"))
        ExportFile(QStringLiteral("bench"), QStringLiteral("filter"), QStringLiteral("fname"),
                   QStringLiteral("content"), table, *status, dialog, bar, compress);
    else
        ImportFile(QStringLiteral("bench"), QStringLiteral("filter"), QStringLiteral("fname"),
                   QStringLiteral("content"), table, *status, dialog, bar);
    tick.stop();
    stall = std::max(stall, clock.elapsed() - lastTick);
    std::printf("stall ms: %lld\n", static_cast<long long>(stall));
    std::fflush(stdout);
    if (moves < 4) {
        std::fprintf(stderr, "the progress bar did not move\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "generate" && argc == 4) {
        const QString error = bench::WriteSemiCompressible(QString::fromLocal8Bit(argv[2]),
                                                           QByteArray(argv[3]).toLongLong());
        if (!error.isEmpty())
            std::fprintf(stderr, "%s\n", qPrintable(error));
        return error.isEmpty() ? 0 : 1;
    }
    if (mode == "measure" && argc == 7) {
        QStringList args;
        for (int i = 3; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return bench::MeasureChild(argv[0], QString::fromLocal8Bit(argv[2]), args);
    }
    if ((mode == "upload" || mode == "download") && argc == 5) {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Korvalen"));
        try {
            return Step(QString::fromLatin1(mode), QString::fromLocal8Bit(argv[2]),
                        QString::fromLocal8Bit(argv[3]), QByteArray(argv[4]) == "1");
        } catch (const Error& e) {
            std::fprintf(stderr, "%s\n", qPrintable(e.message()));
            return 1;
        }
    }
    std::fprintf(stderr,
                 "usage: %s generate <file> <bytes>\n"
                 "       %s measure <label> upload|download <exe folder> <file> <0|1>\n",
                 argv[0], argv[0]);
    return 2;
}
