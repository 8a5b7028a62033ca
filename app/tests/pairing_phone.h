// Phone records of the dialogs' tests whose sessions are set up by hand in the states a pairing
// session goes through.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "server/link/link_session.h"
#include "server/link/paired_client.h"
#include "server/link/paired_client_registry.h"
#include "server/link/phone_session.h"

// Waits for the user's answer until told otherwise.
struct PairingPhone {
    QZRefPtr<LinkSession> session = new LinkSession();
    QZRefPtr<PairedClient> phone;
    PairingPhone() {
        session->SetState(kSessionPairing);
        session->SetWaitingForUser(true);
        phone = new PairedClient(QZUuid::NewRandom(), 1, QZString(u"Anna's phone"), session.Get());
    }
    // What the session thread does once it took the answer and finished the handshake.
    void Finish(int32_t state) {
        session->SetWaitingForUser(false);
        session->SetState(state);
    }
};

// A pairing as its session has it for a moment: the phone is in the registry with the passcode of
// its request, and the session answers the phone before it waits for the user.
struct ArrivingPhone {
    // The passcode 12345, shown as 2345, held from the request on as a pairing session holds it.
    class Session : public LinkSession {
    public:
        PasscodeData GetPasscodeData() override {
            static const uint8_t kPasscode[] = {0x39, 0x30, 0, 0};
            PasscodeData data;
            data.present = data.bytes.Assign(kPasscode, int32_t(sizeof(kPasscode)));
            return data;
        }
    };
    QZRefPtr<Session> session = new Session();
    QZRefPtr<PairedClient> phone;
    ArrivingPhone() { session->SetState(kSessionPairing); }
    // Put in the registry as the session puts it; false when the registry took no record.
    bool Record(PairedClientRegistry* registry) {
        bool isNew = false;
        phone = registry->AddOrUpdate(1, QZString(u"Anna's phone"), QZUuid::NewRandom(), session.Get(), &isNew);
        return bool(phone);
    }
    // The session's next step: it waits for the user's answer.
    void Wait() { session->SetWaitingForUser(true); }
};
