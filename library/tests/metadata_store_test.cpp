/*
 * Tests the metadata stores by writing records, reading them back both as items and as raw bytes,
 * and then reopening the same folders with new store objects. The first test drives one HdrStore
 * through its key rules, decoding, removal and reopening. The second fills a DynDataStore with its
 * thumb store, a CacheStore and an HdrStore with thirty entries each, closes them all, then loads
 * fresh holders and compares everything byte for byte. EntryOf turns an item into its written
 * bytes so two items can be compared. VideoItem builds the item each write uses.
 */
#include "library/store/metadata_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/testing/temp_dir.h"
#include "library/store/dyn_data.h"
#include "library/store/preview_store.h"
#include "library/tests/store_files.h"
#include "library/store/thumb_store.h"

namespace {

// Serializes the item with its own WriteEntry, so two items compare equal exactly when their
// written bytes do. A failed write is recorded as a test failure, but the bytes written so far are
// still returned.
std::vector<uint8_t> EntryOf(const MetadataItem* item) {
    QZValueWriter w;
    EXPECT_TRUE(item->WriteEntry(&w));
    return std::vector<uint8_t>(w.GetData(), w.GetData() + w.GetSize());
}

// Path and model are fixed, so items built from different make strings differ only in that field.
QZRefPtr<MetadataItem> VideoItem(const char* make) {
    QZRefPtr<VideoMetadataItem> item(new VideoMetadataItem());
    item->SetPath("/videos/a.mov");
    item->make = make;
    item->model = "model";
    return item.Get();
}

TEST(HdrStoreTest, ItemsAndRawRecordsRoundTrip) {
    KelvoTempDir dir;
    const std::string folder = dir.Join("src-1");
    QZRefPtr<HdrStore> store(new HdrStore(KelvoW(folder)));
    // Before Open the store refuses writes and returns key 0, the value every later check treats
    // as failure.
    EXPECT_EQ(store->WriteItem(VideoItem("x").Get()), 0u);  // not open
    ASSERT_TRUE(store->Open());
    QZRefPtr<MetadataItem> item = VideoItem("Apple");
    uint32_t key = store->WriteItem(item.Get());
    ASSERT_NE(key, 0u);
    // Keys from WriteItem have their lowest bit set.
    EXPECT_EQ(key & 1, 1u);
    EXPECT_EQ(store->WriteItem(nullptr), 0u);

    QZRefPtr<MetadataItem> back = store->ReadItem(key, 4);
    ASSERT_TRUE(back);
    EXPECT_EQ(EntryOf(back.Get()), EntryOf(item.Get()));
    // The raw record (what a phone receives) decodes to an equal item.
    QZByteBuffer raw;
    // The raw bytes decoded on their own must give the same entry bytes as the original item.
    ASSERT_TRUE(store->ReadRaw(key, &raw));
    QZRefPtr<MetadataItem> fromRaw = DecodeMetadataRecord(raw.GetData(), raw.GetSize(), 4);
    ASSERT_TRUE(fromRaw);
    EXPECT_EQ(EntryOf(fromRaw.Get()), EntryOf(item.Get()));

    // The buffer still holds the record from the previous read, so this also shows that a failed
    // read empties it.
    EXPECT_FALSE(store->ReadRaw(0, &raw));
    EXPECT_TRUE(raw.IsEmpty());
    EXPECT_FALSE(store->ReadItem(0, 4));
    EXPECT_FALSE(store->RemoveRecord(0));
    // key + 2 keeps the low bit set, so this fails because nothing was written under it, not
    // because of the key's form.
    EXPECT_FALSE(store->ReadItem(key + 2, 4));

    // Undecodable bytes under a key give no item.
    uint8_t junk[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // AddRecord takes arbitrary bytes without decoding them; only ReadItem finds that they do not
    // decode.
    uint32_t junkKey = store->AddRecord(junk, sizeof junk);
    ASSERT_NE(junkKey, 0u);
    EXPECT_FALSE(store->ReadItem(junkKey, 1));
    EXPECT_TRUE(store->RemoveRecord(junkKey));
    // The second removal reports false because the first already took the record.
    EXPECT_FALSE(store->RemoveRecord(junkKey));

    // Flush comes before Close so that the reopened store sees the data. With the junk record
    // removed, only the item's key remains.
    ASSERT_TRUE(store->Flush());
    store->Close();
    QZRefPtr<HdrStore> again(new HdrStore(KelvoW(folder)));
    ASSERT_TRUE(again->Open());
    QZArray<uint32_t> keys;
    ASSERT_TRUE(again->GetAllKeys(keys));
    ASSERT_EQ(keys.Count(), 1);
    EXPECT_EQ(keys[0], key);
    back = again->ReadItem(key, 4);
    ASSERT_TRUE(back);
    EXPECT_EQ(EntryOf(back.Get()), EntryOf(item.Get()));
}

// Everything a source keeps beside its asset list, stored, closed, and read back from new
// holders of the same folders.
TEST(SourceStoresTest, EverythingReadsBackByteIdenticalAfterReopening) {
    KelvoTempDir dir;
    // The dyn folder is nested inside the source folder, and the cache store lives in a sibling
    // Caches folder, which is created up front.
    const std::string sourceFolder = dir.Join("Library/Application Support/src-1");
    const std::string dynFolder = sourceFolder + "/dyn";
    const std::string caches = dir.Join("Library/Caches");
    ASSERT_TRUE(QZCreateDirectories(KelvoW(caches)));
    QZUuid sourceId = QZUuid::NewRandom();

    // These hold what was written, for comparison after reopening: thumbs by the id the thumb
    // store assigned, raw item records by HdrStore key, and previews in creation order with their
    // cache keys.
    std::map<uint32_t, std::vector<uint8_t>> thumbs;
    std::map<uint32_t, std::vector<uint8_t>> items;
    std::vector<std::pair<QZUuid, std::vector<uint8_t>>> previews;
    {
        QZRefPtr<DynDataStore> dyn(new DynDataStore(KelvoW(dynFolder), sourceId));
        ASSERT_TRUE(dyn->OpenThumbStore());
        QZRefPtr<CacheStore> cache(new CacheStore(KelvoW(caches)));
        ASSERT_TRUE(cache->Open());
        QZRefPtr<HdrStore> hdr(new HdrStore(KelvoW(sourceFolder)));
        ASSERT_TRUE(hdr->Open());
        for (uint8_t i = 0; i < 30; ++i) {
            QZUuid assetKey = QZUuid::NewRandom();
            std::vector<uint8_t> thumb = KelvoMakePayload(i, 1, 5000 + 300 * i);
            uint32_t id = 0;
            // Put fills id with the thumb store's identifier, and the record refers to the thumb
            // only through that id.
            ASSERT_TRUE(dyn->GetThumbStore()->Put(&id, thumb.data(), int32_t(thumb.size())));
            thumbs[id] = thumb;
            QZRefPtr<DynRecord> record = dyn->GetOrCreate(assetKey);
            ASSERT_TRUE(record->SetThumbRef({id, 160, 120, 1}));

            QZUuid cacheKey = QZUuid::NewRandom();
            // Sets the low bit of the first byte, giving the odd form that record-store keys have.
            cacheKey.Bytes()[0] |= 1;
            std::vector<uint8_t> preview = KelvoMakePayload(i, 2, 20000 + i);
            ASSERT_TRUE(cache->Put(cacheKey, preview.data(), int32_t(preview.size())));
            previews.emplace_back(cacheKey, preview);
            // The rendition list is changed only between Lock and Unlock, and the record is marked
            // modified before it is unlocked.
            ASSERT_TRUE(record->Lock());
            DynRendition r;
            r.width = 1024;
            r.height = 768;
            r.cacheKey = cacheKey;
            record->Renditions().Add(r);
            record->SetModified();
            record->Unlock();

            QZRefPtr<MetadataItem> item = VideoItem(("maker " + std::to_string(i)).c_str());
            uint32_t key = hdr->WriteItem(item.Get());
            ASSERT_NE(key, 0u);
            QZByteBuffer raw;
            ASSERT_TRUE(hdr->ReadRaw(key, &raw));
            // The raw bytes are captured now so that the reopened store can be checked byte for
            // byte, not just by decoding.
            items[key] = KelvoBytes(raw);
        }
        // Each store is closed its own way: the dyn store is saved, the HdrStore is flushed, and
        // the cache store is only closed.
        ASSERT_TRUE(dyn->Save());
        dyn->Close();
        cache->Close();
        ASSERT_TRUE(hdr->Flush());
        hdr->Close();
    }

    // Load rebuilds the records under the same source id. Its thumb store has to be opened
    // separately, as on the writing side.
    QZRefPtr<DynDataStore> dyn = DynDataStore::Load(KelvoW(dynFolder), sourceId);
    ASSERT_TRUE(dyn);
    ASSERT_TRUE(dyn->OpenThumbStore());
    QZRefPtr<CacheStore> cache(new CacheStore(KelvoW(caches)));
    ASSERT_TRUE(cache->Open());
    QZRefPtr<HdrStore> hdr(new HdrStore(KelvoW(sourceFolder)));
    ASSERT_TRUE(hdr->Open());
    // The i-th record is checked against the i-th preview, so records must come back in the order
    // they were created.
    ASSERT_EQ(dyn->GetRecords().Count(), 30);
    for (int32_t i = 0; i < 30; ++i) {
        QZRefPtr<DynRecord> record = dyn->GetRecords()[i];
        DynThumbRef t;
        ASSERT_TRUE(record->GetThumbRef(&t));
        QZByteBuffer bytes;
        ASSERT_TRUE(dyn->GetThumbStore()->Get(t.id, &bytes));
        // The thumb is found through the id kept in the record's thumb ref, not through the loop
        // index.
        EXPECT_EQ(KelvoBytes(bytes), thumbs[t.id]);
        ASSERT_EQ(record->Renditions().Count(), 1);
        const QZUuid& cacheKey = record->Renditions()[0].cacheKey;
        EXPECT_EQ(cacheKey, previews[size_t(i)].first);
        ASSERT_TRUE(cache->Get(cacheKey, &bytes));
        EXPECT_EQ(KelvoBytes(bytes), previews[size_t(i)].second);
    }
    for (const auto& [key, raw] : items) {
        QZByteBuffer bytes;
        ASSERT_TRUE(hdr->ReadRaw(key, &bytes));
        EXPECT_EQ(KelvoBytes(bytes), raw);
        // Each raw record read back must also still decode into an item.
        EXPECT_TRUE(hdr->ReadItem(key, 4));
    }
    dyn->Close();
    cache->Close();
    hdr->Close();
}

}  // namespace
