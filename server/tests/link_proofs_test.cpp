// The four proof functions against vectors computed by the phone test client's own
// implementation (server/tests/link_phone.py vectors): SHA-1 from Python's hashlib and MT19937
// written out in Python.
#include <gtest/gtest.h>

#include <string>

#include "foundation/value.h"
#include "server/dnssd/service_description.h"
#include "server/link/link_proofs.h"
#include "server/tests/link_support.h"

namespace {

// The fixed inputs of link_phone.py: byte i of each is (start + 7 i) mod 256.
SecretBuffer Pattern(int start, int n) {
    SecretBuffer out;
    uint8_t* p = out.Reset(n);
    for (int i = 0; i < n; ++i) p[i] = uint8_t(start + 7 * i);
    return out;
}

QZUuid PatternId(int start) { return QZUuid::FromBytes(Pattern(start, 16).GetData()); }

std::string HexOf(const SecretBuffer& b) { return ToHex(b.GetData(), size_t(b.GetSize())); }

const char kInstanceName[] = "kelvo-server-1C150E072A2338313F464D545B626970";

TEST(LinkProofsTest, KnownAnswersOfThePhonesImplementation) {
    SecretBuffer answer(std::string("\x39\x30\x00\x00", 4).data(), 4);
    SecretBuffer phoneRandom = Pattern(1, 64), serverRandom = Pattern(2, 64), challenge = Pattern(3, 64);
    SecretBuffer key1 = Pattern(4, 64), key2 = Pattern(5, 64), material = Pattern(6, 64);
    QZUuid serverId = PatternId(7), phoneId = PatternId(8);

    // The name the phone derived from the server id is the one the server announces.
    QZString instance = MakeServiceInstanceName(ServiceDescription(), serverId);
    ASSERT_EQ(QZStringA::FromWide(instance), QZStringA(kInstanceName));

    struct Row {
        const char* what;
        SecretBuffer value;
        const char* expected;
    } rows[] = {
        // 4 + 64 + 45 + 32 bytes and the digest: 165, padded to 168 for seeding.
        {"confirmation", MakeConfirmationProof(answer, phoneRandom, instance),
         "0455b5e4943e61f656c165b306997998f9a8306e6961658753c63ed351dfaca2efbdc0dd10b3a19946bf3ac60c54164026a88750f1d6"
         "bda34483a13837baaea1"},
        {"confirmation of an empty answer", MakeConfirmationProof(SecretBuffer(), phoneRandom, instance),
         "f6400fc0893cb2e98853cb0cd7e647b74c1989c2e220a3e9fac072859cbd93901710b201f91c975b1cc98b494d243b46bd106efd2083"
         "54ce39e4a029ee483eda"},
        {"reconnect", MakeReconnectProof(challenge, key1, key2),
         "d894a8c313ec4038eb02f870f88be60aa4adcaa55451bfdf281249b430adb13ca341c59b4c855a892e17b6ab110db1fb5659886d01b8"
         "6952a645cf5561f9731f"},
        {"key 1, serial 1", DerivePairingKey1(1, serverRandom, phoneRandom, material, serverId, phoneId),
         "4f06fe5874402e4ac674acb3b7c14d0e6fa94c951ed8f5b34796ebea74632f36715ed173c7c3229fe19c97839686a49d8da9b18f50c0"
         "2749d34989a5d52316a9"},
        {"key 2, serial 1", DerivePairingKey2(1, serverRandom, phoneRandom, material, serverId, phoneId),
         "e188051fa310c49c01ed525a64a372299c0140da3691d30acb74bc77077226ef09a3bda4ce3b931c6a2e1d0cf187de9f11ed37a5109f"
         "c0710e5e4009bbf9d744"},
        // The serial enters big-endian: a byte-order slip changes this one only.
        {"key 1, serial 0x01020304", DerivePairingKey1(0x01020304, serverRandom, phoneRandom, material, serverId, phoneId),
         "b1131b77bf933c249fae6ba22199ee4535e1b4dc6ecea45851e6dc8f452cf06a2a379bdba7fbeb04bab6d90096b5b36b00714da19240"
         "ce71848647684a13dcf3"},
    };
    for (const Row& row : rows) EXPECT_EQ(HexOf(row.value), row.expected) << row.what;
}

TEST(LinkProofsTest, RandomsAreFreshAndFullSize) {
    SecretBuffer a = MakeRandom64(), b = MakeRandom64();
    ASSERT_EQ(a.GetSize(), 64);
    ASSERT_EQ(b.GetSize(), 64);
    EXPECT_FALSE(a.Equals(b));
}

TEST(SecretBufferTest, ComparesWholeContentsAndWipesBlobs) {
    SecretBuffer a = Pattern(1, 64), same = Pattern(1, 64), shorter = Pattern(1, 63);
    SecretBuffer last = Pattern(1, 64);
    last.GetData()[63] ^= 1;
    EXPECT_TRUE(a.Equals(same));
    EXPECT_FALSE(a.Equals(shorter));
    EXPECT_FALSE(a.Equals(last));

    QZRefPtr<QZDictionary> inner = new QZDictionary();
    auto* blob = new QZBlob();
    ASSERT_TRUE(blob->SetBytes(a.GetData(), a.GetSize()));
    ASSERT_TRUE(inner->SetValue(1, blob));
    QZRefPtr<QZDictionary> outer = new QZDictionary();
    ASSERT_TRUE(outer->SetValue(7, inner.Get()));
    WipeBlobs(outer.Get());
    ASSERT_EQ(blob->GetSize(), 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(blob->GetData()[i], 0) << i;
}

// A proof is taken only when both it and the expected one are whole and equal: an expected proof
// that could not be made (empty) or came out short never matches, and nothing past either end
// is read (an ASan build shows a read beyond a short one).
TEST(LinkProofsTest, AProofMatchesOnlyAWholeExpectedProof) {
    SecretBuffer whole = Pattern(3, kLinkSecretSize);
    SecretBuffer lastDiffers = whole;
    lastDiffers.GetData()[kLinkSecretSize - 1] ^= 1;
    const struct {
        const char* name;
        SecretBuffer expected;
        int proofSize;  // -1: no proof
        bool matches;
    } cases[] = {
        {"equal", whole, kLinkSecretSize, true},
        {"last byte differs", lastDiffers, kLinkSecretSize, false},
        {"expected empty", SecretBuffer(), kLinkSecretSize, false},
        {"expected short", Pattern(3, kLinkSecretSize / 2), kLinkSecretSize, false},
        {"expected one byte short", Pattern(3, kLinkSecretSize - 1), kLinkSecretSize, false},
        {"proof short", whole, kLinkSecretSize - 1, false},
        {"no proof", whole, -1, false},
    };
    for (const auto& c : cases) {
        QZRefPtr<QZBlob> proof;
        if (c.proofSize >= 0) {
            proof = new QZBlob();
            ASSERT_TRUE(proof->SetBytes(whole.GetData(), c.proofSize));
        }
        EXPECT_EQ(IsExpectedProof(c.expected, proof.Get()), c.matches) << c.name;
    }
}

}  // namespace
