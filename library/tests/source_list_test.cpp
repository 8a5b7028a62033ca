/*
 * Tests SourceList in several areas: saving its sources to a dictionary and reading them back
 * after a trip through the stored byte form, skipping entries that fail checks, and refusing whole
 * lists that do. It also covers per-source folder paths, Close, indexed insert and remove, and the
 * cache store. Hand-built dictionaries use raw numeric keys through Entry, ListOf and FileEntry.
 * Each list a test creates goes through Keep, so TearDown closes it and breaks the references
 * between the sources and their list.
 */
#include "library/sources/source_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/testing/temp_dir.h"
#include "foundation/value_codec.h"
#include "library/app_environment.h"
#include "library/store/preview_store.h"
#include "library/sources/source.h"
#include "library/tests/test_environment.h"
#include "library/tests/test_ids.h"

namespace {

// The dictionary as the bytes server.cfg keeps, and read back from them.
QZRefPtr<QZDictionary> ThroughBytes(const QZDictionary* dict) {
    // Writes only the dictionary body and parses it back, so a test sees exactly what survives the
    // stored encoding rather than the in-memory objects.
    QZValueWriter writer;
    EXPECT_TRUE(writer.WriteDictionaryBody(dict));
    return QZRefPtr<QZDictionary>(QZParseValue(writer.GetData(), writer.GetSize()));
}

// Builds a dictionary from key and value pairs, with keys given as plain numbers so a test can set
// exactly the stored keys.
QZRefPtr<QZDictionary> Entry(std::initializer_list<std::pair<uint32_t, QZValue*>> values) {
    QZRefPtr<QZDictionary> dict(new QZDictionary());
    for (const auto& [key, value] : values) {
        QZRefPtr<QZValue> hold(value);
        dict->SetValue(key, value);
    }
    return dict;
}

QZRefPtr<QZDictionary> ListOf(std::initializer_list<QZRefPtr<QZDictionary>> entries) {
    // The sources go in an array typed as dictionaries, and the list version is an int32 of 1, the
    // form Load accepts.
    QZRefPtr<QZValueArray> array(new QZValueArray(QZType::kDictionary, 0));
    for (const auto& e : entries) array->Add(e);
    return Entry({{kSourceListKeyVersion, QZValue::NewInt32(1)}, {kSourceListKeySources, array.Get()}});
}

// A good File entry with a folder.
QZRefPtr<QZDictionary> FileEntry(uint8_t id, const char16_t* folder) {
    // The source's own keys: a version of 1 and the folder under key 2.
    QZRefPtr<QZDictionary> own = Entry({{1, QZValue::NewUInt8(1)}, {2, new QZStringValue(QZString(folder))}});
    // The outer entry: version 1 and type 1 as uint8, the id as a uuid, and the own dictionary
    // under key 9.
    return Entry({{1, QZValue::NewUInt8(1)}, {2, QZValue::NewUInt8(1)}, {3, QZValue::NewUuid(TestId(id))}, {9, own.Get()}});
}

class SourceListTest : public testing::Test {
protected:
    // Closing each kept list detaches its sources, so the list and its sources can be released
    // after the test.
    void TearDown() override {
        for (auto& list : m_lists) list->Close();
    }
    // Keeps the list to close it at the end (sources and list refer to each other until then).
    SourceList* Keep(QZRefPtr<SourceList> list) {
        // A null list from a failed Load is not kept, so TearDown never calls Close on null.
        if (list) m_lists.push_back(list);
        return list.Get();
    }

    std::vector<QZRefPtr<SourceList>> m_lists;
};

TEST_F(SourceListTest, RoundTripThroughStoredBytes) {
    // A null owner means no environment, so only the in-memory save and load are exercised.
    SourceList* list = Keep(QZMakeRef<SourceList>(nullptr));
    QZRefPtr<FileSource> file(new FileSource(list, TestId(1), QZString(u"/home/ann/Pictures")));
    file->SetDisabled(true);
    QZRefPtr<NetworkSource> network(new NetworkSource(list, TestId(2)));
    network->SetRemoteServerId(TestId(40));
    // The four sources are a disabled File with a folder, MDB, Network with a remote server id,
    // and a File with no folder, so each type and the empty folder make the round trip.
    ASSERT_TRUE(list->Add(file));
    ASSERT_TRUE(list->Add(new MdbSource(list)));
    ASSERT_TRUE(list->Add(network));
    ASSERT_TRUE(list->Add(new FileSource(list, TestId(3))));

    QZRefPtr<QZDictionary> saved = list->Save();
    ASSERT_TRUE(saved);
    SourceList* back = Keep(SourceList::Load(nullptr, ThroughBytes(saved)));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->Count(), 4);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(back->GetAt(i)->GetType(), list->GetAt(i)->GetType()) << i;
        EXPECT_EQ(back->GetAt(i)->GetId(), list->GetAt(i)->GetId()) << i;
        EXPECT_EQ(back->GetAt(i)->IsDisabled(), list->GetAt(i)->IsDisabled()) << i;
        // Loaded sources point to the new list, not to the one that saved them.
        EXPECT_EQ(back->GetAt(i)->GetSourceList(), back) << i;
    }
    EXPECT_EQ(TestUtf8(static_cast<FileSource*>(back->GetAt(0))->GetFolder()), "/home/ann/Pictures");
    EXPECT_EQ(back->GetAt(1)->GetId(), MdbSource::kId);
    EXPECT_EQ(static_cast<NetworkSource*>(back->GetAt(2))->GetRemoteServerId(), TestId(40));
    EXPECT_TRUE(static_cast<FileSource*>(back->GetAt(3))->GetFolder().IsEmpty());
    EXPECT_EQ(TestUtf8(back->GetAt(0)->GetTag()), "File");
    EXPECT_EQ(TestUtf8(back->GetAt(1)->GetTag()), "MDB");
    EXPECT_EQ(TestUtf8(back->GetAt(2)->GetTag()), "Network");
}

TEST_F(SourceListTest, StoredEntryForm) {
    SourceList* list = Keep(QZMakeRef<SourceList>(nullptr));
    QZRefPtr<FileSource> file(new FileSource(list, TestId(1), QZString(u"/p")));
    // Write gives one source's entry on its own, before any list save.
    QZRefPtr<QZDictionary> entry = file->Write();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->HasKeyOfType(kSourceKeyVersion, QZType::kUInt8));
    EXPECT_TRUE(entry->HasKeyOfType(kSourceKeyType, QZType::kUInt8));
    EXPECT_TRUE(entry->HasKeyOfType(kSourceKeyId, QZType::kUuid));
    // Disabled is written always, false included.
    ASSERT_TRUE(entry->HasKeyOfType(kSourceKeyDisabled, QZType::kBool));
    EXPECT_FALSE(QZValue::GetBool(entry->Lookup(kSourceKeyDisabled)));
    // The source's own keys sit in a nested dictionary.
    EXPECT_TRUE(entry->HasKeyOfType(kSourceKeyOwn, QZType::kDictionary));

    QZRefPtr<QZDictionary> saved = list->Save();
    // The list holds its version as an int32 and its sources as a typed array whose element type
    // is dictionary.
    EXPECT_TRUE(saved->HasKeyOfType(kSourceListKeyVersion, QZType::kInt32));
    const QZValue* array = saved->Lookup(kSourceListKeySources);
    ASSERT_TRUE(array && array->GetType() == QZType::kTypedArray);
    EXPECT_EQ(static_cast<const QZValueArray*>(array)->GetElementType(), QZType::kDictionary);
}

TEST_F(SourceListTest, MdbAlwaysTakesItsFixedId) {
    QZRefPtr<QZDictionary> own = Entry({{1, QZValue::NewUInt8(1)}});
    // An MDB entry (type 5) stored with an arbitrary id and no disabled key.
    QZRefPtr<QZDictionary> mdb =
        Entry({{1, QZValue::NewUInt8(1)}, {2, QZValue::NewUInt8(5)}, {3, QZValue::NewUuid(TestId(77))}, {9, own.Get()}});
    SourceList* list = Keep(SourceList::Load(nullptr, ThroughBytes(ListOf({mdb}))));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Count(), 1);
    EXPECT_EQ(list->GetAt(0)->GetType(), kSourceTypeMdb);
    // The expected id is spelled out as bytes, so the test checks the fixed value itself rather
    // than only comparing against MdbSource::kId.
    const uint8_t fixed[16] = {0xa2, 0x62, 0x28, 0x99, 0x13, 0xb6, 0x64, 0x46, 0x8a, 0x55, 0x9a, 0xfe, 0x81, 0xb8, 0x81, 0xb1};
    EXPECT_EQ(list->GetAt(0)->GetId(), QZUuid::FromBytes(fixed));
    EXPECT_FALSE(list->GetAt(0)->IsDisabled()) << "no key 4: enabled";
}

TEST_F(SourceListTest, UnreadableEntriesAreSkipped) {
    // Every row starts from the same good File entry with id 5 and damages one key; passing
    // nullptr to SetValue takes the key out.
    auto base = [] { return FileEntry(5, u"/bad"); };
    struct Row {
        const char* what;
        std::function<void(QZDictionary*)> spoil;
    };
    const Row rows[] = {
        {"version 2", [](QZDictionary* d) { d->SetValue(1, QZRefPtr<QZValue>(QZValue::NewUInt8(2))); }},
        {"version as int32", [](QZDictionary* d) { d->SetValue(1, QZRefPtr<QZValue>(QZValue::NewInt32(1))); }},
        {"no version", [](QZDictionary* d) { d->SetValue(1, nullptr); }},
        {"zero id", [](QZDictionary* d) { d->SetValue(3, QZRefPtr<QZValue>(QZValue::NewUuid(QZUuid()))); }},
        {"no id", [](QZDictionary* d) { d->SetValue(3, nullptr); }},
        {"id of another type", [](QZDictionary* d) { d->SetValue(3, QZRefPtr<QZValue>(QZValue::NewInt32(5))); }},
        {"type 4", [](QZDictionary* d) { d->SetValue(2, QZRefPtr<QZValue>(QZValue::NewUInt8(4))); }},
        {"type 7", [](QZDictionary* d) { d->SetValue(2, QZRefPtr<QZValue>(QZValue::NewUInt8(7))); }},
        {"type 0", [](QZDictionary* d) { d->SetValue(2, QZRefPtr<QZValue>(QZValue::NewUInt8(0))); }},
        {"type as int32", [](QZDictionary* d) { d->SetValue(2, QZRefPtr<QZValue>(QZValue::NewInt32(1))); }},
        {"no own keys", [](QZDictionary* d) { d->SetValue(9, nullptr); }},
        {"own keys not a dictionary", [](QZDictionary* d) { d->SetValue(9, QZRefPtr<QZValue>(QZValue::NewUInt8(1))); }},
        {"own version 2", [](QZDictionary* d) { d->SetValue(9, Entry({{1, QZValue::NewUInt8(2)}})); }},
    };
    for (const Row& r : rows) {
        QZRefPtr<QZDictionary> bad = base();
        r.spoil(bad);
        // The spoiled entry sits between two good ones, so skipping it must not stop the entries
        // that follow.
        QZRefPtr<QZDictionary> stored = ThroughBytes(ListOf({FileEntry(1, u"/one"), bad, FileEntry(2, u"/two")}));
        SourceList* list = Keep(SourceList::Load(nullptr, stored));
        ASSERT_TRUE(list) << r.what;
        // Only the two good entries load, and they keep their stored order.
        ASSERT_EQ(list->Count(), 2) << r.what;
        EXPECT_EQ(list->GetAt(0)->GetId(), TestId(1)) << r.what;
        EXPECT_EQ(list->GetAt(1)->GetId(), TestId(2)) << r.what;
    }
    // A value that is not a dictionary in the array is skipped too.
    QZRefPtr<QZDictionary> list = ListOf({FileEntry(1, u"/one")});
    // Load is given the in-memory dictionary here, without going through ThroughBytes.
    static_cast<QZValueArray*>(list->Lookup(kSourceListKeySources))->Add(QZRefPtr<QZValue>(QZValue::NewInt32(3)));
    SourceList* loaded = Keep(SourceList::Load(nullptr, list));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Count(), 1);
}

TEST_F(SourceListTest, ListsThatDoNotLoad) {
    QZRefPtr<QZValueArray> typed(new QZValueArray(QZType::kDictionary, 0));
    QZRefPtr<QZValueArray> mixed(new QZValueArray());
    QZRefPtr<QZValueArray> ofInts(new QZValueArray(QZType::kInt32, 0));
    struct Row {
        const char* what;
        QZRefPtr<QZValue> value;
    };
    // Any of these makes Load return null for the whole list: no dictionary, a list version other
    // than an int32 of 1, or a sources value that is missing, untyped or typed as something other
    // than dictionary.
    const Row rows[] = {
        {"null", nullptr},
        {"not a dictionary", QZRefPtr<QZValue>(QZValue::NewInt32(1))},
        {"version 2", Entry({{1, QZValue::NewInt32(2)}, {2, typed.Get()}})},
        {"version as uint8", Entry({{1, QZValue::NewUInt8(1)}, {2, typed.Get()}})},
        {"no array", Entry({{1, QZValue::NewInt32(1)}})},
        {"mixed array", Entry({{1, QZValue::NewInt32(1)}, {2, mixed.Get()}})},
        {"typed array of int32", Entry({{1, QZValue::NewInt32(1)}, {2, ofInts.Get()}})},
    };
    for (const Row& r : rows) EXPECT_FALSE(SourceList::Load(nullptr, r.value)) << r.what;
    // An empty array is an empty list.
    SourceList* empty = Keep(SourceList::Load(nullptr, ListOf({})));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Count(), 0);
}

TEST_F(SourceListTest, SourcePathsLieUnderApplicationSupport) {
    KelvoTempDir dir;
    // MakeTestEnvironment roots the environment at dir/data, which is where the expected paths
    // below start.
    QZRefPtr<AppEnvironment> env = MakeTestEnvironment(dir.Join("data"));
    ASSERT_TRUE(env);
    SourceList* list = Keep(QZMakeRef<SourceList>(env.Get()));
    const uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};
    QZRefPtr<FileSource> source(new FileSource(list, QZUuid::FromBytes(bytes), QZString(u"/p")));
    // The folder is named src- followed by the id as 32 uppercase hex digits, under
    // Library/Application Support of that root.
    const std::string folder = dir.Join("data") + "/Library/Application Support/src-67452301AB89EFCD0F1E2D3C4B5A6978";
    EXPECT_EQ(TestUtf8(source->GetFolderPath()), folder);
    // The assets database sits in that folder, and the dyn data sits in its dyn subfolder.
    EXPECT_EQ(TestUtf8(source->GetAssetsPath()), folder + "/assets.db");
    EXPECT_EQ(TestUtf8(source->GetDynFolderPath()), folder + "/dyn");
    EXPECT_EQ(TestUtf8(source->GetDynDataPath()), folder + "/dyn/dyndata.db");
    // Without an environment there is no folder.
    QZRefPtr<FileSource> loose(new FileSource(nullptr, TestId(1)));
    EXPECT_TRUE(loose->GetFolderPath().IsEmpty());
    EXPECT_TRUE(loose->GetDynDataPath().IsEmpty());
}

TEST_F(SourceListTest, CloseDetachesEverySource) {
    QZRefPtr<AppEnvironment> env(new AppEnvironment());
    QZRefPtr<SourceList> list = QZMakeRef<SourceList>(env.Get());
    // The source is held outside the list so that its link back to the list can be checked after
    // Close.
    QZRefPtr<PhotoSource> source(new FileSource(list, TestId(1)));
    list->Add(source);
    list->Add(new MdbSource(list));
    EXPECT_EQ(source->GetSourceList(), list.Get());
    list->Close();
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(list->GetOwner(), nullptr);
    EXPECT_EQ(source->GetSourceList(), nullptr);
    // Refcounts of 1 show that only the test's own pointers remain: the sources no longer hold the
    // list, and the list no longer holds the environment.
    EXPECT_EQ(list->RefCount(), 1) << "nothing refers to the list any more";
    EXPECT_EQ(env->RefCount(), 1);

    // Insertion and removal by index keep the order.
    QZRefPtr<SourceList> other = QZMakeRef<SourceList>(nullptr);
    other->Add(new FileSource(other, TestId(1)));
    other->Add(new FileSource(other, TestId(3)));
    // InsertAt shifts the later source up, so the ids read 1, 2, 3 afterwards.
    ASSERT_TRUE(other->InsertAt(1, new FileSource(other, TestId(2))));
    EXPECT_EQ(other->GetAt(1)->GetId(), TestId(2));
    // RemoveAt(0) shifts the rest down, so id 2 becomes the first.
    ASSERT_TRUE(other->RemoveAt(0));
    EXPECT_EQ(other->GetAt(0)->GetId(), TestId(2));
    // Out-of-range indexes fail quietly: RemoveAt returns false and GetAt returns null.
    EXPECT_FALSE(other->RemoveAt(5));
    EXPECT_EQ(other->GetAt(5), nullptr);
    // This list was not passed to Keep, so it is closed here by hand.
    other->Close();
}

TEST_F(SourceListTest, CacheStoreLivesInTheCachesFolder) {
    KelvoTempDir dir;
    QZRefPtr<AppEnvironment> env = MakeTestEnvironment(dir.Join("data"));
    ASSERT_TRUE(env);
    SourceList* list = Keep(QZMakeRef<SourceList>(env.Get()));
    // OpenCacheStore needs the environment for its caches folder, and a second call also returns
    // true.
    ASSERT_TRUE(list->OpenCacheStore());
    CacheStore* cache = list->GetCacheStore();
    ASSERT_TRUE(cache);
    EXPECT_TRUE(list->OpenCacheStore());
    EXPECT_EQ(list->GetCacheStore(), cache) << "a second open keeps the store";
    // The key bytes are 1 followed by fifteen zeros, and the value is the 7 bytes of "preview".
    uint8_t keyBytes[16] = {1};
    ASSERT_TRUE(cache->Put(QZUuid::FromBytes(keyBytes), "preview", 7));
    list->CloseCacheStore();
    EXPECT_EQ(list->GetCacheStore(), nullptr);
    // Closing a store that is already closed does no harm.
    list->CloseCacheStore();

    // The record is in the caches folder: a new list's store finds it.
    ASSERT_TRUE(list->OpenCacheStore());
    QZByteBuffer back;
    ASSERT_TRUE(list->GetCacheStore()->Get(QZUuid::FromBytes(keyBytes), &back));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.GetData()), size_t(back.GetSize())), "preview");
    list->CloseCacheStore();
}

TEST_F(SourceListTest, NoCacheStoreWithoutAnEnvironment) {
    SourceList* loose = Keep(QZMakeRef<SourceList>(nullptr));
    // With no environment there is no caches folder, so opening fails and no store is set.
    EXPECT_FALSE(loose->OpenCacheStore());
    EXPECT_EQ(loose->GetCacheStore(), nullptr);
}

}  // namespace
