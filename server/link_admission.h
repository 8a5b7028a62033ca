// Who may hold a session before proving who they are. Phones that have not yet authenticated
// cost a thread each and can be anyone on the network, so the link server bounds them: at most
// so many sessions in the handshake at once (one more drops the oldest, so a flood of silent
// connections cannot keep a real phone out), at most so many pairings waiting for the user (one
// more is refused), and an address whose reconnect proofs keep failing is made to wait, longer
// after every further failure, before it is heard again. Pairings that end unconfirmed make their
// address wait the same way, and every address once they keep failing from anywhere (that count
// is forgotten after a quiet window): a pairing asked for meanwhile is refused as when too many
// wait.
//
// Called from session threads; one lock guards everything. Evicting a session only requests its
// stop and shuts its socket down, so the lock is never held across a wait.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "server/limits.h"

class LinkSession;

struct LinkLimits {
    int32_t readTimeoutMs = kLinkPreAuthReadTimeoutMs;
    int32_t maxUnauthenticated = kMaxUnauthenticatedSessions;
    int32_t maxPendingPairings = kMaxPendingPairings;
    int32_t failuresAllowed = kLinkProofFailuresAllowed;
    int32_t backOffFirstMs = kLinkBackOffFirstMs;
    int32_t backOffMaxMs = kLinkBackOffMaxMs;
    int32_t maxBackOffAddresses = kMaxBackOffAddresses;
    int32_t pairingFailuresAllowed = kPairingFailuresAllowed;
    int32_t pairingFailuresAllowedOverall = kPairingFailuresAllowedOverall;
    int32_t pairingFailureWindowMs = kPairingFailureWindowMs;
};

class LinkAdmission : public QZMTRefClass {
public:
    using Clock = int64_t (*)();

    explicit LinkAdmission(const LinkLimits& limits, Clock clock = nullptr);
    ~LinkAdmission() override = default;

    const LinkLimits& GetLimits() const { return m_limits; }

    // A new session from the address starts its handshake: false while the address is made to
    // wait (the session then ends without a word). When the handshake pool is full its oldest
    // session is evicted to make room.
    bool EnterHandshake(LinkSession* session, const QZString& address);
    // The session authenticated, started to wait for the user, or ended. Unknown sessions are
    // ignored.
    void LeaveHandshake(LinkSession* session);
    // A pairing from the address starts to wait for the user; false while the address or
    // everyone is made to wait, or when kMaxPendingPairings wait already. One locked step.
    bool EnterPairing(LinkSession* session, const QZString& address);
    void LeavePairing(LinkSession* session);

    // A reconnect proof from the address failed / succeeded.
    void NoteFailedProof(const QZString& address);
    void NoteGoodProof(const QZString& address);
    bool IsBackedOff(const QZString& address);

    // A pairing from the address that reached the user ended unpaired / finished.
    void NoteFailedPairing(const QZString& address);
    void NoteGoodPairing(const QZString& address);
    // A pairing from the address is to be refused now: the address's wait, or everyone's.
    bool IsPairingBackedOff(const QZString& address);

    int32_t GetHandshakeCount();
    int32_t GetPairingCount();

private:
    struct Failures {
        int32_t count = 0;
        int64_t waitUntilMs = 0;
        int64_t lastMs = 0;  // when the last failure was counted
    };

    using FailureTable = QZHashMap<QZString, Failures>;

    int64_t Now() const;
    // One more failure: once past allowed, a wait from now that doubles with every further one.
    void CountFailureUnderLock(Failures* f, int32_t allowed);
    // One more failure of the address in the table, which is kept within its cap.
    void NoteFailureUnderLock(FailureTable* table, const QZString& address, int32_t allowed);
    bool IsWaitingUnderLock(FailureTable* table, const QZString& address);
    bool IsPairingBackedOffUnderLock(const QZString& address);
    // Keeps the table within its cap by dropping the entry whose wait ends first.
    void MakeRoomUnderLock(FailureTable* table);

    const LinkLimits m_limits;
    const Clock m_clock;
    std::mutex m_lock;
    QZArray<QZRefPtr<LinkSession>> m_handshakes;  // oldest first
    QZArray<QZRefPtr<LinkSession>> m_pairings;
    FailureTable m_failures;          // reconnect proofs
    FailureTable m_pairingFailures;   // pairings, per address
    Failures m_pairingFailuresOverall;
};
