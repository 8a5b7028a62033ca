// Keeping the computer awake while the program has work the user expects to go on (indexing,
// a phone pairing or served): a "sleep" inhibitor lock of logind, taken over the system D-Bus.
// Without a system bus or without logind nothing is held and the computer may sleep as before.
// Main thread.
#pragma once

#include <cstdint>

// How long one call to logind may take before it counts as failed.
constexpr int32_t kLogindCallTimeoutMs = 2000;

// false: take the inhibitor lock (kept until allowed again); true: let it go. True when the
// state now holds as asked; false when the lock could not be had (it is then not held).
bool SetSystemSleepAllowed(bool allow);
// True while an inhibitor lock is held.
bool IsSystemSleepInhibited();

// Tests replace the system call with their own (null restores it). The hook is asked only on
// a change of state and answers whether it was given.
using SleepControlHook = bool (*)(bool allow);
void SetSleepControlForTesting(SleepControlHook hook);
