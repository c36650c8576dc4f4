#pragma once

#include "common/Cancel.h"

#include <QElapsedTimer>
#include <QPointer>

class QObject;

namespace korvalen {

// Keeps the window's thread live through a long loop: pending events are processed on the
// first call and then whenever PumpEveryMs have passed since the last time, rather than on
// every call, so that the window stays just as responsive at a small fraction of the cost.
// Every loop of the program that runs on the window's thread (the compressed copy, the
// staging copy, the BLOB transport, the wait for work running aside) pumps through one.
class EventPump
{
public:
    static constexpr qint64 PumpEveryMs = 5;

    // processEvents false only keeps the time (progress of a copy the caller keeps off the
    // event loop). clockEvery: calls between two readings of the clock, for a loop that calls
    // after every few microseconds of work, where reading the clock each time would cost a
    // noticeable part of it.
    explicit EventPump(bool processEvents = true, int clockEvery = 1);

    // Raises Cancelled when a cancel has been requested (common/Cancel.h), then pump().
    bool operator()()
    {
        ThrowIfCancelRequested();
        return pump();
    }
    // Processes pending events when they are due; returns whether they were (the moment to
    // show progress). Inline up to the count of calls: the compressed copy calls per 1 KiB.
    bool pump()
    {
        if (m_tick.isValid() && ++m_sinceClock < m_clockEvery)
            return false;
        return pumpIfDue();
    }
    // pump() reading the clock whatever the count of calls: for a caller that waits for
    // another thread rather than works.
    bool pumpIfDue();

private:
    QElapsedTimer m_tick;
    bool m_processEvents;
    int m_clockEvery;
    int m_sinceClock = 0;
};

// Sets an integer property of a progress target by name; nothing once the target is gone.
void SetProgress(const QPointer<QObject>& target, const char* property, int value);

} // namespace korvalen
