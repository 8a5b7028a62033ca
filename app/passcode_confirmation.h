// The passcode step of linking a phone, shared by the passcode dialog and the set-up wizard's
// passcode page: the four digits to show, the user's one confirmation handed to the pairing
// session, and the watch that tells when the pairing is over and how it ended. It talks to the
// phone only through its PairedClient record, whose operations return at once. Main thread only.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "server/link/paired_client.h"
#include "server/secret_buffer.h"

// The passcode data a phone sends is this long.
constexpr int32_t kPasscodeDataSize = 4;

class PasscodeConfirmation {
public:
    enum Outcome {
        kWaiting,  // the pairing goes on
        kLinked,   // the user confirmed and the phone is linked
        kNotKept,  // the user confirmed, and the pairing ended unkept: its keys could not be saved
        kRefused,  // the pairing ended any other way
    };

    explicit PasscodeConfirmation(PairedClient* phone);
    // Abandon.
    ~PasscodeConfirmation();
    PasscodeConfirmation(const PasscodeConfirmation&) = delete;
    PasscodeConfirmation& operator=(const PasscodeConfirmation&) = delete;

    // The digits of a passcode value: the value as an unsigned 32-bit number modulo 10000,
    // always four digits.
    static QZString DigitsOf(uint32_t value);

    // Tells the phone the passcode is on screen and reads the passcode; false (nothing kept) when
    // the phone sent none or not exactly four bytes.
    bool Begin();
    bool HasPasscode() const { return !m_passcode.IsEmpty(); }
    // Four digits once Begin read a passcode, else empty.
    const QZString& GetDigits() const { return m_digits; }
    QZString GetPhoneName() const;

    // The user's confirmation, handed to the session once; counts only when the session took
    // it (a phone that is gone by then leaves the pairing unconfirmed). True when confirmed.
    bool Confirm();
    bool IsConfirmed() const { return m_confirmed; }

    // Whether the pairing is over: waiting while the phone waits for the answer, and after a
    // confirmation until the session is linked or gone. A confirmed pairing that stored the
    // phone's keys is linked even when the phone closed its session right after, unless the keys
    // could not be written to disk.
    Outcome Poll();
    // The user walked away (Cancel, the page left, the program quit): unless confirmed, the
    // pairing is refused.
    void Abandon();

private:
    QZRefPtr<PairedClient> m_phone;
    SecretBuffer m_passcode;
    QZString m_digits;
    bool m_confirmed = false;
    bool m_abandoned = false;
    bool m_over = false;  // Poll saw the pairing end
    // The record's key generation and count of pairings not kept when the answer was handed over.
    uint32_t m_keysBefore = 0;
    uint32_t m_notKeptBefore = 0;
};
