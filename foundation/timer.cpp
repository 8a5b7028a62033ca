/*
 * Keeps one interval timer that fires QZTickEvent on each shared tick, and lets each QZTimer
 * subscribe to that event and fire its own Tick once its period has passed. QZStopTickTimer
 * deletes the interval timer and clears every subscriber still left on the event.
 */
#include "foundation/timer.h"

#include "foundation/clock.h"
#include "foundation/message_window.h"

QZEvent QZTickEvent;

namespace {

QZIntervalTimer* g_tickTimer = nullptr;
bool g_tickStarted = false;

}  // namespace

bool QZStartTickTimer() {
    g_tickStarted = true;
    if (g_tickTimer) return true;
    g_tickTimer = new QZIntervalTimer;
    g_tickTimer->SetInterval(kQZTickIntervalMs);
    g_tickTimer->SetCallback(&QZFireTickEvents);
    if (!g_tickTimer->Start()) {
        delete g_tickTimer;
        g_tickTimer = nullptr;
        return false;
    }
    return true;
}

void QZStopTickTimer() {
    if (!g_tickStarted) return;
    g_tickStarted = false;
    if (g_tickTimer) {
        g_tickTimer->Stop();
        delete g_tickTimer;
        g_tickTimer = nullptr;
    }
    QZTickEvent.Clear();
}

bool QZIsTickTimerRunning() { return g_tickTimer && g_tickTimer->IsRunning(); }

void QZFireTickEvents(QZIntervalTimer*) { QZTickEvent.Fire(nullptr, kQZEmptyEventArg); }

QZTimer::~QZTimer() {
    if (IsRunning() && m_subscription) QZTickEvent -= m_subscription;
}

void QZTimer::Start() {
    if (IsRunning()) return;
    m_subscription = QZMakeDelegate<&QZTimer::OnSharedTick>(this);
    QZTickEvent += m_subscription;
    // A non-negative m_lastFiredMs is what makes IsRunning true, and it measures the first period
    // from now.
    m_startMs = m_lastFiredMs = QZGetProcessTimeMs();
}

void QZTimer::Stop() {
    if (IsRunning() && m_subscription) QZTickEvent -= m_subscription;
    // The delegate holds this timer: dropping it ends the cycle.
    m_subscription.Reset();
    m_periodMs = -1;
    m_lastFiredMs = -1;
    Tick.Clear();
}

void QZTimer::OnSharedTick(void*, void*) {
    if (!IsRunning()) return;
    int64_t now = QZGetProcessTimeMs();
    // 32-bit difference of the low words, as the clock's wrap-around would give.
    int32_t since = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(m_lastFiredMs));
    // With a 100 ms period and 17 ms ticks, the sixth tick (102 ms) fires, and the next period
    // counts from it.
    if (since < m_periodMs) return;
    m_lastFiredMs = now;
    QZRefPtr<QZTimer> keep(this);  // a handler may stop and release this timer
    Tick.Fire(this, kQZEmptyEventArg);
}

void QZReleaseTimer(QZRefPtr<QZTimer>& holder) {
    QZRefPtr<QZTimer> timer = std::move(holder);
    if (timer) timer->Stop();
}
