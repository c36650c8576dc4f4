/*
 * Moves file blocks between a caller's thread and one background thread for each ReadAhead or
 * WriteBehind. In reading, fill() takes a block from the pool, run() queues it and next() hands it
 * out; in writing, put() queues a block, run() writes it and returns it to the pool, and flush()
 * waits for the queue to empty. Each of the two guards its queue, failure and stop flag with one
 * mutex. The pool must outlive both, as they hold it by reference.
 */
#include "transfer/BlockPipe.h"

#include "common/Aside.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvalen::pipe {

BlockPool::BlockPool(qsizetype blockSize) : m_blockSize(blockSize)
{
    ShareOneHeap();
}

void Block::reserve(qsizetype room)
{
    if (room <= capacity)
        return;
    std::unique_ptr<char[]> larger(new char[size_t(room)]);
    if (size > 0)
        std::memcpy(larger.get(), bytes.get(), size_t(size));
    bytes = std::move(larger);
    capacity = room;
}

Block BlockPool::get()
{
    Block block;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_free.empty()) {
            block = std::move(m_free.back());
            m_free.pop_back();
        }
    }
    // Cleared before reserve(), so that a reused block that has to grow does not copy its old
    // content.
    block.size = 0;
    block.atEnd = false;
    block.reserve(m_blockSize);
    return block;
}

void BlockPool::put(Block block)
{
    // A moved-from Block keeps its capacity number but has null bytes. Were it pooled, reserve()
    // would trust that number and get() would hand out a block without memory.
    if (!block.bytes)
        return;
    const std::lock_guard lock(m_mutex);
    m_free.push_back(std::move(block));
}

ReadAhead::ReadAhead(BlockPool& pool, Read read) : m_pool(pool), m_read(std::move(read)) {}

ReadAhead::~ReadAhead()
{
    if (!m_thread.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        // Set under the lock, so that run() cannot miss it between testing its condition and going
        // to sleep.
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

Block ReadAhead::fill(std::exception_ptr& failure)
{
    Block block = m_pool.get();
    try {
        // Gathers short reads: with a capacity of 262144, reads of 200000 and 62144 bytes fill one
        // block. A file ending exactly there leaves atEnd unset, and the next block comes back
        // empty with atEnd set.
        while (block.size < block.capacity) {
            const qsizetype n = m_read(block.data() + block.size, block.capacity - block.size);
            if (n == 0) {
                block.atEnd = true;
                break;
            }
            block.size += n;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    return block;
}

void ReadAhead::run()
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // Only this thread adds to the queue, so the room found here is still there after the
            // read, which runs without the lock.
            m_changed.wait(lock, [this] { return m_stop || m_queue.size() < size_t(IoDepth); });
            if (m_stop)
                return;
        }
        std::exception_ptr failure;
        Block block = fill(failure);
        const bool last = block.atEnd || failure;
        {
            const std::lock_guard lock(m_mutex);
            // What was read before a failure is handed on first.
            if (block.size > 0 || block.atEnd)
                m_queue.push_back(std::move(block));
            // Set under the same lock as the push, so next() cannot see the end while the last
            // block is still missing from the queue.
            m_failure = failure;
            m_ended = last;
        }
        m_changed.notify_all();
        if (last)
            return;
    }
}

Block ReadAhead::next()
{
    if (!m_started) {
        // The first block is read on the caller's thread: a file of one block needs no
        // thread of its own, and a longer one starts it now.
        m_started = true;
        std::exception_ptr failure;
        Block block = fill(failure);
        if (failure || block.atEnd) {
            m_failure = failure;
            m_ended = true;
            // Bytes read before the failure are returned now; the next call finds the queue empty
            // and throws.
            if (failure && block.size == 0)
                std::rethrow_exception(failure);
            return block;
        }
        m_thread = std::thread([this] { run(); });
        return block;
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_queue.empty() || m_ended; });
    if (m_queue.empty()) {
        if (m_failure)
            std::rethrow_exception(m_failure);
        Block end;
        end.atEnd = true;
        return end;
    }
    Block block = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    m_changed.notify_all();
    return block;
}

WriteBehind::WriteBehind(BlockPool& pool, Write write) : m_pool(pool), m_write(std::move(write)) {}

WriteBehind::~WriteBehind()
{
    if (!m_thread.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void WriteBehind::run()
{
    for (;;) {
        const Block* block = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            // The front stays queued while it is written: flush() waits for it, and only
            // this thread removes it. Its place in the deque does not move meanwhile.
            block = &m_queue.front();
        }
        std::exception_ptr failure;
        try {
            m_write(block->data(), block->size);
        } catch (...) {
            failure = std::current_exception();
        }
        Block written;
        {
            const std::lock_guard lock(m_mutex);
            if (failure) {
                m_failure = failure;
                // Nothing queued after a failed write may reach the file, so it is dropped and
                // this thread ends; put() and flush() wake on m_failure.
                m_queue.clear();
            } else {
                written = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        m_changed.notify_all();
        if (failure)
            return;
        m_pool.put(std::move(written));
    }
}

void WriteBehind::throwIfFailed()
{
    if (m_failure)
        std::rethrow_exception(m_failure);
}

void WriteBehind::put(Block block)
{
    if (!m_started) {
        // The first block is written on the caller's thread: a file of one block needs no
        // thread of its own, and a longer one starts it with the second.
        m_started = true;
        try {
            m_write(block.data(), block.size);
        } catch (...) {
            m_failure = std::current_exception();
            throw;
        }
        m_pool.put(std::move(block));
        return;
    }
    // A thread that ended after a failure stays joinable until joined, so no second one is started
    // in its place; the wait below then ends at once and the failure is thrown.
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    {
        std::unique_lock lock(m_mutex);
        // The block being written counts too: with IoDepth at 3, one being written and two behind
        // it hold up the next put().
        m_changed.wait(lock, [this] { return m_failure || m_queue.size() < size_t(IoDepth); });
        throwIfFailed();
        m_queue.push_back(std::move(block));
    }
    m_changed.notify_all();
}

void WriteBehind::flush()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_failure || m_queue.empty(); });
    throwIfFailed();
}

} // namespace korvalen::pipe
