#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <system_error>
#include <type_traits>

namespace korvalen {

// Keeping the window's thread live through a call that blocks: a statement the server runs
// long, a whole file flushed to disk, replaced or removed.

// Waits for work that runs on its own (sent asynchronously, or on a thread of its own):
// ended(ms) waits at most ms for its end and says whether it came. Between waits pending
// events are processed (through an EventPump, common/Pump.h), so that the window stays
// painted and its buttons answer; the first time a cancel is requested (common/Cancel.h),
// stop (when given) is called to ask the work to stop. Returns whether a cancel was
// requested meanwhile. The caller keeps whatever the work uses away from the event handlers
// that run meanwhile.
bool AwaitPumping(const std::function<bool(int ms)>& ended, const std::function<void()>& stop = {});

// Whether this thread runs the application's event loop: only then is there something to
// keep live while a call blocks.
bool OnEventThread();

// glibc gives each thread that allocates a heap (arena) of its own, and what one thread
// frees there serves only the threads of that arena: with the reading, writing and
// compressing threads of a copy, that came to 2.5 MiB more peak memory for blocks the pool
// recycles anyway, and a thread for each call of a driver kept the results it had read in
// heaps of their own (5.6 MiB more in a download through psqlODBC). These threads allocate
// little or seldom, so sharing one heap costs them no waiting worth measuring.
// Process-wide, and only for threads that have not allocated yet: called before the first
// thread starts (RunAside, the block pools of the compressed copy).
void ShareOneHeap();

// Runs call on a thread of its own and waits for it with AwaitPumping; returns what call
// returns and throws what it throws. The thread is joined on every path (the future of
// std::async waits for it when it goes). call must touch nothing that this thread's event
// handlers may use meanwhile, and no QObject that lives in this thread. A cancel request
// does not stop call by itself: stop, when given, is called on this thread the first time
// one is requested meanwhile (to ask what call waits for to end, as a statement's cancel
// does), and the caller looks at the request once call has ended. Off the event thread, or
// when no thread can be started, call runs right here. tick, when given, is called on this
// thread after every wait (to show how far call has come).
template <typename Call>
std::invoke_result_t<Call&> RunAside(Call&& call, const std::function<void()>& tick = {},
                                     const std::function<void()>& stop = {})
{
    using Result = std::invoke_result_t<Call&>;
    if (!OnEventThread())
        return call();
    ShareOneHeap();
    std::future<Result> running;
    try {
        running = std::async(std::launch::async, [&call]() -> Result { return call(); });
    } catch (const std::system_error&) {
        return call();
    }
    AwaitPumping(
        [&running, &tick](int ms) {
            const bool ready =
                running.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
            if (tick)
                tick();
            return ready;
        },
        stop);
    return running.get();
}

// RunAside for a call that must not fail: cleanup on every path (removing a file).
template <typename Call> void RunAsideNoThrow(Call&& call) noexcept
{
    try {
        RunAside(call);
    } catch (...) {
        // Nothing the cleanup itself could report; a failed pump leaves it undone.
    }
}

} // namespace korvalen
