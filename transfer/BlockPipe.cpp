#include "transfer/BlockPipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvalen::pipe {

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
    block.size = 0;
    block.atEnd = false;
    block.reserve(m_blockSize);
    return block;
}

void BlockPool::put(Block block)
{
    if (!block.bytes)
        return;
    const std::lock_guard lock(m_mutex);
    m_free.push_back(std::move(block));
}

ReadAhead::ReadAhead(BlockPool& pool, Read read)
    : m_pool(pool), m_read(std::move(read)), m_thread([this] { run(); })
{}

ReadAhead::~ReadAhead()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ReadAhead::run()
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stop || m_queue.size() < size_t(IoDepth); });
            if (m_stop)
                return;
        }
        Block block = m_pool.get();
        std::exception_ptr failure;
        try {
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
        const bool last = block.atEnd || failure;
        {
            const std::lock_guard lock(m_mutex);
            // What was read before a failure is handed on first.
            if (block.size > 0 || block.atEnd)
                m_queue.push_back(std::move(block));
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

WriteBehind::WriteBehind(BlockPool& pool, Write write)
    : m_pool(pool), m_write(std::move(write)), m_thread([this] { run(); })
{}

WriteBehind::~WriteBehind()
{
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
    {
        std::unique_lock lock(m_mutex);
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
