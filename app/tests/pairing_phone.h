// A phone record of the dialogs' tests whose session is set up by hand in the states a pairing
// session goes through: it waits for the user's answer until told otherwise.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "server/link/link_session.h"
#include "server/link/paired_client.h"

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
