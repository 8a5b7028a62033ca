/*
 * Tests two preview stores: a CacheStore in a folder, and a SourcePreviewStore whose local and
 * mobile halves are separate file pairs in one folder. For the CacheStore, a put replaces an
 * earlier one, even keys are refused and writes fail before Open. Keys are random UUIDs with byte
 * 0 overwritten, so each test sets the low bit it needs.
 */
#include "library/store/preview_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "library/tests/store_files.h"

namespace {

// Byte 0 becomes n shifted left by one, with the low bit set only when odd is true. Key(1) gives
// 3; Key(2, false) gives 4, which the stores refuse.
QZUuid Key(uint8_t n, bool odd = true) {
    QZUuid id = QZUuid::NewRandom();
    id.Bytes()[0] = uint8_t((n << 1) | (odd ? 1 : 0));
    return id;
}

// Fails the test when the key is missing, and returns the bytes as a vector so EXPECT_EQ can
// compare them with the payload put.
std::vector<uint8_t> Get(CacheStore* s, const QZUuid& key) {
    QZByteBuffer b;
    EXPECT_TRUE(s->Get(key, &b));
    return KelvoBytes(b);
}

TEST(CacheStoreTest, PutsReplaceAndEvenKeysAreRefused) {
    KelvoTempDir dir;
    QZRefPtr<CacheStore> s(new CacheStore(KelvoW(dir.Path())));
    QZUuid k = Key(1);
    std::vector<uint8_t> a = KelvoMakePayload(1, 0, 5000), b = KelvoMakePayload(1, 1, 700);
    EXPECT_FALSE(s->Put(k, a.data(), int32_t(a.size())));  // not open yet
    ASSERT_TRUE(s->Open());
    ASSERT_TRUE(s->Put(k, a.data(), int32_t(a.size())));
    // Unlike QZRecordStore, a second Put under the same key succeeds here and replaces the
    // 5000-byte payload with the 700-byte one.
    ASSERT_TRUE(s->Put(k, b.data(), int32_t(b.size())));
    EXPECT_EQ(Get(s.Get(), k), b);
    QZUuid even = Key(2, false);
    EXPECT_FALSE(s->Put(even, a.data(), int32_t(a.size())));
    QZByteBuffer out;
    EXPECT_FALSE(s->Get(even, &out));

    s->Close();
    EXPECT_FALSE(s->IsOpen());
    // A fresh store on the same folder shows that the replacement reached disk before Close.
    QZRefPtr<CacheStore> again(new CacheStore(KelvoW(dir.Path())));
    ASSERT_TRUE(again->Open());
    EXPECT_EQ(Get(again.Get(), k), b);
    EXPECT_TRUE(KelvoExists(dir.Join("cache.dbi")));
}

TEST(SourcePreviewStoreTest, MissingSourceOpensNothingAndReadsFail) {
    QZRefPtr<SourcePreviewStore> mobile(new SourcePreviewStore());
    // Opening with no path still returns true but leaves the store closed, so the get and put
    // below fail.
    EXPECT_TRUE(mobile->OpenMobile(QZString()));
    EXPECT_FALSE(mobile->IsOpen());
    QZByteBuffer out;
    EXPECT_FALSE(mobile->GetMdbPreview(Key(1), &out));
    uint8_t byte = 1;
    EXPECT_FALSE(mobile->PutLocalPreview(Key(1), &byte, 1));
    mobile->Close();
}

TEST(SourcePreviewStoreTest, LocalPreviewsRoundTripThroughClose) {
    KelvoTempDir dir;
    QZRefPtr<SourcePreviewStore> local(new SourcePreviewStore());
    ASSERT_TRUE(local->OpenLocal(KelvoW(dir.Path())));
    QZUuid a = Key(1), b = Key(2);
    std::vector<uint8_t> pa = KelvoMakePayload(1, 0, 40000), pb = KelvoMakePayload(2, 0, 12);
    ASSERT_TRUE(local->PutLocalPreview(a, pa.data(), int32_t(pa.size())));
    ASSERT_TRUE(local->PutLocalPreview(b, pb.data(), int32_t(pb.size())));
    EXPECT_FALSE(local->PutLocalPreview(Key(3, false), pb.data(), int32_t(pb.size())));
    local->Close();
    EXPECT_TRUE(KelvoExists(dir.Join("local.dbd")));

    QZRefPtr<SourcePreviewStore> again(new SourcePreviewStore());
    ASSERT_TRUE(again->OpenLocal(KelvoW(dir.Path())));
    QZByteBuffer out;
    ASSERT_TRUE(again->GetLocalPreview(a, &out));
    EXPECT_EQ(KelvoBytes(out), pa);
    ASSERT_TRUE(again->GetLocalPreview(b, &out));
    EXPECT_EQ(KelvoBytes(out), pb);
    // The "mobile" store of the same folder is another pair of files.
    QZRefPtr<SourcePreviewStore> mobile(new SourcePreviewStore());
    ASSERT_TRUE(mobile->OpenMobile(KelvoW(dir.Path())));
    // The preview put through the local half is not found through the mobile half.
    EXPECT_FALSE(mobile->GetMdbPreview(a, &out));
}

}  // namespace
