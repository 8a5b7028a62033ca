#include "foundation/spin_lock.h"

#include <sched.h>

#include <ctime>

namespace {

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void QZSpinLock::LockSlow() {
    for (int spins = 1;; ++spins) {
        // Read before exchanging, so waiters do not keep pulling the line away from the holder.
        if (m_word.load(std::memory_order_relaxed) == 0 &&
            m_word.exchange(1, std::memory_order_acquire) == 0)
            return;
        if (spins < kPauseSpins) {
            CpuPause();
        } else if (spins < kYieldSpins) {
            sched_yield();
        } else {
            timespec ts{0, kSleepMs * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
}
