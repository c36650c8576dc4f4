/*
 * One process-wide flag carries a cancel request between threads: it stays set until cleared, and
 * a loop that polls it gets it back as a Cancelled exception.
 */
#include "common/Cancel.h"

#include <atomic>

namespace korvalen {

namespace {
std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler must be able to set it");
} // namespace

Cancelled::Cancelled() : Error(QStringLiteral("Операция отменена пользователем")) {}

void RequestCancel() noexcept
{
    // Relaxed order is enough, since no other data is published through the flag.
    cancelRequested.store(true, std::memory_order_relaxed);
}

void ClearCancelRequest() noexcept
{
    cancelRequested.store(false, std::memory_order_relaxed);
}

bool CancelRequested() noexcept
{
    return cancelRequested.load(std::memory_order_relaxed);
}

void ThrowIfCancelRequested()
{
    if (CancelRequested())
        throw Cancelled();
}

} // namespace korvalen
