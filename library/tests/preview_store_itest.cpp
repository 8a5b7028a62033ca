// The "cache" store at its real limit: 200 MiB of previews on disk.
#include "library/store/preview_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/testing/temp_dir.h"
#include "library/tests/store_files.h"

namespace {

QZUuid Key(uint8_t n) {
    QZUuid id = QZUuid::NewRandom();
    id.Bytes()[0] = uint8_t((n << 1) | 1);
    return id;
}

TEST(CacheStoreTest, TwoHundredMebibytesLimitEvictsLeastRecentlyUsed) {
    KelvoTempDir dir;
    QZRefPtr<CacheStore> s(new CacheStore(KelvoW(dir.Path())));
    ASSERT_TRUE(s->Open());
    // Twenty records of 10 MiB with their key copies fill the limit exactly.
    constexpr int32_t kRecord = 10 * 1024 * 1024 - 16;
    std::vector<uint8_t> bytes(kRecord, 0x3C);
    std::vector<QZUuid> keys;
    for (uint8_t i = 0; i < 20; ++i) {
        keys.push_back(Key(i));
        bytes[0] = i;
        ASSERT_TRUE(s->Put(keys.back(), bytes.data(), kRecord)) << int(i);
    }
    EXPECT_EQ(s->GetRecordStore()->GetByteTotal(), kCacheStoreSizeLimit);
    // Reading the two oldest makes the third the least recently used.
    QZByteBuffer out;
    ASSERT_TRUE(s->Get(keys[0], &out));
    ASSERT_TRUE(s->Get(keys[1], &out));
    QZUuid extra = Key(40);
    ASSERT_TRUE(s->Put(extra, bytes.data(), kRecord));
    EXPECT_FALSE(s->Get(keys[2], &out));
    for (int i : {0, 1, 3, 19}) {
        ASSERT_TRUE(s->Get(keys[size_t(i)], &out)) << i;
        EXPECT_EQ(out.GetData()[0], uint8_t(i));
        EXPECT_EQ(out.GetSize(), kRecord);
    }
    // One preview over the limit is refused and evicts nothing.
    std::vector<uint8_t> huge(201 * 1024 * 1024, 1);
    EXPECT_FALSE(s->Put(Key(50), huge.data(), int32_t(huge.size())));
    EXPECT_EQ(s->GetRecordStore()->GetKeyCount(), 20u);
    s->Close();
}

}  // namespace
