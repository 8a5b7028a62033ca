#include "foundation/testing/message_pump.h"

#include "foundation/clock.h"
#include "platform/message_loop.h"

namespace {
constexpr uint32_t kSliceMs = 10;
}  // namespace

bool KelvoPumpUntil(const std::function<bool()>& done, int64_t timeoutMs) {
    // The real clock: tests that pump may have a fake one installed.
    int64_t deadline = QZMonotonicNowMs() + timeoutMs;
    while (!done()) {
        if (QZMonotonicNowMs() >= deadline) return false;
        PumpMessages(kSliceMs);
    }
    return true;
}
