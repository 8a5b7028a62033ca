// The library's millisecond clocks. Both count on CLOCK_MONOTONIC, so setting the wall clock
// back or forward never freezes or rushes a timer. Tests may put a clock source of their own in
// place of the system's.
#pragma once

#include <cstdint>

// Returns monotonic milliseconds (any fixed origin).
using QZClockSource = int64_t (*)();

// The system's monotonic clock in milliseconds, whatever source is installed.
int64_t QZMonotonicNowMs();
// Installs a clock source for every clock below (null restores the system's); returns the one it
// replaces. A test source should start near QZMonotonicNowMs() so the origins stay meaningful.
QZClockSource QZSetClockSource(QZClockSource source);

// Milliseconds since the process started (its origin is taken by a static initialiser).
int64_t QZGetProcessTimeMs();

// Milliseconds since the first call of this function, which returns 0. Any thread.
int64_t QZGetElapsedMs();

// Running time on the QZGetElapsedMs clock, accumulated over start/stop spans.
class QZStopwatch {
public:
    void Start();
    // Adds the running span to the accumulated time.
    void Stop();
    void Reset() { m_start = -1; m_accumulated = 0; }
    bool IsRunning() const { return m_start != -1; }
    int64_t GetElapsedMs() const;

private:
    int64_t m_start = -1;  // -1 while not running
    int64_t m_accumulated = 0;
};
