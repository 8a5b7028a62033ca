/*
 * Unit tests for the value model: typed constructors, static getters and views that give neutral
 * results for null or mistyped input, and reference counting as values are put into, replaced in
 * or removed from dictionaries and arrays. Further tests cover enumeration order, array growth and
 * failure under a refusing allocator. A last test checks that an unknown type code survives a
 * decode and re-encode unchanged. Each value is held by a QZRefPtr, so its count starts at the
 * test's own single reference.
 */
#include "foundation/value.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/testing/counting_allocator.h"
#include "foundation/testing/value_samples.h"
#include "foundation/value_codec.h"

namespace {

TEST(ValueTest, BooleansShareOneTypeCode) {
    QZRefPtr<QZValue> no(QZValue::NewBool(false)), yes(QZValue::NewBool(true));
    EXPECT_EQ(no->GetType(), QZType::kBool);
    EXPECT_EQ(yes->GetType(), QZType::kBool);
    EXPECT_FALSE(QZValue::GetBool(no));
    EXPECT_TRUE(QZValue::GetBool(yes));
}

// Each getter is tried with the right type, a wrong type and null. The wrong or missing cases give
// 0, a null uuid, raw time 0 or empty text, never a failure.
TEST(ValueTest, GettersGiveNeutralResultsForMissingOrMistypedValues) {
    QZRefPtr<QZValue> u32(QZValue::NewUInt32(77)), i32(QZValue::NewInt32(77));
    QZUuid id = QZUuid::NewRandom();
    QZRefPtr<QZValue> uuid(QZValue::NewUuid(id));
    QZDateTime when = QZDateTime::FromParts(2020, 1, 2, 3, 4, 5, QZDateTime::kUtc);
    QZRefPtr<QZValue> dt(QZValue::NewDateTime(when));
    // A default-constructed string value holds no text, yet GetString still gives an empty string.
    QZRefPtr<QZValue> nullText(new QZStringValue());

    EXPECT_EQ(QZValue::GetUInt32(u32), 77u);
    // An int32 holding 77 is not read through the uint32 getter: the type must match exactly, with
    // no conversion.
    EXPECT_EQ(QZValue::GetUInt32(i32), 0u);
    EXPECT_EQ(QZValue::GetUInt32(nullptr), 0u);
    EXPECT_EQ(QZValue::GetUuid(uuid), id);
    EXPECT_TRUE(QZValue::GetUuid(u32).IsNull());
    EXPECT_EQ(QZValue::GetDateTime(dt).GetRaw(), when.GetRaw());
    EXPECT_EQ(QZValue::GetDateTime(nullptr).GetRaw(), 0u);
    EXPECT_TRUE(QZValue::GetString(nullText).IsEmpty());
    EXPECT_TRUE(QZValue::GetString(u32).IsEmpty());
    EXPECT_TRUE(QZValue::GetString(nullptr).IsEmpty());
}

// The same text is stored once as UTF-16 and once as UTF-8 bytes, where C3 A9 encodes é. GetString
// must give equal wide text for both sub-kinds.
TEST(ValueTest, StringTextComesBackFromEitherSubKind) {
    QZRefPtr<QZStringValue> wide(new QZStringValue(QZString(u"caf\u00e9")));
    QZRefPtr<QZStringValue> utf8(new QZStringValue(QZStringA("caf\xc3\xa9")));
    EXPECT_EQ(wide->GetSubKind(), QZStringValue::kUtf16);
    EXPECT_EQ(utf8->GetSubKind(), QZStringValue::kUtf8);
    EXPECT_TRUE(QZValue::GetString(wide) == QZString(u"caf\u00e9"));
    EXPECT_TRUE(QZValue::GetString(utf8) == QZString(u"caf\u00e9"));
}

TEST(ValueTest, AsBlobOfSizeAcceptsOnlyBlobsOfExactlyThatSize) {
    QZRefPtr<QZValue> b16(NewBlob(PatternBytes(16, 0))), b17(NewBlob(PatternBytes(17, 0)));
    QZRefPtr<QZValue> text(new QZStringValue(QZString(u"0123456789abcdef")));
    // A match gives back the same pointer, not a copy. A 17-byte blob fails although it is larger,
    // and 16 characters of text fail because text is not a blob.
    EXPECT_EQ(QZValue::AsBlobOfSize(b16, 16), b16.Get());
    EXPECT_EQ(QZValue::AsBlobOfSize(b17, 16), nullptr);
    EXPECT_EQ(QZValue::AsBlobOfSize(text, 16), nullptr);
    EXPECT_EQ(QZValue::AsBlobOfSize(nullptr, 16), nullptr);
}

// Table-driven: every row's value is checked against every row's type, so IsOfType holds only on
// the diagonal. It never holds for the null value, even with kNull.
TEST(ValueTest, TypedViewsAnswerTheValueOnlyForTheirOwnType) {
    QZRefPtr<QZValue> blob(NewBlob(PatternBytes(4, 0))), dict(new QZDictionary());
    QZRefPtr<QZValue> text(new QZStringValue(QZString(u"blob"))), number(QZValue::NewUInt32(7));
    struct Row {
        const QZValue* value;
        int32_t type;
    } rows[] = {{blob, QZType::kBlob},
                {dict, QZType::kDictionary},
                {text, QZType::kString},
                {number, QZType::kUInt32},
                {nullptr, QZType::kNull}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(QZValue::AsBlob(r.value), r.type == QZType::kBlob ? r.value : nullptr);
        EXPECT_EQ(QZValue::AsDictionary(r.value), r.type == QZType::kDictionary ? r.value : nullptr);
        for (const Row& other : rows)
            EXPECT_EQ(QZValue::IsOfType(r.value, other.type), r.value && r.type == other.type) << other.type;
    }
}

TEST(ValueTest, SetValueInsertsReplacesAndRemoves) {
    QZRefPtr<QZDictionary> d(new QZDictionary());
    QZRefPtr<QZValue> first(QZValue::NewInt32(1)), second(QZValue::NewInt32(2));

    // Setting null for an absent key still reports success.
    EXPECT_TRUE(d->SetValue(5, nullptr));  // absent key: nothing changes
    EXPECT_EQ(d->Count(), 0u);

    d->SetValue(5, first);
    // 2 = the test's reference plus the dictionary's.
    EXPECT_EQ(first->RefCount(), 2);
    d->SetValue(5, second);  // the same key twice keeps the second value only
    EXPECT_EQ(d->Count(), 1u);
    EXPECT_EQ(d->Lookup(5), second.Get());
    // Replacing a value released the old one back to the test's single reference.
    EXPECT_EQ(first->RefCount(), 1);
    d->SetValue(5, second);  // the value already there
    // Setting the value already stored adds no second reference, so the count stays 2.
    EXPECT_EQ(second->RefCount(), 2);

    EXPECT_TRUE(d->HasKey(5));
    EXPECT_TRUE(d->HasKeyOfType(5, QZType::kInt32));
    EXPECT_FALSE(d->HasKeyOfType(5, QZType::kUInt32));
    d->SetValue(5, nullptr);
    EXPECT_FALSE(d->HasKey(5));
    EXPECT_EQ(second->RefCount(), 1);
    EXPECT_EQ(QZDictionary::Lookup(nullptr, 5), nullptr);
}

// Adopting hands the caller's reference over: no count is added or left behind, a replaced
// value is released, and an adopted null removes the key (dictionary) or is refused (array).
TEST(ValueTest, AdoptTakesTheCallersReference) {
    QZRefPtr<QZDictionary> d(new QZDictionary());
    QZRefPtr<QZValue> kept(QZValue::NewInt32(1));
    // moved is a second reference to the same object, so the count is 2 before the adopt and stays
    // 2 after it.
    QZRefPtr<QZValue> moved(kept.Get());
    EXPECT_TRUE(d->Adopt(5, std::move(moved)));
    EXPECT_EQ(moved.Get(), nullptr);
    EXPECT_EQ(kept->RefCount(), 2);  // ours and the dictionary's

    // The temporary's only reference passes to the dictionary, so the new value's count is exactly
    // 1.
    EXPECT_TRUE(d->Adopt(5, QZRefPtr<QZValue>(QZValue::NewInt32(2))));
    EXPECT_EQ(kept->RefCount(), 1);
    EXPECT_EQ(QZValue::GetInt32(d->Lookup(5)), 2);
    EXPECT_EQ(d->Lookup(5)->RefCount(), 1);
    EXPECT_TRUE(d->Adopt(5, QZRefPtr<QZValue>()));
    EXPECT_FALSE(d->HasKey(5));

    QZRefPtr<QZValueArray> a(new QZValueArray());
    QZRefPtr<QZValue> element(kept.Get());
    EXPECT_TRUE(a->Adopt(std::move(element)));
    EXPECT_EQ(element.Get(), nullptr);
    EXPECT_EQ(kept->RefCount(), 2);
    // The array refuses a null and keeps its one element.
    EXPECT_FALSE(a->Adopt(QZRefPtr<QZValue>()));
    EXPECT_EQ(a->Count(), 1);
}

TEST(ValueTest, EnumeratorWalksEntriesInEncodingOrder) {
    QZRefPtr<QZDictionary> d = MakeMixedDictionary(70, 9);
    d->SetValue(4, nullptr);  // leave a hole in the first pool block
    std::vector<uint32_t> walked, expected;
    // ForEach gives the reference order that the enumerator must reproduce.
    d->ForEach([&](uint32_t key, const QZValue*) { expected.push_back(key); });
    QZRefPtr<QZDictionaryEnumerator> e(new QZDictionaryEnumerator(d));
    // The second pass checks that Restart rewinds to the first entry and yields the same sequence.
    for (int pass = 0; pass < 2; ++pass) {
        walked.clear();
        while (e->MoveNext()) {
            walked.push_back(e->CurrentKey());
            EXPECT_EQ(e->CurrentValue(), d->Lookup(e->CurrentKey()));
        }
        EXPECT_FALSE(e->MoveNext());
        EXPECT_EQ(walked, expected);
        e->Restart();
    }
}

TEST(ValueTest, ArrayGrowsByHalfAndReleasesItsElements) {
    QZRefPtr<QZValue> v(QZValue::NewInt8(1));
    QZRefPtr<QZValueArray> a(new QZValueArray());
    std::vector<int32_t> capacities;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(a->Add(v));
        if (capacities.empty() || capacities.back() != a->Capacity()) capacities.push_back(a->Capacity());
    }
    // Growth by half: 8, then 8 × 1.5 = 12, 12 × 1.5 = 18, 18 × 1.5 = 27, which holds all 20 adds.
    EXPECT_EQ(capacities, (std::vector<int32_t>{8, 12, 18, 27}));
    // 21 = the test's reference plus one for each of the 20 slots, even though all slots hold the
    // same value.
    EXPECT_EQ(v->RefCount(), 21);
    EXPECT_FALSE(a->Add(nullptr));
    // Index 20 equals the count, so it is out of range and yields null.
    EXPECT_EQ(a->GetAt(20), nullptr);
    a->RemoveAll();
    EXPECT_EQ(v->RefCount(), 1);
    EXPECT_EQ(a->Count(), 0);

    // A capacity given at construction is used exactly, here 5, not rounded to the growth steps.
    QZRefPtr<QZValueArray> exact(new QZValueArray(QZType::kInt32, 5));
    EXPECT_EQ(exact->Capacity(), 5);
    EXPECT_TRUE(exact->IsTyped());
    EXPECT_EQ(exact->GetElementType(), QZType::kInt32);
}

TEST(ValueTest, AFailedAddOrSetFreesANewValueAndLeavesAHeldOne) {
    for (bool toArray : {true, false}) {
        SCOPED_TRACE(toArray ? "array" : "dictionary");
        QZRefPtr<QZValueArray> array(new QZValueArray());
        QZRefPtr<QZDictionary> dict(new QZDictionary());
        auto put = [&](QZValue* v) { return toArray ? array->Add(v) : dict->SetValue(1, v); };
        CountingAllocator allocator;
        QZValue* fresh = QZValue::NewInt32(1);
        // The allocator counts live allocations, so 1 shows the new value is tracked by it.
        ASSERT_EQ(allocator.Live(), 1);
        allocator.FailAllocations(true);
        EXPECT_FALSE(put(fresh));
        EXPECT_EQ(allocator.Live(), 0);  // nobody else held it: the container let it go

        allocator.FailAllocations(false);
        QZRefPtr<QZValue> held(QZValue::NewInt32(2));
        allocator.FailAllocations(true);
        // held keeps the test's reference, so the failed put must leave it alive at count 1.
        EXPECT_FALSE(put(held.Get()));
        allocator.FailAllocations(false);
        EXPECT_EQ(held->RefCount(), 1);
        EXPECT_EQ(array->Count() + int32_t(dict->Count()), 0);
    }
}

TEST(ValueTest, OpaqueCodeKeepsItsCodeAndBytesThroughARoundTrip) {
    // Tag 200, length 3, raw bytes, as a peer might send a kind this program does not know.
    const uint8_t wire[] = {200, 3, 0xAA, 0xBB, 0xCC};
    QZValueReader reader(wire, sizeof(wire));
    // ReadUInt8 consumes the tag first; ReadValue then reads the length and bytes for that tag.
    QZRefPtr<QZValue> v(reader.ReadValue(reader.ReadUInt8()));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->IsOpaque());
    EXPECT_EQ(v->GetType(), 200);
    // Re-encoding emits tag, length and payload identical to the input.
    EXPECT_EQ(EncodeTagged(v), Bytes(wire, wire + sizeof(wire)));

    // Code 254 from outside is opaque too, and goes back out as code 254.
    const uint8_t ref[] = {254, 1, 0x42};
    QZValueReader refReader(ref, sizeof(ref));
    QZRefPtr<QZValue> r(refReader.ReadValue(refReader.ReadUInt8()));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsOpaque());
    EXPECT_EQ(EncodeTagged(r), Bytes(ref, ref + sizeof(ref)));
}

}  // namespace
