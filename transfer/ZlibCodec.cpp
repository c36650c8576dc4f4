#include "transfer/ZlibCodec.h"

#include "common/Cancel.h"
#include "common/Error.h"
#include "common/Pump.h"
#include "data/Backend.h"
#include "transfer/BlockPipe.h"
#include "transfer/ParallelDeflate.h"
#include "transfer/PosixFile.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <deque>
#include <fcntl.h>
#include <memory>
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
// Chunks between two readings of the clock that times the pump: a chunk is copied in a few
// microseconds, and reading the clock after each would be a noticeable part of that.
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
        // The old bytes are written over and the rest cut off once the copy ends (settle).
        // Emptying the file first would have the system free all its cached pages on this
        // thread before the first byte, only to take new ones for the same bytes; and ext4
        // writes a file emptied that way out to disk when it is closed.
        m_cutAtEnd = mode == Mode::Create && info.st_size != 0;
    }

    // Cuts off what is left of the old content on every path out of the copy, also when it
    // fails: the file then holds what was written, as if it had been emptied first.
    ~LockedFile()
    {
        // Nothing more can be done here; the failure on its way says what went wrong.
        if (m_cutAtEnd && m_fd.get() >= 0 && ::ftruncate(m_fd.get(), m_written) != 0)
            return;
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // After the last write: the file ends where the copy's bytes end.
    void settle()
    {
        if (!m_cutAtEnd)
            return;
        m_cutAtEnd = false;
        if (::ftruncate(m_fd.get(), m_written) != 0)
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
        m_written += size;
    }

    // Closes the file now, reporting a write error that close() brings to light.
    void close()
    {
        settle();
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
    bool m_cutAtEnd = false;
    // Bytes written from the start; the writing thread's, read once it has stopped.
    qint64 m_written = 0;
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
    explicit ProgressReport(const codec::CopyOptions& options)
        : m_target(options.progress), m_property(options.property.toUtf8()),
          m_pump(options.processMessages, ClockEveryChunks), m_min(options.min),
          m_range(double(options.max) - double(options.min))
    {
        if (!m_target)
            return;
        const QMetaObject* meta = m_target->metaObject();
        const int index = meta->indexOfProperty(m_property.constData());
        const QMetaProperty property = index >= 0 ? meta->property(index) : QMetaProperty();
        if (index < 0 || !property.isWritable() ||
            property.metaType() != QMetaType::fromType<int>())
            throw Error(
                QStringLiteral("У объекта %1 нет записываемого целочисленного свойства «%2»")
                    .arg(QString::fromLatin1(meta->className()), options.property));
    }

    void start(qint64 sourceSize)
    {
        m_sourceSize = sourceSize;
        set(m_min);
    }

    // After each chunk; `copied` bytes so far.
    void chunkDone(qint64 copied, bool outgrow)
    {
        if (m_pump())
            set(valueAt(copied, outgrow));
    }

    // While the copy waits for another thread: the same, on time whatever the count of
    // calls; a cancel ends the wait.
    void waiting(qint64 copied, bool outgrow)
    {
        ThrowIfCancelRequested();
        if (m_pump.pumpIfDue())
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
        SetProgress(m_target, m_property.constData(), value);
        m_last = value;
        m_hasLast = true;
    }

    QPointer<QObject> m_target;
    QByteArray m_property;
    EventPump m_pump;
    int m_min;
    double m_range;
    qint64 m_sourceSize = 0;
    int m_last = 0;
    bool m_hasLast = false;
};

int ZlibLevel(codec::Level level)
{
    switch (level) {
    case codec::Level::Fastest:
        return Z_BEST_SPEED;
    case codec::Level::Best:
        return Z_BEST_COMPRESSION;
    case codec::Level::Default:
        break;
    }
    return Z_DEFAULT_COMPRESSION;
}

LockedFile::Mode DestMode(bool create)
{
    return create ? LockedFile::Mode::Create : LockedFile::Mode::Existing;
}

} // namespace

StreamTooLarge::StreamTooLarge(qint64 limit)
    : Error(QStringLiteral("Сжатые данные больше %1").arg(data::sizeText(limit))), m_limit(limit)
{}

namespace codec {

int Compress(const QString& sourcePath, const QString& destPath, const CompressOptions& options,
             QString* loopFailure)
{
    if (loopFailure)
        loopFailure->clear();
    // The progress target is checked before any file is touched.
    ProgressReport progress(options.copy);

    LockedFile source(sourcePath, LockedFile::Mode::Read);
    LockedFile dest(destPath, DestMode(options.copy.create));
    const int level = ZlibLevel(options.level);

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

    qint64 copied = 0; // bytes of the file read
    uLong adler = adler32(0, nullptr, 0);
    qint64 streamed = 0; // bytes of the stream handed to the writer
    // Hands the oldest job's output to the writer; the last one gets the stream's Adler-32.
    const auto retire = [&] {
        pipe::DeflateJob& job = *jobs.front();
        workers.wait(job, [&] { progress.waiting(copied, false); });
        if (!job.failure.isEmpty())
            throw Error(QStringLiteral("Ошибка сжатия zlib при записи в файл «%1»: %2")
                            .arg(dest.path(), job.failure));
        adler = adler32_combine(adler, job.adler, z_off_t(job.input.size));
        if (job.last)
            pipe::AppendAdler32(job.output, adler);
        streamed += job.output.size;
        if (options.destLimit >= 0 && streamed > options.destLimit)
            throw StreamTooLarge(options.destLimit);
        inputs.put(std::move(job.input));
        writer.put(std::move(job.output));
        jobs.pop_front();
    };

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
        if (loopFailure)
            *loopFailure = error.message();
        return 0;
    }
    progress.finish(copied, false);

    retire();
    writer.flush();
    dest.settle();
    const qint64 destSize = dest.size();
    dest.close();
    if (sourceSize == 0)
        return ToInt(double(destSize));
    return ToInt(RoundHalfEven(100.0 * double(destSize) / double(sourceSize)));
}

bool Decompress(const QString& sourcePath, const QString& destPath, const CopyOptions& options)
{
    ProgressReport progress(options);

    LockedFile source(sourcePath, LockedFile::Mode::Read);
    LockedFile dest(destPath, DestMode(options.create));
    Inflater inflater;
    progress.start(source.size());

    // The source is read and the destination written on threads of their own while this one
    // inflates.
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
    // The source has ended and zlib has nothing more to give for it. Until then inflate is asked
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

} // namespace codec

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

} // namespace korvalen
