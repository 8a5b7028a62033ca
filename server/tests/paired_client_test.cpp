// The registry of paired phones: its cap, its stored form, the one-step add of a new phone, the
// session a record keeps, the order by last seen and the link states the user interface reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/limits.h"
#include "server/link/link_proofs.h"
#include "server/link/link_session.h"
#include "server/link/paired_client_registry.h"

namespace {

QZUuid IdOf(uint32_t n) {
    uint8_t bytes[16] = {};
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(n >> (8 * i));
    bytes[15] = 0x5a;
    return QZUuid::FromBytes(bytes);
}

QZBlob* BlobOf(int32_t size, uint8_t fill) {
    auto* blob = new QZBlob();
    std::vector<uint8_t> bytes(size_t(size), fill);
    blob->SetBytes(bytes.data(), size);
    return blob;
}

// A stored record as server.cfg holds it.
QZRefPtr<QZDictionary> RecordDict(const QZUuid& id, int32_t key1Size = 64, int32_t key2Size = 64,
                                  uint64_t lastSeenTicks = 0) {
    QZRefPtr<QZDictionary> d = new QZDictionary();
    d->SetValue(1, QZValue::NewUuid(id));
    d->SetValue(2, QZValue::NewInt32(1));
    d->SetValue(3, new QZStringValue(QZString(u"Phone")));
    d->SetValue(4, QZValue::NewDateTime(QZDateTime::FromTicks(lastSeenTicks, QZDateTime::kUtc)));
    if (key1Size >= 0) d->SetValue(5, BlobOf(key1Size, 0x11));
    if (key2Size >= 0) d->SetValue(6, BlobOf(key2Size, 0x22));
    return d;
}

QZRefPtr<QZDictionary> RegistryDict(const std::vector<QZRefPtr<QZDictionary>>& records, int32_t format = 1) {
    QZRefPtr<QZValueArray> list = new QZValueArray(QZType::kDictionary, 0);
    for (const auto& r : records) list->Add(r.Get());
    QZRefPtr<QZDictionary> d = new QZDictionary();
    d->SetValue(1, QZValue::NewInt32(format));
    d->SetValue(2, list.Get());
    return d;
}

SecretBuffer Key(uint8_t fill) {
    SecretBuffer key;
    uint8_t* p = key.Reset(64);
    for (int i = 0; i < 64; ++i) p[i] = fill;
    return key;
}

TEST(PairedClientRegistryTest, NewPhonesStopAtTheCapWhileKnownOnesStillUpdate) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    bool isNew = false;
    for (uint32_t i = 0; i < uint32_t(kMaxPairedClients) - 1; ++i)
        ASSERT_TRUE(registry->AddOrUpdate(1, u"Phone", IdOf(i), nullptr, &isNew));
    // The 1024th record is still accepted; the 1025th phone is not.
    ASSERT_TRUE(registry->AddOrUpdate(1, u"Last", IdOf(5000), nullptr, &isNew));
    EXPECT_TRUE(isNew);
    PairedClientArray clients;
    int32_t before = registry->GetClients(&clients);
    EXPECT_EQ(clients.Count(), kMaxPairedClients);
    EXPECT_FALSE(registry->AddOrUpdate(1, u"Refused", IdOf(6000), nullptr, &isNew));
    EXPECT_EQ(registry->GetClients(&clients), before);

    QZRefPtr<LinkSession> session = new LinkSession();
    QZRefPtr<PairedClient> known = registry->AddOrUpdate(3, u"Renamed", IdOf(7), session.Get(), &isNew);
    ASSERT_TRUE(known);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(known->GetSession().Get(), session.Get());
    EXPECT_EQ(known->GetName(), QZString(u"Renamed"));
    EXPECT_EQ(known->GetPlatformCode(), 3);
    EXPECT_NE(known->GetLastSeen().GetTicks(), 0u);
    EXPECT_EQ(registry->GetClients(&clients), before + 1);
    EXPECT_EQ(clients.Count(), kMaxPairedClients);
    known->ClearSession(session.Get());
}

TEST(PairedClientRegistryTest, ConcurrentPairingsOfOneNewPhoneMakeOneRecord) {
    for (int round = 0; round < 20; ++round) {
        QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
        std::atomic<int> news{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                bool isNew = false;
                if (registry->AddOrUpdate(1, u"Phone", IdOf(42), nullptr, &isNew) && isNew) news++;
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(registry->GetCount(), 1);
        ASSERT_EQ(news.load(), 1);
    }
}

TEST(PairedClientRegistryTest, StoredFormKeepsOnlyCompleteRecordsAndTheFirstOfEachId) {
    struct Case {
        const char* what;
        std::vector<QZRefPtr<QZDictionary>> records;
        int32_t loaded;
    } cases[] = {
        {"two records of one id", {RecordDict(IdOf(1)), RecordDict(IdOf(1), 64, 64, 99), RecordDict(IdOf(2))}, 2},
        {"key 1 of 63 bytes", {RecordDict(IdOf(1), 63), RecordDict(IdOf(2))}, 1},
        {"key 1 of 65 bytes", {RecordDict(IdOf(1), 65), RecordDict(IdOf(2))}, 1},
        {"key 2 of 0 bytes", {RecordDict(IdOf(1), 64, 0)}, 0},
        {"key 2 missing", {RecordDict(IdOf(1), 64, -1)}, 0},
    };
    for (const Case& c : cases) {
        QZRefPtr<PairedClientRegistry> registry = PairedClientRegistry::FromDictionary(RegistryDict(c.records).Get());
        ASSERT_TRUE(registry) << c.what;
        PairedClientArray clients;
        EXPECT_EQ(registry->GetClients(&clients), 0) << c.what;
        EXPECT_EQ(clients.Count(), c.loaded) << c.what;
    }
    // The first of two equal ids wins.
    auto registry = PairedClientRegistry::FromDictionary(
        RegistryDict({RecordDict(IdOf(1), 64, 64, 5), RecordDict(IdOf(1), 64, 64, 99)}).Get());
    EXPECT_EQ(registry->Find(IdOf(1))->GetLastSeen().GetTicks(), 5u);

    EXPECT_FALSE(PairedClientRegistry::FromDictionary(RegistryDict({RecordDict(IdOf(1))}, 2).Get()));
    EXPECT_FALSE(PairedClientRegistry::FromDictionary(nullptr));
    QZRefPtr<QZDictionary> untyped = RegistryDict({});
    untyped->SetValue(2, new QZValueArray());
    EXPECT_FALSE(PairedClientRegistry::FromDictionary(untyped.Get()));
}

TEST(PairedClientRegistryTest, UnfinishedPairingIsListedButNotSaved) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    bool isNew;
    QZRefPtr<PairedClient> paired = registry->AddOrUpdate(1, u"Paired", IdOf(1), nullptr, &isNew);
    paired->SetKeys(Key(1), Key(2));
    QZRefPtr<PairedClient> pending = registry->AddOrUpdate(1, u"Pending", IdOf(2), nullptr, &isNew);
    EXPECT_FALSE(pending->ToDictionary());

    PairedClientArray clients;
    registry->GetClients(&clients);
    EXPECT_EQ(clients.Count(), 2);
    QZRefPtr<QZDictionary> saved = registry->ToDictionary();
    auto* list = static_cast<QZValueArray*>(saved->Lookup(2));
    ASSERT_EQ(list->Count(), 1);
    QZRefPtr<PairedClientRegistry> reloaded = PairedClientRegistry::FromDictionary(saved.Get());
    QZRefPtr<PairedClient> back = reloaded->Find(IdOf(1));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->GetKey1().Equals(Key(1)));
    EXPECT_TRUE(back->GetKey2().Equals(Key(2)));
    EXPECT_EQ(back->GetName(), QZString(u"Paired"));
    EXPECT_FALSE(reloaded->Find(IdOf(2)));
}

// Keys loaded from server.cfg are no pairing of this run; each store of keys is one.
TEST(PairedClientTest, KeyGenerationCountsTheStoresOfKeys) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    bool isNew;
    QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Phone", IdOf(1), nullptr, &isNew);
    EXPECT_EQ(record->GetKeyGeneration(), 0u);
    record->SetKeys(Key(1), Key(2));
    EXPECT_EQ(record->GetKeyGeneration(), 1u);
    record->SetKeys(Key(3), Key(4));  // the phone paired again
    EXPECT_EQ(record->GetKeyGeneration(), 2u);
    QZRefPtr<PairedClientRegistry> reloaded = PairedClientRegistry::FromDictionary(registry->ToDictionary().Get());
    ASSERT_TRUE(reloaded && reloaded->Find(IdOf(1)));
    EXPECT_EQ(reloaded->Find(IdOf(1))->GetKeyGeneration(), 0u);
}

TEST(PairedClientRegistryTest, SessionsAreClearedOnlyByTheirOwnSession) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    QZRefPtr<LinkSession> first = new LinkSession(), second = new LinkSession();
    bool isNew;
    QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Phone", IdOf(1), first.Get(), &isNew);
    EXPECT_EQ(registry->Find(IdOf(1)).Get(), record.Get());

    // The phone connected again before the first session ended.
    record->MarkConnected(second.Get(), 1, u"Phone");
    EXPECT_FALSE(record->ClearSession(first.Get()));
    EXPECT_EQ(record->GetSession().Get(), second.Get());
    EXPECT_TRUE(record->ClearSession(second.Get()));
    EXPECT_FALSE(record->GetSession());
}

// A phone that is linked may pair again (a reinstalled app); until the user's confirmation
// finishes that pairing, the linked session stays the phone's and is served, so a pairing that is
// refused or never confirmed, or one from a host that only knows the phone's id, takes nothing
// away. A finished pairing takes over and ends the older session.
TEST(PairedClientRegistryTest, ARePairingTakesOverTheLinkedSessionOnlyOnceItFinishes) {
    struct Case {
        const char* name;
        bool finishes;
    };
    const Case cases[] = {
        {"refused or unconfirmed", false},
        {"confirmed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
        QZRefPtr<LinkSession> linked = new LinkSession(), pairing = new LinkSession();
        bool isNew;
        QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Phone", IdOf(1), linked.Get(), &isNew);
        ASSERT_TRUE(record);
        linked->SetState(kSessionLinked);

        pairing->SetState(kSessionPairing);
        ASSERT_EQ(registry->AddOrUpdate(1, u"Phone", IdOf(1), pairing.Get(), &isNew).Get(), record.Get());
        EXPECT_FALSE(isNew);
        EXPECT_EQ(record->GetSession().Get(), linked.Get());
        // The user interface reaches the pairing, not the linked session.
        EXPECT_EQ(record->GetLinkState(), kLinkStatePairing);
        record->SetPairingFlag(true);
        EXPECT_TRUE(pairing->GetPairingFlag());
        EXPECT_FALSE(linked->GetPairingFlag());

        if (c.finishes) {
            record->TakeOver(pairing.Get(), 1, u"Phone");
            EXPECT_EQ(record->GetSession().Get(), pairing.Get());
            EXPECT_TRUE(linked->IsStopRequested());
            // The evicted session's own ending leaves the new one in place.
            EXPECT_FALSE(record->ClearSession(linked.Get()));
            EXPECT_EQ(record->GetSession().Get(), pairing.Get());
        } else {
            EXPECT_TRUE(record->ClearSession(pairing.Get()));
            EXPECT_EQ(record->GetSession().Get(), linked.Get());
            EXPECT_EQ(record->GetLinkState(), kLinkStateLinked);
            EXPECT_FALSE(linked->IsStopRequested());
        }
    }
}

// A pairing of a phone whose session is not linked (one still pairing, or a handshake that
// ended) simply becomes its session, as it always did.
TEST(PairedClientRegistryTest, APairingReplacesASessionThatIsNotLinked) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    QZRefPtr<LinkSession> first = new LinkSession(), second = new LinkSession();
    bool isNew;
    first->SetState(kSessionPairing);
    QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Phone", IdOf(1), first.Get(), &isNew);
    ASSERT_TRUE(record);
    registry->AddOrUpdate(1, u"Phone", IdOf(1), second.Get(), &isNew);
    EXPECT_EQ(record->GetSession().Get(), second.Get());
    EXPECT_FALSE(record->ClearSession(first.Get()));
}

// A session that proved itself (a reconnect's proof, or a pairing that just finished) stays the
// phone's while another pairing of the same id waits, whichever step of its handshake it is at:
// anyone who knows the id can ask to pair. A session that proved nothing is replaced.
TEST(PairedClientRegistryTest, APairingNeverDisplacesASessionThatProvedItself) {
    struct Case {
        const char* name;
        bool proved;
        int32_t state;  // of the phone's current session when the pairing comes
        bool stays;
    };
    const Case cases[] = {
        {"reconnected, answer not yet sent", true, kSessionReconnecting, true},
        {"paired, not yet switched to RPC", true, kSessionPairing, true},
        {"linked", true, kSessionLinked, true},
        {"still pairing itself", false, kSessionPairing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
        QZRefPtr<LinkSession> current = new LinkSession(), pairing = new LinkSession();
        bool isNew;
        current->SetState(kSessionPairing);
        QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Phone", IdOf(1), current.Get(), &isNew);
        ASSERT_TRUE(record);
        if (c.proved) record->TakeOver(current.Get(), 1, u"Phone");
        current->SetState(c.state);

        pairing->SetState(kSessionPairing);
        ASSERT_EQ(registry->AddOrUpdate(1, u"Phone", IdOf(1), pairing.Get(), &isNew).Get(), record.Get());
        EXPECT_EQ(record->GetSession().Get(), c.stays ? current.Get() : pairing.Get());
        EXPECT_FALSE(current->IsStopRequested());
        // The pairing ends unconfirmed: a session that proved itself is still the phone's.
        record->ClearSession(pairing.Get());
        EXPECT_EQ(record->GetSession().Get(), c.stays ? current.Get() : nullptr);
    }
}

// A session that runs until it is told to stop and notes whether its phone was still listed then.
class WatchedSession : public LinkSession {
public:
    WatchedSession(PairedClientRegistry* registry, const QZUuid& id) : m_registry(registry), m_id(id) {}
    std::atomic<int> listedAtStop{-1};

protected:
    void Handle() override {
        while (!IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void OnStop() override {
        listedAtStop = m_registry->Find(m_id) ? 1 : 0;
        LinkSession::OnStop();
    }

private:
    PairedClientRegistry* m_registry;
    QZUuid m_id;
};

TEST(PairedClientRegistryTest, AnUnlinkedPhoneIsUnknownBeforeItsSessionIsDropped) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    QZRefPtr<WatchedSession> session = new WatchedSession(registry.Get(), IdOf(1));
    bool isNew;
    QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Phone", IdOf(1), session.Get(), &isNew);
    ASSERT_TRUE(session->Start());

    registry->Unlink(record.Get());
    // Dropped, the phone may reconnect at once; by then its record must be gone.
    EXPECT_EQ(session->listedAtStop.load(), 0);
    EXPECT_FALSE(registry->Find(IdOf(1)));
    EXPECT_EQ(registry->GetCount(), 0);
    session->Stop();
    record->ClearSession(session.Get());
}

TEST(PairedClientRegistryTest, ChangeCountMovesWithAddsUpdatesAndRemovals) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    PairedClientArray clients;
    bool isNew;
    EXPECT_EQ(registry->GetClients(&clients), 0);
    QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Phone", IdOf(1), nullptr, &isNew);
    EXPECT_EQ(registry->GetClients(&clients), 1);
    // A reconnect marks the record, not the registry.
    record->MarkConnected(nullptr, 1, u"Phone");
    EXPECT_EQ(registry->GetClients(&clients), 1);
    registry->AddOrUpdate(1, u"Phone", IdOf(1), nullptr, &isNew);
    EXPECT_EQ(registry->GetClients(&clients), 2);
    EXPECT_TRUE(registry->Remove(record.Get()));
    EXPECT_FALSE(registry->Remove(record.Get()));
    EXPECT_EQ(registry->GetClients(&clients), 3);
    EXPECT_EQ(clients.Count(), 0);
}

TEST(PairedClientRegistryTest, SortsMostRecentlySeenFirstAndNeverSeenLast) {
    QZDateTime day = QZDateTime::FromParts(2026, 12, 14, 0, 0, 0, QZDateTime::kUtc);
    uint64_t hour = uint64_t(QZDateTime::kTicksPerHour);
    std::vector<uint64_t> seen = {day.GetTicks() + 10 * hour, 0, day.GetTicks() + 12 * hour, day.GetTicks() + 11 * hour};
    PairedClientArray clients;
    for (size_t i = 0; i < seen.size(); ++i) {
        QZRefPtr<QZDictionary> d = RecordDict(IdOf(uint32_t(i)), 64, 64);
        // A stored local time sorts by its instant like the rest.
        d->SetValue(4, QZValue::NewDateTime(QZDateTime::FromTicks(seen[i], i == 3 ? QZDateTime::kLocal : QZDateTime::kUtc)));
        clients.Add(PairedClient::FromDictionary(d.Get()));
    }
    SortClientsByLastSeen(&clients);
    std::vector<uint64_t> order;
    for (int32_t i = 0; i < clients.Count(); ++i) order.push_back(clients[i]->GetLastSeen().GetTicks());
    EXPECT_EQ(order, (std::vector<uint64_t>{seen[2], seen[3], seen[0], 0}));
}

TEST(PairedClientTest, LinkStateFollowsTheSession) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    bool isNew;
    QZRefPtr<PairedClient> idle = registry->AddOrUpdate(1, u"Idle", IdOf(1), nullptr, &isNew);
    SecretBuffer passcode(std::string("\x39\x30\x00\x00", 4).data(), 4);

    // No session: nothing to show or confirm.
    EXPECT_EQ(idle->GetLinkState(), kLinkStateNotLinked);
    EXPECT_FALSE(idle->IsConfirmationPending());
    EXPECT_FALSE(idle->GetPasscode().present);
    EXPECT_FALSE(idle->ConfirmPairing(passcode));
    idle->SetPairingFlag(true);
    EXPECT_TRUE(registry->HasLinkedClient());

    QZRefPtr<LinkSession> session = new LinkSession();
    QZRefPtr<PairedClient> pairing = registry->AddOrUpdate(1, u"Pairing", IdOf(2), session.Get(), &isNew);
    struct Row {
        int32_t sessionState;
        bool waiting;
        int32_t linkState;
        bool pending;
        bool confirms;
    } rows[] = {
        {kSessionIdle, false, kLinkStateNotLinked, false, false},
        {kSessionReadingFirst, false, kLinkStateNotLinked, false, false},
        {kSessionReconnecting, false, kLinkStateNotLinked, false, false},
        {kSessionPairing, false, kLinkStatePairing, false, true},
        {kSessionPairing, true, kLinkStatePairing, true, true},
        {kSessionLinked, false, kLinkStateLinked, false, false},
    };
    for (const Row& row : rows) {
        session->SetState(row.sessionState);
        session->SetWaitingForUser(row.waiting);
        EXPECT_EQ(pairing->GetLinkState(), row.linkState) << row.sessionState;
        EXPECT_EQ(pairing->IsConfirmationPending(), row.pending) << row.sessionState;
        EXPECT_EQ(pairing->ConfirmPairing(passcode), row.confirms) << row.sessionState;
    }

    session->SetState(kSessionPairing);
    session->SetWaitingForUser(true);
    pairing->SetPairingFlag(true);
    EXPECT_TRUE(session->GetPairingFlag());
    // With the idle record gone, only a pairing phone is left: nobody is linked.
    registry->Remove(idle.Get());
    EXPECT_FALSE(registry->HasLinkedClient());
    pairing->ClearSession(session.Get());
}

}  // namespace
