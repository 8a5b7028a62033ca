/*
 * Computes the values both ends of a link derive alike. Each maker lays its inputs end to end in a
 * Material block sized to their exact sum. Expand then hands those bytes to SeedExpand64, which
 * appends their SHA-1, seeds a Mersenne Twister with the result and takes 64 bytes from it.
 * DeriveKey serves both pairing keys, which differ only in the constant they end with; the
 * confirmation and reconnect proofs build their own material the same way.
 */
#include "server/link/link_proofs.h"

#include <cstring>

#include "foundation/digest.h"
#include "foundation/random.h"

namespace {

const uint8_t kConfirmationConstant[kLinkConstantSize] = {
    0xd5, 0x65, 0x0d, 0xdd, 0x51, 0x02, 0x21, 0xdf, 0x03, 0x65, 0x75, 0x4c, 0x87, 0x53, 0xee, 0xde,
    0x8d, 0x3a, 0x45, 0x37, 0xdd, 0xad, 0x53, 0xda, 0x76, 0x4b, 0x5e, 0x15, 0xfb, 0xb7, 0xe2, 0x3c};
const uint8_t kReconnectConstant[kLinkConstantSize] = {
    0xe8, 0x2e, 0xaa, 0x91, 0x49, 0x74, 0x2c, 0xa1, 0xac, 0x39, 0xe7, 0x80, 0xef, 0xb0, 0x7e, 0x64,
    0x76, 0x53, 0x8f, 0x36, 0x22, 0xc5, 0x3e, 0x7e, 0xe2, 0x09, 0xd0, 0xbc, 0x54, 0x6e, 0xf1, 0x9d};
const uint8_t kPairingKey1Constant[kLinkConstantSize] = {
    0xb5, 0x80, 0x6a, 0x79, 0xd6, 0x86, 0x9d, 0xb6, 0x21, 0x99, 0x72, 0xb4, 0x60, 0x60, 0xe0, 0x77,
    0xe8, 0xb4, 0xe7, 0x6f, 0x27, 0x06, 0x1e, 0x70, 0x77, 0x8e, 0xe0, 0xbe, 0x2b, 0x90, 0x84, 0x0b};
const uint8_t kPairingKey2Constant[kLinkConstantSize] = {
    0x21, 0x6b, 0xe3, 0x80, 0xb1, 0xd7, 0xc8, 0xa7, 0xd1, 0x9f, 0xf8, 0xb6, 0x9e, 0x1f, 0x37, 0x43,
    0x75, 0x4c, 0x86, 0x15, 0x3f, 0x90, 0x51, 0x56, 0x0e, 0xeb, 0xd8, 0xdf, 0x22, 0x25, 0x3e, 0x5b};

// Material put together piece by piece in one block sized up front, so nothing is reallocated
// (and left behind unwiped) on the way.
class Material {
public:
    // m_bytes is declared before m_out, so it is already constructed when Reset runs here; a
    // failed allocation leaves m_out null, after which Add does nothing and Expand returns empty.
    explicit Material(int32_t size) : m_out(m_bytes.Reset(size)), m_size(size) {}
    void Add(const void* data, int32_t n) {
        if (!m_out || n < 1) return;
        // There is no bound check: each caller sizes the block as the exact sum of what it adds,
        // e.g. a reconnect proof over 64-byte inputs takes 64 + 64 + 64 + 32 = 224 bytes.
        std::memcpy(m_out + m_used, data, size_t(n));
        m_used += n;
    }
    void Add(const SecretBuffer& b) { Add(b.GetData(), b.GetSize()); }
    // The seeded expansion over what was added; empty when memory ran out.
    SecretBuffer Expand() {
        SecretBuffer out;
        // Material that falls short of the planned size yields an empty value rather than one over
        // only part of the inputs.
        if (!m_out || m_used != m_size) return out;
        return SeedExpand64(m_out, m_size);
    }

private:
    SecretBuffer m_bytes;
    uint8_t* m_out;
    int32_t m_size;
    int32_t m_used = 0;
};

SecretBuffer DeriveKey(uint32_t serial, const SecretBuffer& serverRandom, const SecretBuffer& phoneRandom,
                       const SecretBuffer& keyMaterial, const QZUuid& serverId, const QZUuid& phoneId,
                       const uint8_t* constant) {
    // With 64-byte randoms and key material the block is 4 + 64 + 64 + 64 + 16 + 16 + 32 = 260
    // bytes.
    Material m(4 + serverRandom.GetSize() + phoneRandom.GetSize() + keyMaterial.GetSize() + 2 * int32_t(QZUuid::kSize) +
               kLinkConstantSize);
    // Serial 0x01020304 enters as the bytes 01 02 03 04.
    const uint8_t serialBytes[4] = {uint8_t(serial >> 24), uint8_t(serial >> 16), uint8_t(serial >> 8), uint8_t(serial)};
    m.Add(serialBytes, 4);
    m.Add(serverRandom);
    m.Add(phoneRandom);
    m.Add(keyMaterial);
    m.Add(serverId.Bytes(), int32_t(QZUuid::kSize));
    m.Add(phoneId.Bytes(), int32_t(QZUuid::kSize));
    m.Add(constant, kLinkConstantSize);
    return m.Expand();
}

}  // namespace

SecretBuffer MakeRandom64() {
    SecretBuffer out;
    // On a failed allocation out stays empty and no random bytes are drawn.
    if (uint8_t* p = out.Reset(kLinkSecretSize)) QZGetRandomBytes(p, size_t(kLinkSecretSize));
    return out;
}

SecretBuffer SeedExpand64(const void* material, int32_t size) {
    SecretBuffer out;
    if (size < 0) return out;
    SecretBuffer seed;
    // The seed is the material followed by its SHA-1 digest; with size 0 it is the digest alone
    // and nothing is copied.
    uint8_t* p = seed.Reset(size + int32_t(QZSha1::kDigestSize));
    if (!p) return out;
    if (size > 0) std::memcpy(p, material, size_t(size));
    QZSha1 sha;
    sha.Update(material, size_t(size));
    sha.Final();
    sha.GetDigest(p + size);
    // Hash and generator state are derived from the secret material, so each is wiped once its
    // output has been taken.
    WipeBytes(&sha, sizeof(sha));

    QZMersenneTwister twister;
    twister.SeedBytes(p, size_t(seed.GetSize()));
    // A failed allocation returns empty, which IsExpectedProof never accepts as an expected value.
    if (uint8_t* o = out.Reset(kLinkSecretSize)) twister.Generate(o, size_t(kLinkSecretSize));
    WipeBytes(&twister, sizeof(twister));
    return out;
}

SecretBuffer MakeConfirmationProof(const SecretBuffer& answer, const SecretBuffer& phoneRandom,
                                   const QZString& instanceName) {
    // The name enters as its UTF-8 bytes, and GetLength counts no terminator.
    QZStringA name = QZStringA::FromWide(instanceName);
    Material m(answer.GetSize() + phoneRandom.GetSize() + name.GetLength() + kLinkConstantSize);
    m.Add(answer);
    m.Add(phoneRandom);
    m.Add(name.GetText(), name.GetLength());
    m.Add(kConfirmationConstant, kLinkConstantSize);
    return m.Expand();
}

SecretBuffer MakeReconnectProof(const SecretBuffer& challenge, const SecretBuffer& key1, const SecretBuffer& key2) {
    Material m(challenge.GetSize() + key1.GetSize() + key2.GetSize() + kLinkConstantSize);
    m.Add(challenge);
    m.Add(key1);
    m.Add(key2);
    m.Add(kReconnectConstant, kLinkConstantSize);
    return m.Expand();
}

SecretBuffer DerivePairingKey1(uint32_t serial, const SecretBuffer& serverRandom, const SecretBuffer& phoneRandom,
                               const SecretBuffer& phoneKeyMaterial, const QZUuid& serverId, const QZUuid& phoneId) {
    return DeriveKey(serial, serverRandom, phoneRandom, phoneKeyMaterial, serverId, phoneId, kPairingKey1Constant);
}

SecretBuffer DerivePairingKey2(uint32_t serial, const SecretBuffer& serverRandom, const SecretBuffer& phoneRandom,
                               const SecretBuffer& phoneKeyMaterial, const QZUuid& serverId, const QZUuid& phoneId) {
    return DeriveKey(serial, serverRandom, phoneRandom, phoneKeyMaterial, serverId, phoneId, kPairingKey2Constant);
}

bool IsExpectedProof(const SecretBuffer& expected, const QZBlob* proof) {
    // Sizes first: the comparison reads kLinkSecretSize bytes of both.
    if (!proof || proof->GetSize() != kLinkSecretSize || expected.GetSize() != kLinkSecretSize) return false;
    return ConstantTimeEquals(expected.GetData(), proof->GetData(), size_t(kLinkSecretSize));
}
