/*
 * Keeps one progress record behind a spin lock. Report and SetFinished write it, Reset returns it
 * to unknown, Read folds the raw value into a state and a clamped number, and Get hands out the
 * raw fields unchanged.
 */
#include "library/indexing/indexing_progress.h"

IndexingProgress::State IndexingProgress::Read(int32_t* value) {
    QZSpinLockHolder hold(m_lock);
    // After Reset the value is -1, which reads as 0 with kNothingKnown.
    if (m_value < 0) {
        *value = 0;
        return kNothingKnown;
    }
    // The 10100 written by SetFinished reads as 10000 with kFinished.
    if (m_value > kIndexingComplete) {
        *value = kIndexingComplete;
        return kFinished;
    }
    *value = m_value;
    return kRunning;
}

void IndexingProgress::Get(int32_t* value, int32_t* index, int32_t* total) {
    QZSpinLockHolder hold(m_lock);
    *value = m_value;
    *index = m_index;
    *total = m_total;
}

void IndexingProgress::Reset() {
    QZSpinLockHolder hold(m_lock);
    m_value = kIndexingUnknown;
    m_index = m_total = 0;
}

void IndexingProgress::SetFinished() {
    QZSpinLockHolder hold(m_lock);
    m_value = kIndexingFinished;
}

void IndexingProgress::Report(int32_t index, int32_t total, int32_t value) {
    QZSpinLockHolder hold(m_lock);
    m_index = index;
    m_total = total;
    // Index and total always take the new numbers, but the value only rises. After SetFinished, a
    // Report of 10000 or less leaves it finished.
    if (value > m_value) m_value = value;
}
