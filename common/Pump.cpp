/*
 * Spaces out event processing with a timer that is restarted at each pump and is invalid until the
 * first one.
 */
#include "common/Pump.h"

#include <QCoreApplication>
#include <QObject>
#include <QVariant>

namespace korvalen {

EventPump::EventPump(bool processEvents, int clockEvery)
    : m_processEvents(processEvents), m_clockEvery(clockEvery)
{}

bool EventPump::pumpIfDue()
{
    if (m_tick.isValid()) {
        m_sinceClock = 0;
        if (!m_tick.hasExpired(PumpEveryMs))
            return false;
    }
    // Restarted before the events run, so the time their handlers take counts towards the next
    // interval.
    m_tick.start();
    if (m_processEvents)
        QCoreApplication::processEvents();
    return true;
}

void SetProgress(const QPointer<QObject>& target, const char* property, int value)
{
    if (target)
        target->setProperty(property, value);
}

} // namespace korvalen
