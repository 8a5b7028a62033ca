/*
 * Tests QZEvent, which keeps an ordered chain of QZDelegate subscribers. += appends, -= removes
 * the newest equal delegate, and Fire calls the delegates in subscription order. Fire works on the
 * chain as it stood when the fire began, so changes made inside a handler take effect on the next
 * fire, and a nested fire reaches every subscriber. Delegates compare equal by target and method,
 * and they hold a reference on a counted target. Copies of an event share chain nodes and may be
 * fired from two threads at once.
 */
#include "foundation/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A subscriber that records its calls into a shared log.
class Recorder : public QZMTRefClass {
public:
    // m_log points at the fixture's string, which must outlive the recorder.
    Recorder(std::string* log, char name) : m_log(log), m_name(name) {}
    // The name is logged before the throw or action, so a handler that throws still shows up in
    // the log.
    void OnFire(void*, void*) {
        *m_log += m_name;
        if (m_throw) throw std::runtime_error("handler failed");
        if (m_action) m_action();
    }
    // Logs the lowercase letter, so a call through this method shows as 'a' rather than 'A'.
    void OnOther(void*, void*) { *m_log += char(m_name - 'A' + 'a'); }

    std::string* m_log;
    char m_name;
    bool m_throw = false;
    std::function<void()> m_action;
};

// Each call builds a new delegate, so the tests rely on Equals rather than identity to match
// subscriptions.
QZRefPtr<QZDelegate> Fired(Recorder* r) { return QZMakeDelegate<&Recorder::OnFire>(r); }

// ev is declared last, so it is destroyed first and drops its delegates while the recorders and
// the log still exist.
struct EventFixture : ::testing::Test {
    std::string log;
    QZRefPtr<Recorder> a{new Recorder(&log, 'A')};
    QZRefPtr<Recorder> b{new Recorder(&log, 'B')};
    QZRefPtr<Recorder> d{new Recorder(&log, 'D')};
    QZEvent ev;

    void SubscribeABD() {
        ev += Fired(a);
        ev += Fired(b);
        ev += Fired(d);
    }
};

TEST_F(EventFixture, CallsSubscribersInSubscriptionOrder) {
    SubscribeABD();
    ev.Fire(nullptr, kQZEmptyEventArg);
    EXPECT_EQ(log, "ABD");
}

TEST_F(EventFixture, UnsubscribeRemovesNewestEqualDelegateOnce) {
    ev += Fired(a);
    ev += Fired(b);
    ev += Fired(a);
    ev -= Fired(a);  // the later A goes
    ev.Fire(nullptr, nullptr);
    // Only the first A and B remain, and they still fire in their original order.
    EXPECT_EQ(log, "AB");

    // Holds a reference on the current chain so it can be compared after a removal that should
    // change nothing.
    QZRefPtr<QZDelegate> before(ev.Chain());
    ev -= Fired(d);  // not subscribed: an equal chain stays
    // Equals compares contents, so the check passes even if the event rebuilt its chain.
    EXPECT_TRUE(ev.Chain()->Equals(before.Get()));

    QZEvent empty;
    // Removing from an empty event is not an error and leaves it empty.
    empty -= Fired(a);
    EXPECT_TRUE(empty.IsEmpty());
}

TEST_F(EventFixture, DelegateEqualityAndHash) {
    auto a1 = Fired(a), a2 = Fired(a);
    EXPECT_TRUE(a1->Equals(a2));
    EXPECT_EQ(a1->GetHash(), a2->GetHash());
    EXPECT_FALSE(a1->Equals(Fired(b)));  // same method, other target
    // Same target but a different method is a different delegate.
    EXPECT_FALSE(a1->Equals(QZMakeDelegate<&Recorder::OnOther>(a.Get())));
    EXPECT_FALSE(a1->Equals(nullptr));
}

TEST_F(EventFixture, ThrowingSubscriberIsSkippedOnlyAmongOthers) {
    a->m_throw = true;
    ev += Fired(a);
    // With a single subscriber, its exception reaches the caller of Fire.
    EXPECT_THROW(ev.Fire(nullptr, nullptr), std::runtime_error);
    ev += Fired(b);
    ev += Fired(d);
    log.clear();
    // Once B and D follow A, Fire no longer throws, and they still run after A's failure.
    EXPECT_NO_THROW(ev.Fire(nullptr, nullptr));
    EXPECT_EQ(log, "ABD");
}

TEST_F(EventFixture, ChangesDuringFireTakeEffectNextTime) {
    SubscribeABD();
    // A's handler removes A and D during the fire, yet D is still called in that same fire.
    a->m_action = [&] { ev -= Fired(a); ev -= Fired(d); };
    ev.Fire(nullptr, nullptr);
    EXPECT_EQ(log, "ABD");
    log.clear();
    ev.Fire(nullptr, nullptr);
    EXPECT_EQ(log, "B");
}

TEST_F(EventFixture, NestedFireReachesEverySubscriber) {
    SubscribeABD();
    int depth = 0;
    b->m_action = [&] {
        // depth allows exactly one nested fire.
        if (depth++ == 0) ev.Fire(nullptr, nullptr);
    };
    ev.Fire(nullptr, nullptr);
    // Outer A and B run, B's nested fire logs ABD, and then the outer fire reaches D: "AB" + "ABD"
    // + "D".
    EXPECT_EQ(log, "ABABDD");
}

TEST_F(EventFixture, LongChainsAndFreeFunctions) {
    // The counter is static because the lambda captures nothing, which lets it convert to a plain
    // function.
    static std::atomic<int> calls;
    calls = 0;
    auto count = QZMakeDelegate([](void*, void*, void*) { ++calls; });
    for (int i = 0; i < 40; ++i) ev += count;
    ev += Fired(a);
    ev.Fire(nullptr, nullptr);
    EXPECT_EQ(calls, 40);
    EXPECT_EQ(log, "A");
}

TEST_F(EventFixture, CountedTargetLivesAsLongAsItsDelegate) {
    auto* r = new Recorder(&log, 'R');
    ev += QZMakeDelegate<&Recorder::OnFire>(r);
    // A new object starts with no owner here, so a count of 1 means the delegate alone keeps r
    // alive.
    EXPECT_EQ(r->RefCount(), 1);
    ev.Fire(nullptr, nullptr);
    ev.Clear();  // releases the recorder
    // The log belongs to the fixture, so it can still be read after the recorder is released.
    EXPECT_EQ(log, "R");
}

TEST_F(EventFixture, TwoThreadsFireOneEventAtOnce) {
    std::atomic<int> calls{0};
    struct Counter : QZMTRefClass {
        std::atomic<int>* calls;
        void OnFire(void*, void*) { calls->fetch_add(1, std::memory_order_relaxed); }
    };
    std::vector<QZRefPtr<Counter>> counters;
    for (int i = 0; i < 5; ++i) {
        counters.emplace_back(new Counter);
        counters.back()->calls = &calls;
        ev += QZMakeDelegate<&Counter::OnFire>(counters.back());
    }
    ev -= QZMakeDelegate<&Counter::OnFire>(counters[4]);  // shared tail nodes after an unsubscribe
    // The copy shares chain nodes with ev, so both threads walk the same nodes.
    QZEvent copy = ev;
    constexpr int kFires = 2000;
    std::thread t1([&] { for (int i = 0; i < kFires; ++i) ev.Fire(nullptr, nullptr); });
    std::thread t2([&] { for (int i = 0; i < kFires; ++i) copy.Fire(nullptr, nullptr); });
    t1.join();
    t2.join();
    // Four counters remain after the fifth is removed, so 2 threads × 2000 fires × 4 = 16000
    // calls.
    EXPECT_EQ(calls, 2 * kFires * 4);
}

}  // namespace
