#include "server/link/link_admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/clock.h"

QZString GetLinkHost(const QZString& address) {
    in6_addr a6;
    std::string text = QZToUtf8ByUnit(address);
    if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &a6) != 1 ||
        !IN6_IS_ADDR_V4MAPPED(&a6))
        return address;
    const uint8_t* b = a6.s6_addr + 12;
    return QZFormatString(u"%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

LinkAdmission::LinkAdmission(const LinkLimits& limits, Clock clock) : m_limits(limits), m_clock(clock) {}

int64_t LinkAdmission::Now() const { return m_clock ? m_clock() : QZGetElapsedMs(); }

bool LinkAdmission::EnterHandshake(PhoneSession* session, const QZString& address) {
    QZString host = GetLinkHost(address);
    QZRefPtr<PhoneSession> evicted;
    bool added = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (IsWaitingUnderLock(&m_failures, host)) return false;
        int32_t own = 0, ownOldest = -1;
        for (int32_t i = 0; i < m_handshakes.Count(); ++i)
            if (m_handshakes[i].host == host && own++ == 0) ownOldest = i;
        int32_t drop = -1;
        if (m_limits.maxHandshakesPerHost > 0 && own >= m_limits.maxHandshakesPerHost) {
            drop = ownOldest;
        } else if (m_limits.maxUnauthenticated > 0 && m_handshakes.Count() >= m_limits.maxUnauthenticated) {
            // The oldest of the host holding the most; the pool is small, so counting it over
            // for every session is cheap.
            int32_t most = 0;
            for (int32_t i = 0; i < m_handshakes.Count(); ++i) {
                int32_t count = 0;
                for (int32_t j = 0; j < m_handshakes.Count(); ++j) count += m_handshakes[j].host == m_handshakes[i].host;
                if (count > most) {
                    most = count;
                    drop = i;
                }
            }
        }
        if (drop >= 0) {
            evicted = m_handshakes[drop].session;
            RemoveSession(&m_handshakes, evicted.Get());
        }
        added = m_handshakes.Add(Entry{QZRefPtr<PhoneSession>(session), host, Now(), false});
    }
    // Outside the lock, whether or not the new session found its place: the evicted session's own
    // leaving takes it.
    if (evicted) evicted->Evict();
    return added;
}

void LinkAdmission::LeaveHandshake(PhoneSession* session) {
    std::lock_guard<std::mutex> hold(m_lock);
    RemoveSession(&m_handshakes, session);
}

int32_t LinkAdmission::ChooseRoomUnderLock(bool standing) {
    int64_t now = Now();
    // A pairing the user refused gives way first: it is about to end anyway.
    for (int32_t i = 0; i < m_pairings.Count(); ++i)
        if (m_pairings[i].session->IsPairingDeclined()) return i;
    // Then, of those not on screen, the oldest past its protected time, those of hosts on record
    // first: a host cycling through fresh addresses ends its own pairings before a newcomer's.
    // A host with standing may also take a protected place, never one taken with standing.
    for (int32_t pass = 0; pass < 4; ++pass) {
        bool onRecordOnly = pass % 2 == 0, protectedToo = pass >= 2;
        if (protectedToo && !standing) break;
        for (int32_t i = 0; i < m_pairings.Count(); ++i) {
            const Entry& e = m_pairings[i];
            bool inProtectedTime = now - e.sinceMs < m_limits.pairingProtectedMs;
            if (inProtectedTime && (!protectedToo || e.standing)) continue;
            if (onRecordOnly && !FindRecordUnderLock(&m_pairingFailures, e.host)) continue;
            if (!e.session->IsShownToUser()) return i;
        }
    }
    return -1;
}

bool LinkAdmission::EnterPairing(PhoneSession* session, const QZString& address) {
    QZString host = GetLinkHost(address);
    QZRefPtr<PhoneSession> ended;
    bool added = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (IsWaitingUnderLock(&m_pairingFailures, host)) return false;
        bool standing = HasStandingUnderLock(host);
        int32_t room = -1;
        if (m_pairings.Count() >= m_limits.maxPendingPairings) {
            // A host with a pairing waiting already takes no other's place: one host cannot
            // take several. A failure within the allowance costs nothing here (a phone whose
            // passcode the user refused once may ask again under a flood); past it the host
            // waits, above, and its pairings give way first.
            for (int32_t i = 0; i < m_pairings.Count(); ++i)
                if (m_pairings[i].host == host) return false;
            room = ChooseRoomUnderLock(standing);
            if (room < 0) {
                // Turned away through no fault of its own: heard first when it asks again.
                NoteStandingUnderLock(host);
                return false;
            }
            const Entry& gone = m_pairings[room];
            if (gone.session->IsPairingDeclined()) {
                // Still the failure it would have been had it ended first.
                NoteFailureUnderLock(&m_pairingFailures, gone.host, m_limits.pairingFailuresAllowed);
            } else {
                // Being pushed out costs the host nothing: it gains standing, as one turned away.
                NoteStandingUnderLock(gone.host);
            }
        }
        if (room >= 0) {
            ended = m_pairings[room].session;
            RemovePairingUnderLock(ended.Get());
        }
        added = m_pairings.Add(Entry{QZRefPtr<PhoneSession>(session), host, Now(), standing});
        if (added) {
            // A waiting pairing is bounded by the pairings' own places from now on. Left in the
            // handshake pool until its answer is sent, a flood of new connections on a busy
            // machine would end it there, past every rule that keeps its place here.
            RemoveSession(&m_handshakes, session);
        }
    }
    // Outside the lock: the ended session's own ending takes it, and counts nothing against its
    // host, since it is no longer among the waiting pairings. Ended even when the new entry
    // could not be added: it has left the list, so nothing else would end it.
    if (ended) ended->Evict();
    return added;
}

void LinkAdmission::EndPairing(PhoneSession* session, const QZString& address, bool paired) {
    QZString host = GetLinkHost(address);
    std::lock_guard<std::mutex> hold(m_lock);
    bool waited = RemovePairingUnderLock(session);
    if (paired) {
        m_pairingFailures.Remove(host);
        m_standing.Remove(host);
    } else if (waited) {
        NoteFailureUnderLock(&m_pairingFailures, host, m_limits.pairingFailuresAllowed);
        m_standing.Remove(host);
    }
}

void LinkAdmission::LeavePairing(PhoneSession* session) {
    std::lock_guard<std::mutex> hold(m_lock);
    RemovePairingUnderLock(session);
}

void LinkAdmission::NoteStandingUnderLock(const QZString& host) {
    if (m_limits.maxStandingHosts <= 0) return;
    int64_t now = Now();
    if (int64_t(m_standing.Count()) >= m_limits.maxStandingHosts && !m_standing.Find(host)) {
        // The oldest quarter goes in one sweep, so a flood of fresh addresses costs a sweep per
        // quarter of the table rather than one per address.
        std::vector<int64_t> times;
        times.reserve(size_t(m_standing.Count()));
        m_standing.ForEach([&](auto* n) { times.push_back(n->value); });
        auto cut = times.begin() + std::ptrdiff_t(times.size() / 4);
        std::nth_element(times.begin(), cut, times.end());
        int64_t cutoff = std::max(*cut, now - m_limits.standingMs);
        std::vector<QZString> old;
        m_standing.ForEach([&](auto* n) {
            if (n->value <= cutoff) old.push_back(n->key);
        });
        for (const QZString& key : old) m_standing.Remove(key);
    }
    m_standing.Set(host, now);
}

bool LinkAdmission::HasStandingUnderLock(const QZString& host) {
    auto* node = m_standing.Find(host);
    if (!node) return false;
    if (Now() - node->value < m_limits.standingMs) return true;
    m_standing.Remove(host);
    return false;
}

bool LinkAdmission::RemovePairingUnderLock(PhoneSession* session) {
    return RemoveSession(&m_pairings, session);
}

bool LinkAdmission::RemoveSession(QZArray<Entry>* list, PhoneSession* session) {
    Entry key;
    key.session = session;
    return list->Remove(key);
}

bool LinkAdmission::IsAged(const Failures& record, int64_t now) const {
    return record.waitUntilMs <= now && now - record.lastMs >= m_limits.recordLifetimeMs;
}

void LinkAdmission::CountFailureUnderLock(Failures* f, int32_t allowed) {
    if (f->count < INT32_MAX) ++f->count;
    f->lastMs = Now();
    int32_t over = f->count - allowed;
    if (over <= 0) return;
    int64_t wait = m_limits.backOffFirstMs;
    for (int32_t i = 1; i < over && wait < m_limits.backOffMaxMs; ++i) wait *= 2;
    f->waitUntilMs = Now() + std::min<int64_t>(wait, m_limits.backOffMaxMs);
}

void LinkAdmission::NoteFailureUnderLock(FailureTable* table, const QZString& host, int32_t allowed) {
    Failures* record = FindRecordUnderLock(table, host);
    if (!record) {
        MakeRoomUnderLock(table);
        if (!table->Set(host, Failures())) return;
        auto* node = table->Find(host);
        if (!node) return;
        record = &node->value;
    }
    CountFailureUnderLock(record, allowed);
}

LinkAdmission::Failures* LinkAdmission::FindRecordUnderLock(FailureTable* table, const QZString& host) {
    auto* node = table->Find(host);
    if (!node) return nullptr;
    int64_t now = Now();
    if (IsAged(node->value, now)) {
        table->Remove(host);
        return nullptr;
    }
    return &node->value;
}

bool LinkAdmission::IsWaitingUnderLock(FailureTable* table, const QZString& host) {
    Failures* record = FindRecordUnderLock(table, host);
    return record && record->waitUntilMs > Now();
}

void LinkAdmission::NoteFailedProof(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    NoteFailureUnderLock(&m_failures, GetLinkHost(address), m_limits.failuresAllowed);
}

void LinkAdmission::NoteGoodProof(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_failures.Remove(GetLinkHost(address));
}

bool LinkAdmission::IsBackedOff(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    return IsWaitingUnderLock(&m_failures, GetLinkHost(address));
}

void LinkAdmission::NoteFailedPairing(const QZString& address) {
    QZString host = GetLinkHost(address);
    std::lock_guard<std::mutex> hold(m_lock);
    NoteFailureUnderLock(&m_pairingFailures, host, m_limits.pairingFailuresAllowed);
    m_standing.Remove(host);
}

void LinkAdmission::NoteGoodPairing(const QZString& address) {
    QZString host = GetLinkHost(address);
    std::lock_guard<std::mutex> hold(m_lock);
    m_pairingFailures.Remove(host);
    m_standing.Remove(host);
}

bool LinkAdmission::IsPairingBackedOff(const QZString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    return IsWaitingUnderLock(&m_pairingFailures, GetLinkHost(address));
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
    int64_t now = Now();
    QZString first;
    int64_t firstEnd = INT64_MAX;
    bool found = false;
    std::vector<QZString> aged;
    table->ForEach([&](auto* n) {
        if (IsAged(n->value, now)) aged.push_back(n->key);
        if (!found || n->value.waitUntilMs < firstEnd) {
            first = n->key;
            firstEnd = n->value.waitUntilMs;
            found = true;
        }
    });
    for (const QZString& key : aged) table->Remove(key);
    if (aged.empty() && found) table->Remove(first);
}
