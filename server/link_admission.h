// Who may hold a session before proving who they are. Phones that have not yet authenticated
// cost a thread each and can be anyone on the network, so the link server bounds them: at most
// so many sessions in the handshake at once (one more drops the oldest, so a flood of silent
// connections cannot keep a real phone out), and at most so many pairings waiting for the user.
// When they are all taken, a pairing from an address with nothing on record (no failure, none of
// its pairings ended to make room) and none waiting takes the place of the one that has waited
// longest, those of addresses on record first, unless the user is looking at it (its passcode is
// on screen, or it was answered): hosts holding pairings open cannot keep the user's own phone
// from pairing. An address whose reconnect proofs or pairings keep
// failing is made to wait, longer after every further failure, before it is heard again; the
// wait is that address's alone.
//
// Called from session threads; one lock guards everything. Its place in the lock order: before
// a session's (the state of a waiting pairing is read under it), and never taken while a
// registry's, a record's or a session's lock is held. Evicting a session only requests its stop
// and shuts its socket down, outside the lock.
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
    // A pairing from the address starts to wait for the user, in one locked step. With every
    // place taken, an address with nothing on record and no pairing waiting ends the pairing
    // that has waited longest to make room (one the user is looking at stays). False while the
    // address is made to wait, or when no room can be made.
    bool EnterPairing(LinkSession* session, const QZString& address);
    // The pairing ended: paired clears its address's failures; otherwise it counts as a failure
    // of its address, unless it was ended to make room (nothing the address did).
    void EndPairing(LinkSession* session, const QZString& address, bool paired);
    // The session ends without its pairing having reached the user; nothing is counted.
    void LeavePairing(LinkSession* session);

    // A reconnect proof from the address failed / succeeded.
    void NoteFailedProof(const QZString& address);
    void NoteGoodProof(const QZString& address);
    bool IsBackedOff(const QZString& address);

    // A pairing from the address that reached the user ended unpaired / finished.
    void NoteFailedPairing(const QZString& address);
    void NoteGoodPairing(const QZString& address);
    // A pairing from the address is to be refused now: the address waits.
    bool IsPairingBackedOff(const QZString& address);

    int32_t GetHandshakeCount();
    int32_t GetPairingCount();

private:
    struct Failures {
        int32_t count = 0;
        int64_t waitUntilMs = 0;
    };

    using FailureTable = QZHashMap<QZString, Failures>;

    struct PendingPairing {
        QZRefPtr<LinkSession> session;
        QZString address;
        bool operator==(const PendingPairing& other) const { return session.Get() == other.session.Get(); }
    };

    int64_t Now() const;
    // One more failure: once past allowed, a wait from now that doubles with every further one.
    void CountFailureUnderLock(Failures* f, int32_t allowed);
    // One more failure of the address in the table, which is kept within its cap.
    void NoteFailureUnderLock(FailureTable* table, const QZString& address, int32_t allowed);
    bool IsWaitingUnderLock(FailureTable* table, const QZString& address);
    // The address's pairing was ended to make room: on record, with no failure and no wait.
    void NoteEndedToMakeRoomUnderLock(const QZString& address);
    // Drops the session from the waiting pairings; true when it was there.
    bool RemovePairingUnderLock(LinkSession* session);
    // Keeps the table within its cap by dropping the entry whose wait ends first.
    void MakeRoomUnderLock(FailureTable* table);

    const LinkLimits m_limits;
    const Clock m_clock;
    std::mutex m_lock;
    QZArray<QZRefPtr<LinkSession>> m_handshakes;  // oldest first
    QZArray<PendingPairing> m_pairings;  // oldest first
    FailureTable m_failures;             // reconnect proofs
    FailureTable m_pairingFailures;      // pairings
};
