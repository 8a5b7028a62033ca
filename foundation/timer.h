// The shared tick and the timers built on it. One 17 ms interval timer on a hidden window of the
// main thread fires QZTickEvent; every QZTimer subscribes to it and fires its own Tick when its
// period has passed since it last fired. Missed periods are never caught up: a late tick fires
// once and the next period is measured from it. All of this runs on the main thread, also inside
// nested (modal) loops.
#pragma once

#include <cstdint>

#include "foundation/event.h"
#include "foundation/refcount.h"

class QZIntervalTimer;

constexpr uint32_t kQZTickIntervalMs = 17;

// Fired on every shared tick with sender null and the empty argument.
extern QZEvent QZTickEvent;

// Starts the shared tick (main thread, message layer started); false when it cannot run.
bool QZStartTickTimer();
// Stops it and drops any subscriber still left on QZTickEvent, so nothing made in the arena
// outlives the library.
void QZStopTickTimer();
bool QZIsTickTimerRunning();
// The tick handler: fires QZTickEvent.
void QZFireTickEvents(QZIntervalTimer* timer);

class QZTimer : public QZMTRefClass {
public:
    explicit QZTimer(int32_t periodMs) : m_periodMs(periodMs) {}
    ~QZTimer() override;

    // Subscribes to the shared tick (the subscription keeps the timer alive) unless running.
    // The first Tick comes at the first shared tick one period or more from now.
    void Start();
    // Unsubscribes and drops every Tick subscriber; a stopped timer stays stopped for good.
    void Stop();
    bool IsRunning() const { return m_lastFiredMs >= 0; }
    int32_t GetPeriod() const { return m_periodMs; }

    // Fired with (this timer, the empty argument).
    QZEvent Tick;

private:
    void OnSharedTick(void* sender, void* arg);

    int32_t m_periodMs;
    int64_t m_startMs = -1;      // process clock
    int64_t m_lastFiredMs = -1;  // process clock; negative while stopped
    QZRefPtr<QZDelegate> m_subscription;
};

// Takes the timer out of the holder, stops it and releases it.
void QZReleaseTimer(QZRefPtr<QZTimer>& holder);
