/*
 * Pins the tagged binary value encoding byte for byte: varints, the tag and payload of each value
 * type, sized blob tags, the order in which dictionary entries are written, and what readers make
 * of odd values. It also checks the failure rules. Malformed or over-deep input is refused without
 * returning a partial value, writers keep their first error, and readers yield zeros past the end.
 * Packet and stream readers check announced lengths against what the stream can still deliver.
 * Values are encoded through the shared sample helpers and read back through a QZValueReader, so
 * most checks are round trips.
 */
#include "foundation/value_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/testing/value_samples.h"

namespace {

Bytes Hex(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(uint8_t(b));
    return out;
}

// The first byte is the tag, and ReadValue reads the payload that this tag selects.
QZRefPtr<QZValue> ReadTagged(const Bytes& bytes) {
    QZValueReader reader(bytes.data(), int32_t(bytes.size()));
    return QZRefPtr<QZValue>(reader.ReadValue(reader.ReadUInt8()));
}

QZRefPtr<QZDictionary> Parse(const Bytes& bytes) {
    return QZRefPtr<QZDictionary>(QZParseValue(bytes.data(), int32_t(bytes.size())));
}

TEST(ValueCodecTest, VarIntsUseTheShortestForm) {
    struct Case {
        uint32_t value;
        Bytes bytes;
    };
    // Seven bits go into each byte, lowest group first, with the top bit marking that more
    // follows: 128 is 0x80 0x01, and 0xFFFFFFFF needs a fifth byte carrying only its top four
    // bits, 0x0F.
    const Case cases[] = {
        {0, Hex({0x00})},
        {127, Hex({0x7F})},
        {128, Hex({0x80, 0x01})},
        {16383, Hex({0xFF, 0x7F})},
        {16384, Hex({0x80, 0x80, 0x01})},
        {2097152, Hex({0x80, 0x80, 0x80, 0x01})},
        {268435456, Hex({0x80, 0x80, 0x80, 0x80, 0x01})},
        {0x80000000u, Hex({0x80, 0x80, 0x80, 0x80, 0x08})},
        {0xFFFFFFFFu, Hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
    };
    for (const Case& c : cases) {
        QZValueWriter w;
        ASSERT_TRUE(w.WriteVarInt(c.value));
        EXPECT_EQ(Bytes(w.GetData(), w.GetData() + w.GetSize()), c.bytes) << c.value;
        EXPECT_EQ(QZVarIntSize(c.value), int32_t(c.bytes.size()));
        QZValueReader r(c.bytes.data(), int32_t(c.bytes.size()));
        EXPECT_EQ(r.ReadVarInt(), c.value);
        EXPECT_FALSE(r.HasError());
        // Every cut of the number is noticed and leaves the position where it was.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            uint32_t out = 1;
            // The bounded decoder returns null rather than a pointer when the end arrives before
            // the number is complete.
            EXPECT_EQ(QZDecodeVarUIntBounded(c.bytes.data(), c.bytes.data() + cut, &out), nullptr);
            QZValueReader shortReader(c.bytes.data(), int32_t(cut));
            EXPECT_EQ(shortReader.ReadVarInt(), 0u);
            EXPECT_EQ(shortReader.GetError(), kQZValueReadPastEnd);
            EXPECT_EQ(shortReader.GetPosition(), 0);
        }
    }
}

TEST(ValueCodecTest, FifthVarIntByteIsShiftedWholeAndEndsTheNumber) {
    // Five bytes with the continuation bit set, then 0x33, which must stay unread by the varint.
    const Bytes b = Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x33});
    uint32_t v = 0;
    // The decoder stops after the fifth byte whatever its top bit, and bits that do not fit in 32
    // are dropped, so the result is 0xFFFFFFFF and the pointer lands on 0x33.
    EXPECT_EQ(QZDecodeVarUInt32(b.data(), &v), b.data() + 5);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    QZValueReader r(b.data(), int32_t(b.size()));
    EXPECT_EQ(r.ReadVarInt(), 0xFFFFFFFFu);
    EXPECT_EQ(r.ReadUInt8(), 0x33);
    EXPECT_EQ(r.ReadVarIntTail(0x85), 0u);  // nothing left after the first byte
    EXPECT_TRUE(r.HasError());
}

TEST(ValueCodecTest, GoldenEncodings) {
    QZRefPtr<QZDictionary> oneTrue(new QZDictionary());
    oneTrue->SetValue(1, QZValue::NewBool(true));
    Bytes b16 = PatternBytes(16, 5), b17 = PatternBytes(17, 5);
    // Tag 41 carries a 16-byte blob with no length, while a 17-byte blob has no sized tag and uses
    // 0x36 followed by the varint length 0x11.
    Bytes blob16 = Hex({41}), blob17 = Hex({0x36, 0x11});
    blob16.insert(blob16.end(), b16.begin(), b16.end());
    blob17.insert(blob17.end(), b17.begin(), b17.end());

    struct Case {
        const char* name;
        QZRefPtr<QZValue> value;
        Bytes bytes;
    };
    // Text is tag 0x35 then a varint of the UTF-8 byte count plus one, so "abc" gives 0x04, the
    // empty string gives 0x01 and a null string gives 0x00; the UTF-16 and UTF-8 forms of "abc"
    // encode the same. Booleans live in the tag alone (0x00 false, 0x01 true), and fixed-size
    // numbers are little-endian. In the date, the top byte 0x41 is the ticks' 0x01 with bit 0x40
    // set for the UTC kind.
    const Case cases[] = {
        {"abc", new QZStringValue(QZString(u"abc")), Hex({0x35, 0x04, 0x61, 0x62, 0x63})},
        {"abc utf8", new QZStringValue(QZStringA("abc")), Hex({0x35, 0x04, 0x61, 0x62, 0x63})},
        {"empty", new QZStringValue(QZString()), Hex({0x35, 0x01})},
        {"null text", new QZStringValue(), Hex({0x35, 0x00})},
        {"e-acute", new QZStringValue(QZString(u"\u00e9")), Hex({0x35, 0x03, 0xC3, 0xA9})},
        {"16-byte blob", NewBlob(b16), blob16},
        {"17-byte blob", NewBlob(b17), blob17},
        {"{1: true}", oneTrue.Get(), Hex({0x37, 0x03, 0x01, 0x01, 0x01})},
        {"false", QZValue::NewBool(false), Hex({0x00})},
        {"int16", QZValue::NewInt16(-2), Hex({0x03, 0xFE, 0xFF})},
        {"uint32", QZValue::NewUInt32(0x01020304), Hex({0x08, 0x04, 0x03, 0x02, 0x01})},
        {"char", QZValue::NewChar(0x00E9), Hex({0x0C, 0xE9, 0x00})},
        {"null", QZValue::NewNull(), Hex({0x11})},
        {"pair", QZValue::NewPair(640, 480), Hex({0x12, 0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0})},
        {"utc date", QZValue::NewDateTime(QZDateTime::FromTicks(0x0102030405060708ull, QZDateTime::kUtc)),
         Hex({0x0D, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x41})},
    };
    for (const Case& c : cases) {
        Bytes encoded = EncodeTagged(c.value);
        EXPECT_EQ(encoded, c.bytes) << c.name;
        // Passing true counts the tag byte as well, so the size must match the whole expected
        // sequence.
        EXPECT_EQ(QZGetEncodedValueSize(c.value, true), int64_t(c.bytes.size())) << c.name;
        QZRefPtr<QZValue> back = ReadTagged(c.bytes);
        ASSERT_TRUE(back) << c.name;
        // Re-encoding what was read must give the same bytes, so reading loses nothing these
        // encodings carry.
        EXPECT_EQ(EncodeTagged(back), c.bytes) << c.name;
    }
    EXPECT_EQ(QZValue::GetBool(ReadTagged(Hex({0x00}))), false);
    EXPECT_EQ(ReadTagged(Hex({0x00}))->GetType(), QZType::kBool);
    QZRefPtr<QZValue> ch = ReadTagged(Hex({0x0C, 0xE9, 0x00}));
    // A char payload is two bytes, low byte first.
    EXPECT_EQ(ch->GetPayload()[0] | ch->GetPayload()[1] << 8, 0x00E9);
    // A string read from the wire is UTF-8 text; the empty one is wide.
    QZRefPtr<QZValue> s = ReadTagged(Hex({0x35, 0x04, 0x61, 0x62, 0x63}));
    EXPECT_EQ(static_cast<QZStringValue*>(s.Get())->GetSubKind(), QZStringValue::kUtf8);
    QZRefPtr<QZValue> empty = ReadTagged(Hex({0x35, 0x01}));
    EXPECT_EQ(static_cast<QZStringValue*>(empty.Get())->GetSubKind(), QZStringValue::kUtf16);
}

TEST(ValueCodecTest, SizedBlobTagsFollowTheListOfSizes) {
    // These 16 sizes map in order onto tags 37 to 52: size 16 is at index 4, giving tag 41 as in
    // the golden blob above, and each such blob is just its tag and its bytes.
    const int32_t sizes[] = {2, 4, 8, 12, 16, 20, 24, 32, 48, 64, 92, 128, 256, 384, 512, 1024};
    for (int32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(QZSizedBlobTag(sizes[i]), 37 + i);
        Bytes enc = EncodeTagged(QZRefPtr<QZValue>(NewBlob(PatternBytes(sizes[i], 1))));
        EXPECT_EQ(enc[0], 37 + i);
        EXPECT_EQ(enc.size(), size_t(sizes[i]) + 1);
    }
    // 96 is not in the list, so a blob of that size has no sized tag and is written with a length
    // instead.
    EXPECT_EQ(QZSizedBlobTag(96), -1);
    // A blob reference is written as a blob and read back as one.
    static const uint8_t id[16] = {9, 9, 9};
    QZRefPtr<QZValue> ref(new QZBlobRef(id, 16));
    Bytes enc = EncodeTagged(ref);
    ASSERT_EQ(enc.size(), 17u);
    EXPECT_EQ(enc[0], 41);
    QZRefPtr<QZValue> back = ReadTagged(enc);
    ASSERT_TRUE(QZValue::AsBlobOfSize(back, 16));
    EXPECT_EQ(std::memcmp(QZValue::AsBlobOfSize(back, 16)->GetData(), id, 16), 0);
}

TEST(ValueCodecTest, QuadruplesAreNormalisedWhenRead) {
    struct Case {
        int32_t in[4], out[4];
    };
    // The first two fields always survive unchanged. When exactly one of the last two is negative,
    // the reader replaces the whole quadruple with 0, 0, -1, -1; two negatives or two
    // non-negatives are kept as written.
    const Case cases[] = {
        {{1, 2, -1, 5}, {0, 0, -1, -1}},
        {{1, 2, -5, -1}, {1, 2, -5, -1}},
        {{1, 2, 3, 4}, {1, 2, 3, 4}},
        {{1, 2, 0, 0}, {1, 2, 0, 0}},
        {{1, 2, 3, -2}, {0, 0, -1, -1}},
        {{1, 2, -2, 3}, {0, 0, -1, -1}},
    };
    for (const Case& c : cases) {
        QZRefPtr<QZValue> q(QZValue::NewQuad(c.in[0], c.in[1], c.in[2], c.in[3]));
        QZRefPtr<QZValue> back = ReadTagged(EncodeTagged(q));
        ASSERT_TRUE(back);
        int32_t got[4];
        std::memcpy(got, back->GetPayload(), 16);
        EXPECT_EQ(std::vector<int32_t>(got, got + 4), std::vector<int32_t>(c.out, c.out + 4)) << c.in[2] << "," << c.in[3];
    }
}

TEST(ValueCodecTest, DateTimePastTheLastTickReadsAsZero) {
    // The tick field is all ones under the two flag bits, which is beyond the last valid tick, so
    // the reader yields the zero date rather than failing.
    Bytes enc = Hex({0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F});
    QZRefPtr<QZValue> v = ReadTagged(enc);
    ASSERT_TRUE(v);
    EXPECT_EQ(QZValue::GetDateTime(v).GetRaw(), 0u);
    // A local value goes out as its UTC instant with the local bit and comes back local.
    QZDateTime local = QZDateTime::FromParts(2023, 7, 1, 12, 0, 0, QZDateTime::kLocal);
    QZRefPtr<QZValue> back = ReadTagged(EncodeTagged(QZRefPtr<QZValue>(QZValue::NewDateTime(local))));
    EXPECT_TRUE(QZValue::GetDateTime(back).IsLocal());
    EXPECT_EQ(QZValue::GetDateTime(back).GetTicks(), local.GetTicks());
}

TEST(ValueCodecTest, EveryTypeCodeRoundTripsAndSizesMatchTheWriter) {
    QZRefPtr<QZDictionary> d = MakeEveryTypeDictionary();
    Bytes body = EncodeBody(d);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(QZGetEncodedDictionarySize(d), int64_t(body.size()));
    // With the length counted in: a body of 200 bytes, for example, has a two-byte varint in
    // front, so 202.
    EXPECT_EQ(QZGetEncodedDictionarySizeWithLength(d), int64_t(body.size()) + QZVarIntSize(uint32_t(body.size())));
    // Every tag from 0 to 57 occurs in the encoding of the sample.
    QZRefPtr<QZDictionary> back = Parse(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Count(), d->Count());
    EXPECT_EQ(Canonical(back), Canonical(d));
    std::vector<bool> seen(256);
    d->ForEach([&](uint32_t, const QZValue* v) { seen[EncodeTagged(v)[0]] = true; });
    for (int tag = 0; tag <= 57; ++tag) EXPECT_TRUE(seen[size_t(tag)]) << tag;
    // Looking up the key equal to the count reaches the sample's last entry, which reads back as a
    // plain blob.
    EXPECT_TRUE(back->Lookup(back->Count())->GetType() == QZType::kBlob);  // the blob reference

    // The same through a stream.
    QZMemoryStream stream(body.data(), int32_t(body.size()));
    QZRefPtr<QZDictionary> viaStream(QZReadDictionaryBodyFromStream(&stream));
    ASSERT_TRUE(viaStream);
    EXPECT_EQ(Canonical(viaStream), Canonical(d));
    // The stream reader must stop exactly at the end of the body and not read ahead.
    EXPECT_EQ(stream.GetPosition(), int32_t(body.size()));
}

TEST(ValueCodecTest, FortyEntriesEncodeInPoolOrder) {
    QZRefPtr<QZDictionary> d(new QZDictionary());
    for (uint32_t key = 1; key <= 40; ++key) d->SetValue(key * 1000, QZValue::NewUInt8(uint8_t(key)));
    // The map's nodes come in blocks of 32: the block with free slots (keys 33 to 40) is
    // visited before the full one (1 to 32), each in slot order.
    std::vector<uint32_t> expected;
    for (uint32_t key = 33; key <= 40; ++key) expected.push_back(key * 1000);
    for (uint32_t key = 1; key <= 32; ++key) expected.push_back(key * 1000);
    std::vector<uint32_t> poolOrder;
    QZHashMapIterator<QZDictionary::Map> it(d->GetMap());
    while (auto* n = it.Next()) poolOrder.push_back(n->key);
    EXPECT_EQ(poolOrder, expected);

    Bytes body = EncodeBody(d);
    QZValueReader r(body.data(), int32_t(body.size()));
    // The body starts with the entry count, and each entry is a varint key, a tag, and here one
    // payload byte for the uint8.
    ASSERT_EQ(r.ReadVarInt(), 40u);
    std::vector<uint32_t> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back(r.ReadVarInt());
        EXPECT_EQ(r.ReadUInt8(), QZType::kUInt8);
        r.ReadUInt8();
    }
    EXPECT_EQ(written, expected);
}

// A decoded dictionary (its nodes laid out for the count it was read with) and a built one take
// later insertions, replacements and removals into the same encoding order as ever: a digest of
// every encoding along a mixed run pins it.
TEST(ValueCodecTest, EncodingOrderAfterMixedChangesStaysAsItWas) {
    struct Case {
        uint32_t size;
        uint64_t built, decoded;
    };
    // Up to 32 entries, a built and a decoded dictionary end with the same digest. At 33 and 70
    // the decoded one, whose nodes were laid out for the count it was read with, gives its own
    // pinned value.
    const Case cases[] = {
        {1, 17343035279714611004ull, 17343035279714611004ull},
        {3, 14970716801914684896ull, 14970716801914684896ull},
        {4, 13217618904138911464ull, 13217618904138911464ull},
        {5, 718362403790687184ull, 718362403790687184ull},
        {31, 4524625455706075669ull, 4524625455706075669ull},
        {32, 4389673474716822172ull, 4389673474716822172ull},
        {33, 4037650171104919571ull, 705252235307551259ull},
        {70, 14930148445782571768ull, 2828839021989060102ull},
    };
    for (const Case& c : cases) {
        uint32_t size = c.size;
        QZRefPtr<QZDictionary> built(new QZDictionary());
        for (uint32_t key = 1; key <= size; ++key) built->SetValue(key * 3, QZValue::NewUInt32(key));
        Bytes first = EncodeBody(built);
        QZRefPtr<QZDictionary> decoded = Parse(first);
        ASSERT_TRUE(decoded);
        for (QZDictionary* d : {built.Get(), decoded.Get()}) {
            uint32_t rng = 777 + size;
            // A linear congruential generator seeded per size, so both dictionaries of a case see
            // the same sequence of keys and actions.
            auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
            // A 64-bit FNV-1a digest, using the well-known offset basis and prime.
            uint64_t digest = 1469598103934665603ull;
            for (int step = 0; step < 400; ++step) {
                // Keys are multiples of 3 up to (2·size + 39)·3, so they hit existing entries and
                // new ones alike; about a third of the steps remove a key by setting null.
                uint32_t key = (next() % (size * 2 + 40)) * 3;
                if (next() % 3 == 0) d->SetValue(key, nullptr);
                else d->SetValue(key, QZValue::NewUInt32(uint32_t(step)));
                // Every 20th step folds a full encoding into the digest, so the order is checked
                // 20 times along the run.
                if (step % 20 == 19)
                    for (uint8_t b : EncodeBody(d)) digest = (digest ^ b) * 1099511628211ull;
            }
            EXPECT_EQ(digest, d == built.Get() ? c.built : c.decoded) << size << (d == built.Get() ? " built" : " decoded");
        }
    }
}

TEST(ValueCodecTest, MalformedInputIsRefusedWithoutAPartialValue) {
    struct Case {
        const char* name;
        Bytes body;
    };
    // "count above the entries" announces 3 but holds two entries, key 1 and key 2, both true;
    // each other case likewise ends or overflows before its announced contents.
    const Case cases[] = {
        {"string runs past the data", Hex({0x01, 0x01, 0x35, 0x09, 0x61})},
        {"string length above 2^31", Hex({0x01, 0x01, 0x35, 0x81, 0x80, 0x80, 0x80, 0x08})},
        {"blob runs past the data", Hex({0x01, 0x01, 0x36, 0x05, 0x01})},
        {"sized blob cut", Hex({0x01, 0x01, 41, 1, 2, 3})},
        {"opaque runs past the data", Hex({0x01, 0x01, 200, 0x04, 0x01})},
        {"nested body length 0", Hex({0x01, 0x01, 0x37, 0x00})},
        {"nested body longer than the data", Hex({0x01, 0x01, 0x37, 0x09, 0x00})},
        {"count of 2^31", Hex({0x80, 0x80, 0x80, 0x80, 0x08, 0x01, 0x01})},
        {"nested count of 2^31", Hex({0x01, 0x01, 0x37, 0x05, 0x80, 0x80, 0x80, 0x80, 0x08})},
        {"array count of 2^31", Hex({0x01, 0x01, 0x38, 0x05, 0x80, 0x80, 0x80, 0x80, 0x08})},
        {"typed array count of 2^31", Hex({0x01, 0x01, 0x39, 0x06, 0x04, 0x80, 0x80, 0x80, 0x80, 0x08})},
        {"count above the entries", Hex({0x03, 0x01, 0x01, 0x02, 0x01})},
        {"int32 cut at the end", Hex({0x01, 0x01, 0x04, 0x01, 0x02})},
        {"key cut", Hex({0x01, 0x81})},
        {"typed booleans cut", Hex({0x01, 0x01, 0x39, 0x03, 0x01, 0x03, 0x01})},
        // The body's count (2) fits its 4 bytes, but its second entry's int32 is missing: the
        // nested dictionary must not come back with an invented zero.
        {"nested body shorter than its count", Hex({0x01, 0x01, 0x37, 0x05, 0x02, 0x01, 0x01, 0x02, 0x04})},
        {"empty input", Bytes()},
    };
    // Each case must fail as a whole: no dictionary comes back, not even one with the entries read
    // so far.
    for (const Case& c : cases) EXPECT_FALSE(Parse(c.body)) << c.name;
    // The same nested body, complete, is accepted.
    EXPECT_TRUE(Parse(Hex({0x01, 0x01, 0x37, 0x09, 0x02, 0x01, 0x01, 0x02, 0x04, 1, 2, 3, 4})));
}

TEST(ValueCodecTest, NestingDeeperThanTheCapIsRefusedBothWays) {
    auto nest = [](int depth) {
        QZRefPtr<QZDictionary> top(new QZDictionary());
        QZDictionary* cur = top;
        for (int i = 0; i < depth; ++i) {
            auto* next = new QZDictionary();
            cur->SetValue(1, next);
            cur = next;
        }
        return top;
    };
    // The top dictionary plus kQZMaxValueDepth - 1 nested levels is still within the cap for both
    // writer and reader.
    QZRefPtr<QZDictionary> ok = nest(kQZMaxValueDepth - 1);
    Bytes body = EncodeBody(ok);
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(Parse(body));

    QZValueWriter w;
    // One level past the cap makes the writer fail with kQZValueUnwritable instead of producing
    // bytes.
    EXPECT_FALSE(w.WriteDictionaryBody(nest(kQZMaxValueDepth + 1)));
    EXPECT_EQ(w.GetError(), kQZValueUnwritable);

    // Hand-made input far deeper than the cap, each level well formed: count 1, key 1, tag 55,
    // the body length, the body.
    Bytes deep = Hex({0x00});
    for (int i = 0; i < 1000; ++i) {
        Bytes head = Hex({0x01, 0x01, 0x37});
        uint8_t len[5];
        head.insert(head.end(), len, len + QZWriteVarUInt(len, uint32_t(deep.size())));
        deep.insert(deep.begin(), head.begin(), head.end());
    }
    EXPECT_FALSE(Parse(deep));
}

TEST(ValueCodecTest, ValuesWithoutAnEncodingFailTheWrite) {
    // A typed array declared for int32 that is given an int64 element has no valid encoding.
    QZRefPtr<QZValueArray> typed(new QZValueArray(QZType::kInt32, 0));
    typed->Add(QZValue::NewInt32(1));
    typed->Add(QZValue::NewInt64(2));
    QZRefPtr<QZDictionary> d(new QZDictionary());
    d->SetValue(1, typed);
    QZValueWriter w;
    EXPECT_FALSE(w.WriteDictionaryBody(d));
    EXPECT_EQ(w.GetError(), kQZValueUnwritable);
    // The size calculation reports -1 for what the writer refuses, instead of a count.
    EXPECT_EQ(QZGetEncodedDictionarySize(d), -1);

    QZRefPtr<QZDictionary> bad(new QZDictionary());
    bad->SetValue(1, new QZOpaqueValue(300));
    QZValueWriter w2;
    EXPECT_FALSE(w2.WriteDictionary(bad));

    // A dictionary that holds itself cannot be written (the depth cap ends it).
    QZRefPtr<QZDictionary> loop(new QZDictionary());
    // A dictionary holding itself would recurse without end; the depth cap is what stops the
    // write.
    loop->SetValue(1, loop);
    QZValueWriter w3;
    EXPECT_FALSE(w3.WriteDictionaryBody(loop));
    // Removing the self reference breaks the cycle so the dictionary can be released.
    loop->SetValue(1, nullptr);
}

TEST(ValueCodecTest, FixedWriterKeepsTheFirstError) {
    uint8_t block[6];
    // A fixed writer over a 6-byte block: after the first uint32, 2 bytes are left.
    QZValueWriter w(block, sizeof(block));
    EXPECT_FALSE(w.IsGrowable());
    EXPECT_TRUE(w.WriteUInt32(0x11223344));
    // Four bytes do not fit in the 2 left, so nothing is written and the full-buffer error is set.
    EXPECT_FALSE(w.WriteUInt32(1));
    EXPECT_EQ(w.GetError(), kQZValueBufferFull);
    EXPECT_TRUE(w.WriteUInt16(0x5566));  // later primitives still try
    EXPECT_FALSE(w.WriteUInt8(1));
    EXPECT_EQ(w.GetError(), kQZValueBufferFull);
    // The failed writes left no bytes behind: the block holds only the uint32 and the uint16 that
    // fit.
    EXPECT_EQ(Bytes(block, block + 6), Hex({0x44, 0x33, 0x22, 0x11, 0x66, 0x55}));
    QZByteBuffer out;
    // Detaching hands over the 6 bytes written and clears the stored error.
    EXPECT_TRUE(w.DetachTo(&out));
    EXPECT_EQ(out.GetSize(), 6);
    EXPECT_EQ(w.GetError(), 0);
}

TEST(ValueCodecTest, GrowableWriterGrowsByAQuarterAndHandsItsBlockOver) {
    QZValueWriter w;
    std::vector<int32_t> capacities;
    for (int i = 0; i < 100; ++i) {
        w.WriteUInt8(uint8_t(i));
        if (capacities.empty() || capacities.back() != w.GetCapacity()) capacities.push_back(w.GetCapacity());
    }
    // Each growth adds a quarter, rounded down: 32+8=40, 40+10=50, 50+12=62, 62+15=77, 77+19=96,
    // 96+24=120.
    EXPECT_EQ(capacities, (std::vector<int32_t>{32, 40, 50, 62, 77, 96, 120}));
    const uint8_t* block = w.GetData();
    QZByteBuffer out;
    ASSERT_TRUE(w.DetachTo(&out));
    // The buffer takes over the writer's block without a copy, and the writer is left empty.
    EXPECT_EQ(out.GetData(), block);
    EXPECT_EQ(out.GetSize(), 100);
    EXPECT_EQ(out.GetCapacity(), 120);
    EXPECT_EQ(w.GetSize(), 0);
    EXPECT_EQ(w.GetData(), nullptr);

    QZValueWriter rec;
    rec.WriteString(QZStringA());
    rec.WriteString(QZStringA("hi"));
    // Here WriteString writes the plain byte count, with no plus one, so the empty string is 0x00
    // and "hi" is 0x02 'h' 'i'.
    EXPECT_EQ(Bytes(rec.GetData(), rec.GetData() + rec.GetSize()), Hex({0x00, 0x02, 'h', 'i'}));
}

TEST(ValueCodecTest, ReaderPrimitivesGiveZerosPastTheEnd) {
    const Bytes b = Hex({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    QZValueReader r(b.data(), int32_t(b.size()));
    EXPECT_EQ(r.ReadUInt32(), 0x04030201u);
    // The read needs 4 bytes and only 2 remain, so it reads nothing, returns 0 and keeps the
    // position at 4.
    EXPECT_EQ(r.ReadUInt32(), 0u);  // only two bytes left: not partly read
    EXPECT_EQ(r.GetPosition(), 4);
    EXPECT_EQ(r.GetError(), kQZValueReadPastEnd);
    // A recorded error does not block later reads that still fit.
    EXPECT_EQ(r.ReadUInt16(), 0x0605);
    EXPECT_EQ(r.ReadUInt8(), 0);
    EXPECT_EQ(r.ReadUInt64(), 0u);
    EXPECT_TRUE(r.ReadUuid().IsNull());
    QZUuid id;
    EXPECT_FALSE(r.TryReadUuid(&id));
    uint8_t out[4] = {9, 9, 9, 9};
    // With nothing left, ReadBytes returns -1 and fills the destination with zeros.
    EXPECT_EQ(r.ReadBytes(out, 4), -1);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0));

    QZValueReader r2(b.data(), int32_t(b.size()));
    EXPECT_EQ(r2.ReadBytes(out, 4), 4);
    // A short tail is returned as a smaller count, not as an error.
    EXPECT_EQ(r2.ReadBytes(out, 4), 2);  // what is left, no error
    EXPECT_FALSE(r2.HasError());

    QZValueReader r3(b.data(), int32_t(b.size()));
    // A negative count gives null without setting an error.
    EXPECT_EQ(r3.TakeBytes(-1), nullptr);
    EXPECT_FALSE(r3.HasError());
    EXPECT_EQ(r3.TakeBytes(2), b.data());
    // Asking for more bytes than remain gives null, sets the error and leaves the position at 2.
    EXPECT_EQ(r3.TakeBytes(5), nullptr);
    EXPECT_TRUE(r3.HasError());
    EXPECT_EQ(r3.GetPosition(), 2);

    // Length 2 and "ok", length 0 for an empty string, then length 9 with only one byte after it.
    const Bytes s = Hex({0x02, 'o', 'k', 0x00, 0x09, 'x'});
    QZValueReader r4(s.data(), int32_t(s.size()));
    EXPECT_TRUE(r4.ReadString() == QZStringA("ok"));
    EXPECT_TRUE(r4.ReadString().IsEmpty());
    EXPECT_FALSE(r4.HasError());
    EXPECT_TRUE(r4.ReadString().IsEmpty());
    EXPECT_TRUE(r4.HasError());
}

// A stream that hides its size and position, like a socket, and can hand out short reads.
class SocketLikeStream : public QZMemoryStream {
public:
    // Only the first cutAt bytes can be read, which stands in for a peer that stops sending.
    SocketLikeStream(const Bytes& b, int32_t cutAt) : QZMemoryStream(b.data(), cutAt) {}
    bool CanSeek() const override { return false; }
    int32_t GetSize() const override { return -1; }
    int64_t GetSize64() const override { return -1; }
    int32_t GetPosition() const override { return -1; }
    int64_t GetPosition64() const override { return -1; }
};

TEST(ValueCodecTest, PacketBytesNeedTheWholeLength) {
    // A varint length of 5, then the 5 bytes of the packet.
    Bytes packet = Hex({0x05, 1, 2, 3, 4, 5});
    QZByteBuffer out;
    QZMemoryStream whole(packet.data(), int32_t(packet.size()));
    ASSERT_TRUE(QZReadPacketBytes(&whole, &out));
    EXPECT_EQ(Bytes(out.GetData(), out.GetData() + out.GetSize()), Hex({1, 2, 3, 4, 5}));

    QZMemoryStream pastSize(packet.data(), 5);
    // With only 4 of the 5 payload bytes present the read fails, and out is left with no data.
    EXPECT_FALSE(QZReadPacketBytes(&pastSize, &out));
    EXPECT_EQ(out.GetData(), nullptr);

    // This stream cannot report its size, so the shortfall only shows when the read comes up
    // short.
    SocketLikeStream shortSocket(packet, 4);
    EXPECT_FALSE(QZReadPacketBytes(&shortSocket, &out));
    SocketLikeStream socket(packet, int32_t(packet.size()));
    EXPECT_TRUE(QZReadPacketBytes(&socket, &out));

    Bytes zero = Hex({0x00});
    QZMemoryStream zeroStream(zero.data(), 1);
    // A packet that announces zero bytes is refused.
    EXPECT_FALSE(QZReadPacketBytes(&zeroStream, &out));

    // A socket announcing more than the cap is refused before anything is allocated.
    Bytes huge = Hex({0xFF, 0xFF, 0xFF, 0xFF, 0x07});
    SocketLikeStream hugeSocket(huge, int32_t(huge.size()));
    EXPECT_FALSE(QZReadPacketBytes(&hugeSocket, &out));
}

TEST(ValueCodecTest, StreamReaderChecksLengthsAgainstWhatRemains) {
    QZRefPtr<QZDictionary> d = MakeMixedDictionary(30, 4);
    QZValueWriter w;
    ASSERT_TRUE(w.WriteDictionary(d));
    Bytes enc(w.GetData(), w.GetData() + w.GetSize());
    // Every truncation must be refused, whether the stream reports its size or, like the socket,
    // does not.
    for (int32_t cut = 0; cut < int32_t(enc.size()); ++cut) {
        QZMemoryStream s(enc.data(), cut);
        EXPECT_FALSE(QZRefPtr<QZDictionary>(QZReadDictionaryFromStream(&s))) << cut;
        SocketLikeStream sock(enc, cut);
        EXPECT_FALSE(QZRefPtr<QZDictionary>(QZReadDictionaryFromStream(&sock))) << cut;
    }
    SocketLikeStream sock(enc, int32_t(enc.size()));
    QZRefPtr<QZDictionary> back(QZReadDictionaryFromStream(&sock));
    ASSERT_TRUE(back);
    EXPECT_EQ(Canonical(back), Canonical(d));

    // A string through the stream reader, and one whose length passes the stream's size.
    Bytes str = Hex({0x04, 'a', 'b', 'c'});
    QZMemoryStream ok(str.data(), int32_t(str.size()));
    EXPECT_TRUE(QZValue::GetString(QZRefPtr<QZValue>(QZReadValueFromStream(&ok, QZType::kString))) == QZString(u"abc"));
    // Eight bytes announced with only three left, which the reader must refuse.
    Bytes longStr = Hex({0x09, 'a', 'b', 'c'});
    QZMemoryStream tooLong(longStr.data(), int32_t(longStr.size()));
    EXPECT_FALSE(QZRefPtr<QZValue>(QZReadValueFromStream(&tooLong, QZType::kString)));
}

}  // namespace
