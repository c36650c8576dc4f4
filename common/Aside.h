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
// events are processed, so that the window stays painted and its buttons answer; the first
// time a cancel is requested (common/Cancel.h), stop (when given) is called to ask the work
// to stop. Returns whether a cancel was requested meanwhile. The caller keeps whatever the
// work uses away from the event handlers that run meanwhile.
bool AwaitPumping(const std::function<bool(int ms)>& ended, const std::function<void()>& stop = {});

// Whether this thread runs the application's event loop: only then is there something to
// keep live while a call blocks.
bool OnEventThread();

// Runs call on a thread of its own and waits for it with AwaitPumping; returns what call
// returns and throws what it throws. The thread is joined on every path (the future of
// std::async waits for it when it goes). call must touch nothing that this thread's event
// handlers may use meanwhile, and no QObject that lives in this thread. A cancel request
// does not stop call: the caller looks at the request once it has ended. Off the event
// thread, or when no thread can be started, call runs right here. tick, when given, is
// called on this thread after every wait (to show how far call has come).
template <typename Call>
std::invoke_result_t<Call&> RunAside(Call&& call, const std::function<void()>& tick = {})
{
    using Result = std::invoke_result_t<Call&>;
    if (!OnEventThread())
        return call();
    std::future<Result> running;
    try {
        running = std::async(std::launch::async, [&call]() -> Result { return call(); });
    } catch (const std::system_error&) {
        return call();
    }
    AwaitPumping([&running, &tick](int ms) {
        const bool ready =
            running.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
        if (tick)
            tick();
        return ready;
    });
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
