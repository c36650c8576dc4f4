/*
 * Compresses blocks as separate raw deflate pieces on several threads, and makes the zlib header
 * and checksum bytes that frame them. submit() queues a pointer to a job, a worker's run() takes
 * the oldest one and passes it to Compress(), and wait() returns once the job is marked done. The
 * queue and the stop flag share one mutex, which is not held while compressing. A zlib failure is
 * left in the job, so the caller has to look there after wait().
 */
#include "transfer/ParallelDeflate.h"

#include "common/Error.h"
#include "common/Pump.h"

#include <algorithm>
#include <chrono>

namespace korvalen {

QString ZlibReason(const z_stream& stream, int code)
{
    if (code == Z_MEM_ERROR)
        return QStringLiteral("недостаточно памяти");
    return QString::fromLatin1(stream.msg ? stream.msg : zError(code));
}

namespace pipe {

void AppendZlibHeader(Block& out, int level)
{
    if (level < 0)
        level = 6; // what zlib's default means
    // Deflate with a 32 KiB window, the level's class, and the check bits (RFC 1950).
    const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (levelClass << 6);
    // Raises the header to a multiple of 31, as the format requires: at level 6 it is 0x7880, 3
    // above such a multiple, so 28 is added, giving 0x789C.
    header += 31 - header % 31;
    out.reserve(out.size + 2);
    out.data()[out.size++] = char(header >> 8);
    out.data()[out.size++] = char(header & 0xFF);
}

void AppendAdler32(Block& out, uLong adler)
{
    out.reserve(out.size + 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.data()[out.size++] = char((adler >> shift) & 0xFF);
}

// zlib keeps a pointer back to the z_stream it was started with, so a Stream must stay at its
// address; started limits deflateEnd() to streams whose setup succeeded.
struct DeflateWorkers::Stream
{
    z_stream z{};
    bool started = false;
    ~Stream()
    {
        if (started)
            deflateEnd(&z);
    }
};

namespace {

// Compresses one job on the worker's stream; a failure is left in the job.
void Compress(z_stream& z, DeflateJob& job)
{
    // The reset drops the previous job's history but keeps the compressor's memory. The dictionary
    // must be set after it and before the first deflate().
    int code = deflateReset(&z);
    if (code == Z_OK && !job.dictionary.empty())
        code = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(job.dictionary.data()),
                                    uInt(job.dictionary.size()));
    if (code != Z_OK) {
        job.failure = ZlibReason(z, code);
        return;
    }
    // Raw deflate carries no checksum, so each block's own is taken here, starting from 1, for the
    // caller to combine.
    job.adler = adler32(1, reinterpret_cast<const Bytef*>(job.input.data()), uInt(job.input.size));
    z.next_in = reinterpret_cast<Bytef*>(job.input.data());
    z.avail_in = uInt(job.input.size);
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    // deflateBound covers the whole block; the flush marker and the caller's trailer need a
    // few bytes more. Should zlib need more still, the output grows.
    Block& out = job.output;
    out.reserve(out.size + qsizetype(deflateBound(&z, uLong(job.input.size))) + 16);
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data() + out.size);
        z.avail_out = uInt(out.capacity - out.size);
        code = deflate(&z, flush);
        out.size = out.capacity - qsizetype(z.avail_out);
        if (code == Z_STREAM_ERROR) {
            job.failure = ZlibReason(z, code);
            return;
        }
        // A full output buffer may mean more is to come, so a flush counts as complete only with
        // room left over. If the output happened to fit exactly, the retry yields Z_BUF_ERROR with
        // room left and ends here.
        const bool finished = job.last ? code == Z_STREAM_END : z.avail_out > 0;
        if (finished)
            return;
        out.reserve(out.capacity * 2);
    }
}

} // namespace

DeflateWorkers::DeflateWorkers(int level, int threads)
    : m_level(level), m_threads(std::max(threads, 1))
{
    addStream();
}

void DeflateWorkers::addStream()
{
    auto stream = std::make_unique<Stream>();
    // Raw deflate with zlib's default window and memory settings.
    const int code = deflateInit2(&stream->z, m_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK)
        throw Error(
            QStringLiteral("Не удалось начать сжатие zlib: %1").arg(ZlibReason(stream->z, code)));
    stream->started = true;
    m_streams.push_back(std::move(stream));
}

DeflateWorkers::~DeflateWorkers()
{
    stop();
}

void DeflateWorkers::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    for (std::thread& thread : m_running)
        if (thread.joinable())
            thread.join();
    m_running.clear();
}

void DeflateWorkers::run(Stream& stream)
{
    for (;;) {
        DeflateJob* job = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stop || !m_waiting.empty(); });
            if (m_stop)
                return;
            job = m_waiting.front();
            m_waiting.pop_front();
        }
        Compress(stream.z, *job);
        {
            const std::lock_guard lock(m_mutex);
            // Setting done under the lock also makes the job's output visible to the thread in
            // wait().
            job->done = true;
        }
        // Workers and wait() sleep on the same condition variable, so waking just one thread could
        // pick the wrong one.
        m_changed.notify_all();
    }
}

void DeflateWorkers::submit(DeflateJob& job)
{
    if (m_running.empty()) {
        // Content of one block is compressed right here, on the one compressor made so far:
        // no thread, nor another compressor's memory, would gain anything.
        if (job.last) {
            Compress(m_streams.front()->z, job);
            job.done = true;
            return;
        }
        try {
            while (int(m_streams.size()) < m_threads)
                addStream();
            for (const auto& stream : m_streams)
                m_running.emplace_back([this, s = stream.get()] { run(*s); });
        } catch (...) {
            stop();
            throw;
        }
    }
    {
        const std::lock_guard lock(m_mutex);
        job.done = false;
        m_waiting.push_back(&job);
    }
    m_changed.notify_all();
}

void DeflateWorkers::wait(const DeflateJob& job, const std::function<void()>& meanwhile)
{
    std::unique_lock lock(m_mutex);
    // The condition is tested before sleeping, so a job already done returns without calling
    // meanwhile.
    while (!m_changed.wait_for(lock, std::chrono::milliseconds(EventPump::PumpEveryMs),
                               [&job] { return job.done; })) {
        lock.unlock();
        meanwhile();
        lock.lock();
    }
}

int DeflateThreadCount()
{
    // hardware_concurrency() returns 0 when the count is unknown.
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace pipe
} // namespace korvalen
