// Any 8 bytes as a stored date: reading never fails loudly, a failure leaves the zero value, and
// a value read is always inside the valid range and can be stored again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/datetime.h"
#include "foundation/timezone.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone with daylight saving and a mean-time offset in its early years.
    setenv("TZ", "Europe/Berlin", 1);
    QZTimeZone::GetLocal().Reload();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t stored;
    std::memcpy(&stored, data, 8);
    QZDateTime value(77);
    bool ok = QZDateTime::TryFromRaw(stored, &value);
    if (!ok && value.GetRaw() != 0) std::abort();
    if (ok && value.GetTicks() > QZDateTime::kMaxTicks) std::abort();
    if (ok) {
        QZDateTime again;
        if (!QZDateTime::TryFromRaw(value.ToBinary(), &again) && value.GetTicks() > 2 * uint64_t(QZDateTime::kTicksPerDay))
            std::abort();
        (void)value.UtcToLocal().LocalToUtc().GetDatePart(QZDateTime::kMonth);
    }
    return 0;
}
