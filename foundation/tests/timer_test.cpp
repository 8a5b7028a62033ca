/*
 * Tests the timers built on the shared tick event QZTickEvent, and the window-message timer.
 * TimerRuleTest fires QZTickEvent by hand under KelvoFakeClock, so QZTimer's due-time rules can be
 * traced tick by tick: a late tick fires once, the next period counts from it, and missed periods
 * are not made up. Other tests cover QZIntervalTimer counting WM_TIMER messages on its own window
 * and QZMessageWindow giving each object its own window class. The real message loop is covered
 * too: how often a 250 ms timer fires in 1100 ms, and a nested modal loop in a tick handler that
 * keeps ticks and timers going until a posted quit ends both loops.
 */
#include "foundation/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/message_window.h"
#include "foundation/testing/message_pump.h"
#include "foundation/testing/fake_clock.h"
#include "platform/message_loop.h"

namespace {

// Counts a timer's firings and where they happened.
struct TickCounter {
    int fired = 0;
    std::vector<int64_t> at;  // process clock
    bool offMainThread = false;
    // Logs the process clock and the sender at each firing; the tests compare the sender with the
    // timer object.
    void OnTick(void* sender, void*) {
        ++fired;
        at.push_back(QZGetProcessTimeMs());
        if (!IsMainThread()) offMainThread = true;
        lastSender = sender;
    }
    void* lastSender = nullptr;
};

// Drives QZTickEvent by hand under a clock that moves only when told.
class TimerRuleTest : public testing::Test {
protected:
    void TickAt(int64_t offset) {
        // Moves the fake clock to offset ms and fires one tick, which is the only way time passes
        // in these tests.
        m_clock.SetOffset(offset);
        QZTickEvent.Fire(nullptr, kQZEmptyEventArg);
    }
    KelvoFakeClock m_clock;
};

TEST_F(TimerRuleTest, LateTickFiresOnceAndTheNextPeriodCountsFromIt) {
    TickCounter counter;
    QZRefPtr<QZTimer> timer = QZMakeRef<QZTimer>(250);
    timer->Tick += QZMakeWeakDelegate<&TickCounter::OnTick>(&counter);
    timer->Start();
    timer->Start();  // already running: no second subscription
    struct Step { int64_t at; int firedSoFar; };
    // 260: late by 10 ms, fires once; the next period runs from 260, so 500 is too early.
    // 1400: far behind (several periods missed), still only one firing.
    for (Step s : {Step{100, 0}, Step{249, 0}, Step{260, 1}, Step{500, 1}, Step{509, 1},
                   Step{510, 2}, Step{1400, 3}, Step{1500, 3}, Step{1650, 4}}) {
        // After the tick at 510 fires, the timer is next due at 760. The tick at 1400 fires once
        // and sets the next due time to 1650, so 1500 is early and 1650 fires.
        TickAt(s.at);
        EXPECT_EQ(counter.fired, s.firedSoFar) << "tick at +" << s.at;
    }
    // The timer passes itself as the sender.
    EXPECT_EQ(counter.lastSender, timer.Get());
    // QZReleaseTimer stops the timer and clears the caller's reference, so the tick at 5000 fires
    // nothing.
    QZReleaseTimer(timer);
    EXPECT_FALSE(timer);
    TickAt(5000);
    EXPECT_EQ(counter.fired, 4);
}

TEST_F(TimerRuleTest, StopDropsSubscribersAndAReleasedRunningTimerLivesOn) {
    TickCounter counter;
    QZRefPtr<QZTimer> never = QZMakeRef<QZTimer>(100);
    never->Tick += QZMakeWeakDelegate<&TickCounter::OnTick>(&counter);
    // After Stop, even on a timer that never started, Tick has no subscribers and GetPeriod reads
    // -1.
    never->Stop();
    EXPECT_TRUE(never->Tick.IsEmpty());
    EXPECT_EQ(never->GetPeriod(), -1);
    EXPECT_FALSE(never->IsRunning());

    // An owner that lets go without stopping: the tick's subscription keeps the timer firing.
    QZTimer* orphan;
    {
        QZRefPtr<QZTimer> t = QZMakeRef<QZTimer>(100);
        t->Tick += QZMakeWeakDelegate<&TickCounter::OnTick>(&counter);
        t->Start();
        // The raw pointer is kept only so the timer can be taken back after the owner's reference
        // ends.
        orphan = t.Get();
    }
    TickAt(100);
    EXPECT_EQ(counter.fired, 1);
    // Takes the orphaned timer back into a reference so that QZReleaseTimer can stop it.
    QZRefPtr<QZTimer> back(orphan);
    QZReleaseTimer(back);
    TickAt(300);
    EXPECT_EQ(counter.fired, 1);
    // The released timer has left the tick's subscribers.
    EXPECT_TRUE(QZTickEvent.IsEmpty());
}

TEST(IntervalTimerTest, CountsExpiriesAndSetIntervalRestartsOnlyOnChange) {
    struct Counter : QZIntervalTimer::CallbackObject {
        int calls = 0;
        void OnIntervalTimer(QZIntervalTimer*) override { ++calls; }
    } object;
    // Created with new because the test deletes it itself to check that the window goes with it.
    auto* timer = new QZIntervalTimer;
    timer->SetCallbackObject(&object);
    EXPECT_EQ(timer->GetInterval(), QZIntervalTimer::kDefaultIntervalMs);
    ASSERT_TRUE(timer->Start());
    HWND window = timer->GetWindow();
    ASSERT_NE(window, nullptr);
    // Any timer id on the window counts, as does a hand-sent WM_TIMER.
    SendMessage(window, WM_TIMER, 12345, 0);
    EXPECT_EQ(timer->GetExpiryCount(), 1u);
    EXPECT_EQ(object.calls, 1);
    // Setting the same interval changes nothing; the different interval below restarts the timer
    // on the same window.
    timer->SetInterval(QZIntervalTimer::kDefaultIntervalMs);
    EXPECT_TRUE(timer->IsRunning());
    timer->SetInterval(20);
    EXPECT_TRUE(timer->IsRunning());
    EXPECT_EQ(timer->GetWindow(), window) << "a restart keeps the window";
    EXPECT_EQ(timer->GetInterval(), 20u);
    // At 20 ms, the two further expiries come quickly while the loop pumps.
    EXPECT_TRUE(KelvoPumpUntil([&] { return object.calls >= 3; }));
    timer->Stop();
    EXPECT_FALSE(timer->IsRunning());
    int calls = object.calls;
    // 60 ms of pumping, three 20 ms periods, without a new call shows that Stop took effect.
    PumpMessages(60);
    EXPECT_EQ(object.calls, calls);
    delete timer;
    // Deleting the timer destroys its window.
    EXPECT_FALSE(IsWindow(window));
}

TEST(MessageWindowTest, EachWindowRegistersAClassOfItsOwn) {
    struct Owner : QZMessageHandler {
        LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM w, LPARAM l) override {
            if (message == WM_USER) ++users;
            return DefWindowProc(hwnd, message, w, l);
        }
        int users = 0;
    } owner;
    std::string firstClass;
    {
        QZMessageWindow a, b;
        ASSERT_TRUE(a.Create(GetProgramInstance(), &owner));
        ASSERT_TRUE(b.Create(GetProgramInstance(), &owner));
        EXPECT_FALSE(a.Create(GetProgramInstance(), &owner)) << "one window per object";
        // Each window registers its own class, so the two class names differ.
        EXPECT_STRNE(a.GetClassName(), b.GetClassName());
        EXPECT_EQ(std::string(a.GetClassName()).rfind("_qzx_class_", 0), 0u);
        EXPECT_EQ(std::strlen(a.GetClassName()), 43u);
        // SendMessage delivers synchronously to the owner's HandleMessage, so the count can be
        // checked right after it.
        SendMessage(a.GetHandle(), WM_USER, 0, 0);
        EXPECT_EQ(owner.users, 1);
        firstClass = a.GetClassName();
        // Destroy removes the window but keeps the class, which the next Create reuses under the
        // same name.
        a.Destroy();
        EXPECT_EQ(a.GetHandle(), nullptr);
        ASSERT_TRUE(a.Create(GetProgramInstance(), &owner)) << "the class stays for a new window";
        EXPECT_EQ(firstClass, a.GetClassName());
    }
    // Once the object is gone its class is unregistered, so GetClassInfo can no longer find it.
    EXPECT_FALSE(GetClassInfo(firstClass.c_str(), nullptr)) << "the class goes with the object";
}

// The real loop: a 250 ms timer over the shared tick, pumped for 1100 ms.
TEST(SharedTickTest, QuarterSecondTimerFiresFourTimesInElevenHundredMs) {
    // Relies on the program's shared tick timer already running; the test does not start one.
    ASSERT_TRUE(QZIsTickTimerRunning());
    TickCounter counter;
    int64_t lastTick = -1, widestGap = 0;
    // GapMeter records the widest gap between two consecutive ticks, which decides below how many
    // firings to demand.
    struct GapMeter {
        int64_t* last;
        int64_t* widest;
        void OnTick(void*, void*) {
            int64_t now = QZGetProcessTimeMs();
            // The first tick only sets last, because last starts at -1.
            if (*last >= 0) *widest = std::max(*widest, now - *last);
            *last = now;
        }
    } meter{&lastTick, &widestGap};
    QZRefPtr<QZDelegate> meterDelegate = QZMakeWeakDelegate<&GapMeter::OnTick>(&meter);
    QZTickEvent += meterDelegate;
    QZRefPtr<QZTimer> timer = QZMakeRef<QZTimer>(250);
    timer->Tick += QZMakeWeakDelegate<&TickCounter::OnTick>(&counter);
    timer->Start();
    int64_t start = QZGetProcessTimeMs();
    PumpMessages(1100);
    QZReleaseTimer(timer);
    QZTickEvent -= meterDelegate;

    EXPECT_FALSE(counter.offMainThread);
    for (size_t i = 0; i < counter.at.size(); ++i) {
        // Each firing is measured from the previous one, and the first from start; none may come
        // before its 250 ms period is up.
        int64_t since = counter.at[i] - (i ? counter.at[i - 1] : start);
        EXPECT_GE(since, 250) << "firing " << i;
    }
    // Four firings need each tick to come within 25 ms of its due time (4 x 275 = 1100). On a
    // machine busy enough to starve the loop, a lost fourth firing is the no-catch-up rule at
    // work, not a fault.
    EXPECT_LE(counter.fired, 4);
    // With no gap over 25 ms all four firings are required; a starved loop may lose one, but three
    // must still happen.
    if (widestGap <= 25)
        EXPECT_EQ(counter.fired, 4) << "widest gap between ticks " << widestGap << " ms";
    else
        EXPECT_GE(counter.fired, 3) << "widest gap between ticks " << widestGap << " ms";
}

TEST(SharedTickTest, NestedLoopInATickHandlerKeepsTicksAndTimersAndAQuitEndsBothLoops) {
    int outerTicks = 0;
    std::atomic<int> nestedTicks{0}, timerFires{0};
    bool nestedEndedByQuit = false;
    std::thread quitter;
    struct Probe {
        std::function<void()> onTick;
        std::function<void()> onTimer;
        void Tick(void*, void*) { onTick(); }
        void Timer(void*, void*) { onTimer(); }
    } probe;
    bool opened = false;
    probe.onTick = [&] {
        // A depth above 1 means the tick came from inside the nested loop, and such ticks are only
        // counted.
        if (GetMessageLoopDepth() > 1) {
            ++nestedTicks;
            return;
        }
        ++outerTicks;
        // The nested loop opens only once, on the first outer tick.
        if (opened) return;
        opened = true;
        quitter = std::thread([&] {
            // Wait until the nested loop has seen ticks and a timer firing, then quit from here.
            while (nestedTicks < 5 || timerFires < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            PostQuitMessage(5);
        });
        ModalLoop nested;
        // Run returns false when a quit ended the nested loop.
        nestedEndedByQuit = !nested.Run();
    };
    probe.onTimer = [&] { ++timerFires; };
    QZRefPtr<QZDelegate> tickDelegate = QZMakeWeakDelegate<&Probe::Tick>(&probe);
    QZTickEvent += tickDelegate;
    QZRefPtr<QZTimer> timer = QZMakeRef<QZTimer>(50);
    timer->Tick += QZMakeWeakDelegate<&Probe::Timer>(&probe);
    timer->Start();
    // The quit code 5 carries through to the outer loop, which ends too and returns 5.
    EXPECT_EQ(RunMessageLoop(), 5);
    quitter.join();
    QZReleaseTimer(timer);
    QZTickEvent -= tickDelegate;
    EXPECT_TRUE(nestedEndedByQuit);
    EXPECT_EQ(outerTicks, 1) << "the outer loop ended with the nested one";
    EXPECT_GE(nestedTicks, 5);
    EXPECT_GE(timerFires, 1);
    // The quit was consumed, so none is left posted to end a later loop.
    EXPECT_FALSE(IsQuitPosted());
}

}  // namespace
