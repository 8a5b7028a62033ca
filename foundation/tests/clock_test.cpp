/*
 * Tests the process and elapsed clocks and QZStopwatch against a fake clock that the fixture owns
 * and advances by hand, and checks that the clock in use after QZSetClockSource(nullptr) never
 * runs backwards.
 */
#include "foundation/clock.h"
#include "foundation/testing/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

class FakeClockTest : public testing::Test {
protected:
    void Advance(int64_t ms) { m_clock.Advance(ms); }
    KelvoFakeClock m_clock;
};

TEST_F(FakeClockTest, ClocksFollowTheInstalledSource) {
    int64_t process = QZGetProcessTimeMs();
    int64_t elapsed = QZGetElapsedMs();
    EXPECT_GE(process, 0);
    Advance(1234);
    // Both clocks move by exactly the advanced amount.
    EXPECT_EQ(QZGetProcessTimeMs() - process, 1234);
    EXPECT_EQ(QZGetElapsedMs() - elapsed, 1234);
}

TEST_F(FakeClockTest, StopwatchCountsOnlyRunningSpans) {
    QZStopwatch watch;
    EXPECT_FALSE(watch.IsRunning());
    EXPECT_EQ(watch.GetElapsedMs(), 0);
    Advance(100);  // not running: not counted
    watch.Start();
    Advance(40);
    EXPECT_EQ(watch.GetElapsedMs(), 40);
    watch.Start();  // a second start keeps the first one's origin
    Advance(10);
    watch.Stop();
    Advance(500);
    // 40 from the first start plus 10 after the second; the 500 after Stop are not counted.
    EXPECT_EQ(watch.GetElapsedMs(), 50);
    watch.Start();
    Advance(7);
    // Restarting adds to the stored 50.
    EXPECT_EQ(watch.GetElapsedMs(), 57);
    watch.Reset();
    EXPECT_EQ(watch.GetElapsedMs(), 0);
    EXPECT_FALSE(watch.IsRunning());
}

TEST(ClockTest, SystemClocksNeverGoBack) {
    // The replaced source is kept and put back at the end.
    QZClockSource previous = QZSetClockSource(nullptr);
    int64_t last = QZGetElapsedMs();
    for (int i = 0; i < 1000; ++i) {
        int64_t now = QZGetElapsedMs();
        ASSERT_GE(now, last);
        last = now;
    }
    QZSetClockSource(previous);
}

}  // namespace
