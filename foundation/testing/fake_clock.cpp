/*
 * Installs a clock source that reads an atomic value started from the real monotonic clock, and
 * puts the previous source back on destruction.
 */
#include "foundation/testing/fake_clock.h"

#include <atomic>

namespace {
std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }
}  // namespace

KelvoFakeClock::KelvoFakeClock() : m_start(QZMonotonicNowMs()) {
    g_now = m_start;
    m_previous = QZSetClockSource(&FakeNow);
}

KelvoFakeClock::~KelvoFakeClock() { QZSetClockSource(m_previous); }

void KelvoFakeClock::Advance(int64_t ms) { g_now += ms; }

void KelvoFakeClock::SetOffset(int64_t ms) { g_now = m_start + ms; }
