// Compressed file copy benchmark: CompressFile and DecompressFile as the upload and download
// call them, against a plain zlib level-1 deflate and inflate of the same file, against
// `pigz -1 -z -p 2` (one zlib stream on two cores) and against inflating the stream in memory,
// and the peak memory of a copy for two file sizes. Prints one "name: value" line per figure.
//
//   bench_transfer [--mib N]          (default 256)
//   bench_transfer --peak-rss FILE    child mode: one upload-style compression and one
//                                     download-style decompression of FILE, then prints the
//                                     process's peak resident set in KiB ("" = do nothing)

#include "app/ProgressBar.h"
#include "BenchSupport.h"
#include "common/Error.h"
#include "transfer/ZvFileCompressAndBLOB.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QProcess>
#include <QTemporaryDir>
#include <sys/resource.h>
#include <time.h>
#include <type_traits>
#include <zlib.h>

using korvalen::CompressFile;
using korvalen::DecompressFile;

namespace {

constexpr int Repeats = 5;
constexpr qsizetype IoBlock = 64 * 1024;

void Print(const char* name, double value, int decimals)
{
    std::printf("transfer.%s: %.*f\n", name, decimals, value);
    std::fflush(stdout);
}

void Print(const char* name, qint64 value)
{
    std::printf("transfer.%s: %lld\n", name, static_cast<long long>(value));
    std::fflush(stdout);
}

[[noreturn]] void Die(const QString& text)
{
    std::fprintf(stderr, "bench_transfer: %s\n", qPrintable(text));
    std::exit(1);
}

void Generate(const QString& path, qint64 size)
{
    const QString error = korvalen::bench::WriteSemiCompressible(path, size);
    if (!error.isEmpty())
        Die(error);
}

// Plain zlib, file to file: 64 KiB reads, output written in whole 64 KiB blocks (the
// cheapest pattern), no chunks, progress or pump.
struct PlainFiles
{
    PlainFiles(const QString& from, const QString& to) : in(from), out(to)
    {
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered) ||
            !out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            Die(QStringLiteral("cannot open the benchmark files"));
    }

    qint64 read(z_stream& s)
    {
        const qint64 n = in.read(inBlock.get(), IoBlock);
        s.next_in = reinterpret_cast<Bytef*>(inBlock.get());
        s.avail_in = uInt(std::max<qint64>(n, 0));
        return n;
    }

    // Writes the output block when full (or, with `all`, whatever it holds).
    void write(z_stream& s, qsizetype outputBlock, bool all)
    {
        if (s.avail_out != 0 && !all)
            return;
        out.write(outBlock.get(), outputBlock - s.avail_out);
        s.next_out = reinterpret_cast<Bytef*>(outBlock.get());
        s.avail_out = uInt(outputBlock);
    }

    QFile in, out;
    std::unique_ptr<char[]> inBlock{new char[IoBlock]}, outBlock{new char[IoBlock]};
};

void PlainDeflate(const QString& from, const QString& to)
{
    PlainFiles files(from, to);
    z_stream s{};
    deflateInit(&s, Z_BEST_SPEED);
    files.write(s, IoBlock, true);
    for (;;) {
        const int flush = files.read(s) > 0 ? Z_NO_FLUSH : Z_FINISH;
        int code;
        do {
            code = deflate(&s, flush);
            files.write(s, IoBlock, false);
        } while (s.avail_in > 0 || (flush == Z_FINISH && code != Z_STREAM_END));
        if (flush == Z_FINISH)
            break;
    }
    files.write(s, IoBlock, true);
    deflateEnd(&s);
}

// outputBlock 1024 shows what asking zlib for one chunk at a time would cost.
void PlainInflate(const QString& from, const QString& to, qsizetype outputBlock = IoBlock)
{
    PlainFiles files(from, to);
    z_stream s{};
    inflateInit(&s);
    files.write(s, outputBlock, true);
    int code = Z_OK;
    while (code != Z_STREAM_END) {
        if (s.avail_in == 0 && files.read(s) <= 0)
            Die(QStringLiteral("the compressed file ended early"));
        code = inflate(&s, Z_NO_FLUSH);
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            Die(QStringLiteral("inflate failed"));
        files.write(s, outputBlock, code == Z_STREAM_END);
    }
    inflateEnd(&s);
}

// pigz on two cores writing one zlib stream at level 1, as the yardstick of a parallel
// compression.
void Pigz(const QString& from, const QString& to)
{
    QProcess pigz;
    pigz.setStandardInputFile(from);
    pigz.setStandardOutputFile(to);
    pigz.start(QStringLiteral("pigz"),
               {QStringLiteral("-1"), QStringLiteral("-z"), QStringLiteral("-p"),
                QStringLiteral("2"), QStringLiteral("-c")});
    if (!pigz.waitForFinished(-1) || pigz.exitStatus() != QProcess::NormalExit ||
        pigz.exitCode() != 0)
        Die(QStringLiteral("pigz failed (scripts/deps test installs it)"));
}

// zlib alone inflating a stream held in memory into a reused buffer: no file is read or
// written.
void InflateInMemory(const QByteArray& stream)
{
    static char out[IoBlock];
    z_stream s{};
    inflateInit(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    s.avail_in = uInt(stream.size());
    int code = Z_OK;
    while (code == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(out);
        s.avail_out = sizeof out;
        code = inflate(&s, Z_NO_FLUSH);
    }
    inflateEnd(&s);
    if (code != Z_STREAM_END)
        Die(QStringLiteral("inflate failed"));
}

double CpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Timing
{
    double wall = 1e300; // seconds
    double cpu = 1e300;  // seconds of this process's CPU time, untouched by a busy machine
};

// One timed run, and what has to happen before it without being timed.
struct Run
{
    template <typename F>
    requires std::is_invocable_v<F> Run(F timed) : timed(std::move(timed)) {}
    template <typename F, typename P>
    Run(F timed, P untimed) : timed(std::move(timed)), before(std::move(untimed))
    {}
    std::function<void()> timed;
    std::function<void()> before;
};

// Best of a few runs of each. The runs take turns, so that a passing load on the machine
// falls on all of them alike.
QList<Timing> Time(const QList<Run>& runs)
{
    QList<Timing> best(runs.size());
    for (int i = 0; i < Repeats; ++i) {
        for (qsizetype r = 0; r < runs.size(); ++r) {
            if (runs[r].before)
                runs[r].before();
            QElapsedTimer timer;
            timer.start();
            const double cpu = CpuSeconds();
            runs[r].timed();
            best[r].cpu = std::min(best[r].cpu, CpuSeconds() - cpu);
            best[r].wall = std::min(best[r].wall, double(timer.nsecsElapsed()) / 1e9);
        }
    }
    return best;
}

// The copies exactly as the upload and the download make them.
void Upload(const QString& from, const QString& to, ProgressBar& bar)
{
    QString failure;
    CompressFile(from, to, 1, true, true, &bar, 0, 50, QStringLiteral("Position"), &failure);
    if (!failure.isEmpty())
        Die(failure);
}

void Download(const QString& from, const QString& to, ProgressBar& bar)
{
    if (!DecompressFile(from, to, true, true, &bar, 50, 100, QStringLiteral("Position")))
        Die(QStringLiteral("DecompressFile rejected its own output"));
}

qint64 PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

int ChildPeakRss(const QString& file)
{
    ProgressBar bar;
    bar.show();
    if (!file.isEmpty()) {
        Upload(file, file + QStringLiteral(".rss.z"), bar);
        Download(file + QStringLiteral(".rss.z"), file + QStringLiteral(".rss.out"), bar);
        QFile::remove(file + QStringLiteral(".rss.z"));
        QFile::remove(file + QStringLiteral(".rss.out"));
    }
    std::printf("%lld\n", static_cast<long long>(PeakRssKiB()));
    return 0;
}

qint64 MeasureChildPeakRss(const QString& file)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peak-rss"), file});
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        Die(QStringLiteral("the memory probe failed"));
    return child.readAllStandardOutput().trimmed().toLongLong();
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3 && args[1] == QStringLiteral("--peak-rss"))
        return ChildPeakRss(args[2]);
    qint64 mib = 256;
    if (args.size() == 3 && args[1] == QStringLiteral("--mib"))
        mib = args[2].toLongLong();
    if (mib <= 0)
        Die(QStringLiteral("usage: bench_transfer [--mib N]"));

    try {
        QTemporaryDir dir;
        if (!dir.isValid())
            Die(QStringLiteral("no temporary folder"));
        const QString source = dir.filePath(QStringLiteral("source.bin"));
        const QString packed = dir.filePath(QStringLiteral("packed.z"));
        const QString plainPacked = dir.filePath(QStringLiteral("plain.z"));
        const QString pigzPacked = dir.filePath(QStringLiteral("pigz.z"));
        const QString back = dir.filePath(QStringLiteral("back.bin"));
        Generate(source, mib << 20);
        Print("file_mib", mib);

        // Peak memory of one upload-style and one download-style copy, per file size. First,
        // while this process is small: a child inherits its parent's peak resident set, and
        // the in-memory inflate below holds the whole stream.
        Print("peak_rss_idle_kib", MeasureChildPeakRss(QString()));
        const QString small = dir.filePath(QStringLiteral("small.bin"));
        Generate(small, qint64(16) << 20);
        Print("peak_rss_16mib_kib", MeasureChildPeakRss(small));
        Print(qPrintable(QStringLiteral("peak_rss_%1mib_kib").arg(mib)),
              MeasureChildPeakRss(source));
        QFile::remove(small);

        ProgressBar bar;
        bar.show();

        // Compression.
        const QList<Timing> compress = Time({
            [&] { PlainDeflate(source, plainPacked); },
            [&] { Upload(source, packed, bar); },
            [&] { CompressFile(source, packed, 1, false, true, nullptr, 0, 50, QString()); },
            [&] { Pigz(source, pigzPacked); },
        });
        const double deflateSeconds = compress[0].wall;
        const double compressSeconds = compress[1].wall;
        const double compressBareSeconds = compress[2].wall;
        Print("compressed_percent",
              qint64(CompressFile(source, packed, 1, false, true, nullptr, 0, 50, QString())));
        Print("deflate_plain_s", deflateSeconds, 3);
        Print("compress_file_s", compressSeconds, 3);
        Print("compress_file_no_pump_no_progress_s", compressBareSeconds, 3);
        Print("compress_ratio", compressSeconds / deflateSeconds, 3);
        Print("compress_ratio_cpu", compress[1].cpu / compress[0].cpu, 3);
        Print("pigz_1_z_p2_s", compress[3].wall, 3);
        Print("compress_vs_pigz_ratio", compressSeconds / compress[3].wall, 3);
        const auto sizeOf = [](const QString& path) { return QFileInfo(path).size(); };
        Print("compressed_bytes", sizeOf(packed));
        Print("compressed_bytes_one_core_zlib", sizeOf(plainPacked));
        Print("compressed_bytes_pigz", sizeOf(pigzPacked));
        Print("compressed_size_vs_one_core_ratio",
              double(sizeOf(packed)) / double(sizeOf(plainPacked)), 4);
        {
            QFile stream(packed);
            if (!stream.open(QIODevice::ReadOnly) || stream.read(2) != QByteArray::fromHex("7801"))
                Die(QStringLiteral("the compressed stream does not start with 78 01"));
        }

        // Decompression of the same stream.
        QByteArray inMemory;
        {
            QFile stream(packed);
            if (!stream.open(QIODevice::ReadOnly))
                Die(QStringLiteral("cannot read the compressed file"));
            inMemory = stream.readAll();
        }
        // The download inflates into a file it has just created (the destination's new
        // copy), so the copies write new files here too. Emptying a file that holds the
        // output of the run before costs the system about a tenth of the inflate itself; the
        // last figure shows a copy that pays it.
        const auto newBack = [&] { QFile::remove(back); };
        const QList<Timing> decompress = Time({
            {[&] { PlainInflate(packed, back); }, newBack},
            {[&] { Download(packed, back, bar); }, newBack},
            {[&] { DecompressFile(packed, back, false, true, nullptr, 50, 100, QString()); },
             newBack},
            // What asking zlib for one 1024-byte chunk at a time would cost; DecompressFile
            // lets zlib fill whole blocks and then cuts them into chunks.
            {[&] { PlainInflate(packed, back, 1024); }, newBack},
            [&] { InflateInMemory(inMemory); },
            // Over the output of the run before, which Create empties first.
            [&] { Download(packed, back, bar); },
        });
        inMemory.clear();
        const double inflateSeconds = decompress[0].wall;
        const double decompressSeconds = decompress[1].wall;
        const double decompressBareSeconds = decompress[2].wall;
        Print("inflate_plain_s", inflateSeconds, 3);
        Print("decompress_file_s", decompressSeconds, 3);
        Print("decompress_file_no_pump_no_progress_s", decompressBareSeconds, 3);
        Print("decompress_ratio", decompressSeconds / inflateSeconds, 3);
        Print("decompress_ratio_cpu", decompress[1].cpu / decompress[0].cpu, 3);
        Print("inflate_1024_byte_requests_s", decompress[3].wall, 3);
        Print("inflate_in_memory_s", decompress[4].wall, 3);
        Print("decompress_vs_in_memory_ratio", decompressSeconds / decompress[4].wall, 3);
        // Processor time of all of the copy's threads: what the wall-time ratio comes to on
        // a machine without a core to spare.
        Print("decompress_vs_in_memory_ratio_cpu", decompress[1].cpu / decompress[4].cpu, 3);
        Print("decompress_file_over_existing_s", decompress[5].wall, 3);
        Print("decompress_over_existing_vs_in_memory_ratio",
              decompress[5].wall / decompress[4].wall, 3);

        // A small file, as the command line's batches move them: what starting the threads
        // of a copy costs next to the copy itself. Mean of many copies.
        {
            constexpr int Copies = 200;
            const QString little = dir.filePath(QStringLiteral("little.bin"));
            const QString littlePacked = dir.filePath(QStringLiteral("little.z"));
            const QString littlePlain = dir.filePath(QStringLiteral("little.plain.z"));
            Generate(little, 100 * 1024);
            const auto mean = [](const std::function<void()>& run) {
                QElapsedTimer timer;
                timer.start();
                for (int i = 0; i < Copies; ++i)
                    run();
                return double(timer.nsecsElapsed()) / 1e3 / Copies;
            };
            const double deflateUs = mean([&] { PlainDeflate(little, littlePlain); });
            const double compressUs = mean([&] { Upload(little, littlePacked, bar); });
            const double inflateUs = mean([&] { PlainInflate(littlePacked, back); });
            const double decompressUs = mean([&] { Download(littlePacked, back, bar); });
            Print("small_100kib_deflate_plain_us", deflateUs, 1);
            Print("small_100kib_compress_file_us", compressUs, 1);
            Print("small_100kib_compress_ratio", compressUs / deflateUs, 3);
            Print("small_100kib_inflate_plain_us", inflateUs, 1);
            Print("small_100kib_decompress_file_us", decompressUs, 1);
            Print("small_100kib_decompress_ratio", decompressUs / inflateUs, 3);
        }

        // What a pump and a progress update after every 1024-byte chunk would cost.
        constexpr int Calls = 200000;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < Calls; ++i)
            QCoreApplication::processEvents();
        const double pumpSeconds = double(timer.nsecsElapsed()) / 1e9 / Calls;
        const QMetaProperty position =
            bar.metaObject()->property(bar.metaObject()->indexOfProperty("Position"));
        timer.start();
        for (int i = 0; i < Calls; ++i)
            position.write(&bar, 25 + (i >> 12) % 2); // mostly unchanged, as in a real copy
        const double writeSeconds = double(timer.nsecsElapsed()) / 1e9 / Calls;
        const double chunks = double(mib << 20) / 1024;
        Print("pump_call_us", pumpSeconds * 1e6, 3);
        Print("progress_write_us", writeSeconds * 1e6, 3);
        // Estimated ratios had the copies pumped and set progress after every chunk.
        Print("per_chunk_updates_compress_ratio_estimate",
              (compressBareSeconds + chunks * (pumpSeconds + writeSeconds)) / deflateSeconds, 3);
        Print("per_chunk_updates_decompress_ratio_estimate",
              (decompressBareSeconds + chunks * (pumpSeconds + writeSeconds)) / inflateSeconds, 3);

    } catch (const korvalen::Error& error) {
        Die(error.message());
    }
    return 0;
}
