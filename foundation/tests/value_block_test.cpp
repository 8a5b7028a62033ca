#include "foundation/value_block.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "foundation/tests/value_samples.h"
#include "foundation/value_codec.h"

namespace {

Bytes ToBytes(const QZByteBuffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetSize()); }

QZByteBuffer ToBuffer(const Bytes& b) {
    QZByteBuffer out;
    out.SetData(b.data(), int32_t(b.size()));
    return out;
}

const int32_t kAllSettings[] = {0, 1, 11, 12, 13, 14, 15, 16, 17, 18, 19};

QZRefPtr<QZDictionary> ReadMessage(const Bytes& block) {
    QZMemoryStream s(block.data(), int32_t(block.size()));
    return QZRefPtr<QZDictionary>(QZReadValueBlock(&s));
}

TEST(ValueBlockTest, EveryTypeRoundTripsInBothFormsUnderEverySetting) {
    QZRefPtr<QZDictionary> d = MakeEveryTypeDictionary();
    Bytes expected = Canonical(d);
    for (int32_t setting : kAllSettings) {
        QZByteBuffer file, message;
        ASSERT_TRUE(QZEncodeValueBlob(&file, d, setting)) << setting;
        ASSERT_TRUE(QZEncodeMessageBlock(&message, d, setting)) << setting;
        uint8_t expectedMethod = setting == 0 ? kQZBlockStored : setting == 1 ? kQZBlockLz4 : kQZBlockDeflate;
        EXPECT_EQ(file.GetData()[0], expectedMethod) << setting;
        EXPECT_EQ(message.GetData()[0], expectedMethod) << setting;

        QZRefPtr<QZDictionary> fromFile(QZDecodeValueBlob(file));
        ASSERT_TRUE(fromFile) << setting;
        EXPECT_EQ(Canonical(fromFile), expected) << setting;
        QZRefPtr<QZDictionary> fromMessage = ReadMessage(ToBytes(message));
        ASSERT_TRUE(fromMessage) << setting;
        EXPECT_EQ(Canonical(fromMessage), expected) << setting;
    }
}

TEST(ValueBlockTest, StoredFormsOfBothKindsAreTheSameBytes) {
    QZRefPtr<QZDictionary> d = MakeMixedDictionary(20, 2);
    QZByteBuffer file, message;
    ASSERT_TRUE(QZEncodeValueBlob(&file, d, 0));
    ASSERT_TRUE(QZEncodeMessageBlock(&message, d, 0));
    EXPECT_EQ(ToBytes(file), ToBytes(message));
    Bytes body = EncodeBody(d);
    Bytes expected = {0};
    uint8_t len[5];
    expected.insert(expected.end(), len, len + QZWriteVarUInt(len, uint32_t(body.size())));
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(ToBytes(file), expected);
}

TEST(ValueBlockTest, SmallOrIncompressibleContentIsStored) {
    QZRefPtr<QZDictionary> empty(new QZDictionary());
    QZByteBuffer out;
    ASSERT_TRUE(QZEncodeValueBlob(&out, empty, 1));
    EXPECT_EQ(ToBytes(out), (Bytes{0x00, 0x01, 0x00}));
    ASSERT_TRUE(QZEncodeMessageBlock(&out, empty, 1));
    EXPECT_EQ(ToBytes(out), (Bytes{0x00, 0x01, 0x00}));

    // 12 letters without repeats in a string: a 16-byte body, 17 bytes of file-form content.
    QZRefPtr<QZDictionary> d(new QZDictionary());
    d->SetValue(1, new QZStringValue(QZStringA("qwertyuiopas")));
    ASSERT_EQ(QZGetEncodedDictionarySizeWithLength(d), 17);
    for (int32_t setting : kAllSettings) {
        ASSERT_TRUE(QZEncodeValueBlob(&out, d, setting));
        EXPECT_EQ(out.GetData()[0], kQZBlockStored) << setting;
        EXPECT_EQ(out.GetSize(), 18) << setting;
        // The message form's content is the 16-byte body: never even tried.
        ASSERT_TRUE(QZEncodeMessageBlock(&out, d, setting));
        EXPECT_EQ(out.GetData()[0], kQZBlockStored) << setting;
    }

    // An unknown setting fails only when packing would be tried.
    EXPECT_TRUE(QZEncodeValueBlob(&out, empty, 5));
    EXPECT_FALSE(QZEncodeValueBlob(&out, d, 5));
    EXPECT_EQ(out.GetData(), nullptr);
}

TEST(ValueBlockTest, PackedFormIsKeptOnlyWhenStrictlySmaller) {
    // Compressible content packs; each packed block obeys P + |P| + |U| < U.
    QZRefPtr<QZDictionary> d(new QZDictionary());
    for (uint32_t k = 0; k < 50; ++k) d->SetValue(k, new QZStringValue(QZStringA("the same text again and again")));
    for (int32_t setting : {1, 11, 19}) {
        QZByteBuffer out;
        ASSERT_TRUE(QZEncodeValueBlob(&out, d, setting));
        ASSERT_NE(out.GetData()[0], kQZBlockStored) << setting;
        QZValueReader r(out);
        r.ReadUInt8();
        uint32_t p = r.ReadVarInt(), u = r.ReadVarInt();
        EXPECT_EQ(int64_t(u), QZGetEncodedDictionarySizeWithLength(d));
        EXPECT_EQ(r.GetRemaining(), int32_t(p));
        EXPECT_LT(QZVarIntSize(p) + p + QZVarIntSize(u), u);
    }
    // Incompressible content over 16 bytes falls back to the stored form.
    std::mt19937 rng(3);
    Bytes noise(300);
    for (auto& b : noise) b = uint8_t(rng());
    QZRefPtr<QZDictionary> n(new QZDictionary());
    n->SetValue(1, NewBlob(noise));
    for (int32_t setting : kAllSettings) {
        QZByteBuffer out;
        ASSERT_TRUE(QZEncodeMessageBlock(&out, n, setting));
        EXPECT_EQ(out.GetData()[0], kQZBlockStored) << setting;
    }
}

TEST(ValueBlockTest, Lz4FramingAndExactLengths) {
    QZByteBuffer out;
    EXPECT_TRUE(QZLz4Decompress("\x00", 1, &out));
    EXPECT_EQ(out.GetSize(), 0);
    EXPECT_FALSE(QZLz4Decompress("\x05", 1, &out));
    EXPECT_FALSE(QZLz4Decompress("\x00\x00", 2, &out));
    EXPECT_FALSE(QZLz4Decompress("\x80", 1, &out));  // the varint runs past the input

    // An empty payload is the varint 0 alone, after the reserved prefix.
    ASSERT_TRUE(QZLz4Compress("", 0, &out, 20));
    EXPECT_EQ(out.GetSize(), 21);
    EXPECT_EQ(out.GetData()[20], 0);

    Bytes text = PatternBytes(1000, 0);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t('a' + i % 13);
    ASSERT_TRUE(QZLz4Compress(text.data(), int32_t(text.size()), &out, 0));
    Bytes packed = ToBytes(out);
    QZByteBuffer back;
    ASSERT_TRUE(QZLz4Decompress(packed.data(), int32_t(packed.size()), &back));
    EXPECT_EQ(ToBytes(back), text);

    // The same block announcing one byte more (or less) than it holds is refused.
    for (uint32_t wrong : {1001u, 999u}) {
        Bytes lie(5);
        lie.resize(size_t(QZWriteVarUInt(lie.data(), wrong)));
        lie.insert(lie.end(), packed.begin() + QZVarIntSize(1000), packed.end());
        EXPECT_FALSE(QZLz4Decompress(lie.data(), int32_t(lie.size()), &back)) << wrong;
        EXPECT_EQ(back.GetData(), nullptr);
    }
    // An announced size no block of that length could reach is refused before allocating.
    Bytes bomb = {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00};
    EXPECT_FALSE(QZLz4Decompress(bomb.data(), int32_t(bomb.size()), &back));
}

TEST(ValueBlockTest, DeflateAndInflate) {
    QZByteBuffer out, back;
    EXPECT_TRUE(QZDeflate("", 0, &out, 9, true));
    EXPECT_EQ(out.GetSize(), 0);
    int32_t produced = 5;
    EXPECT_TRUE(QZInflate("", 0, nullptr, 0, &produced, true));
    EXPECT_EQ(produced, 0);

    Bytes text(5000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("kelvo"[i % 5]);
    for (bool raw : {true, false}) {
        ASSERT_TRUE(QZDeflate(text.data(), int32_t(text.size()), &out, 6, raw));
        EXPECT_LT(out.GetSize(), 200);
        ASSERT_TRUE(back.SetSize(int32_t(text.size())));
        ASSERT_TRUE(QZInflateBuffer(out, &back, raw));
        EXPECT_EQ(ToBytes(back), text);
        // Too small a destination fails: the stream must end within it.
        ASSERT_TRUE(back.SetSize(int32_t(text.size()) - 1));
        EXPECT_FALSE(QZInflateBuffer(out, &back, raw));
    }
    EXPECT_FALSE(QZCompressBlock(2, text.data(), 10, nullptr, &out));
    QZByteBuffer packed = out;
    EXPECT_FALSE(QZDecompressBlock(3, packed, &back));
}

TEST(ValueBlockTest, MessageBlocksFollowEachOtherOnAStream) {
    Bytes stream;
    std::vector<QZRefPtr<QZDictionary>> sent;
    for (int i = 0; i < 6; ++i) {
        sent.push_back(MakeMixedDictionary(10 + i * 7, uint32_t(i)));
        QZByteBuffer block;
        ASSERT_TRUE(QZEncodeMessageBlock(&block, sent.back(), kAllSettings[i * 2 % 11]));
        stream.insert(stream.end(), block.GetData(), block.GetData() + block.GetSize());
    }
    QZMemoryStream s(stream.data(), int32_t(stream.size()));
    for (auto& d : sent) {
        QZRefPtr<QZDictionary> got(QZReadValueBlock(&s));
        ASSERT_TRUE(got);
        EXPECT_EQ(Canonical(got), Canonical(d));
    }
    EXPECT_FALSE(QZRefPtr<QZDictionary>(QZReadValueBlock(&s)));

    Bytes method3 = {0x03, 0x01, 0x00};
    EXPECT_FALSE(ReadMessage(method3));
    EXPECT_FALSE(QZRefPtr<QZDictionary>(QZDecodeValueBlob(ToBuffer(method3))));
    EXPECT_FALSE(QZRefPtr<QZDictionary>(QZDecodeValueBlob(QZByteBuffer())));
}

// Mutations of valid encodings: flipped bits, replaced and inserted bytes, cut tails, spliced
// copies. Each mutant goes through every reader; none may crash (the sanitizer build watches
// memory), and whatever comes back must be whole: its encoding reads back to the same tree. A
// strict prefix of a valid body can never be whole, so each must be refused.
Bytes Mutate(const Bytes& in, std::mt19937& rng) {
    Bytes b = in;
    int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits && !b.empty(); ++e) {
        size_t at = rng() % b.size();
        switch (rng() % 6) {
        case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: b[at] = uint8_t(rng()); break;
        case 2: b.insert(b.begin() + ptrdiff_t(at), uint8_t(rng())); break;
        case 3: b.resize(at); break;
        case 4: b.erase(b.begin() + ptrdiff_t(at)); break;
        default: {
            const uint8_t interesting[] = {0x00, 0x7F, 0x80, 0xFF, 0x37, 0x38, 0x39, 0x35};
            b[at] = interesting[rng() % sizeof(interesting)];
        }
        }
    }
    return b;
}

void ExpectWholeOrNothing(QZDictionary* raw, const char* what, size_t round) {
    QZRefPtr<QZDictionary> d(raw);
    if (!d) return;
    Bytes again = EncodeBody(d);
    QZRefPtr<QZDictionary> reread(QZParseValue(again.data(), int32_t(again.size())));
    ASSERT_TRUE(reread) << what << " round " << round;
    ASSERT_EQ(Canonical(reread), Canonical(d)) << what << " round " << round;
}

TEST(ValueBlockTest, HundredThousandMalformedInputsNeverCrashOrComeBackPartial) {
    std::vector<Bytes> bodies, files, messages;
    std::vector<QZRefPtr<QZDictionary>> seeds = {MakeEveryTypeDictionary(), MakeMixedDictionary(12, 1),
                                                 MakeMixedDictionary(40, 2)};
    for (auto& d : seeds) {
        bodies.push_back(EncodeBody(d));
        for (int32_t setting : {0, 1, 15}) {
            QZByteBuffer f, m;
            ASSERT_TRUE(QZEncodeValueBlob(&f, d, setting));
            ASSERT_TRUE(QZEncodeMessageBlock(&m, d, setting));
            files.push_back(ToBytes(f));
            messages.push_back(ToBytes(m));
        }
    }
    // Every strict prefix of a valid body is refused.
    for (const Bytes& body : bodies)
        for (size_t cut = 0; cut < body.size(); ++cut)
            ASSERT_FALSE(QZRefPtr<QZDictionary>(QZParseValue(body.data(), int32_t(cut)))) << cut;

    std::mt19937 rng(20261214);
    const size_t kRounds = 120000;
    size_t accepted = 0;
    for (size_t round = 0; round < kRounds; ++round) {
        switch (round % 3) {
        case 0: {
            Bytes m = Mutate(bodies[rng() % bodies.size()], rng);
            QZDictionary* d = QZParseValue(m.data(), int32_t(m.size()));
            accepted += d != nullptr;
            ExpectWholeOrNothing(d, "body", round);
            break;
        }
        case 1: {
            Bytes m = Mutate(files[rng() % files.size()], rng);
            QZDictionary* d = QZDecodeValueBlob(ToBuffer(m));
            accepted += d != nullptr;
            ExpectWholeOrNothing(d, "file block", round);
            break;
        }
        default: {
            Bytes m = Mutate(messages[rng() % messages.size()], rng);
            QZMemoryStream s(m.data(), int32_t(m.size()));
            QZDictionary* d = QZReadValueBlock(&s);
            accepted += d != nullptr;
            ExpectWholeOrNothing(d, "message block", round);
        }
        }
        if (HasFatalFailure()) return;
    }
    // Most mutants are refused, but not all: a changed payload byte is still a valid value.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, kRounds);
}

}  // namespace
