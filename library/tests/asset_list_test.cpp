/*
 * Tests how an AssetList round-trips through its source's assets.db, how it refuses defective
 * files, per-kind loading, id indexing, and the dynamic data, hdr and cache stores it uses while
 * active. Lists come from the fixture, where every field of asset i is derived from i. A payload
 * is a varint dictionary length, then the dictionary, then the asset entries. Split, Join, With
 * and OneFolder take a saved payload apart, swap one dictionary key and rebuild it, so each defect
 * case changes exactly one thing.
 */
#include "library/assets/asset_list.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/files.h"
#include "library/assets/assets_db.h"
#include "library/store/dyn_data.h"
#include "library/store/metadata_store.h"
#include "library/store/preview_store.h"
#include "library/tests/asset_list_fixture.h"

namespace {

using AssetListTest = AssetListFixture;

// The dictionary of a payload and the entry bytes after it.
struct Payload {
    // The payload's header dictionary, as QZParseValue returns it.
    QZRefPtr<QZDictionary> dict;
    std::string entries;
};

// Reads the varint length at the start, parses that many bytes after it as the dictionary, and
// keeps everything beyond them as entry bytes.
Payload Split(const std::string& bytes) {
    QZValueReader reader(bytes.data(), int32_t(bytes.size()));
    uint32_t length = reader.ReadVarInt();
    Payload out;
    out.dict = QZParseValue(bytes.data() + reader.GetPosition(), int32_t(length));
    out.entries = bytes.substr(size_t(reader.GetPosition()) + length);
    return out;
}

// Writes the dictionary and appends the entry bytes; the control case below checks that joining
// Split's unchanged output loads again.
std::string Join(const QZDictionary* dict, const std::string& entries) {
    QZValueWriter writer;
    writer.WriteDictionary(dict);
    return std::string(reinterpret_cast<const char*>(writer.GetData()), size_t(writer.GetSize())) + entries;
}

// A copy of the dictionary with one key replaced (null removes it).
QZRefPtr<QZDictionary> With(const QZDictionary* dict, uint32_t key, QZValue* value) {
    // hold owns the freshly made value for this scope, and a null value clears the key, as the
    // missing-format case needs.
    QZRefPtr<QZValue> hold(value);
    QZRefPtr<QZDictionary> copy(new QZDictionary());
    // Copies every key first, so the shared good dictionary is left untouched by each case.
    dict->ForEach([&](uint32_t k, QZValue* v) { copy->SetValue(k, v); });
    copy->SetValue(key, value);
    return copy;
}

// A folders array of one folder dictionary.
QZValue* OneFolder(const QZUuid& id, uint32_t count, uint8_t width, const std::string& blob) {
    // Sets the format, id, member count, width code and the raw index bytes, with each index
    // stored in as many bytes as the width code calls for. The returned array is new, and With
    // holds it.
    QZRefPtr<QZDictionary> folder(new QZDictionary());
    SetNewValue(folder, kFolderKeyFormat, QZValue::NewUInt8(kFolderFormat));
    SetNewValue(folder, kFolderKeyId, QZValue::NewUuid(id));
    SetNewValue(folder, kFolderKeyCount, QZValue::NewUInt32(count));
    SetNewValue(folder, kFolderKeyWidth, QZValue::NewUInt8(width));
    QZRefPtr<QZBlob> bytes(new QZBlob());
    bytes->SetBytes(blob.data(), int32_t(blob.size()));
    folder->SetValue(kFolderKeyIndexes, bytes);
    auto* array = new QZValueArray(QZType::kDictionary, 1);
    array->Add(folder);
    return array;
}

TEST_F(AssetListTest, SavesReloadsAndSavesAgainToTheSameList) {
    // With 40 assets the folder gets indexes 0, 3, …, 39, which makes 14 members.
    QZRefPtr<AssetList> list = MakeList(m_file, 40);
    ASSERT_TRUE(list->Save());
    QZRefPtr<AssetList> loaded = Keep(LoadAssetList(m_file, &kKindAssetKind));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Entries(loaded), Entries(list));
    EXPECT_EQ(loaded->GetSaveDate().GetRaw(), list->GetSaveDate().GetRaw());
    // A loaded list starts inactive and carries its save date back unchanged.
    EXPECT_FALSE(loaded->IsActive());
    ASSERT_EQ(loaded->GetFolders().Count(), 1);
    const AssetFolder* folder = loaded->GetFolders()[0];
    EXPECT_EQ(folder->GetId(), TestUuid(77));
    EXPECT_TRUE(folder->GetName() == QZString(u"Holiday"));
    ASSERT_EQ(folder->GetAssets().Count(), 14);
    for (int32_t i = 0; i < 14; ++i) EXPECT_EQ(folder->GetAssets()[i].Get(), loaded->GetAssets()[3 * i].Get());
    // Once the indexes are resolved into the asset pointers checked above, no stored indexes
    // remain.
    EXPECT_TRUE(folder->GetStoredIndexes().IsEmpty());
    for (int32_t i = 0; i < loaded->GetAssetCount(); ++i) {
        EXPECT_EQ(loaded->GetAssets()[i]->GetList(), loaded.Get());
        // Every loaded asset points back at the loaded list and is marked filled.
        EXPECT_EQ(loaded->GetAssets()[i]->GetFilled() & kAssetFilled, kAssetFilled);
    }

    // Saving the loaded list must yield a file that loads to the same entries.
    ASSERT_TRUE(loaded->Save());
    QZRefPtr<AssetList> again = Keep(LoadAssetList(m_file, &kKindAssetKind));
    ASSERT_TRUE(again);
    EXPECT_EQ(Entries(again), Entries(list));
    EXPECT_EQ(again->GetFolders()[0]->GetAssets().Count(), 14);
}

TEST_F(AssetListTest, AListWithoutAssetsDeletesItsFile) {
    QZRefPtr<AssetList> list = MakeList(m_file, 3);
    ASSERT_TRUE(list->Save());
    ASSERT_TRUE(QZFileExists(m_file->GetAssetsPath()));
    // The folder survives with no members, yet the save deletes assets.db and still succeeds;
    // loading then fails because there is no file.
    QZRefPtr<AssetList> empty = MakeList(m_file, 0);  // it still has its folder
    EXPECT_TRUE(empty->Save());
    EXPECT_FALSE(QZFileExists(m_file->GetAssetsPath()));
    EXPECT_FALSE(LoadAssetList(m_file, &kKindAssetKind));
}

TEST_F(AssetListTest, FolderIndexesAreAsWideAsTheListNeeds) {
    struct Row {
        uint32_t assets;
        uint8_t code;
        int32_t bytesPerIndex;
    };
    // Width code 1 covers indexes up to 255, which 256 assets need; 300 assets need code 2 with
    // two bytes per index; 70000 need code 3, which uses four bytes.
    for (Row row : {Row{256, 1, 1}, Row{300, 2, 2}, Row{70000, 3, 4}}) {
        SCOPED_TRACE(row.assets);
        QZRefPtr<AssetList> list = MakeList(m_file, row.assets);
        ASSERT_TRUE(list->Save());
        Payload p = Split(ReadPayload(m_file));
        ASSERT_TRUE(p.dict);
        auto* folders = static_cast<QZValueArray*>(p.dict->Lookup(kAssetsKeyFolders));
        auto* folder = static_cast<QZDictionary*>(folders->GetAt(0));
        const QZValue* width = folder->Lookup(kFolderKeyWidth);
        ASSERT_TRUE(width);
        EXPECT_EQ(*width->GetPayload(), row.code);
        // Every third asset is a member, which is (n + 2) / 3 members; 256 assets give 86, the
        // last at index 255.
        int32_t members = int32_t((row.assets + 2) / 3);
        EXPECT_EQ(static_cast<QZBlob*>(folder->Lookup(kFolderKeyIndexes))->GetSize(), members * row.bytesPerIndex);

        QZRefPtr<AssetList> loaded = Keep(LoadAssetList(m_file, &kKindAssetKind));
        ASSERT_TRUE(loaded);
        const auto& got = loaded->GetFolders()[0]->GetAssets();
        ASSERT_EQ(got.Count(), members);
        EXPECT_EQ(got[members - 1].Get(), loaded->GetAssets()[3 * (members - 1)].Get());
        // Discards both lists so the next row starts from a new list.
        list->Discard();
        loaded->Discard();
    }
}

TEST_F(AssetListTest, EveryDefectRefusesTheWholeFile) {
    QZRefPtr<AssetList> list = MakeList(m_file, 5);
    ASSERT_TRUE(list->Save());
    const Payload good = Split(ReadPayload(m_file));
    ASSERT_TRUE(good.dict);
    // The entries without their last byte, for the short-record case.
    std::string cut = good.entries.substr(0, good.entries.size() - 1);
    struct Case {
        const char* name;
        std::function<std::string()> payload;
    };
    // Each case alters one part: format 62, 63 stored as int32, or no format; another source's id;
    // a count of 6 for 5 records, or 0xFFFFFFFF; a truncated record; a folder whose blob is
    // shorter than its count, whose index 5 lies past assets 0 to 4, or whose id is all zero; a
    // dictionary length past the end; and an empty payload.
    const Case cases[] = {
        {"format 62", [&] { return Join(With(good.dict, kAssetsKeyFormat, QZValue::NewUInt32(62)), good.entries); }},
        {"format as int32", [&] { return Join(With(good.dict, kAssetsKeyFormat, QZValue::NewInt32(63)), good.entries); }},
        {"no format", [&] { return Join(With(good.dict, kAssetsKeyFormat, nullptr), good.entries); }},
        {"another source", [&] { return Join(With(good.dict, kAssetsKeySourceId, QZValue::NewUuid(TestUuid(5))), good.entries); }},
        {"one record more than there are", [&] { return Join(With(good.dict, kAssetsKeyCount, QZValue::NewUInt32(6)), good.entries); }},
        {"a count no file can hold", [&] { return Join(With(good.dict, kAssetsKeyCount, QZValue::NewUInt32(0xFFFFFFFF)), good.entries); }},
        {"last record one byte short", [&] { return Join(good.dict, cut); }},
        {"index blob one byte short", [&] { return Join(With(good.dict, kAssetsKeyFolders, OneFolder(TestUuid(9), 2, 1, std::string("\x00", 1))), good.entries); }},
        {"index past the asset count", [&] { return Join(With(good.dict, kAssetsKeyFolders, OneFolder(TestUuid(9), 1, 1, "\x05")), good.entries); }},
        {"all-zero folder id", [&] { return Join(With(good.dict, kAssetsKeyFolders, OneFolder(QZUuid(), 1, 1, std::string("\x00", 1))), good.entries); }},
        {"dictionary length past the end", [&] { return std::string("\xff\x7f", 2); }},
        {"empty payload", [&] { return std::string(); }},
    };
    // The unchanged parts load, so each case fails for its own defect.
    std::string control = Join(good.dict, good.entries);
    // Writes through the same data-file layer that ReadPayload reads, so only the payload varies
    // between cases.
    ASSERT_TRUE(QZWriteDataFile(m_file->GetAssetsPath(), control.data(), int32_t(control.size())));
    ASSERT_TRUE(Keep(LoadAssetList(m_file, &kKindAssetKind)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.payload();
        ASSERT_TRUE(QZWriteDataFile(m_file->GetAssetsPath(), bytes.data(), int32_t(bytes.size())));
        EXPECT_FALSE(LoadAssetList(m_file, &kKindAssetKind));
    }
    // Files that are not containers at all.
    for (const std::string& raw : {std::string("\x03\x00\x00", 3), std::string("\x04\x00\x00\x00", 4)}) {
        // QZWriteFile writes the raw bytes without the data-file container, so the load must fail
        // at the container.
        ASSERT_TRUE(QZWriteFile(m_file->GetAssetsPath(), raw.data(), int32_t(raw.size())));
        EXPECT_FALSE(LoadAssetList(m_file, &kKindAssetKind));
    }
}

TEST_F(AssetListTest, FoldersLoadOnlyForFolderSources) {
    QZRefPtr<AssetList> list = MakeList(m_file, 4);
    // Read refuses a null dictionary, and it refuses a valid folder dictionary when the list has
    // no source.
    EXPECT_FALSE(AssetFolder::Read(list, nullptr));
    QZRefPtr<AssetList> noSource = Keep(QZMakeRef<AssetList>(nullptr));
    QZRefPtr<QZDictionary> dict = list->GetFolders()[0]->Write(4);
    ASSERT_TRUE(dict);
    EXPECT_FALSE(AssetFolder::Read(noSource, dict));
    EXPECT_TRUE(AssetFolder::Read(list, dict));
}

TEST_F(AssetListTest, AnMdbListSavedWithoutItsMarkGetsKindCode8) {
    QZRefPtr<MdbSource> mdb(new MdbSource(m_sources));
    ASSERT_TRUE(m_sources->Add(mdb));
    QZRefPtr<AssetList> list = MakeList(mdb, 4);
    ASSERT_TRUE(list->Save());
    Payload p = Split(ReadPayload(mdb));
    // A new MDB save writes the mark.
    ASSERT_TRUE(p.dict && p.dict->Lookup(kAssetsKeyMdbMark));

    struct Row {
        const char* name;
        QZValue* mark;
        uint32_t code;
    };
    // Only a UInt8 mark equal to 1 counts. A missing mark, the value 2, or 1 stored as UInt32
    // makes SetKindCode give every loaded asset kind code 8, while a marked list leaves the code
    // at 0.
    for (Row row : {Row{"marked", QZValue::NewUInt8(1), 0}, Row{"unmarked", nullptr, 8},
                    Row{"mark 2", QZValue::NewUInt8(2), 8}, Row{"mark as uint32", QZValue::NewUInt32(1), 8}}) {
        SCOPED_TRACE(row.name);
        std::string bytes = Join(With(p.dict, kAssetsKeyMdbMark, row.mark), p.entries);
        ASSERT_TRUE(QZWriteDataFile(mdb->GetAssetsPath(), bytes.data(), int32_t(bytes.size())));
        QZRefPtr<AssetList> loaded = Keep(LoadAssetList(mdb, &kKindAssetKind));
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->GetAssetCount(), 4);
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<KindAsset*>(loaded->GetAssets()[i].Get())->kindCode, row.code);
    }
    // A File list never carries the mark.
    QZRefPtr<AssetList> files = MakeList(m_file, 2);
    ASSERT_TRUE(files->Save());
    EXPECT_FALSE(Split(ReadPayload(m_file)).dict->HasKey(kAssetsKeyMdbMark));
}

TEST_F(AssetListTest, AListOfAKindNotBuiltInLoadsOnlyWithThatKind) {
    QZRefPtr<NetworkSource> net(new NetworkSource(m_sources, TestUuid(2000)));
    ASSERT_TRUE(m_sources->Add(net));
    ASSERT_TRUE(MakeList(net, 3)->Save());
    // Without an AssetKind, the list of this network source can't be built.
    EXPECT_FALSE(LoadAssetList(net));
    EXPECT_TRUE(Keep(LoadAssetList(net, &kKindAssetKind)));
}

TEST_F(AssetListTest, IndexByIdLetsALaterEqualIdWin) {
    QZRefPtr<AssetList> list = MakeList(m_file, 5, false);
    // MakeAsset with the same i gives the same AssetId as asset 2 but a different key.
    QZRefPtr<KindAsset> twin = MakeAsset(list, 2);
    twin->m_key = TestUuid(99);
    list->AddAsset(twin);
    QZHashMap<AssetId, Asset*> map;
    ASSERT_TRUE(list->IndexById(map));
    // The twin replaces asset 2's entry instead of adding one, so six assets give five entries.
    EXPECT_EQ(map.Count(), 5u);
    Asset* found = nullptr;
    ASSERT_TRUE(map.Lookup(list->GetAssets()[2]->GetId(), found));
    EXPECT_EQ(found, twin.Get());
}

TEST_F(AssetListTest, ThumbnailsMadeWhileInactiveAreStoredOnActivation) {
    QZRefPtr<AssetList> list = MakeList(m_file, 2, false);
    Asset* asset = list->GetAssets()[1];
    QZByteBuffer bytes;
    ASSERT_TRUE(bytes.SetData("thumbnail", 9));
    // While the list is inactive, the thumbnail waits in a pending queue and no dynamic record
    // exists.
    EXPECT_TRUE(asset->SetThumbnail(bytes, 160, 120, 6));
    EXPECT_EQ(list->GetPendingThumbnailCount(), 1);
    EXPECT_FALSE(asset->FindDynRecord());

    // Activation drains the queue into the thumb store and records a reference in the asset's
    // dynamic record.
    list->Activate();
    EXPECT_EQ(list->GetPendingThumbnailCount(), 0);
    QZRefPtr<DynRecord> record = asset->FindDynRecord();
    ASSERT_TRUE(record);
    DynThumbRef ref;
    ASSERT_TRUE(record->GetThumbRef(&ref));
    // Thumbnails stored this way get an id with its low bit set.
    EXPECT_EQ(ref.id & 1, 1u);
    EXPECT_EQ(ref.width, 160u);
    EXPECT_EQ(ref.height, 120u);
    EXPECT_EQ(ref.orientation, 6u);
    QZByteBuffer back;
    ASSERT_TRUE(list->GetDynDataStore()->GetThumbStore()->Get(ref.id, &back));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.GetData()), size_t(back.GetSize())), "thumbnail");

    // A second thumbnail replaces the first, whose record leaves the store.
    ASSERT_TRUE(bytes.SetData("second", 6));
    EXPECT_TRUE(asset->SetThumbnail(bytes, 100, 100, 1));
    DynThumbRef second;
    ASSERT_TRUE(asset->FindDynRecord()->GetThumbRef(&second));
    // The new thumbnail may reuse the old id; only a different id shows that the old bytes were
    // removed.
    if (second.id != ref.id) {
        EXPECT_FALSE(list->GetDynDataStore()->GetThumbStore()->Get(ref.id, &back));
    }

    // The reference survives the store's closing and reopening.
    list->Deactivate();
    EXPECT_FALSE(list->GetDynDataStore());
    list->Activate();
    DynThumbRef again;
    ASSERT_TRUE(asset->FindDynRecord());
    ASSERT_TRUE(asset->FindDynRecord()->GetThumbRef(&again));
    EXPECT_EQ(again.id, second.id);
}

TEST_F(AssetListTest, CommitDropsWhatNoAssetNeedsAndKeepsTheRest) {
    QZRefPtr<AssetList> list = MakeList(m_file, 3, false);
    // Clearing every hdr id first leaves only the ids set below.
    for (int32_t i = 0; i < 3; ++i) list->GetAssets()[i]->SetHdrRecordId(0);
    list->Activate();
    QZRefPtr<DynDataStore> dyn = list->GetDynDataStore();
    ThumbStore* thumbs = dyn->GetThumbStore();
    Asset* kept = list->GetAssets()[0];
    Asset* lost = list->GetAssets()[1];
    Asset* noHdr = list->GetAssets()[2];

    // Thumbnails: one kept, one whose record is gone, one that no record names.
    QZByteBuffer bytes;
    bytes.SetData("jpeg", 4);
    ASSERT_TRUE(kept->SetThumbnail(bytes, 10, 10, 1));
    DynThumbRef keptRef;
    kept->FindDynRecord()->GetThumbRef(&keptRef);
    DynThumbRef missing;
    // No thumbnail was ever stored under this id, so Commit must clear the reference to it.
    missing.id = 0x12345679;
    missing.width = missing.height = 10;
    ASSERT_TRUE(lost->GetOrCreateDynRecord()->SetThumbRef(missing));
    uint32_t strayThumb = 0x7777;
    // No record names this thumbnail, so Commit must delete it.
    ASSERT_TRUE(thumbs->Put(&strayThumb, "x", 1));
    // A dynamic record of an asset that left the list.
    ASSERT_TRUE(dyn->GetOrCreate(TestUuid(500)));

    // "hdr": one kept, one stray, one id that the store lacks.
    HdrStore* hdr = list->GetHdrStore();
    ASSERT_TRUE(hdr);
    uint32_t keptItem = hdr->AddRecord("item", 4);
    uint32_t strayItem = hdr->AddRecord("stray", 5);
    ASSERT_NE(keptItem, 0u);
    kept->SetHdrRecordId(keptItem);
    noHdr->SetHdrRecordId(keptItem ^ 0x100);

    // Renditions: one in the cache store, one not.
    ASSERT_TRUE(m_sources->OpenCacheStore());
    CacheStore* cache = m_sources->GetCacheStore();
    QZUuid cached = TestUuid(31);
    QZUuid evicted = TestUuid(32);
    ASSERT_TRUE(cache->Put(cached, "preview", 7));
    QZRefPtr<DynRecord> record = kept->FindDynRecord();
    // Renditions are changed only while the record is locked.
    ASSERT_TRUE(record->Lock());
    DynRendition r;
    r.cacheKey = cached;
    record->Renditions().Add(r);
    r.cacheKey = evicted;
    record->Renditions().Add(r);
    record->Unlock();

    // Commit drops the stray dynamic record, thumbnail and hdr record. It also clears references
    // to missing data and removes renditions whose cache key the cache store lacks. Because
    // something changed, it then saves both the list and the dynamic store.
    EXPECT_TRUE(list->Commit());
    EXPECT_TRUE(QZFileExists(m_file->GetAssetsPath()));  // the cleared "hdr" id was saved

    EXPECT_FALSE(dyn->Find(TestUuid(500)));
    EXPECT_TRUE(kept->FindDynRecord());
    QZByteBuffer out;
    EXPECT_TRUE(thumbs->Get(keptRef.id, &out));
    EXPECT_FALSE(thumbs->Get(strayThumb, &out));
    DynThumbRef lostRef;
    lost->FindDynRecord()->GetThumbRef(&lostRef);
    EXPECT_EQ(lostRef.id, 0u);
    EXPECT_EQ(kept->GetHdrRecordId(), keptItem);
    EXPECT_TRUE(hdr->ReadRaw(keptItem, &out));
    EXPECT_FALSE(hdr->ReadRaw(strayItem, &out));
    EXPECT_EQ(noHdr->GetHdrRecordId(), 0u);
    ASSERT_TRUE(record->Lock());
    ASSERT_EQ(record->Renditions().Count(), 1);
    EXPECT_EQ(record->Renditions()[0].cacheKey, cached);
    record->Unlock();
    EXPECT_FALSE(dyn->IsModified());  // saved

    // Nothing left to change: no save.
    ASSERT_TRUE(QZDeleteFile(m_file->GetAssetsPath()));
    // With nothing left to clean, Commit returns false, doesn't rewrite the deleted file, and
    // keeps the data that is still needed.
    EXPECT_FALSE(list->Commit());
    EXPECT_FALSE(QZFileExists(m_file->GetAssetsPath()));
    EXPECT_TRUE(thumbs->Get(keptRef.id, &out));
}

TEST_F(AssetListTest, DiscardCutsAssetsAndFoldersLoose) {
    QZRefPtr<AssetList> list = MakeList(m_file, 4);
    QZRefPtr<Asset> asset = list->GetAssets()[0];
    QZRefPtr<AssetFolder> folder = list->GetFolders()[0];
    // Discard also works on an active list: it deactivates the list, empties it, drops its source
    // and unlinks every asset and folder, which outside references still hold.
    list->Activate();
    list->Discard();
    EXPECT_FALSE(list->IsActive());
    EXPECT_EQ(list->GetAssetCount(), 0);
    EXPECT_TRUE(list->GetFolders().IsEmpty());
    EXPECT_FALSE(list->GetSource());
    EXPECT_FALSE(asset->GetList());
    EXPECT_FALSE(folder->GetList());
    EXPECT_TRUE(folder->GetAssets().IsEmpty());
}

}  // namespace
