#include "app/passcode_confirmation.h"

#include <gtest/gtest.h>

#include "app/tests/pairing_phone.h"
#include "server/link/link_session.h"
#include "server/secret_buffer.h"

namespace {

TEST(PasscodeConfirmation, ShowsTheValueModuloTenThousandInFourDigits) {
    struct Case {
        uint32_t value;
        const char16_t* digits;
    };
    const Case cases[] = {
        {0, u"0000"}, {7, u"0007"}, {12345, u"2345"}, {123456, u"3456"}, {0xFFFFFFFFu, u"7295"}, {0x80000000u, u"3648"},
    };
    for (const Case& c : cases) EXPECT_EQ(PasscodeConfirmation::DigitsOf(c.value), QZString(c.digits)) << c.value;
}

TEST(PasscodeConfirmation, EndsLinkedOnlyAfterATakenConfirmationAndALinkedSession) {
    struct Case {
        const char* name;
        bool confirm;
        int32_t endState;  // the session's state once it stops waiting; -1: the phone went away
        PasscodeConfirmation::Outcome outcome;
        bool keysStored = false;  // the handshake stored the phone's keys before the end
        bool keysEarlier = false;  // the phone had keys from an earlier pairing
        bool notKept = false;  // the handshake could not save the keys, and said so before the end
    };
    const Case cases[] = {
        {"confirmed, linked", true, kSessionLinked, PasscodeConfirmation::kLinked},
        {"confirmed, handshake still running", true, kSessionPairing, PasscodeConfirmation::kWaiting},
        {"confirmed, session ended", true, kSessionIdle, PasscodeConfirmation::kRefused},
        {"confirmed, phone gone", true, -1, PasscodeConfirmation::kRefused},
        {"not confirmed, session linked anyway", false, kSessionLinked, PasscodeConfirmation::kRefused},
        {"not confirmed, phone gone", false, -1, PasscodeConfirmation::kRefused},
        // A phone that closes its connection at once after its proof is linked all the same.
        {"confirmed, keys stored, session ended", true, kSessionIdle, PasscodeConfirmation::kLinked, true},
        {"confirmed, keys stored, phone gone", true, -1, PasscodeConfirmation::kLinked, true},
        {"confirmed, keys stored, handshake still running", true, kSessionPairing, PasscodeConfirmation::kLinked,
         true},
        {"confirmed, only earlier keys, phone gone", true, -1, PasscodeConfirmation::kRefused, false, true},
        {"not confirmed, keys stored", false, -1, PasscodeConfirmation::kRefused, true},
        // Keys that could not be saved: refused before the proof, or dropped after the phone's result.
        {"confirmed, not kept before the proof", true, kSessionIdle, PasscodeConfirmation::kNotKept, false, false,
         true},
        {"confirmed, keys stored but not kept, phone gone", true, -1, PasscodeConfirmation::kNotKept, true, true,
         true},
        {"not confirmed, another pairing not kept", false, -1, PasscodeConfirmation::kRefused, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingPhone p;
        SecretBuffer key(std::string(64, 'k').data(), 64);
        if (c.keysEarlier) p.phone->SetKeys(key, key);
        PasscodeConfirmation confirmation(p.phone.Get());
        EXPECT_FALSE(confirmation.Begin());  // the bare session holds no passcode
        EXPECT_TRUE(p.session->GetPairingFlag());
        EXPECT_EQ(confirmation.Poll(), PasscodeConfirmation::kWaiting);
        if (c.confirm) {
            EXPECT_TRUE(confirmation.Confirm());
        }
        if (c.keysStored) p.phone->SetKeys(key, key);
        if (c.notKept) p.phone->NotePairingNotKept();
        if (c.endState < 0) p.phone->ClearSession(p.session.Get());
        else p.Finish(c.endState);
        EXPECT_EQ(confirmation.Poll(), c.outcome);
    }
}

TEST(PasscodeConfirmation, KeepsAConfirmationAndNeverTakesOneAPhoneThatLeftMissed) {
    PairingPhone p;
    {
        PasscodeConfirmation confirmation(p.phone.Get());
        confirmation.Begin();
        EXPECT_TRUE(confirmation.Confirm());
        EXPECT_TRUE(confirmation.Confirm());  // a second press changes nothing
        EXPECT_TRUE(confirmation.IsConfirmed());
    }
    EXPECT_TRUE(p.session->GetPairingFlag());  // confirmed: the flag stays

    // The phone disconnects just before the user confirms: the pairing stays unconfirmed.
    PairingPhone gone;
    PasscodeConfirmation late(gone.phone.Get());
    late.Begin();
    gone.phone->ClearSession(gone.session.Get());
    EXPECT_FALSE(late.Confirm());
    EXPECT_FALSE(late.IsConfirmed());
    EXPECT_EQ(late.Poll(), PasscodeConfirmation::kRefused);
}

TEST(PasscodeConfirmation, WalkingAwayUnconfirmedClearsThePairingFlagAndRefuses) {
    PairingPhone p;
    {
        PasscodeConfirmation confirmation(p.phone.Get());
        confirmation.Begin();
        EXPECT_TRUE(p.session->GetPairingFlag());
        EXPECT_FALSE(p.session->IsPairingDeclined());
    }
    EXPECT_FALSE(p.session->GetPairingFlag());
    EXPECT_TRUE(p.session->IsPairingDeclined()) << "the session goes on waiting for an answer";

    // Confirmed, walking away refuses nothing.
    PairingPhone confirmedPhone;
    {
        PasscodeConfirmation confirmed(confirmedPhone.phone.Get());
        confirmed.Begin();
        ASSERT_TRUE(confirmed.Confirm());
    }
    EXPECT_FALSE(confirmedPhone.session->IsPairingDeclined());

    PasscodeConfirmation abandoned(p.phone.Get());
    abandoned.Begin();
    abandoned.Abandon();
    EXPECT_FALSE(p.session->GetPairingFlag());
    EXPECT_FALSE(abandoned.Confirm());  // a press after walking away hands nothing over
    EXPECT_EQ(abandoned.Poll(), PasscodeConfirmation::kRefused);
}

}  // namespace
