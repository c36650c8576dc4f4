#include "transfer/ZvFileCompressAndBLOB.h"

#include "common/Cancel.h"
#include "common/Error.h"
#include "common/MessageBox.h"
#include "common/Paths.h"
#include "data/Backend.h"
#include "data/TableDataset.h"
#include "transfer/BlockPipe.h"
#include "transfer/ParallelDeflate.h"
#include "transfer/PosixFile.h"
#include "transfer/StagingFiles.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QObject>
#include <QPointer>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace korvalen {

namespace {

constexpr qsizetype ChunkSize = 1024;
// Buffers of the stream checks: whole multiples of a chunk.
constexpr qsizetype BlockSize = 64 * ChunkSize;
// What each inflate call fills: whole chunks, so that a fault found in it is cut at a chunk.
constexpr qsizetype OutputBlockSize = pipe::IoBlockSize;
static_assert(OutputBlockSize % ChunkSize == 0);
// Progress and the message pump run at most this often (and after the first chunk).
constexpr qint64 TickMs = 5;
// Chunks between two readings of the clock that times them.
constexpr int ClockEveryChunks = 16;

QString FullPath(const QString& path)
{
    return QFileInfo(path).absoluteFilePath();
}

int ToInt(double value)
{
    if (value >= double(INT_MAX))
        return INT_MAX;
    if (value <= double(INT_MIN))
        return INT_MIN;
    return int(value);
}

// Rounds to the nearest integer, halves to even (the default floating-point rounding mode).
double RoundHalfEven(double value)
{
    return std::nearbyint(value);
}

// An open file, held with an exclusive advisory lock when it is a regular file.
class LockedFile
{
public:
    enum class Mode
    {
        Read,
        Create,
        Existing
    };

    LockedFile(const QString& path, Mode mode) : m_path(FullPath(path))
    {
        // Never O_TRUNC: the file is truncated only once the lock is held.
        const int flags = mode == Mode::Read     ? O_RDONLY
                          : mode == Mode::Create ? O_WRONLY | O_CREAT
                                                 : O_WRONLY;
        const int fd = posix::Open(path, flags);
        if (fd < 0) {
            const QString text =
                mode == Mode::Read ? QStringLiteral("Не удалось открыть файл «%1»: %2")
                : mode == Mode::Create
                    ? QStringLiteral("Не удалось создать файл «%1»: %2")
                    : QStringLiteral("Не удалось открыть файл «%1» для записи: %2");
            fail(text, errno);
        }
        m_fd.reset(fd);

        struct stat info
        {};
        if (::fstat(fd, &info) != 0)
            fail(QStringLiteral("Не удалось получить сведения о файле «%1»: %2"), errno);
        if (!S_ISREG(info.st_mode))
            return;

        int locked = posix::Flock(fd, LOCK_EX);
        // NFS emulates flock with byte-range locks, where an exclusive lock needs a file open
        // for writing. For Source a shared lock does the job there: it still keeps out every
        // copy that would write the file.
        if (locked != 0 && errno == EBADF && mode == Mode::Read)
            locked = posix::Flock(fd, LOCK_SH);
        if (locked != 0) {
            if (errno == EWOULDBLOCK)
                fail(QStringLiteral("Файл «%1» занят: его использует другая программа или другая "
                                    "операция копирования"),
                     0);
            fail(QStringLiteral("Не удалось заблокировать файл «%1»: %2"), errno);
        }
        if (mode == Mode::Create && info.st_size != 0 && ::ftruncate(fd, 0) != 0)
            fail(QStringLiteral("Не удалось очистить файл «%1»: %2"), errno);
    }

    const QString& path() const { return m_path; }

    qint64 size() const
    {
        struct stat info
        {};
        if (::fstat(m_fd.get(), &info) != 0)
            fail(QStringLiteral("Не удалось получить сведения о файле «%1»: %2"), errno);
        return S_ISREG(info.st_mode) ? qint64(info.st_size) : 0;
    }

    // Up to size bytes; 0 only at the end of the file.
    qsizetype read(char* data, qsizetype size)
    {
        const qint64 n = posix::Read(m_fd.get(), data, size);
        if (n < 0)
            fail(QStringLiteral("Ошибка чтения файла «%1»: %2"), errno);
        return qsizetype(n);
    }

    void write(const char* data, qsizetype size)
    {
        if (const int error = posix::WriteAll(m_fd.get(), data, size))
            fail(WriteError(), error);
    }

    // Closes the file now, reporting a write error that close() brings to light.
    void close()
    {
        if (const int error = posix::CloseWritten(m_fd))
            fail(WriteError(), error);
    }

private:
    static QString WriteError() { return QStringLiteral("Ошибка записи в файл «%1»: %2"); }

    [[noreturn]] void fail(const QString& text, int error) const
    {
        throw Error(error ? text.arg(m_path, posix::Reason(error)) : text.arg(m_path));
    }

    QString m_path;
    posix::Fd m_fd;
};

class Inflater
{
public:
    Inflater()
    {
        const int code = inflateInit(&m_stream);
        if (code != Z_OK)
            throw Error(QStringLiteral("Не удалось начать распаковку zlib: %1")
                            .arg(ZlibReason(m_stream, code)));
    }
    ~Inflater() { inflateEnd(&m_stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream* operator->() { return &m_stream; }
    z_stream& stream() { return m_stream; }

private:
    z_stream m_stream{};
};

// What one inflate() call means for the copy.
enum class InflateStep
{
    Going,
    StreamEnd,
    Rejected
};

InflateStep Classify(const z_stream& stream, int code)
{
    switch (code) {
    case Z_OK:
        return InflateStep::Going;
    case Z_STREAM_END:
        return InflateStep::StreamEnd;
    case Z_BUF_ERROR:
        // No progress possible. Callers only ask with input and output space, so this
        // cannot repeat; treat it as more input being needed.
        return stream.avail_in == 0 ? InflateStep::Going : InflateStep::Rejected;
    case Z_MEM_ERROR:
        throw Error(QStringLiteral("Ошибка распаковки zlib: %1").arg(ZlibReason(stream, code)));
    default: // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        return InflateStep::Rejected;
    }
}

// Sets the progress target's property by name, and pumps events, on a time budget.
class ProgressReport
{
public:
    // Checks the target's property; the copy starts with start().
    ProgressReport(QObject* target, const QString& propName, bool processMessages, int min, int max)
        : m_target(target), m_processMessages(processMessages), m_min(min),
          m_range(double(max) - double(min))
    {
        if (!target)
            return;
        const QMetaObject* meta = target->metaObject();
        const int index = meta->indexOfProperty(propName.toUtf8().constData());
        if (index >= 0)
            m_property = meta->property(index);
        if (index < 0 || !m_property.isWritable() ||
            m_property.metaType() != QMetaType::fromType<int>())
            throw Error(
                QStringLiteral("У объекта %1 нет записываемого целочисленного свойства «%2»")
                    .arg(QString::fromLatin1(meta->className()), propName));
    }

    void start(qint64 sourceSize)
    {
        m_sourceSize = sourceSize;
        set(m_min);
    }

    // After each chunk; `copied` bytes so far.
    void chunkDone(qint64 copied, bool outgrow)
    {
        ThrowIfCancelRequested();
        // The clock is read every few chunks only: a chunk is copied in a few microseconds,
        // and reading the clock after each would be a noticeable part of that.
        if (m_tick.isValid()) {
            if (++m_sinceClock < ClockEveryChunks)
                return;
            m_sinceClock = 0;
            if (!m_tick.hasExpired(TickMs))
                return;
        }
        m_tick.start();
        if (m_processMessages)
            QCoreApplication::processEvents();
        set(valueAt(copied, outgrow));
    }

    // After the last chunk: the value the copy ends at.
    void finish(qint64 copied, bool outgrow) { set(valueAt(copied, outgrow)); }

private:
    // Decompression passes outgrow: once the output exceeds the size of Source, the scale
    // becomes range / copied, which pins the value at Max.
    int valueAt(qint64 copied, bool outgrow) const
    {
        double scale = m_sourceSize > 0 ? m_range / double(m_sourceSize) : m_range;
        if (outgrow && copied > m_sourceSize)
            scale = m_range / double(copied);
        return ToInt(double(m_min) + RoundHalfEven(double(copied) * scale));
    }

    void set(int value)
    {
        if (!m_target || (m_hasLast && value == m_last))
            return;
        m_property.write(m_target.data(), value);
        m_last = value;
        m_hasLast = true;
    }

    QPointer<QObject> m_target;
    QMetaProperty m_property;
    bool m_processMessages;
    int m_min;
    double m_range;
    qint64 m_sourceSize = 0;
    QElapsedTimer m_tick;
    int m_sinceClock = 0;
    int m_last = 0;
    bool m_hasLast = false;
};

int ZlibLevel(int code)
{
    switch (code) {
    case 1:
        return Z_BEST_SPEED;
    case 2:
        return Z_BEST_COMPRESSION;
    default:
        return Z_DEFAULT_COMPRESSION;
    }
}

LockedFile::Mode DestMode(bool create)
{
    return create ? LockedFile::Mode::Create : LockedFile::Mode::Existing;
}

} // namespace

StreamTooLarge::StreamTooLarge(qint64 limit)
    : Error(QStringLiteral("Сжатые данные больше %1").arg(data::sizeText(limit))), m_limit(limit)
{}

int CompressFile(const QString& Source, const QString& Dest, int Level, bool ProcessMessages,
                 bool Create, QObject* Progress, int Min, int Max, const QString& PropName,
                 QString* LoopFailure, qint64 DestLimit)
{
    if (LoopFailure)
        LoopFailure->clear();
    // The progress target is checked before any file is touched.
    ProgressReport progress(Progress, PropName, ProcessMessages, Min, Max);

    LockedFile source(Source, LockedFile::Mode::Read);
    LockedFile dest(Dest, DestMode(Create));
    const int level = ZlibLevel(Level);

    // Torn down after the threads that use them.
    pipe::BlockPool inputs(pipe::DeflateBlockSize);
    pipe::BlockPool outputs(pipe::DeflateBlockSize);
    std::deque<std::unique_ptr<pipe::DeflateJob>> jobs; // in stream order
    pipe::DeflateWorkers workers(level, pipe::DeflateThreadCount());
    // Enough jobs that no worker waits while the oldest one's output is handed on.
    const size_t maxJobs = size_t(2 * workers.threads());

    const qint64 sourceSize = source.size();
    progress.start(sourceSize);

    pipe::ReadAhead reader(
        inputs, [&source](char* data, qsizetype size) { return source.read(data, size); });
    pipe::WriteBehind writer(outputs,
                             [&dest](const char* data, qsizetype size) { dest.write(data, size); });

    uLong adler = adler32(0, nullptr, 0);
    qint64 streamed = 0; // bytes of the stream handed to the writer
    // Hands the oldest job's output to the writer; the last one gets the stream's Adler-32.
    const auto retire = [&] {
        pipe::DeflateJob& job = *jobs.front();
        workers.wait(job);
        if (!job.failure.isEmpty())
            throw Error(QStringLiteral("Ошибка сжатия zlib при записи в файл «%1»: %2")
                            .arg(dest.path(), job.failure));
        adler = adler32_combine(adler, job.adler, z_off_t(job.input.size));
        if (job.last)
            pipe::AppendAdler32(job.output, adler);
        streamed += job.output.size;
        if (DestLimit >= 0 && streamed > DestLimit)
            throw StreamTooLarge(DestLimit);
        inputs.put(std::move(job.input));
        writer.put(std::move(job.output));
        jobs.pop_front();
    };

    qint64 copied = 0;
    try {
        std::vector<char> dictionary;
        bool first = true;
        pipe::Block block = reader.next();
        for (;;) {
            for (qsizetype done = 0; done < block.size; done += ChunkSize) {
                copied += std::min(ChunkSize, block.size - done);
                progress.chunkDone(copied, false);
            }
            // Only the last block finishes the stream: a full block is last only when the
            // file ends right after it.
            pipe::Block following;
            bool last = block.atEnd;
            if (!last) {
                following = reader.next();
                last = following.size == 0;
            }
            auto job = std::make_unique<pipe::DeflateJob>();
            job->last = last;
            job->output = outputs.get();
            if (first)
                pipe::AppendZlibHeader(job->output, level);
            first = false;
            job->dictionary = std::move(dictionary);
            // A block that is not the last is full, and longer than the window.
            if (!last)
                dictionary.assign(block.data() + block.size - pipe::DeflateWindow,
                                  block.data() + block.size);
            job->input = std::move(block);
            workers.submit(*job);
            jobs.push_back(std::move(job));
            if (last)
                break;
            while (jobs.size() > maxJobs)
                retire();
            block = std::move(following);
        }
        // Everything before the last block is written within the loop, so that only a
        // failure while finishing the stream is raised.
        while (jobs.size() > 1)
            retire();
        writer.flush();
    } catch (const Cancelled&) {
        throw;
    } catch (const StreamTooLarge&) {
        throw;
    } catch (const Error& error) {
        // The stream is deliberately left unfinished: finishing it would make the bytes
        // read so far look like a complete file.
        if (LoopFailure)
            *LoopFailure = error.message();
        return 0;
    }
    progress.finish(copied, false);

    retire();
    writer.flush();
    const qint64 destSize = dest.size();
    dest.close();
    if (sourceSize == 0)
        return ToInt(double(destSize));
    return ToInt(RoundHalfEven(100.0 * double(destSize) / double(sourceSize)));
}

bool DecompressFile(const QString& Source, const QString& Dest, bool ProcessMessages, bool Create,
                    QObject* Progress, int Min, int Max, const QString& PropName)
{
    ProgressReport progress(Progress, PropName, ProcessMessages, Min, Max);

    LockedFile source(Source, LockedFile::Mode::Read);
    LockedFile dest(Dest, DestMode(Create));
    Inflater inflater;
    progress.start(source.size());

    // Source is read and Dest written on threads of their own while this one inflates.
    pipe::BlockPool inputs(pipe::IoBlockSize);
    pipe::BlockPool outputs(OutputBlockSize);
    pipe::ReadAhead reader(
        inputs, [&source](char* data, qsizetype size) { return source.read(data, size); });
    pipe::WriteBehind writer(outputs,
                             [&dest](const char* data, qsizetype size) { dest.write(data, size); });
    pipe::Block input;
    const auto readInput = [&] {
        inputs.put(std::move(input));
        input = reader.next();
        inflater->next_in = reinterpret_cast<Bytef*>(input.data());
        inflater->avail_in = uInt(input.size);
        return input.size;
    };

    // zlib fills a block of whole chunks at a time; the chunks in it are then written and
    // counted one by one, so the outcome is the same as asking for one chunk at a time.
    qint64 copied = 0;
    InflateStep step = InflateStep::Going;
    bool inputEnded = false;
    // Source has ended and zlib has nothing more to give for it. Until then inflate is asked
    // again even without input: a stream that ends early may still hold decoded bytes that
    // did not fit into the last block (the rest of a match).
    bool drained = false;
    for (;;) {
        pipe::Block output = outputs.get();
        inflater->next_out = reinterpret_cast<Bytef*>(output.data());
        inflater->avail_out = uInt(OutputBlockSize);
        while (inflater->avail_out > 0 && step == InflateStep::Going) {
            if (inflater->avail_in == 0 && !inputEnded && readInput() == 0)
                inputEnded = true;
            const uInt room = inflater->avail_out;
            step = Classify(inflater.stream(), inflate(&inflater.stream(), Z_NO_FLUSH));
            if (inputEnded && step == InflateStep::Going && inflater->avail_out == room) {
                drained = true;
                break;
            }
        }
        qsizetype decoded = OutputBlockSize - qsizetype(inflater->avail_out);
        // The chunk in which a fault was found is not written.
        if (step == InflateStep::Rejected)
            decoded -= decoded % ChunkSize;
        output.size = decoded;
        writer.put(std::move(output));
        for (qsizetype done = 0; done < decoded; done += ChunkSize) {
            copied += std::min(ChunkSize, decoded - done);
            progress.chunkDone(copied, true);
        }
        if (step != InflateStep::Going || drained)
            break;
    }
    progress.finish(copied, true);

    bool complete = step == InflateStep::StreamEnd;
    // Exactly one stream: nothing may follow it.
    if (complete && (inflater->avail_in > 0 || readInput() > 0))
        complete = false;

    writer.flush();
    dest.close();
    return complete;
}

struct ZlibStreamCheck::State
{
    enum class Status
    {
        Going,
        Ended,
        Failed
    };
    Inflater inflater;
    std::unique_ptr<unsigned char[]> scratch{new unsigned char[BlockSize]};
    Status status = Status::Going;
};

ZlibStreamCheck::ZlibStreamCheck() : d(std::make_unique<State>()) {}

ZlibStreamCheck::~ZlibStreamCheck() = default;

void ZlibStreamCheck::feed(QByteArrayView data)
{
    using Status = State::Status;
    z_stream& stream = d->inflater.stream();
    while (!data.isEmpty() && d->status == Status::Going) {
        // avail_in is 32 bits wide: large inputs go in parts.
        const qsizetype n = std::min<qsizetype>(data.size(), qsizetype(1) << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = uInt(n);
        data = data.sliced(n);
        while (stream.avail_in > 0 && d->status == Status::Going) {
            stream.next_out = d->scratch.get();
            stream.avail_out = uInt(BlockSize);
            switch (Classify(stream, inflate(&stream, Z_NO_FLUSH))) {
            case InflateStep::Going:
                break;
            case InflateStep::Rejected:
                d->status = Status::Failed;
                break;
            case InflateStep::StreamEnd:
                d->status = stream.avail_in == 0 ? Status::Ended : Status::Failed;
                break;
            }
        }
    }
    // Anything after the end of the stream.
    if (!data.isEmpty() && d->status == Status::Ended)
        d->status = Status::Failed;
}

bool ZlibStreamCheck::complete() const
{
    return d->status == State::Status::Ended;
}

bool IsCompleteZlibStream(const QString& path)
{
    LockedFile file(path, LockedFile::Mode::Read);
    const std::unique_ptr<char[]> block(new char[BlockSize]);
    ZlibStreamCheck check;
    while (const qsizetype n = file.read(block.get(), BlockSize))
        check.feed(QByteArrayView(block.get(), n));
    return check.complete();
}

bool IsCompleteZlibStream(QByteArrayView data)
{
    ZlibStreamCheck check;
    check.feed(data);
    return check.complete();
}

bool LooksLikeZlibHeader(QByteArrayView data)
{
    if (data.size() < 2)
        return false;
    const unsigned cmf = static_cast<unsigned char>(data[0]);
    const unsigned flg = static_cast<unsigned char>(data[1]);
    // Deflate with a window of at most 32 KiB, and the header's check bits.
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

namespace {

using data::Filter;
using data::TableDataset;
using staging::SetProgress;

const char* const Position = "Position";

// Moves the progress bar from `from` to `to` as BLOB content travels, and keeps the window
// painted, between the data layer's chunks.
data::BlobProgress BlobPump(const QPointer<QObject>& bar, int from, int to)
{
    auto pump = std::make_shared<staging::EventPump>();
    return [bar, from, to, pump](qint64 done, qint64 total) {
        (*pump)();
        if (total > 0)
            SetProgress(bar, Position,
                        from +
                            int(std::nearbyint(double(to - from) * double(done) / double(total))));
    };
}

// The working table read afresh, narrowed to the records whose filterField shows value (and
// to the one with the key, when one is given).
void OpenNarrowed(TableDataset& table, const QString& filterField, const QString& value,
                  const std::optional<QString>& key, const QString& alsoRead = {})
{
    table.setActive(false);
    QStringList columns = table.columns();
    if (!alsoRead.isEmpty() && !columns.isEmpty() && !columns.contains(alsoRead))
        table.setColumns(columns << alsoRead);
    const Filter equals = Filter::equals(filterField, value);
    table.setFilter(key ? equals.withRecord(*key) : equals);
    table.setFiltered(true);
    table.setActive(true);
}

// Active, every record, filtering left switched on with no filter.
void Unfilter(TableDataset& table)
{
    table.setActive(false);
    table.setFilter(Filter::none());
    table.setActive(true);
}

void LeaveTable(TableDataset& table, TableAfter after)
{
    if (after == TableAfter::Unfiltered) {
        Unfilter(table);
    } else {
        table.setActive(false);
        table.setFilter(Filter::none());
    }
}

// Rolls back an edit that an error leaves unposted.
class EditGuard
{
public:
    explicit EditGuard(TableDataset& table) : m_table(table) {}
    ~EditGuard()
    {
        try {
            m_table.cancel();
        } catch (...) { // the rollback went as far as it could; the error on its way says why
        }
    }
    EditGuard(const EditGuard&) = delete;
    EditGuard& operator=(const EditGuard&) = delete;

private:
    TableDataset& m_table;
};

// The file type offered by the save dialog: the three characters after the name's first
// ".", fewer when the name ends sooner, the first three when it has none.
QString FileTypeExtension(const QString& name)
{
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? name.left(3) : name.mid(dot + 1, 3);
}

} // namespace

QString StagingFolder()
{
    return ExeFolder() + QStringLiteral("temp/");
}

QString StagingPath(const QString& folder, const QString& name)
{
    const QString bare = ExtractBareName(name);
    if (bare.isEmpty())
        throw Error(QStringLiteral("Имя файла «%1» не подходит для промежуточного файла: в нём нет "
                                   "имени файла после папок")
                        .arg(name));
    if (bare == QLatin1String(".") || bare == QLatin1String(".."))
        throw Error(QStringLiteral("Имя файла «%1» не подходит для промежуточного файла: «%2» "
                                   "обозначает папку, а не файл")
                        .arg(name, bare));
    if (bare.contains(QChar(0)))
        throw Error(QStringLiteral("Имя файла «%1» не подходит для промежуточного файла: в нём "
                                   "нулевой символ")
                        .arg(QString(name).replace(QChar(0), QLatin1Char('?'))));
    return folder.endsWith(QLatin1Char('/')) ? folder + bare : folder + QLatin1Char('/') + bare;
}

QString StagingPath(const QString& name)
{
    return StagingPath(StagingFolder(), name);
}

namespace {

QString NativePath(const QString& path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

// The staging folder must be there before anything is staged; saying so at once spares
// the user an error about a file inside it.
void RequireStagingFolder(const QString& outcome)
{
    // Something else in its place (a file) is reported with the system's reason when it
    // is used.
    const QString folder = StagingFolder();
    if (!QFileInfo::exists(QDir::cleanPath(folder)))
        throw Error(QStringLiteral("Нет промежуточной папки «%1»: папка temp должна быть в "
                                   "папке программы «%2». Создайте её; %3")
                        .arg(NativePath(folder), NativePath(ExeFolder()), outcome));
}

// Whether the file starts with a zlib stream header.
bool StartsWithZlibHeader(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && LooksLikeZlibHeader(file.read(2));
}

} // namespace

QString DownloadWrittenAsStoredText()
{
    // Short enough for the status bar's first panel.
    return QStringLiteral("Сохранён без распаковки...");
}

TransferOutcome ExportFile(const QString& FilterValue, const QString& FilterField,
                           const QString& NameField, const QString& BlobField,
                           data::TableDataset& DataSet, StatusPanels& StatusBar, FileDialog& Dialog,
                           QObject* ProgressBar, bool Compress, const TransferOptions& Options)
{
    // As they were when the command started: the window stays live while the upload runs.
    const QString value = FilterValue;
    const QString filterField = FilterField;
    const QString nameField = NameField;
    const QString blobField = BlobField;
    const QPointer<QObject> bar(ProgressBar);

    if (!Dialog.execute())
        return TransferOutcome::NotChosen;
    SetProgress(bar, "Min", 0);
    SetProgress(bar, "Max", 100);

    const QString path = Dialog.fileName();
    const QString bare = ExtractBareName(path);
    const QString stagedPath = StagingPath(path);
    RequireStagingFolder(QStringLiteral("файл «%1» не загружен").arg(path));
    staging::CheckRegularFile(path);

    const auto upload = [&] {
        const TableAfter After = Options.after;
        // A file the column cannot hold is refused before anything is copied; compressed, it
        // is refused as soon as the stream outgrows the column.
        const qint64 capacity = DataSet.maxBlobSize();
        if (const qint64 size = QFileInfo(path).size(); !Compress && size > capacity)
            throw Error(QStringLiteral("размер файла %1 больше, чем вмещает поле «%2»: не "
                                       "больше %3")
                            .arg(data::sizeText(size), blobField, data::sizeText(capacity)));
        const staging::StagingLock stagingLock(StagingFolder(), bare, Options.wait);
        if (staging::SameFile(path, stagedPath))
            throw Error(QStringLiteral("он лежит в промежуточной папке на месте своей копии; "
                                       "загрузите его из другой папки"));
        staging::StagedFile staged(stagedPath);
        staged.claim();
        if (Compress) {
            StatusBar.setPanelText(0, QStringLiteral("Сжатие файла..."));
            QString failure;
            try {
                CompressFile(path, stagedPath, 1, true, true, bar, 0, 50, QLatin1String(Position),
                             &failure, capacity);
            } catch (const StreamTooLarge&) {
                throw Error(QStringLiteral("файл размером %1 и после сжатия больше, чем вмещает "
                                           "поле «%2»: не больше %3; сжатие прервано")
                                .arg(data::sizeText(QFileInfo(path).size()), blobField,
                                     data::sizeText(capacity)));
            }
            // A copy that broke off is never stored, not even what was compressed before.
            if (!failure.isEmpty())
                throw Error(failure);
        } else {
            staging::CopyInChunks(path, stagedPath, nullptr, 0, 0);
        }

        StatusBar.setPanelText(0, QStringLiteral("Экспортирование файла..."));
        QCoreApplication::processEvents();
        // The stored name is read too: where the database keeps no row version (SQLite), the
        // edit sees another upload between this read and the write by the name it changed.
        OpenNarrowed(DataSet, filterField, value, Options.recordKey, nameField);
        if (DataSet.eof()) {
            // Editing would start a new record carrying only the file: refused instead.
            MessageBox::show(QStringLiteral("Нет записи, у которой поле «%1» равно «%2»; файл "
                                            "не загружен")
                                 .arg(filterField, value),
                             QStringLiteral("Ошибка"));
            staged.remove();
            LeaveTable(DataSet, After);
            SetProgress(bar, Position, 0);
            return TransferOutcome::NoRecord;
        }
        {
            const EditGuard guard(DataSet);
            DataSet.edit();
            DataSet.setFieldText(nameField, bare);
            StatusBar.setPanelText(0, QStringLiteral("загрузка файла экспорта..."));
            SetProgress(bar, Position, 70);
            // Messages about the content name the user's file: the staged copy is gone by
            // the time they are read.
            DataSet.loadBlobFromFile(blobField, stagedPath, BlobPump(bar, 70, 90), path);
            SetProgress(bar, Position, 90);
            ThrowIfCancelRequested(); // the last moment the old content can be kept for free
            DataSet.post();           // the name and the content in one transaction
        }
        DataSet.setActive(false);
        staged.remove();
        LeaveTable(DataSet, After);
        SetProgress(bar, Position, 100);
        StatusBar.setPanelText(0, QStringLiteral("Экспортирование завершено..."));
        SetProgress(bar, Position, 0);
        return TransferOutcome::Done;
    };
    // Every failure names the file the user chose; a record another session holds stays
    // told apart, so that the caller can say so in its own words.
    const auto named = [&path](const Error& e) {
        return QStringLiteral("Файл «%1» не загружен: %2").arg(path, e.message());
    };
    try {
        return upload();
    } catch (const Cancelled&) {
        throw;
    } catch (const RecordBusy& e) {
        throw RecordBusy(named(e));
    } catch (const Error& e) {
        throw Error(named(e));
    }
}

TransferOutcome ImportFile(const QString& FilterValue, const QString& FilterField,
                           const QString& NameField, const QString& BlobField,
                           data::TableDataset& DataSet, StatusPanels& StatusBar, FileDialog& Dialog,
                           QObject* ProgressBar, const TransferOptions& Options)
{
    const QString value = FilterValue;
    const QString filterField = FilterField;
    const QString nameField = NameField;
    const QString blobField = BlobField;
    const QPointer<QObject> bar(ProgressBar);

    SetProgress(bar, "Min", 0);
    SetProgress(bar, "Max", 100);
    SetProgress(bar, Position, 0);
    StatusBar.setPanelText(0, QStringLiteral("Импортирование файла..."));
    OpenNarrowed(DataSet, filterField, value, Options.recordKey, nameField);
    const QString name = DataSet.fieldText(nameField);
    TransferOutcome outcome = DataSet.eof() ? TransferOutcome::NoRecord : TransferOutcome::NoFile;

    std::optional<staging::StagingLock> stagingLock;
    std::optional<staging::StagedFile> staged;
    bool asStored = false;
    if (name.isEmpty()) {
        MessageBox::show(QStringLiteral("Данному интервалу не сопоставлен файл"),
                         QStringLiteral("Ошибка"));
    } else {
        StatusBar.setPanelText(0, QStringLiteral("загрузка файла импорта..."));
        SetProgress(bar, Position, 30);
        const QString bare = ExtractBareName(name);
        const QString stagedPath = StagingPath(name);
        RequireStagingFolder(QStringLiteral("ничего не выгружено"));
        stagingLock.emplace(StagingFolder(), bare, Options.wait);
        staged.emplace(stagedPath);
        staged->claim();
        DataSet.saveBlobToFile(blobField, stagedPath, BlobPump(bar, 30, 40));
        DataSet.setActive(false);
        ThrowIfCancelRequested();
        const QString ext = FileTypeExtension(bare);
        Dialog.setFilter(QStringLiteral("Тип файла - ") + ext + QStringLiteral("|*.") + ext);
        Dialog.setStoredName(bare);
        SetProgress(bar, Position, 40);
        outcome = TransferOutcome::NotChosen;
        if (Dialog.execute()) {
            const QString dest = Dialog.fileName();
            StatusBar.setPanelText(0, QStringLiteral("Декомпрессия файла..."));
            if (staging::SameFile(dest, stagedPath))
                throw Error(QStringLiteral("Файл «%1» — промежуточная копия выгрузки; выберите "
                                           "файл вне промежуточной папки")
                                .arg(dest));
            // Another transfer may be staging a file of that name there meanwhile.
            QFileInfo written(dest); // a link is written through
            if (written.isSymLink())
                written = QFileInfo(written.symLinkTarget());
            if (staging::SameFile(written.absolutePath(), StagingFolder()))
                throw Error(QStringLiteral("Файл «%1» лежит в промежуточной папке, где файлы "
                                           "принадлежат передачам; выберите файл вне её")
                                .arg(dest));
            try {
                staging::DestinationFile out(dest);
                // Only exactly one complete zlib stream is inflated; anything else (content
                // stored without compression, a damaged stream) is written as it is stored.
                if (!DecompressFile(stagedPath, out.writePath(), true, true, bar, 50, 100,
                                    QLatin1String(Position))) {
                    asStored = true;
                    StatusBar.setPanelText(0, QStringLiteral("Запись без распаковки..."));
                    staging::CopyInChunks(stagedPath, out.writePath(), bar, 50, 100);
                }
                out.commit();
                outcome = asStored ? TransferOutcome::DoneAsStored : TransferOutcome::Done;
            } catch (const Cancelled&) {
                throw;
            } catch (const Error& e) {
                throw Error(QStringLiteral("Файл «%1» не записан: %2").arg(dest, e.message()));
            }
            // Content stored without compression is written as it is without a word; a
            // zlib header on content that is not one whole stream means damage.
            if (asStored && StartsWithZlibHeader(stagedPath))
                MessageBox::show(QStringLiteral("Содержимое записи начинается как сжатые данные "
                                                "zlib, но не является целым сжатым потоком: "
                                                "похоже, сжатые данные повреждены. Файл «%1» "
                                                "записан без распаковки, как он хранится в базе")
                                     .arg(dest),
                                 QStringLiteral("Предупреждение"));
        }
    }
    DataSet.setActive(false);
    if (staged)
        staged->remove();
    Unfilter(DataSet);
    StatusBar.setPanelText(0, asStored ? DownloadWrittenAsStoredText()
                                       : QStringLiteral("Импортирование завершено..."));
    SetProgress(bar, Position, 0);
    return outcome;
}

} // namespace korvalen
