#include "app/passcode_confirmation.h"

PasscodeConfirmation::PasscodeConfirmation(PairedClient* phone) : m_phone(phone) {}

PasscodeConfirmation::~PasscodeConfirmation() { Abandon(); }

QZString PasscodeConfirmation::DigitsOf(uint32_t value) {
    char16_t digits[kPasscodeDataSize + 1] = {
        char16_t(u'0' + value / 1000 % 10),
        char16_t(u'0' + value / 100 % 10),
        char16_t(u'0' + value / 10 % 10),
        char16_t(u'0' + value % 10),
        0,
    };
    return QZString(digits);
}

bool PasscodeConfirmation::Begin() {
    if (!m_phone) return false;
    m_phone->SetPairingFlag(true);
    PasscodeData data = m_phone->GetPasscode();
    if (!data.present || data.bytes.GetSize() != kPasscodeDataSize) return false;
    if (!m_passcode.Assign(data.bytes.GetData(), data.bytes.GetSize())) return false;
    const uint8_t* b = m_passcode.GetData();
    uint32_t value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    m_digits = DigitsOf(value);
    value = 0;
    return true;
}

QZString PasscodeConfirmation::GetPhoneName() const { return m_phone ? m_phone->GetName() : QZString(); }

bool PasscodeConfirmation::Confirm() {
    if (m_confirmed || m_abandoned || !m_phone) return m_confirmed;
    m_keysBefore = m_phone->GetKeyGeneration();
    m_notKeptBefore = m_phone->GetPairingsNotKept();
    m_confirmed = m_phone->ConfirmPairing(m_passcode);
    return m_confirmed;
}

PasscodeConfirmation::Outcome PasscodeConfirmation::Poll() {
    if (!m_phone || m_abandoned) return kRefused;
    if (m_phone->IsConfirmationPending()) return kWaiting;
    // Over: a pairing the phone starts afterwards is a new one, not this one to refuse.
    m_over = true;
    if (!m_confirmed) return kRefused;
    // Counted before the session ended, and before new keys count as linked: keys that could not
    // be written are no pairing.
    if (m_phone->GetPairingsNotKept() != m_notKeptBefore) return kNotKept;
    // New keys: the pairing completed, whether or not the phone stayed connected.
    if (m_phone->GetKeyGeneration() != m_keysBefore) return kLinked;
    // The answer was taken; the handshake finishes on the session's thread.
    switch (m_phone->GetLinkState()) {
    case kLinkStateLinked: return kLinked;
    case kLinkStatePairing: return kWaiting;
    default: return kRefused;
    }
}

void PasscodeConfirmation::Abandon() {
    if (m_abandoned) return;
    m_abandoned = true;
    if (!m_phone || m_confirmed) return;
    m_phone->SetPairingFlag(false);
    if (m_over) return;
    // A refusal, as a person who compared the digits and said no: the session tells the phone
    // and ends, its place is freed, and the refusal counts against its address.
    m_phone->DeclinePairing();
}
