// The dictionary keys of the handshake messages, one set per message kind (the kinds are in
// server/link/handshake_message.h). The server's session and this PC's own client side (the
// connect and pairing workers) both read and write the messages through these names.
#pragma once

#include <cstdint>

// Kind 1, hello (phone to server).
namespace HelloKey {
enum : uint32_t {
    kFirstVersion = 1,   // uint32
    kSecondVersion = 2,  // uint32
    kPhoneId = 3,        // id
};
}

// Kind 2, the server's answer to a hello.
namespace HelloAnswerKey {
enum : uint32_t {
    kFirstVersion = 1,   // uint32
    kSecondVersion = 2,  // uint32
    kAccepted = 3,       // bool
    kChallenge = 4,      // blob of 64 bytes, when accepted
    kRefusal = 5,        // uint8 reason, when refused
};
}

// Kind 2, the phone's proof (phone to server).
namespace ProofKey {
enum : uint32_t {
    kProof = 1,         // blob of 64 bytes
    kPhoneName = 2,     // string
    kPlatformCode = 3,  // uint32
};
}

// Kind 3, the server's result of a proof.
namespace ResultKey {
enum : uint32_t {
    kAccepted = 1,      // bool
    kSerial = 2,        // uint32, when accepted
    kPlatformCode = 3,  // uint32, when accepted
    kComputerName = 4,  // string, when accepted
};
}

// Kind 4, pairing request (phone to server).
namespace PairingRequestKey {
enum : uint32_t {
    kFirstVersion = 1,   // uint32
    kSecondVersion = 2,  // uint32
    kPhoneName = 3,      // string
    kPlatformCode = 4,   // uint32
    kPhoneId = 5,        // id
    kPhoneRandom = 6,    // blob of 64 bytes
    kPasscode = 7,       // blob, any length
};
}

// Kind 5, the server's answer to a pairing request.
namespace PairingAnswerKey {
enum : uint32_t {
    kFirstVersion = 1,   // uint32
    kSecondVersion = 2,  // uint32
    kAccepted = 3,       // bool
};
}

// Kind 6, whether the passcode is on the server's screen.
namespace ConfirmationStateKey {
enum : uint32_t {
    kPairingFlag = 1,  // bool
};
}

// Kind 7, the server's proof of its user's confirmation.
namespace ServerProofKey {
enum : uint32_t {
    kProof = 1,         // blob of 64 bytes
    kServerRandom = 2,  // blob of 64 bytes
    kSerial = 3,        // uint32
    kServerId = 4,      // id
    kPlatformCode = 5,  // uint32
    kComputerName = 6,  // string
};
}

// Kind 8, the phone's verdict on the server's proof.
namespace PhoneResultKey {
enum : uint32_t {
    kAccepted = 1,     // uint8 1 when accepted
    kKeyMaterial = 2,  // blob of 64 bytes
};
}
