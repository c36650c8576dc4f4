#include "common/Aside.h"

#include "common/Cancel.h"
#include "common/Pump.h"

#include <mutex>
#include <QCoreApplication>
#include <QThread>
#ifdef __GLIBC__
#include <malloc.h> // after a standard header, which tells whether this is glibc
#endif

namespace korvalen {

bool AwaitPumping(const std::function<bool(int ms)>& ended, const std::function<void()>& stop)
{
    // Well below what a user notices as a frozen window.
    constexpr int WaitMs = 20;
    EventPump pump;
    bool cancelled = false;
    while (!ended(WaitMs)) {
        pump.pump();
        if (!cancelled && CancelRequested()) {
            cancelled = true;
            if (stop)
                stop();
        }
    }
    return cancelled;
}

bool OnEventThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

void ShareOneHeap()
{
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_ARENA_MAX, 1); });
#endif
}

} // namespace korvalen
