// Who may hold a session before proving who they are. Phones that have not yet authenticated
// cost a thread each and can be anyone on the network, so the link server bounds them: at most
// so many sessions in the handshake at once, and at most so many pairings waiting for the user.
//
// Handshakes: a host has a share of the pool; one more from a host at its share drops that host's
// own oldest, and with the pool full the oldest of the host holding the most gives way, so a
// flood of silent connections keeps no other host's phone out.
//
// Pairings: a new pairing keeps its place for a short protected time, long enough for the user
// interface to put its passcode on screen; one on screen or answered is never ended to make room,
// and one the user refused gives way at once. With every place taken, a pairing from a host
// that is not made to wait and has none waiting takes the place of a refused one, else of the
// oldest past its protected time (hosts with failures on record first). A host turned away for want of room, or whose
// pairing was ended to make room, gains standing for a while: its next pairing may also take the
// place of a protected pairing from a host without standing, and its own is protected from every
// other. A phone that asks again is therefore heard however fast other addresses open pairings,
// since each fresh address asks only once; and being pushed out costs a host nothing.
//
// An address whose reconnect proofs or pairings keep failing is made to wait, longer after every
// further failure, before it is heard again; the wait is that address's alone, and its record is
// forgotten a while after its last failure.
//
// Hosts are addresses, an IPv4-mapped IPv6 address being its IPv4 address. IPv6 addresses are not
// grouped by prefix: the hosts of one network share its /64 (and every link-local address shares
// fe80::/64), so a prefix would make the user's phone answer for every other host beside it.
//
// Called from session threads; one lock guards everything. Its place in the lock order: before
// a session's (the state of a waiting pairing is read under it), and never taken while a
// registry's, a record's or a session's lock is held. Evicting a session only requests its stop
// and shuts its socket down, outside the lock. The admission sees sessions as PhoneSession
// (server/link/phone_session.h): it sits below the session, which calls it.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "server/limits.h"
#include "server/link/phone_session.h"

struct LinkLimits {
    int32_t readTimeoutMs = kLinkPreAuthReadTimeoutMs;
    int32_t maxUnauthenticated = kMaxUnauthenticatedSessions;
    int32_t maxPendingPairings = kMaxPendingPairings;
    int32_t failuresAllowed = kLinkProofFailuresAllowed;
    int32_t backOffFirstMs = kLinkBackOffFirstMs;
    int32_t backOffMaxMs = kLinkBackOffMaxMs;
    int32_t maxBackOffAddresses = kMaxBackOffAddresses;
    int32_t pairingFailuresAllowed = kPairingFailuresAllowed;
    int32_t maxHandshakesPerHost = kMaxHandshakesPerHost;
    int32_t pairingProtectedMs = kPairingProtectedMs;
    int32_t standingMs = kPairingStandingMs;
    int32_t maxStandingHosts = kMaxStandingHosts;
    int32_t recordLifetimeMs = kLinkRecordLifetimeMs;
};

// The host an address (as QZFormatSocketAddress writes it) stands for: an IPv4-mapped IPv6
// address becomes its IPv4 address; any other address is its own host.
QZString GetLinkHost(const QZString& address);

class LinkAdmission : public QZMTRefClass {
public:
    using Clock = int64_t (*)();

    explicit LinkAdmission(const LinkLimits& limits, Clock clock = nullptr);
    ~LinkAdmission() override = default;

    const LinkLimits& GetLimits() const { return m_limits; }

    // A new session from the address starts its handshake: false while the address is made to
    // wait (the session then ends without a word). A host at its share gives up its own oldest
    // session; a full pool, the oldest session of the host holding the most.
    bool EnterHandshake(PhoneSession* session, const QZString& address);
    // The session authenticated, started to wait for the user, or ended. Unknown sessions are
    // ignored.
    void LeaveHandshake(PhoneSession* session);
    // A pairing from the address starts to wait for the user, in one locked step. With every
    // place taken, a host with no pairing waiting ends a waiting pairing to make room, as the
    // header says. False while the address is made to wait, or when no
    // room can be made (the host then gains standing).
    bool EnterPairing(PhoneSession* session, const QZString& address);
    // The pairing ended: paired clears its host's record and standing; otherwise it counts as a
    // failure of its host, unless it was ended to make room (nothing the host did).
    void EndPairing(PhoneSession* session, const QZString& address, bool paired);
    // The session ends without its pairing having reached the user; nothing is counted.
    void LeavePairing(PhoneSession* session);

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
        int64_t lastMs = 0;  // the last failure
    };

    using FailureTable = QZHashMap<QZString, Failures>;

    // A session in the handshake pool or a pairing waiting for the user, with its host.
    struct Entry {
        QZRefPtr<PhoneSession> session;
        QZString host;
        int64_t sinceMs = 0;
        bool standing = false;  // the host had standing when the pairing entered
        bool operator==(const Entry& other) const { return session.Get() == other.session.Get(); }
    };

    int64_t Now() const;
    // One more failure: once past allowed, a wait from now that doubles with every further one.
    void CountFailureUnderLock(Failures* f, int32_t allowed);
    // One more failure of the host in the table, which is kept within its cap.
    void NoteFailureUnderLock(FailureTable* table, const QZString& host, int32_t allowed);
    // The host's record, or null; one that has aged is dropped first.
    Failures* FindRecordUnderLock(FailureTable* table, const QZString& host);
    bool IsWaitingUnderLock(FailureTable* table, const QZString& host);
    // The host was turned away or its pairing was ended to make room: it gains standing.
    void NoteStandingUnderLock(const QZString& host);
    bool HasStandingUnderLock(const QZString& host);
    // The place a pairing from a host with or without standing may take when all are full: an
    // index, or -1.
    int32_t ChooseRoomUnderLock(bool standing);
    // Drops the session from the waiting pairings; true when it was there.
    bool RemovePairingUnderLock(PhoneSession* session);
    // Drops the session's entry from the list; true when it was there.
    static bool RemoveSession(QZArray<Entry>* list, PhoneSession* session);
    // The record's wait is over and its last failure lies a record's lifetime back.
    bool IsAged(const Failures& record, int64_t now) const;
    // Keeps the table within its cap: aged records go, else the one whose wait ends first.
    void MakeRoomUnderLock(FailureTable* table);

    const LinkLimits m_limits;
    const Clock m_clock;
    std::mutex m_lock;
    QZArray<Entry> m_handshakes;     // oldest first
    QZArray<Entry> m_pairings;       // oldest first
    FailureTable m_failures;         // reconnect proofs
    FailureTable m_pairingFailures;  // pairings
    QZHashMap<QZString, int64_t> m_standing;  // host, when it gained standing
};
