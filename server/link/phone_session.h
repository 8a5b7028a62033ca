// A phone's session as the records of paired phones and the admission see it: how far its
// handshake has come, the user's part in a pairing, and a way to end it. LinkSession
// (server/link/link_session.h) is the one implementation; the records and the admission sit below
// it and reach it only through this, so that neither includes the session.
//
// The accessors of its state take the session's lock, which comes last in the link server's lock
// order (server/link/paired_client.h): a record or the admission may call them under its own
// lock. Evict takes only the connection's socket lock, never the session's; Stop waits for the
// session's thread and is called with no lock held.
#pragma once

#include <cstdint>

#include "net/tcp_listener.h"
#include "server/secret_buffer.h"

// Passcode data of a pairing request, or the user's confirmation of it.
struct PasscodeData {
    SecretBuffer bytes;
    bool present = false;
};

enum LinkSessionState : int32_t {
    kSessionIdle = 0,
    kSessionReadingFirst = 1,
    kSessionReconnecting = 2,
    kSessionPairing = 3,
    kSessionLinked = 4,
};

class PhoneSession : public QZTcpConnection {
public:
    // One of LinkSessionState.
    virtual int32_t GetState() = 0;
    // A pairing waits for the user's confirmation of its passcode.
    virtual bool IsWaitingForUser() = 0;
    // The pairing phone's passcode data; empty and not present before a pairing request.
    virtual PasscodeData GetPasscodeData() = 0;
    // Whether the passcode is on screen; the pairing tells the phone when it changes.
    virtual void SetPairingFlag(bool value) = 0;
    // A copy of the bytes becomes the user's answer; one not yet taken is replaced.
    virtual void SetUserAnswer(const SecretBuffer& bytes) = 0;
    // The user refused the pairing: it ends within one look at the answer, as not paired.
    // False once the pairing's keys are stored: it has succeeded, and a refusal that comes late
    // (a rule or a dialog looking at the pairing while its keys are written) must not end it.
    virtual bool DeclinePairing() = 0;
    virtual bool IsPairingDeclined() = 0;
    // The user is looking at this pairing: its passcode is on screen (the pairing flag), or the
    // user answered it (refused, or confirmed and the proof exchange runs). Such a pairing is not
    // ended to make room; a refused one ends by itself and counts against its address.
    virtual bool IsShownToUser() = 0;
    // Ends the session from another thread without waiting for it: a stop request, and the
    // socket shut down so that a blocked read returns. Stop (the thread's) ends it and waits.
    virtual void Evict() = 0;
};
