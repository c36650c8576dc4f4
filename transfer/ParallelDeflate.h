#pragma once

// One zlib stream compressed on every core. The source is cut into blocks that worker
// threads compress at the same time as raw deflate data: each block is primed with the last
// 32 KiB of the block before it as its dictionary, so matches reach back across the cut as
// they would in one pass, and each ends with a sync flush (the last one finishes the stream)
// so that the pieces join on a byte boundary. The caller writes the zlib header before the
// pieces and the Adler-32 of the whole source, combined from the blocks', after them: the
// result is one ordinary zlib stream that any inflater reads.

#include "transfer/BlockPipe.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <QString>
#include <thread>
#include <vector>
#include <zlib.h>

namespace korvalen {

// zlib's text for a failure code of a stream.
QString ZlibReason(const z_stream& stream, int code);

namespace pipe {

// The deflate window: how far back a block's dictionary reaches.
constexpr qsizetype DeflateWindow = 32 * 1024;
// The source block each job compresses.
constexpr qsizetype DeflateBlockSize = 128 * 1024;

// The two header bytes zlib itself writes for a stream at this level (-1 for the default).
void AppendZlibHeader(Block& out, int level);
// The big-endian Adler-32 that ends a zlib stream.
void AppendAdler32(Block& out, uLong adler);

// One block's share of the work.
struct DeflateJob
{
    Block input;
    // The last bytes of the block before (empty for the first block).
    std::vector<char> dictionary;
    // Finishes the stream rather than flushing it.
    bool last = false;
    // Compressed bytes are appended to what it holds (the stream header for the first block).
    Block output;
    uLong adler = 1; // of input
    // zlib's reason when compressing failed.
    QString failure;
    // Read and written under the workers' lock only.
    bool done = false;
};

// Worker threads, one zlib compressor each, taking jobs in the order given. They start, with
// their compressors, at the first job that does not end the stream; a stream of one job is
// compressed by submit() on the one compressor made at the start.
class DeflateWorkers
{
public:
    // Raises Error when zlib cannot start a compressor.
    DeflateWorkers(int level, int threads);
    // Stops the workers; jobs not yet started are left undone.
    ~DeflateWorkers();
    DeflateWorkers(const DeflateWorkers&) = delete;
    DeflateWorkers& operator=(const DeflateWorkers&) = delete;

    int threads() const { return m_threads; }
    // The job must stay in place until wait() has returned for it. Raises Error when zlib
    // cannot start the compressors of the threads.
    void submit(DeflateJob& job);
    // Calls meanwhile every few milliseconds until the job is done, outside the lock; what it
    // raises ends the wait (the job runs on).
    void wait(const DeflateJob& job, const std::function<void()>& meanwhile);

private:
    struct Stream;
    // Raises Error when zlib cannot start it.
    void addStream();
    void run(Stream& stream);
    void stop();

    const int m_level;
    const int m_threads;
    std::vector<std::unique_ptr<Stream>> m_streams;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<DeflateJob*> m_waiting;
    bool m_stop = false;
    std::vector<std::thread> m_running;
};

// Worker threads for this machine: one per core.
int DeflateThreadCount();

} // namespace pipe
} // namespace korvalen
