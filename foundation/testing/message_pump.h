// Runs the main message loop until a condition holds, for tests that wait on timers and ticks.
#pragma once

#include <cstdint>
#include <functional>

// Long enough for a loop starved by a busy machine; a passing test never waits it out.
constexpr int64_t kKelvoPumpWaitMs = 10000;

// Pumps in short slices until done() is true or timeoutMs have passed; returns done().
bool KelvoPumpUntil(const std::function<bool()>& done, int64_t timeoutMs = kKelvoPumpWaitMs);
