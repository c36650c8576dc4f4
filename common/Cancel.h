#pragma once

#include "common/Error.h"

namespace korvalen {

// Cancelling a running transfer. A request only sets a flag, so it may come from a signal
// handler (Ctrl+C) as well as from a button. The transfer's progress callbacks (the chunk
// loops of the compressed copy, the staging copy and the BLOB transport) call
// ThrowIfCancelRequested between chunks; the Cancelled error then unwinds like any other
// failure: the edit's transaction is rolled back and the staged copy removed.
//
// A request stays set until ClearCancelRequest, so a batch of transfers stops as a whole;
// whoever starts a new transfer after a cancel clears it first.

class Cancelled : public Error
{
public:
    Cancelled();
};

// Async-signal-safe: a store to a lock-free atomic flag.
void RequestCancel() noexcept;
void ClearCancelRequest() noexcept;
bool CancelRequested() noexcept;
// Raises Cancelled when a cancel has been requested.
void ThrowIfCancelRequested();

} // namespace korvalen
