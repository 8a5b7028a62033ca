// The program-wide spin lock: an exchange on one word, for sections of a few instructions (a
// count read by the tick, a flag set by a reader thread). A waiter pauses the CPU for its first
// spins, then yields its time slice, then sleeps a millisecond per try, so a holder that was
// preempted is not starved by its own waiters.
#pragma once

#include <atomic>
#include <cstdint>

class QZSpinLock {
public:
    static constexpr int kPauseSpins = 16;   // below this many tries: CPU pause
    static constexpr int kYieldSpins = 32;   // below this many: give up the time slice
    static constexpr int kSleepMs = 1;       // afterwards: sleep this long per try

    QZSpinLock() = default;
    QZSpinLock(const QZSpinLock&) = delete;
    QZSpinLock& operator=(const QZSpinLock&) = delete;

    void Lock() {
        if (m_word.exchange(1, std::memory_order_acquire) != 0) LockSlow();
    }
    bool TryLock() { return m_word.exchange(1, std::memory_order_acquire) == 0; }
    void Unlock() { m_word.store(0, std::memory_order_release); }

private:
    void LockSlow();

    std::atomic<int32_t> m_word{0};
};

class QZSpinLockHolder {
public:
    explicit QZSpinLockHolder(QZSpinLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~QZSpinLockHolder() { m_lock.Unlock(); }
    QZSpinLockHolder(const QZSpinLockHolder&) = delete;
    QZSpinLockHolder& operator=(const QZSpinLockHolder&) = delete;

private:
    QZSpinLock& m_lock;
};

// A copy of what the lock guards, taken under it: for a counted pointer the copy's reference is
// taken before the lock is let go, so a concurrent reset cannot free the object under the reader.
template <class T>
T QZCopyUnderLock(QZSpinLock& lock, const T& guarded) {
    QZSpinLockHolder hold(lock);
    return guarded;
}
