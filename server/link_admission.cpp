#include "server/link_admission.h"

#include <algorithm>

#include "foundation/clock.h"
#include "server/link_session.h"

LinkAdmission::LinkAdmission(const LinkLimits& limits, Clock clock) : m_limits(limits), m_clock(clock) {}

int64_t LinkAdmission::Now() const { return m_clock ? m_clock() : QZGetElapsedMs(); }

bool LinkAdmission::EnterHandshake(LinkSession* session, const QZString& address) {
    QZRefPtr<LinkSession> evicted;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (IsWaitingUnderLock(&m_failures, address)) return false;
        if (m_limits.maxUnauthenticated > 0 && m_handshakes.Count() >= m_limits.maxUnauthenticated) {
            evicted = m_handshakes[0];
            m_handshakes.Remove(evicted.Get());
        }
        if (!m_handshakes.Add(QZRefPtr<LinkSession>(session))) return false;
    }
    // Outside the lock: the evicted session's own leaving takes it.
    if (evicted) evicted->Evict();
    return true;
}

void LinkAdmission::LeaveHandshake(LinkSession* session) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_handshakes.Remove(session);
}

bool LinkAdmission::EnterPairing(LinkSession* session, const QZString& address) {
    QZRefPtr<LinkSession> ended;
    bool added = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (IsWaitingUnderLock(&m_pairingFailures, address)) return false;
        int32_t room = -1;
        if (m_pairings.Count() >= m_limits.maxPendingPairings) {
            // Only an address with nothing on record and no pairing waiting already may take a
            // place: a guesser cannot push out the pairings of others, nor one host take several.
            if (m_pairingFailures.Find(address)) return false;
            for (int32_t i = 0; i < m_pairings.Count(); ++i)
                if (m_pairings[i].address == address) return false;
            // A pairing the user refused gives way first (it is about to end anyway), then those
            // of addresses already on record: a host cycling through fresh addresses ends its
            // own pairings before a newcomer's.
            for (int32_t i = 0; i < m_pairings.Count() && room < 0; ++i)
                if (m_pairings[i].session->IsPairingDeclined()) room = i;
            bool refused = room >= 0;
            for (int32_t pass = 0; pass < 2 && room < 0; ++pass)
                for (int32_t i = 0; i < m_pairings.Count() && room < 0; ++i)
                    if ((pass == 1 || m_pairingFailures.Find(m_pairings[i].address)) &&
                        !m_pairings[i].session->IsShownToUser())
                        room = i;
            if (room < 0) return false;
            if (refused) {
                // Still the failure it would have been had it ended first.
                NoteFailureUnderLock(&m_pairingFailures, m_pairings[room].address, m_limits.pairingFailuresAllowed);
            } else {
                // The address whose pairing gave way goes on record without a failure: it makes
                // no room for itself by pushing out others, so hosts cannot take turns ending
                // each other's pairings, and the user's phone among them.
                NoteEndedToMakeRoomUnderLock(m_pairings[room].address);
            }
        }
        if (room >= 0) {
            ended = m_pairings[room].session;
            RemovePairingUnderLock(ended.Get());
        }
        added = m_pairings.Add(PendingPairing{QZRefPtr<LinkSession>(session), address});
    }
    // Outside the lock: the ended session's own ending takes it, and counts nothing against its
    // address, since it is no longer among the waiting pairings. Ended even when the new entry
    // could not be added: it has left the list, so nothing else would end it.
    if (ended) ended->Evict();
    return added;
}

void LinkAdmission::EndPairing(LinkSession* session, const QZString& address, bool paired) {
    std::lock_guard<std::mutex> hold(m_lock);
    bool waited = RemovePairingUnderLock(session);
    if (paired)
        m_pairingFailures.Remove(address);
    else if (waited)
        NoteFailureUnderLock(&m_pairingFailures, address, m_limits.pairingFailuresAllowed);
}

void LinkAdmission::LeavePairing(LinkSession* session) {
    std::lock_guard<std::mutex> hold(m_lock);
    RemovePairingUnderLock(session);
}

void LinkAdmission::NoteEndedToMakeRoomUnderLock(const QZString& address) {
    if (m_pairingFailures.Find(address)) return;
    MakeRoomUnderLock(&m_pairingFailures);
    m_pairingFailures.Set(address, Failures());
}

bool LinkAdmission::RemovePairingUnderLock(LinkSession* session) {
    PendingPairing key;
    key.session = session;
    return m_pairings.Remove(key);
}

void LinkAdmission::CountFailureUnderLock(Failures* f, int32_t allowed) {
    if (f->count < INT32_MAX) ++f->count;
    int32_t over = f->count - allowed;
    if (over <= 0) return;
    int64_t wait = m_limits.backOffFirstMs;
    for (int32_t i = 1; i < over && wait < m_limits.backOffMaxMs; ++i) wait *= 2;
    f->waitUntilMs = Now() + std::min<int64_t>(wait, m_limits.backOffMaxMs);
}

void LinkAdmission::NoteFailureUnderLock(FailureTable* table, const QZString& address, int32_t allowed) {
    auto* node = table->Find(address);
    if (!node) {
        MakeRoomUnderLock(table);
        if (!table->Set(address, Failures())) return;
        node = table->Find(address);
        if (!node) return;
    }
    CountFailureUnderLock(&node->value, allowed);
}

bool LinkAdmission::IsWaitingUnderLock(FailureTable* table, const QZString& address) {
    auto* node = table->Find(address);
    return node && node->value.waitUntilMs > Now();
}

void LinkAdmission::NoteFailedProof(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    NoteFailureUnderLock(&m_failures, address, m_limits.failuresAllowed);
}

void LinkAdmission::NoteGoodProof(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_failures.Remove(address);
}

bool LinkAdmission::IsBackedOff(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    return IsWaitingUnderLock(&m_failures, address);
}

void LinkAdmission::NoteFailedPairing(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    NoteFailureUnderLock(&m_pairingFailures, address, m_limits.pairingFailuresAllowed);
}

void LinkAdmission::NoteGoodPairing(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pairingFailures.Remove(address);
}

bool LinkAdmission::IsPairingBackedOff(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    return IsWaitingUnderLock(&m_pairingFailures, address);
}

int32_t LinkAdmission::GetHandshakeCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_handshakes.Count();
}

int32_t LinkAdmission::GetPairingCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_pairings.Count();
}

void LinkAdmission::MakeRoomUnderLock(FailureTable* table) {
    if (int64_t(table->Count()) < m_limits.maxBackOffAddresses) return;
    QZString first;
    int64_t firstEnd = INT64_MAX;
    bool found = false;
    table->ForEach([&](auto* n) {
        if (!found || n->value.waitUntilMs < firstEnd) {
            first = n->key;
            firstEnd = n->value.waitUntilMs;
            found = true;
        }
    });
    if (found) table->Remove(first);
}
