#include "common/Aside.h"

#include "common/Cancel.h"

#include <QCoreApplication>
#include <QThread>

namespace korvalen {

bool AwaitPumping(const std::function<bool(int ms)>& ended, const std::function<void()>& stop)
{
    // Well below what a user notices as a frozen window.
    constexpr int PumpEveryMs = 20;
    bool cancelled = false;
    while (!ended(PumpEveryMs)) {
        QCoreApplication::processEvents();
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

} // namespace korvalen
