// Search over a run of library objects held in ascending order of a date: the first element
// with the key's date, or where the key would go, in one signed value. Set entries use it to
// find the first member photo not taken before an entry's date.
//
// Dates compare on their 62-bit ticks only: the kind bits are ignored, so a local and a UTC
// value with the same ticks are equal.
#pragma once

#include <cstdint>

#include "foundation/datetime.h"

// Runs shorter than this are scanned in order; longer ones are bisected.
constexpr int32_t kSetSearchLinearBelow = 6;

// -1, 0 or 1 as a is earlier than, equal to or later than b, on ticks alone.
inline int CompareSetDates(QZDateTime a, QZDateTime b) {
    uint64_t x = a.GetTicks(), y = b.GetTicks();
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Over the run [start, start + count), dateAt(i) giving the date of element i: the index of the
// first element whose date equals the key, or the ones' complement (~) of the index where the key
// would be inserted to keep the order. A result below 0 means no element has the key's date.
// The walk back over equal dates stops at start, so the index always lies inside the run.
template <class DateAt>
int32_t SearchByDate(int32_t start, int32_t count, QZDateTime key, DateAt&& dateAt) {
    if (count <= 0) return ~start;
    int32_t end = start + count;
    int32_t found;
    if (count < kSetSearchLinearBelow) {
        for (int32_t i = start; i < end; ++i) {
            int c = CompareSetDates(dateAt(i), key);
            if (c == 0) return i;  // a scan from the start finds the first of a run
            if (c > 0) return ~i;
        }
        return ~end;
    }
    int c = CompareSetDates(dateAt(start), key);
    if (c > 0) return ~start;
    if (c == 0) return start;
    int32_t last = end - 1;
    c = CompareSetDates(dateAt(last), key);
    if (c < 0) return ~end;
    if (c == 0) {
        found = last;
    } else {
        int32_t lo = start, hi = last;
        found = -1;
        while (lo <= hi) {
            int32_t mid = lo + (hi - lo) / 2;
            c = CompareSetDates(dateAt(mid), key);
            if (c == 0) {
                found = mid;
                break;
            }
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        if (found < 0) return ~lo;
    }
    while (found > start && CompareSetDates(dateAt(found - 1), key) == 0) --found;
    return found;
}
