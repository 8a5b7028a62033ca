// Admission of sessions that have not authenticated: the oldest gives way to a new one, a pairing
// from an address that never failed always gets in, and failures make their own address wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/strings.h"
#include "server/link/link_admission.h"
#include "server/link/link_session.h"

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

// A pairing from an address that is not made to wait reaches the user: a full set of pairings
// past their protected time gives way to it, the one waiting longest first, except one the user
// is looking at (its passcode on screen, or answered). Addresses made to wait, or with one
// waiting, wait their turn.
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
        bool young = false;  // the pending pairings just entered
    };
    const Case cases[] = {
        {"room left", {{"10.0.0.1", false}}, "10.0.0.9", 0, true, -1},
        {"full: the longest waiting gives way", {{"10.0.0.1", false}, {"10.0.0.2", false}}, "10.0.0.9", 0, true, 0},
        {"full: the one on screen stays", {{"10.0.0.1", true}, {"10.0.0.2", false}}, "10.0.0.9", 0, true, 1},
        {"full, every one on screen", {{"10.0.0.1", true}, {"10.0.0.2", true}}, "10.0.0.9", 0, false, -1},
        {"full, the newcomer's address failed past its allowance", {{"10.0.0.1", false}, {"10.0.0.2", false}},
         "10.0.0.9", 3, false, -1},
        {"full, the newcomer's address failed once: still heard", {{"10.0.0.1", false}, {"10.0.0.2", false}},
         "10.0.0.9", 1, true, 0},
        {"full: a pairing the user refused gives way first", {{"10.0.0.1", false}, {"10.0.0.2", false}}, "10.0.0.9",
         0, true, 1, /*declined=*/1},
        {"full, on screen: a refused one still gives way", {{"10.0.0.1", true}, {"10.0.0.2", true}}, "10.0.0.9",
         0, true, 1, /*declined=*/1},
        {"room left: a second one from an address is heard", {{"10.0.0.1", false}}, "10.0.0.1", 0, true, -1},
        {"full: an address with one waiting makes no room", {{"10.0.0.1", false}, {"10.0.0.2", false}}, "10.0.0.1", 0,
         false, -1},
        {"full of pairings in their protected time: turned away", {{"10.0.0.1", false}, {"10.0.0.2", false}},
         "10.0.0.9", 0, false, -1, -1, /*young=*/true},
        {"in their protected time, a refused one still gives way", {{"10.0.0.1", false}, {"10.0.0.2", false}},
         "10.0.0.9", 0, true, 0, /*declined=*/0, /*young=*/true},
        {"full, the newcomer failed as its mapped IPv6 form", {{"10.0.0.1", false}, {"10.0.0.2", false}},
         "0000:0000:0000:0000:0000:FFFF:0A00:0009", 3, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nowMs = 100000;
        QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
        std::vector<QZRefPtr<LinkSession>> sessions;
        for (const Pending& p : c.pending) {
            sessions.push_back(new LinkSession());
            sessions.back()->SetPairingFlag(p.onScreen);
            ASSERT_TRUE(admission->EnterPairing(sessions.back().Get(), QZFromUtf8ByUnit(p.address)));
        }
        // Past the time a new pairing keeps its place, as pairings are that waited for the user.
        if (!c.young) g_nowMs += kPairingProtectedMs;
        if (c.declined >= 0) sessions[size_t(c.declined)]->DeclinePairing();
        // The failures are the newcomer's host's, whichever form its address takes.
        for (int32_t i = 0; i < c.newcomerFailures; ++i) admission->NoteFailedPairing(u"10.0.0.9");
        QZRefPtr<LinkSession> newcomer = new LinkSession();
        EXPECT_EQ(admission->EnterPairing(newcomer.Get(), QZFromUtf8ByUnit(c.newcomer)), c.admitted);
        for (size_t i = 0; i < sessions.size(); ++i)
            EXPECT_EQ(sessions[i]->IsStopRequested(), int(i) == c.evicted) << i;
        int32_t waiting = int32_t(c.pending.size()) + (c.admitted ? 1 : 0) - (c.evicted >= 0 ? 1 : 0);
        EXPECT_EQ(admission->GetPairingCount(), waiting);
    }
}

// A new pairing keeps its place for a while; a host turned away for want of room, or pushed out,
// gains standing and is heard first when it asks again, and the place it then takes is kept from
// every other host. Hosts taking turns cannot push the owner's pairing out.
TEST(LinkAdmissionTest, AHostTurnedAwayOrPushedOutIsHeardFirstWhenItAsksAgain) {
    struct Step {
        int64_t atMs;
        const char* address;
        bool admitted;
        const char* evicts = nullptr;  // whose waiting pairing it ends
        bool shown = false;            // its pairing goes on screen at once
    };
    const char* owner = "192.168.1.50";
    const Step steps[] = {
        {0, "10.0.0.1", true},
        {0, "10.0.0.2", true},
        {100, "10.0.0.3", false},  // both places in their protected time
        {200, owner, false},
        {1200, "10.0.0.3", true, "10.0.0.1"},  // standing takes a protected place
        // The owner asks again, as its mapped form: the same host, with its standing.
        {1300, "0000:0000:0000:0000:0000:FFFF:C0A8:0132", true, "10.0.0.2", true},
        {1400, "10.0.0.1", false},  // pushed out, so standing; but places taken with standing stay
        {1500, "10.0.0.2", false},
        {3500, "10.0.0.1", true, "10.0.0.3"},  // past its protected time and not on screen
        {3600, "10.0.0.4", false},             // the owner's is on screen, 10.0.0.1's protected
        {9000, "10.0.0.5", true, "10.0.0.1"},  // its protected time is over
    };
    g_nowMs = 100000;
    QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
    std::vector<std::pair<QZString, QZRefPtr<LinkSession>>> waiting;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.atMs << " " << step.address);
        g_nowMs = 100000 + step.atMs;
        QZRefPtr<LinkSession> session = new LinkSession();
        EXPECT_EQ(admission->EnterPairing(session.Get(), QZFromUtf8ByUnit(step.address)), step.admitted);
        if (step.shown) session->SetPairingFlag(true);
        for (auto it = waiting.begin(); it != waiting.end();) {
            bool gone = it->second->IsStopRequested();
            EXPECT_EQ(gone, step.evicts && it->first == QZFromUtf8ByUnit(step.evicts)) << QZToUtf8ByUnit(it->first);
            it = gone ? waiting.erase(it) : it + 1;
        }
        if (step.admitted) waiting.push_back({QZFromUtf8ByUnit(step.address), session});
    }
    EXPECT_EQ(admission->GetPairingCount(), 2);
}

// Fresh addresses open pairings at a steady rate, each from an address never used before, and
// each is refused (or closed by its phone) at the user interface's first look, as the runner's
// passcode rule and a person would. The owner's phone asks once a second, as its mapped and
// plain forms in turn, and must reach the screen within 15 s of its first try.
TEST(LinkAdmissionTest, FreshAddressesOpeningPairingsAtAnyRateNeverKeepTheOwnersPhoneFromTheUser) {
    enum Kind { kRefusedAtFirstLook, kClosedOnTheAnswer };
    struct Case {
        const char* name;
        int32_t perSecond;
        Kind kind;
        bool ipv6;  // fresh addresses of one IPv6 /64, else fresh IPv4 addresses
    };
    const Case cases[] = {
        {"50 a second, refused at first look", 50, kRefusedAtFirstLook, false},
        {"1,500 a second, refused at first look", 1500, kRefusedAtFirstLook, false},
        {"1,500 a second, closed on the answer", 1500, kClosedOnTheAnswer, false},
        {"50 a second from one /64", 50, kRefusedAtFirstLook, true},
        {"1,500 a second from one /64", 1500, kRefusedAtFirstLook, true},
    };
    // The user interface looks every 100 ms; a refused or closed pairing ends at its session's
    // next look at its socket, within 100 ms. The owner asks just after a look.
    constexpr int64_t kLookMs = 100, kEndsAfterMs = 50, kOwnerEveryMs = 1000, kOwnerFirstMs = 510;
    const char* ownerForms[] = {"192.168.1.50", "0000:0000:0000:0000:0000:FFFF:C0A8:0132"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t base = 1000000;
        g_nowMs = base;
        QZRefPtr<LinkAdmission> admission = new LinkAdmission(LinkLimits(), FakeNow);
        struct Live {
            QZRefPtr<LinkSession> session;
            QZString address;
            int64_t endsAt;
            bool owner;
        };
        std::vector<Live> live;
        int64_t shownAt = -1, arrivals = 0, fresh = 0;
        int32_t ownerTries = 0, ownerEvicted = 0;
        for (int64_t t = 0; t <= 15000 + kOwnerFirstMs && shownAt < 0; ++t) {
            g_nowMs = base + t;
            for (int64_t due = c.perSecond * t / 1000; arrivals < due; ++arrivals, ++fresh) {
                QZString address = c.ipv6 ? QZFormatString(u"2001:0DB8:0001:0000:0000:%04X:%04X:%04X",
                                                           int(fresh >> 32 & 0xFFFF), int(fresh >> 16 & 0xFFFF), int(fresh & 0xFFFF))
                                          : QZFormatString(u"10.%d.%d.%d", int(fresh >> 16 & 0xFF), int(fresh >> 8 & 0xFF),
                                                           int(fresh & 0xFF));
                QZRefPtr<LinkSession> session = new LinkSession();
                if (admission->EnterPairing(session.Get(), address))
                    live.push_back({session, address, c.kind == kClosedOnTheAnswer ? t + kEndsAfterMs : INT64_MAX, false});
            }
            bool ownerWaiting = false;
            for (const Live& l : live) ownerWaiting |= l.owner;
            if (!ownerWaiting && t >= kOwnerFirstMs && (t - kOwnerFirstMs) % kOwnerEveryMs == 0) {
                QZString address = QZFromUtf8ByUnit(ownerForms[ownerTries++ % 2]);
                QZRefPtr<LinkSession> session = new LinkSession();
                if (admission->EnterPairing(session.Get(), address)) live.push_back({session, address, INT64_MAX, true});
            }
            for (auto it = live.begin(); it != live.end();) {
                bool evicted = it->session->IsStopRequested();
                if (evicted || it->endsAt <= t) {
                    ownerEvicted += evicted && it->owner;
                    admission->EndPairing(it->session.Get(), it->address, false);
                    it = live.erase(it);
                } else {
                    ++it;
                }
            }
            if (t % kLookMs != 0) continue;
            for (Live& l : live) {
                if (l.owner) {
                    l.session->SetPairingFlag(true);
                    shownAt = t;
                } else if (!l.session->IsPairingDeclined()) {
                    l.session->DeclinePairing();
                    l.endsAt = std::min(l.endsAt, t + kEndsAfterMs);
                }
            }
        }
        EXPECT_GE(shownAt, 0) << "the owner's phone never reached the screen in " << ownerTries << " tries, "
                              << ownerEvicted << " of its pairings ended to make room";
        if (shownAt >= 0) {
            EXPECT_LE(shownAt - kOwnerFirstMs, 15000);
        }
        EXPECT_EQ(ownerEvicted, 0);
    }
}

// One host cannot end every other handshake: past its share it gives up its own oldest, and with
// the pool full the host holding the most gives way. Its mapped IPv6 form is the same host.
TEST(LinkAdmissionTest, OneHostCannotEndTheHandshakesOfOthers) {
    struct Case {
        const char* name;
        std::vector<const char*> flooders;  // taken in turn
        int32_t count;
    };
    const Case cases[] = {
        {"one address, 40 more", {"10.0.0.66"}, 40},
        {"one address in both forms", {"10.0.0.66", "0000:0000:0000:0000:0000:FFFF:0A00:0042"}, 40},
        {"two addresses, 100 more", {"10.0.0.66", "10.0.0.67"}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nowMs = 100000;
        QZRefPtr<LinkAdmission> admission = new LinkAdmission(LinkLimits(), FakeNow);
        QZRefPtr<LinkSession> owner = new LinkSession();
        ASSERT_TRUE(admission->EnterHandshake(owner.Get(), u"192.168.1.50"));
        std::vector<QZRefPtr<LinkSession>> flood;
        for (int32_t i = 0; i < c.count; ++i) {
            flood.push_back(new LinkSession());
            ASSERT_TRUE(admission->EnterHandshake(flood.back().Get(), QZFromUtf8ByUnit(c.flooders[size_t(i) % c.flooders.size()])));
        }
        EXPECT_FALSE(owner->IsStopRequested());
        EXPECT_LE(admission->GetHandshakeCount(), kMaxUnauthenticatedSessions);
        // The newest of the flood are still in.
        EXPECT_FALSE(flood.back()->IsStopRequested());
    }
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

// A record of failures is forgotten a while after its last failure, once its wait is over: the
// waits of an address that failed long ago start afresh, those of one that keeps failing grow.
TEST(LinkAdmissionTest, FailureRecordsAreForgottenAWhileAfterTheLastFailure) {
    struct Case {
        const char* name;
        int64_t quietMs;  // after the first wait ended, before the next failure
        bool waits;       // that failure makes the address wait
    };
    const Case cases[] = {
        {"failing again soon", 1000, true},
        {"failing again just before the record is forgotten", kLinkRecordLifetimeMs - 2000, true},
        {"failing again after the record is forgotten", kLinkRecordLifetimeMs, false},
    };
    const QZString guesser(u"192.168.1.30");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_nowMs = 100000;
        QZRefPtr<LinkAdmission> admission = new LinkAdmission(SmallLimits(), FakeNow);
        for (int32_t i = 0; i < SmallLimits().pairingFailuresAllowed + 1; ++i) admission->NoteFailedPairing(guesser);
        ASSERT_TRUE(admission->IsPairingBackedOff(guesser));
        g_nowMs += SmallLimits().backOffFirstMs + c.quietMs;
        ASSERT_FALSE(admission->IsPairingBackedOff(guesser));
        admission->NoteFailedPairing(guesser);
        EXPECT_EQ(admission->IsPairingBackedOff(guesser), c.waits);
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
