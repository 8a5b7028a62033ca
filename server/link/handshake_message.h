// The framing of the session handshake that both ends share: every message is a dictionary that
// carries its kind under kSessionKindKey, and the keys of each kind are in
// server/link/handshake_keys.h. The phone's session on this computer (LinkSession) and this PC's
// own client side (the connect and pairing workers) build and read messages through these.
#pragma once

#include <cstdint>

#include "foundation/refcount.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "net/message.h"

// The key under which every handshake message carries its kind (16-bit unsigned).
inline constexpr uint32_t kSessionKindKey = 65535;

enum : uint16_t {
    kSessionHello = 1,              // phone: versions and id, asks to reconnect
    kSessionChallenge = 2,          // server: challenge or refusal; phone: its proof
    kSessionResult = 3,             // server: proof accepted or not
    kSessionPairingRequest = 4,     // phone: asks to pair
    kSessionPairingAnswer = 5,      // server: pairing request accepted or not
    kSessionConfirmationState = 6,  // server: whether the passcode is on screen
    kSessionServerProof = 7,        // server: proof of the user's confirmation
    kSessionPhoneResult = 8,        // phone: server proof accepted, and its key material
};

// Why a hello is refused (HelloAnswerKey::kRefusal).
enum : uint8_t {
    kRefuseUnknownPhone = 1,  // unknown, or paired without keys
    kRefuseFirstVersion = 2,
    kRefuseSecondVersion = 3,
};

// The protocol version this side speaks, and the least it accepts, in both words.
inline constexpr uint32_t kSessionProtocolVersion = 1;

// A handshake message: the dictionary (a new empty one when null) with the kind under
// kSessionKindKey.
QZRefPtr<QZMessage> MakeSessionMessage(uint16_t kind, QZDictionary* dict);
// The kind, 0 when the key is missing or not a 16-bit unsigned value.
uint16_t GetSessionMessageKind(const QZMessage* message);

// Reading a received message: a value that is missing or of another type reads as nothing
// (null, false, 0, the null id), so one check of the result covers both.
QZValue* GetSessionValue(const QZMessage* message, uint32_t key);
bool IsTrueValue(const QZValue* value);
uint32_t GetUInt32Or0(const QZValue* value);
QZUuid GetUuidOrNull(const QZValue* value);

// The platform code this computer reports to phones (4).
int32_t GetPlatformCode();
