// Puts a clock that moves only when a test says so in place of the system's, for as long as the
// object lives. It starts at the system clock's present value, so origins stay meaningful.
#pragma once

#include <cstdint>

#include "foundation/clock.h"

class KelvoFakeClock {
public:
    KelvoFakeClock();
    ~KelvoFakeClock();
    KelvoFakeClock(const KelvoFakeClock&) = delete;
    KelvoFakeClock& operator=(const KelvoFakeClock&) = delete;

    void Advance(int64_t ms);
    // The clock's value when it was installed.
    int64_t Start() const { return m_start; }
    // Moves the clock to Start() + ms.
    void SetOffset(int64_t ms);

private:
    int64_t m_start;
    QZClockSource m_previous;
};
