/*
 * Millisecond clocks on one replaceable source: every reading goes through an atomically swapped
 * function pointer that starts as CLOCK_MONOTONIC. The process-start origin is fixed from the
 * system clock during static initialisation, and the elapsed origin is set by the first
 * QZGetElapsedMs call. QZStopwatch adds up spans on that elapsed clock.
 */
#include "foundation/clock.h"

#include <atomic>
#include <climits>
#include <ctime>

namespace {

int64_t SystemMonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<QZClockSource> g_source{&SystemMonotonicMs};
const int64_t g_processStartMs = SystemMonotonicMs();
constexpr int64_t kNoOrigin = INT64_MIN;
std::atomic<int64_t> g_elapsedOrigin{kNoOrigin};

int64_t NowMs() { return g_source.load(std::memory_order_acquire)(); }

}  // namespace

int64_t QZMonotonicNowMs() { return SystemMonotonicMs(); }

QZClockSource QZSetClockSource(QZClockSource source) {
    return g_source.exchange(source ? source : &SystemMonotonicMs, std::memory_order_acq_rel);
}

int64_t QZGetProcessTimeMs() { return NowMs() - g_processStartMs; }

int64_t QZGetElapsedMs() {
    int64_t now = NowMs();
    int64_t origin = g_elapsedOrigin.load(std::memory_order_acquire);
    if (origin == kNoOrigin) {
        // Two first callers agree on one origin.
        if (g_elapsedOrigin.compare_exchange_strong(origin, now)) return 0;
    }
    // A caller that lost the exchange has origin reloaded with the winner's value, so it measures
    // from that same origin.
    return now - origin;
}

void QZStopwatch::Start() {
    if (m_start == -1) m_start = QZGetElapsedMs();
}

void QZStopwatch::Stop() {
    if (m_start == -1) return;
    m_accumulated += QZGetElapsedMs() - m_start;
    m_start = -1;
}

int64_t QZStopwatch::GetElapsedMs() const {
    if (m_start == -1) return m_accumulated;
    return m_accumulated + (QZGetElapsedMs() - m_start);
}
