// A phone linked to this computer. One PairedClient record per phone ever paired: its id, the
// platform code and name it reported, the two 64-byte keys agreed at pairing, when it was last
// seen and, while it is connected, its current session. All records live in one
// PairedClientRegistry (server/link/paired_client_registry.h), which the link server owns and
// keeps in server.cfg.
//
// Session threads look records up and add them; the user interface (main thread) lists them,
// shows their link state, confirms pairings and unlinks phones. A record sees its sessions as
// PhoneSession (server/link/phone_session.h): it sits below the session, which reads and writes
// records in full.
//
// Lock order of the link server: the registry's lock, then a record's, then a session's
// (server/link/link_session.h). A record reads its sessions' state under its own lock, so that
// what it decides about them is decided in one hold; a session calls its record only with its own
// lock released. The admission's lock (server/link/link_admission.h) also comes before a
// session's and is never taken under any of these.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "server/link/phone_session.h"
#include "server/link/stored_peer.h"
#include "server/secret_buffer.h"

// Link states shown to the user.
enum : int32_t {
    kLinkStateNotLinked = 0,
    kLinkStatePairing = 1,
    kLinkStateLinked = 2,
};

class PairedClient : public QZMTRefClass {
public:
    // Empty name, platform code 0, no keys, never seen, no session.
    explicit PairedClient(const QZUuid& id);
    PairedClient(const QZUuid& id, int32_t platformCode, const QZString& name, PhoneSession* session);
    // Wipes both keys.
    ~PairedClient() override;

    const QZUuid& GetId() const { return m_id; }
    // The session, the platform code and the name given; last seen becomes now (UTC). The
    // session it replaced when that was another one (the caller decides whether it ends), else
    // null.
    QZRefPtr<PhoneSession> MarkConnected(PhoneSession* session, int32_t platformCode, const QZString& name);
    // The phone proved itself on this session (a reconnect's proof, or a pairing that finished):
    // it becomes the record's session and an older session of the same phone is evicted, its
    // queued work and replies dropped, so a phone that went away without a word is back at once.
    void TakeOver(PhoneSession* session, int32_t platformCode, const QZString& name);
    // A pairing of this phone starts on the session. While the phone's current session is linked
    // or proved itself (TakeOver), that session stays the record's until the pairing finishes,
    // so a pairing that is refused or never confirmed leaves the phone served; otherwise the
    // pairing session becomes the record's session as a connection would. One hold.
    void BeginPairing(PhoneSession* session, int32_t platformCode, const QZString& name);
    // The linked or otherwise current session; a pairing waiting beside a linked session is not it.
    QZRefPtr<PhoneSession> GetSession();
    QZString GetName();
    int32_t GetPlatformCode();
    QZDateTime GetLastSeen();
    SecretBuffer GetKey1();
    SecretBuffer GetKey2();
    bool HasKeys();
    // Replaces both keys; an empty source leaves that key empty. Counts a key generation.
    void SetKeys(const SecretBuffer& key1, const SecretBuffer& key2);
    // How many times keys were stored in this record. A pairing that finished moves it, so the
    // user interface can tell that a pairing it confirmed completed even when the phone closed
    // its session at once.
    uint32_t GetKeyGeneration();
    // A pairing of this phone that the user confirmed ended unkept: its keys could not be saved
    // (the data folder takes no writes). Counted as key generations are, so that the user
    // interface and the runner tell that a pairing they confirmed was not kept, and why.
    void NotePairingNotKept();
    uint32_t GetPairingsNotKept();
    // Drops the session only when it is still the given one (the current session or the pairing
    // waiting beside it), so a session that ends never clears the newer session of a phone that
    // connected again meanwhile; true when it did.
    bool ClearSession(PhoneSession* session);
    // Stops the current session's thread and a pairing's beside it (bounded waits), if any.
    void Disconnect();
    // A pairing of this phone sent its proof and waits for the phone's result / is done with it.
    void BeginProofExchange();
    void EndProofExchange();
    // Waits until no pairing of this phone waits for the phone's result, at most timeoutMs;
    // false when one still does.
    bool WaitForProofExchanges(int32_t timeoutMs);

    // ---- For the user interface (main thread) ----
    // kLinkStateNotLinked, kLinkStatePairing or kLinkStateLinked from the session's state.
    int32_t GetLinkState();
    // A pairing session waits for the user's confirmation.
    bool IsConfirmationPending();
    // The phone's passcode data while a confirmation is pending, else empty and not present.
    PasscodeData GetPasscode();
    // Tells a pairing phone whether the passcode is on screen; nothing without a pairing session.
    void SetPairingFlag(bool value);
    // Hands the user's confirmation (the passcode data shown) to a pairing session; false when
    // the phone is not pairing now.
    bool ConfirmPairing(const SecretBuffer& passcode);
    // The user refuses the pairing: it ends, as one not confirmed; false when the phone is not
    // pairing now, or its pairing has already stored its keys.
    bool DeclinePairing();

    // Stored form: null when the dictionary lacks an id or either 64-byte key.
    static QZRefPtr<PairedClient> FromDictionary(const QZDictionary* dict);
    // Null while the keys are not both set (a pairing that never finished is not stored).
    QZRefPtr<QZDictionary> ToDictionary();

private:
    std::mutex m_lock;
    const QZUuid m_id;
    StoredPeerFields m_stored;
    uint32_t m_keyGeneration = 0;
    uint32_t m_pairingsNotKept = 0;
    QZRefPtr<PhoneSession> m_session;
    // m_session proved it holds the phone's keys (a reconnect, or a pairing that finished).
    bool m_sessionProved = false;
    // A pairing of this phone while m_session is linked; the user interface confirms it.
    QZRefPtr<PhoneSession> m_pairing;
    int32_t m_proofExchanges = 0;
    std::condition_variable m_proofExchangesOver;

    // MarkConnected under the record's lock.
    QZRefPtr<PhoneSession> MarkConnectedUnderLock(PhoneSession* session, int32_t platformCode, const QZString& name);

    // The session the user's confirmation goes to: the pairing beside a linked session, else
    // the current one.
    QZRefPtr<PhoneSession> GetConfirmingSession();
};
