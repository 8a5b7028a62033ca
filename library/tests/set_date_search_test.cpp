#include "library/sets/set_date_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QZDateTime At(uint64_t ticks, int kind = QZDateTime::kUtc) { return QZDateTime::FromTicks(ticks, kind); }

int32_t Search(const std::vector<uint64_t>& ticks, int32_t start, int32_t count, uint64_t key) {
    return SearchByDate(start, count, At(key), [&](int32_t i) { return At(ticks[size_t(i)]); });
}

// The first index of the run whose date is not earlier than the key: the index itself when its
// date equals the key, else its complement.
int32_t Expected(const std::vector<uint64_t>& ticks, int32_t start, int32_t count, uint64_t key) {
    int32_t i = start;
    while (i < start + count && ticks[size_t(i)] < key) ++i;
    return i < start + count && ticks[size_t(i)] == key ? i : ~i;
}

}  // namespace

// Every run length on both sides of the switch to bisection, with runs of equal dates, searched
// for every key around every element and from several starts.
TEST(SetDateSearchTest, AgreesWithAScanForEveryKeyAndRun) {
    for (int32_t n = 0; n <= 13; ++n) {
        // Dates 10, 10, 10, 20, 20, 30, 30, 30, ...: runs of equal dates everywhere.
        std::vector<uint64_t> ticks;
        for (int32_t i = 0; i < n; ++i) ticks.push_back(uint64_t(10 * (1 + i * 2 / 5)));
        for (int32_t start = 0; start <= n; ++start) {
            int32_t count = n - start;
            for (uint64_t key = 5; key <= uint64_t(10 * n + 15); key += 5)
                EXPECT_EQ(Search(ticks, start, count, key), Expected(ticks, start, count, key))
                    << "n " << n << " start " << start << " key " << key;
        }
    }
}

TEST(SetDateSearchTest, EdgesOfTheRun) {
    const std::vector<uint64_t> three = {10, 10, 10};
    const std::vector<uint64_t> seven = {5, 10, 10, 10, 20, 30, 40};
    struct Case {
        const char* what;
        const std::vector<uint64_t>* ticks;
        int32_t start, count;
        uint64_t key;
        int32_t result;
    } cases[] = {
        {"an empty run from 0", &three, 0, 0, 10, -1},
        {"an empty run from 2", &three, 2, 0, 10, ~2},
        {"earlier than every element", &seven, 0, 7, 1, ~0},
        {"later than every element", &seven, 0, 7, 99, ~7},
        {"three equal dates in a short run", &three, 0, 3, 10, 0},
        {"three equal dates in a long run", &seven, 0, 7, 10, 1},
        {"the walk back stops at the start", &seven, 2, 5, 10, 2},
        {"the last element", &seven, 0, 7, 40, 6},
        {"between two elements", &seven, 0, 7, 25, ~5},
    };
    for (const Case& c : cases) EXPECT_EQ(Search(*c.ticks, c.start, c.count, c.key), c.result) << c.what;
}

TEST(SetDateSearchTest, KindBitsAreIgnored) {
    const QZDateTime dates[] = {At(100, QZDateTime::kLocal), At(200, QZDateTime::kUnspecified)};
    auto dateAt = [&](int32_t i) { return dates[i]; };
    EXPECT_EQ(SearchByDate(0, 2, At(100, QZDateTime::kUtc), dateAt), 0);
    EXPECT_EQ(SearchByDate(0, 2, At(200, QZDateTime::kLocalDaylightPass), dateAt), 1);
}
