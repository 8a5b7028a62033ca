// Admission of sessions that have not authenticated: the oldest gives way to a new one, pairings
// waiting for the user are capped, and failing proofs make an address wait longer each time.
#include <gtest/gtest.h>

#include <vector>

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
    limits.pairingFailuresAllowedOverall = 5;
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

TEST(LinkAdmissionTest, PendingPairingsAreCapped) {
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
    QZRefPtr<LinkSession> a = new LinkSession(), b = new LinkSession(), c = new LinkSession();
    EXPECT_TRUE(admission->EnterPairing(a.Get(), u"192.168.1.10"));
    EXPECT_TRUE(admission->EnterPairing(b.Get(), u"192.168.1.10"));
    EXPECT_FALSE(admission->EnterPairing(c.Get(), u"192.168.1.10"));
    admission->LeavePairing(a.Get());
    EXPECT_TRUE(admission->EnterPairing(c.Get(), u"192.168.1.10"));
    EXPECT_EQ(admission->GetPairingCount(), 2);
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

TEST(LinkAdmissionTest, FailedPairingsMakeTheAddressAndThenEveryoneWait) {
    g_nowMs = 100000;
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
    const QZString guesser(u"192.168.1.30"), other(u"192.168.1.31"), third(u"192.168.1.32");

    // Within the address's allowance nothing waits; past it the address alone waits, longer
    // each time, and its reconnect proofs are not held against it.
    admission->NoteFailedPairing(guesser);
    admission->NoteFailedPairing(guesser);
    EXPECT_FALSE(admission->IsPairingBackedOff(guesser));
    const int64_t waits[] = {1000, 2000};
    for (int64_t wait : waits) {
        admission->NoteFailedPairing(guesser);
        g_nowMs += wait - 1;
        EXPECT_TRUE(admission->IsPairingBackedOff(guesser)) << wait;
        EXPECT_FALSE(admission->IsPairingBackedOff(other)) << wait;
        EXPECT_FALSE(admission->IsBackedOff(guesser)) << wait;
        g_nowMs += 1;
        EXPECT_FALSE(admission->IsPairingBackedOff(guesser)) << wait;
    }

    // Past five failures from anywhere every address waits, even one that never failed.
    admission->NoteFailedPairing(other);
    EXPECT_FALSE(admission->IsPairingBackedOff(third));
    admission->NoteFailedPairing(other);
    EXPECT_TRUE(admission->IsPairingBackedOff(third));
    g_nowMs += 1000;
    EXPECT_FALSE(admission->IsPairingBackedOff(third));

    // A pairing that finishes clears its address and the overall count, not other addresses.
    admission->NoteGoodPairing(other);
    admission->NoteFailedPairing(other);
    EXPECT_FALSE(admission->IsPairingBackedOff(third));
    admission->NoteFailedPairing(guesser);
    EXPECT_TRUE(admission->IsPairingBackedOff(guesser));
    EXPECT_FALSE(admission->IsPairingBackedOff(third));
}

// The overall count is what a burst from many addresses moves; it must not keep the user's own
// pairing refused once the burst is long over, while failures close together still add up.
TEST(LinkAdmissionTest, FailedPairingsFromEverywhereAreForgottenAfterAQuietWindow) {
    LinkLimits limits = SmallLimits();
    limits.pairingFailuresAllowed = 100;  // only the overall count matters here
    limits.pairingFailureWindowMs = 60000;
    struct Case {
        const char* name;
        int64_t gapMs;       // between the failures
        bool refusedAfter;  // whether a pairing is refused right after the last one
    };
    const Case cases[] = {
        {"burst", 0, true},
        {"just inside the window", 59999, true},
        {"spread past the window", 60000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nowMs = 100000;
        QZRefPtr<LinkAdmission> admission = new LinkAdmission(limits, FakeNow);
        QZRefPtr<LinkSession> session = new LinkSession();
        for (int32_t i = 0; i < limits.pairingFailuresAllowedOverall + 1; ++i) {
            if (i > 0) g_nowMs += c.gapMs;
            admission->NoteFailedPairing(QZFormatString(u"10.0.0.%d", i + 1));
        }
        EXPECT_EQ(admission->IsPairingBackedOff(u"192.168.1.50"), c.refusedAfter);
        EXPECT_EQ(admission->EnterPairing(session.Get(), u"192.168.1.50"), !c.refusedAfter);
        admission->LeavePairing(session.Get());
    }

    // After a long burst the wait runs out and the quiet window clears the count: one more
    // failure then costs nothing, and the user's pairing is heard.
    g_nowMs = 100000;
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(limits, FakeNow);
    for (int32_t i = 0; i < 40; ++i) admission->NoteFailedPairing(QZFormatString(u"10.0.1.%d", i + 1));
    EXPECT_TRUE(admission->IsPairingBackedOff(u"192.168.1.50"));
    g_nowMs += limits.pairingFailureWindowMs;
    admission->NoteFailedPairing(u"10.0.2.1");
    QZRefPtr<LinkSession> session = new LinkSession();
    EXPECT_TRUE(admission->EnterPairing(session.Get(), u"192.168.1.50"));
}

// A pairing is refused while its address or everyone waits, in the same step that admits it.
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
