// IndexingProgress: how far a source's handler has come with its list, shared between the job
// that scans and whoever shows progress. The value is -1 while nothing is known, 0 to 10000
// (hundredths of a percent) while busy, above 10000 once finished (handlers write 10100). A
// merge also leaves the index it reached and the total. Every field is read and written under
// the spin lock.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/spin_lock.h"

constexpr int32_t kIndexingUnknown = -1;
constexpr int32_t kIndexingComplete = 10000;
constexpr int32_t kIndexingFinished = 10100;

class IndexingProgress : public QZMTRefClass {
public:
    enum State : int32_t { kNothingKnown = 0, kRunning = 1, kFinished = 2 };

    // The state, and the value into *value: 0 when nothing is known, 10000 when finished.
    State Read(int32_t* value);
    // Raw fields, for the merge's tests and the user interface.
    void Get(int32_t* value, int32_t* index, int32_t* total);
    // Back to nothing known.
    void Reset();
    void SetFinished();
    // A merge reached asset index of total: the value rises to percent (never falls).
    void Report(int32_t index, int32_t total, int32_t value);

private:
    QZSpinLock m_lock;
    int32_t m_value = kIndexingUnknown;
    int32_t m_index = 0;
    int32_t m_total = 0;
};
