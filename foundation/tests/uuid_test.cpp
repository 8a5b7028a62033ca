/*
 * Checks the 16-byte id type: how its bytes map onto its fields and its 32-digit text, null and
 * equality, name-based ids built from a namespace and a name, and random ids. Every text
 * comparison goes through the Hex helper below, and a counting id whose bytes are 0 to 15 gives
 * outputs that can be traced by hand.
 */
#include "foundation/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/strings.h"

namespace {

// The DNS namespace 6ba7b810-9dad-11d1-80b4-00c04fd430c8 in GUID byte order.
const uint8_t kDnsNamespace[16] = {0x10, 0xb8, 0xa7, 0x6b, 0xad, 0x9d, 0xd1, 0x11,
                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

std::string Hex(const QZUuid& id, bool upper = false) {
    // The extra byte beyond kTextLength holds the terminator that the conversion to std::string on
    // return relies on.
    char text[QZUuid::kTextLength + 1];
    id.FormatHex(text, upper);
    return text;
}

QZUuid CountingId() {
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(i);
    return QZUuid::FromBytes(b);
}

TEST(UuidTest, FieldsAndTextFollowGuidByteOrder) {
    QZUuid id = CountingId();
    // The first four bytes are read little-endian, so bytes 00 01 02 03 give 0x03020100, and Data2
    // and Data3 follow the same rule; the text prints these field values and then the last eight
    // bytes in order.
    EXPECT_EQ(id.GetData1(), 0x03020100u);
    EXPECT_EQ(id.GetData2(), 0x0504);
    EXPECT_EQ(id.GetData3(), 0x0706);
    // For this id the hash equals the last four bytes read little-endian.
    EXPECT_EQ(id.Hash(), 0x0f0e0d0cu);
    EXPECT_EQ(Hex(id), "030201000504070608090a0b0c0d0e0f");
    EXPECT_EQ(Hex(id, true), "030201000504070608090A0B0C0D0E0F");
    EXPECT_EQ(Hex(QZUuid::FromBytes(kDnsNamespace)), "6ba7b8109dad11d180b400c04fd430c8");

    QZString lower(u"previous text, longer than an id, that must not survive");
    QZString shared = lower;  // the form must not write into a buffer another string holds
    QZString upper;
    EXPECT_EQ(&id.ToString(lower), &lower);
    EXPECT_EQ(&id.ToStringUpper(upper), &upper);
    EXPECT_TRUE(lower == QZString(u"030201000504070608090a0b0c0d0e0f"));
    EXPECT_TRUE(upper == QZString(u"030201000504070608090A0B0C0D0E0F"));
    EXPECT_EQ(lower.GetLength(), 32);
    EXPECT_TRUE(shared == QZString(u"previous text, longer than an id, that must not survive"));
}

TEST(UuidTest, NullAndEquality) {
    QZUuid zero;
    EXPECT_TRUE(zero.IsNull());
    EXPECT_EQ(zero, QZUuid());
    for (int i = 0; i < 16; ++i) {
        QZUuid one;
        one.Bytes()[i] = 1;
        EXPECT_FALSE(one.IsNull()) << i;
        EXPECT_NE(one, zero) << i;
    }
}

TEST(UuidTest, NameBasedMatchesTheStandardExample) {
    // The version-5 example of the UUID standard: "www.example.com" in the DNS namespace.
    QZUuid id = QZUuid::MakeNameBased(QZUuid::FromBytes(kDnsNamespace), "www.example.com", 15);
    EXPECT_EQ(Hex(id), "2ed6657de927568b95e12665a8aea6a2");
    EXPECT_EQ(QZUuid::MakeNameBased(QZUuid::FromBytes(kDnsNamespace), "python.org", 10),
              QZUuid::FromBytes("\xe1\x13\x63\x88\x8a\x3b\x72\x53\x9b\x90\x0c\x9a\xee\x19\x9e\x5d"));
}

TEST(UuidTest, NameBasedIsStableAndSensitiveToEveryByte) {
    QZUuid ns = CountingId();
    const char name[] = "machine-0123456789";
    const size_t n = sizeof name - 1;
    QZUuid base = QZUuid::MakeNameBased(ns, name, n);
    EXPECT_EQ(base, QZUuid::MakeNameBased(ns, name, n));
    std::set<std::string> seen{Hex(base)};
    for (size_t i = 0; i < n; ++i) {
        char changed[sizeof name];
        memcpy(changed, name, sizeof name);
        changed[i] ^= 1;
        QZUuid id = QZUuid::MakeNameBased(ns, changed, n);
        std::string text = Hex(id);
        // Text position 12 is the top digit of Data3, the version nibble, and position 16 is the
        // first digit of byte 8, which must be 8, 9, a or b for the standard variant.
        EXPECT_EQ(text[12], '5') << text;
        EXPECT_NE(std::string("89ab").find(text[16]), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), n + 1);
    // An empty name still mixes in the namespace, so two different namespaces give two different
    // ids.
    EXPECT_NE(QZUuid::MakeNameBased(ns, "", 0), QZUuid::MakeNameBased(QZUuid(), "", 0));
}

TEST(UuidTest, RandomIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        QZUuid id;
        QZUuid::CreateRandom(&id);
        seen.insert(Hex(id));
        seen.insert(Hex(QZUuid::NewRandom()));
        std::string v4 = Hex(QZUuid::NewRandomVersion4());
        EXPECT_EQ(v4[12], '4') << v4;
        EXPECT_NE(std::string("89ab").find(v4[16]), std::string::npos) << v4;
    }
    // Only the CreateRandom and NewRandom ids go into the set, two per round, so 100 rounds expect
    // 200 distinct texts.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
