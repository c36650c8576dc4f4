#pragma once

// Blocks of a file moved between the thread that works on them and threads that read and
// write the files, so that reading, the work and writing overlap. Memory stays bounded: each
// queue holds at most a fixed number of blocks, and a side that runs ahead waits.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <QtGlobal>
#include <thread>
#include <vector>

namespace korvalen::pipe {

// Read-ahead and write-behind blocks: large enough that the hand-over between threads costs
// nothing next to the bytes, small enough that a few of them in flight are no burden.
constexpr qsizetype IoBlockSize = 256 * 1024;
// Blocks each queue holds at most.
constexpr int IoDepth = 3;

// Bytes with a fixed capacity; moved, never copied.
struct Block
{
    std::unique_ptr<char[]> bytes;
    qsizetype capacity = 0;
    qsizetype size = 0;
    // Set by ReadAhead on the block in which the file ended.
    bool atEnd = false;

    char* data() { return bytes.get(); }
    const char* data() const { return bytes.get(); }
    // Makes room for at least `room` bytes, keeping the ones held.
    void reserve(qsizetype room);
};

// Blocks given back for reuse, so that a long copy does not allocate one per block. The
// first pool also keeps the program's threads on one heap (see BlockPipe.cpp).
class BlockPool
{
public:
    explicit BlockPool(qsizetype blockSize);

    // An empty block of at least the pool's block size.
    Block get();
    void put(Block block);

private:
    std::mutex m_mutex;
    std::vector<Block> m_free;
    const qsizetype m_blockSize;
};

// Reads a file on a thread of its own, up to IoDepth blocks ahead of the caller. The thread
// starts once the file has turned out to be longer than one block.
class ReadAhead
{
public:
    // Reads up to `size` bytes; 0 only at the end of the file. Throws on a failure.
    using Read = std::function<qsizetype(char* data, qsizetype size)>;

    ReadAhead(BlockPool& pool, Read read);
    // Stops the thread; a read under way is finished first.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block, filled to its capacity unless the file ended in it (atEnd is then
    // set); after that, empty blocks. A read failure is thrown here once the blocks read
    // before it have been taken. Give the block back to the pool when done with it.
    Block next();

private:
    Block fill(std::exception_ptr& failure);
    void run();

    BlockPool& m_pool;
    Read m_read;
    // Used by the caller's thread only.
    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Block> m_queue;
    std::exception_ptr m_failure;
    bool m_ended = false;
    bool m_stop = false;
    std::thread m_thread;
};

// Writes a file on a thread of its own, up to IoDepth blocks behind the caller. The first
// block is written at once, and the thread starts with the second.
class WriteBehind
{
public:
    // Writes all of the bytes. Throws on a failure.
    using Write = std::function<void(const char* data, qsizetype size)>;

    WriteBehind(BlockPool& pool, Write write);
    // Stops the thread; blocks not yet written are dropped.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Queues the block, waiting while IoDepth blocks wait; once written it goes back to the
    // pool. Throws the failure of an earlier write.
    void put(Block block);
    // Waits until every queued block is written. Throws a write failure.
    void flush();

private:
    void run();
    void throwIfFailed();

    BlockPool& m_pool;
    Write m_write;
    // Used by the caller's thread only.
    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // The front block is the one being written.
    std::deque<Block> m_queue;
    std::exception_ptr m_failure;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace korvalen::pipe
