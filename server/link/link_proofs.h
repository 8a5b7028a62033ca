// The values a phone and this computer compute alike during linking: the proof the server sends
// once the user confirmed a pairing, the two keys both sides keep afterwards, and the proof a
// paired phone answers a reconnect challenge with. Each is 64 bytes stretched from the SHA-1 of
// its inputs followed by a 32-byte constant of its own, so no two of them can stand for each
// other. The constants are shared with the phone app and must never change.
//
// Every function is pure and may run on any thread; inputs and outputs are SecretBuffers, and the
// intermediate hash and generator state are wiped before return.
#pragma once

#include <cstdint>

#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "server/secret_buffer.h"

// Size of every proof, key, challenge and pairing random.
inline constexpr int32_t kLinkSecretSize = 64;
inline constexpr int32_t kLinkConstantSize = 32;

// 64 bytes from the system's random source.
SecretBuffer MakeRandom64();

// The inputs' SHA-1 appended to them seeds MT19937 (array seeding over little-endian words, a
// short tail padded with zeros); the first 16 outputs, little-endian, are the 64 bytes.
SecretBuffer SeedExpand64(const void* material, int32_t size);

// answer: the passcode data the user confirmed; instance name in UTF-8 without terminator.
SecretBuffer MakeConfirmationProof(const SecretBuffer& answer, const SecretBuffer& phoneRandom,
                                   const QZString& instanceName);
SecretBuffer MakeReconnectProof(const SecretBuffer& challenge, const SecretBuffer& key1, const SecretBuffer& key2);
// The serial enters big-endian; the ids as their 16 bytes in wire order.
SecretBuffer DerivePairingKey1(uint32_t serial, const SecretBuffer& serverRandom, const SecretBuffer& phoneRandom,
                               const SecretBuffer& phoneKeyMaterial, const QZUuid& serverId, const QZUuid& phoneId);
SecretBuffer DerivePairingKey2(uint32_t serial, const SecretBuffer& serverRandom, const SecretBuffer& phoneRandom,
                               const SecretBuffer& phoneKeyMaterial, const QZUuid& serverId, const QZUuid& phoneId);

// A received proof is the expected one: both are kLinkSecretSize bytes and equal, compared in a
// time that does not depend on where they differ. False for a missing proof, and for an expected
// one of another size (one that could not be made for want of memory is empty).
bool IsExpectedProof(const SecretBuffer& expected, const QZBlob* proof);
