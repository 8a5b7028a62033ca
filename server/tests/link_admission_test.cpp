// Admission of sessions that have not authenticated: the oldest gives way to a new one, a pairing
// from an address that never failed always gets in, and failures make their own address wait.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/strings.h"
#include "server/link_admission.h"
#include "server/link_session.h"

namespace {

int64_t g_nowMs = 0;
int64_t FakeNow() { return g_nowMs; }

LinkLimits SmallLimits() {
    LinkLimits limits;
    limits.maxUnauthenticated = 3;
    limits.maxPendingPairings = 2;
    limits.failuresAllowed = 2;
    limits.backOffFirstMs = 1000;
    limits.backOffMaxMs = 5000;
    limits.maxBackOffAddresses = 4;
    limits.pairingFailuresAllowed = 2;
    return limits;
}

TEST(LinkAdmissionTest, FullHandshakePoolEvictsItsOldestSession) {
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
    std::vector<QZRefPtr<LinkSession>> sessions;
    for (int i = 0; i < 5; ++i) {
        sessions.push_back(new LinkSession());
        ASSERT_TRUE(admission->EnterHandshake(sessions.back().Get(), u"10.0.0.1"));
    }
    EXPECT_EQ(admission->GetHandshakeCount(), 3);
    // The two oldest were asked to stop; the newest three were not.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sessions[size_t(i)]->IsStopRequested(), i < 2) << i;

    // A session that moved on leaves room without an eviction.
    admission->LeaveHandshake(sessions[4].Get());
    QZRefPtr<LinkSession> next = new LinkSession();
    ASSERT_TRUE(admission->EnterHandshake(next.Get(), u"10.0.0.1"));
    EXPECT_FALSE(sessions[2]->IsStopRequested());
    admission->LeaveHandshake(sessions[0].Get());  // already gone: ignored
    EXPECT_EQ(admission->GetHandshakeCount(), 3);
}

// A pairing from an address that never failed always reaches the user: a full set of pairings
// gives way to it, the one waiting longest first, except one the user is looking at (its
// passcode on screen, or answered). Addresses that failed, or have one waiting, wait their turn.
TEST(LinkAdmissionTest, APairingFromAnAddressThatNeverFailedIsNotShutOut) {
    struct Pending {
        const char* address;
        bool onScreen;
    };
    struct Case {
        const char* name;
        std::vector<Pending> pending;  // oldest first
        const char* newcomer;
        int32_t newcomerFailures;
        bool admitted;
        int evicted;       // index into pending, -1 for none
        int declined = -1;  // index into pending the user refused
    };
    const Case cases[] = {
        {"room left", {{"10.0.0.1", false}}, "10.0.0.9", 0, true, -1},
        {"full: the longest waiting gives way", {{"10.0.0.1", false}, {"10.0.0.2", false}}, "10.0.0.9", 0, true, 0},
        {"full: the one on screen stays", {{"10.0.0.1", true}, {"10.0.0.2", false}}, "10.0.0.9", 0, true, 1},
        {"full, every one on screen", {{"10.0.0.1", true}, {"10.0.0.2", true}}, "10.0.0.9", 0, false, -1},
        {"full, the newcomer's address failed before", {{"10.0.0.1", false}, {"10.0.0.2", false}}, "10.0.0.9", 1,
         false, -1},
        {"full: a pairing the user refused gives way first", {{"10.0.0.1", false}, {"10.0.0.2", false}}, "10.0.0.9",
         0, true, 1, /*declined=*/1},
        {"full, on screen: a refused one still gives way", {{"10.0.0.1", true}, {"10.0.0.2", true}}, "10.0.0.9",
         0, true, 1, /*declined=*/1},
        {"room left: a second one from an address is heard", {{"10.0.0.1", false}}, "10.0.0.1", 0, true, -1},
        {"full: an address with one waiting makes no room", {{"10.0.0.1", false}, {"10.0.0.2", false}}, "10.0.0.1", 0,
         false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nowMs = 100000;
        QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
        std::vector<QZRefPtr<LinkSession>> sessions;
        for (const Pending& p : c.pending) {
            sessions.push_back(new LinkSession());
            sessions.back()->SetPairingFlag(p.onScreen);
            ASSERT_TRUE(admission->EnterPairing(sessions.back().Get(), QZFromUtf8(p.address)));
        }
        if (c.declined >= 0) sessions[size_t(c.declined)]->DeclinePairing();
        for (int32_t i = 0; i < c.newcomerFailures; ++i) admission->NoteFailedPairing(QZFromUtf8(c.newcomer));
        QZRefPtr<LinkSession> newcomer = new LinkSession();
        EXPECT_EQ(admission->EnterPairing(newcomer.Get(), QZFromUtf8(c.newcomer)), c.admitted);
        for (size_t i = 0; i < sessions.size(); ++i)
            EXPECT_EQ(sessions[i]->IsStopRequested(), int(i) == c.evicted) << i;
        int32_t waiting = int32_t(c.pending.size()) + (c.admitted ? 1 : 0) - (c.evicted >= 0 ? 1 : 0);
        EXPECT_EQ(admission->GetPairingCount(), waiting);
    }
}

// Hosts that take turns pushing each other's pairings out go on record once pushed out: they make
// no more room for themselves, so the user's phone that took a place keeps it.
TEST(LinkAdmissionTest, HostsTakingTurnsCannotPushTheOwnersPairingOut) {
    g_nowMs = 100000;
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
    std::vector<QZRefPtr<LinkSession>> held;
    auto enter = [&](const char16_t* address) {
        held.push_back(new LinkSession());
        return admission->EnterPairing(held.back().Get(), address);
    };
    ASSERT_TRUE(enter(u"10.0.0.1"));
    ASSERT_TRUE(enter(u"10.0.0.2"));
    ASSERT_TRUE(enter(u"10.0.0.3"));  // pushes 10.0.0.1 out
    ASSERT_TRUE(enter(u"10.0.0.4"));  // pushes 10.0.0.2 out
    EXPECT_FALSE(enter(u"10.0.0.1"));  // pushed out before: no room made for it
    QZRefPtr<LinkSession> owner = new LinkSession();
    ASSERT_TRUE(admission->EnterPairing(owner.Get(), u"192.168.1.50"));  // pushes 10.0.0.3 out
    for (const char16_t* again : {u"10.0.0.1", u"10.0.0.2", u"10.0.0.3"}) EXPECT_FALSE(enter(again));
    EXPECT_FALSE(owner->IsStopRequested());
    // Nothing was counted against the addresses pushed out: with room, they are heard.
    admission->LeavePairing(owner.Get());
    EXPECT_TRUE(enter(u"10.0.0.1"));
    EXPECT_FALSE(admission->IsPairingBackedOff(u"10.0.0.2"));
}

TEST(LinkAdmissionTest, FailingProofsMakeTheAddressWaitLongerEachTime) {
    g_nowMs = 100000;
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
    const QZString address(u"192.168.1.20");
    QZRefPtr<LinkSession> session = new LinkSession();

    // Failures within the allowance cost nothing.
    admission->NoteFailedProof(address);
    admission->NoteFailedProof(address);
    EXPECT_FALSE(admission->IsBackedOff(address));

    // Then 1 s, 2 s, 4 s, and never more than 5 s.
    const int64_t waits[] = {1000, 2000, 4000, 5000, 5000};
    for (int64_t wait : waits) {
        admission->NoteFailedProof(address);
        EXPECT_FALSE(admission->EnterHandshake(session.Get(), address)) << wait;
        g_nowMs += wait - 1;
        EXPECT_TRUE(admission->IsBackedOff(address)) << wait;
        g_nowMs += 1;
        EXPECT_FALSE(admission->IsBackedOff(address)) << wait;
    }
    EXPECT_FALSE(admission->IsBackedOff(u"192.168.1.21"));

    // A good proof clears the record.
    admission->NoteGoodProof(address);
    admission->NoteFailedProof(address);
    EXPECT_FALSE(admission->IsBackedOff(address));
}

TEST(LinkAdmissionTest, FailedPairingsMakeTheirAddressWait) {
    g_nowMs = 100000;
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
    const QZString guesser(u"192.168.1.30"), other(u"192.168.1.31");

    // Within the address's allowance nothing waits; past it the address alone waits, longer
    // each time, and its reconnect proofs are not held against it.
    admission->NoteFailedPairing(guesser);
    admission->NoteFailedPairing(guesser);
    EXPECT_FALSE(admission->IsPairingBackedOff(guesser));
    const int64_t waits[] = {1000, 2000, 4000, 5000};
    for (int64_t wait : waits) {
        admission->NoteFailedPairing(guesser);
        g_nowMs += wait - 1;
        EXPECT_TRUE(admission->IsPairingBackedOff(guesser)) << wait;
        EXPECT_FALSE(admission->IsPairingBackedOff(other)) << wait;
        EXPECT_FALSE(admission->IsBackedOff(guesser)) << wait;
        g_nowMs += 1;
        EXPECT_FALSE(admission->IsPairingBackedOff(guesser)) << wait;
    }

    // A pairing that finishes clears its address, not other addresses.
    admission->NoteFailedPairing(other);
    admission->NoteGoodPairing(other);
    admission->NoteFailedPairing(other);
    admission->NoteFailedPairing(other);
    EXPECT_FALSE(admission->IsPairingBackedOff(other));
    admission->NoteFailedPairing(guesser);
    EXPECT_TRUE(admission->IsPairingBackedOff(guesser));
}

// However many addresses fail, and however they space their failures, no wait falls on an
// address that did not fail: one host speaking from many addresses keeps no one else out.
TEST(LinkAdmissionTest, FailuresFromOtherAddressesNeverMakeAnAddressWait) {
    struct Case {
        const char* name;
        int32_t addresses;  // failing addresses, taken in turn
        int32_t failures;   // in all
        int64_t gapMs;      // between two failures
    };
    const Case cases[] = {
        {"a burst from a few addresses", 12, 12, 0},
        {"many rotating addresses", 240, 720, 20},
        {"rotating slowly, for long", 240, 2400, 2000},
        {"one address, many times", 1, 50, 10},
    };
    const QZString owner(u"192.168.1.50");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nowMs = 100000;
        LinkLimits limits = SmallLimits();
        limits.maxBackOffAddresses = 256;
        QZRefPtr<LinkAdmission> admission = new LinkAdmission(limits, FakeNow);
        for (int32_t i = 0; i < c.failures; ++i) {
            g_nowMs += c.gapMs;
            admission->NoteFailedPairing(QZFormatString(u"10.0.0.%d", i % c.addresses + 1));
            ASSERT_FALSE(admission->IsPairingBackedOff(owner)) << i;
        }
        QZRefPtr<LinkSession> session = new LinkSession();
        EXPECT_TRUE(admission->EnterPairing(session.Get(), owner));
    }
}

// A pairing is refused while its address waits, in the same step that admits it.
TEST(LinkAdmissionTest, EnterPairingRefusesWhileBackedOff) {
    g_nowMs = 100000;
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
    const QZString guesser(u"192.168.1.30"), other(u"192.168.1.31");
    QZRefPtr<LinkSession> session = new LinkSession();
    for (int32_t i = 0; i < SmallLimits().pairingFailuresAllowed + 1; ++i) admission->NoteFailedPairing(guesser);
    EXPECT_FALSE(admission->EnterPairing(session.Get(), guesser));
    EXPECT_EQ(admission->GetPairingCount(), 0);
    EXPECT_TRUE(admission->EnterPairing(session.Get(), other));
    EXPECT_EQ(admission->GetPairingCount(), 1);
}

TEST(LinkAdmissionTest, RemembersABoundedNumberOfAddresses) {
    g_nowMs = 0;
    LinkLimits limits = SmallLimits();
    limits.failuresAllowed = 0;
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(limits, FakeNow);
    for (int i = 0; i < 10; ++i) {
        g_nowMs += 10;
        admission->NoteFailedProof(QZFormatString(u"10.0.0.%d", i));
    }
    // The newest four are remembered; the ones whose wait ended first were dropped.
    int remembered = 0;
    for (int i = 0; i < 10; ++i) remembered += admission->IsBackedOff(QZFormatString(u"10.0.0.%d", i));
    EXPECT_EQ(remembered, 4);
    EXPECT_TRUE(admission->IsBackedOff(u"10.0.0.9"));
}

}  // namespace
