#include "library/store/thumb_store.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/scrambler.h"
#include "foundation/value_codec.h"
#include "foundation/testing/temp_dir.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/tests/store_files.h"

namespace {

struct ThumbFixture {
    KelvoTempDir dir;
    std::string dyn = dir.Join("src-1/dyn");
    QZRefPtr<ThumbStore> Open() {
        QZRefPtr<ThumbStore> s(new ThumbStore(KelvoW(dyn)));
        EXPECT_TRUE(s->Open());
        return s;
    }
};

std::vector<uint8_t> Get(ThumbStore* s, uint32_t id) {
    QZByteBuffer b;
    EXPECT_TRUE(s->Get(id, &b)) << id;
    return KelvoBytes(b);
}

TEST(ThumbStoreTest, IdsAreKeptOnlyWhenOddAndFree) {
    ThumbFixture f;
    QZRefPtr<ThumbStore> s = f.Open();
    std::vector<uint8_t> a = KelvoMakePayload(1, 0, 2000), b = KelvoMakePayload(2, 0, 3000),
                         c = KelvoMakePayload(3, 0, 100), d = KelvoMakePayload(4, 0, 100);
    const std::vector<uint8_t> aCopy = a;

    uint32_t id = 0;
    ASSERT_TRUE(s->Put(&id, a.data(), int32_t(a.size())));
    EXPECT_EQ(id & 1, 1u);
    EXPECT_EQ(a, aCopy);  // the caller's bytes stay as they were
    const uint32_t first = id;

    id = 0x1235;  // odd and free: kept
    ASSERT_TRUE(s->Put(&id, b.data(), int32_t(b.size())));
    EXPECT_EQ(id, 0x1235u);

    id = first;  // in use: the old record stays, the new one gets an id of its own
    ASSERT_TRUE(s->Put(&id, c.data(), int32_t(c.size())));
    EXPECT_NE(id, first);
    EXPECT_EQ(id & 1, 1u);
    const uint32_t third = id;

    id = 0x2000;  // even
    ASSERT_TRUE(s->Put(&id, d.data(), int32_t(d.size())));
    EXPECT_EQ(id & 1, 1u);
    const uint32_t fourth = id;

    EXPECT_EQ(Get(s.Get(), first), a);
    EXPECT_EQ(Get(s.Get(), 0x1235), b);
    EXPECT_EQ(Get(s.Get(), third), c);
    EXPECT_EQ(Get(s.Get(), fourth), d);

    // The records are stored scrambled under their own id's key; another id's key does not
    // undo it.
    QZByteBuffer raw;
    {
        boost::lock_guard<boost::mutex> hold(s->GetRecordStore()->GetLock());
        ASSERT_TRUE(s->GetRecordStore()->Get(0x1235, &raw));
    }
    EXPECT_NE(KelvoBytes(raw), b);
    uint8_t other[16];
    DeriveThumbKey(first, other);
    QZScrambler::Unscramble(raw.GetData(), size_t(raw.GetSize()), raw.GetData(), other);
    EXPECT_NE(KelvoBytes(raw), b);

    // Closing writes the index; a new holder reads everything back.
    s->Close();
    EXPECT_FALSE(s->IsOpen());
    s = f.Open();
    EXPECT_EQ(Get(s.Get(), first), a);
    EXPECT_EQ(Get(s.Get(), 0x1235), b);
    EXPECT_EQ(Get(s.Get(), third), c);
    EXPECT_EQ(Get(s.Get(), fourth), d);
}

TEST(ThumbStoreTest, FailuresLeaveNoIdAndNoRecord) {
    ThumbFixture f;
    QZRefPtr<ThumbStore> closed(new ThumbStore(KelvoW(f.dyn)));
    uint8_t byte = 1;
    uint32_t id = 7;
    EXPECT_FALSE(closed->Put(&id, &byte, 1));
    EXPECT_EQ(id, 0u);
    QZByteBuffer out;
    EXPECT_FALSE(closed->Get(7, &out));

    QZRefPtr<ThumbStore> s = f.Open();
    id = 9;
    EXPECT_FALSE(s->Put(&id, &byte, 0));
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(s->GetRecordStore()->Contains(9));
    EXPECT_FALSE(s->Get(9, &out));
}

TEST(ThumbStoreTest, ClearEmptiesAndDeletesFilesOpenOrNot) {
    ThumbFixture f;
    QZRefPtr<ThumbStore> s = f.Open();
    std::vector<uint8_t> a = KelvoMakePayload(1, 0, 500);
    uint32_t id = 0;
    ASSERT_TRUE(s->Put(&id, a.data(), int32_t(a.size())));
    ASSERT_TRUE(s->Flush());
    ASSERT_TRUE(KelvoExists(f.dyn + "/thumbs.dbi"));
    ASSERT_TRUE(KelvoExists(f.dyn + "/thumbs.sums"));
    EXPECT_TRUE(s->Clear());
    EXPECT_TRUE(s->IsOpen());
    QZByteBuffer out;
    EXPECT_FALSE(s->Get(id, &out));
    EXPECT_FALSE(KelvoExists(f.dyn + "/thumbs.dbd"));
    EXPECT_FALSE(KelvoExists(f.dyn + "/thumbs.sums"));

    ASSERT_TRUE(s->Put(&id, a.data(), int32_t(a.size())));
    s->Close();
    ASSERT_TRUE(KelvoExists(f.dyn + "/thumbs.dbi"));
    ASSERT_TRUE(KelvoExists(f.dyn + "/thumbs.sums"));
    QZRefPtr<ThumbStore> closed(new ThumbStore(KelvoW(f.dyn)));
    EXPECT_TRUE(closed->Clear());
    EXPECT_FALSE(closed->IsOpen());
    EXPECT_FALSE(KelvoExists(f.dyn + "/thumbs.dbi"));
    EXPECT_FALSE(KelvoExists(f.dyn + "/thumbs.dbd"));
    EXPECT_FALSE(KelvoExists(f.dyn + "/thumbs.sums"));
}

// The preview workers and the main thread put and read at once; every id handed out is distinct
// and reads back its own bytes.
TEST(ThumbStoreTest, ConcurrentPutsGetDistinctIds) {
    ThumbFixture f;
    QZRefPtr<ThumbStore> s = f.Open();
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::vector<uint8_t> bytes = KelvoMakePayload(uint32_t(t * 1000 + i), 0, 200 + i);
                uint32_t id = 0x4001;  // everyone asks for the same id
                if (!s->Put(&id, bytes.data(), int32_t(bytes.size()))) continue;
                ids[size_t(t)].push_back(id);
                QZByteBuffer back;
                if (s->Get(id, &back)) EXPECT_EQ(KelvoBytes(back), bytes);
                else ADD_FAILURE() << "lost " << id;
                if (i % 10 == 0) s->Flush();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<uint32_t> all;
    for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all.size(), size_t(kThreads * kEach));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0x4001u), 1);
}

TEST(ThumbStoreTest, DerivedKeysAreFixedAndDiffer) {
    uint8_t a[16], b[16], c[16];
    DeriveThumbKey(0x1235, a);
    DeriveThumbKey(0x1235, b);
    DeriveThumbKey(0x1237, c);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    EXPECT_NE(std::memcmp(a, c, 16), 0);
}

// Flips the last byte of the record put under id with the given bytes, in the data file itself,
// behind the back of a store that may be open: the end-of-image marker is then broken.
void DamageOnDisk(const std::string& dyn, uint32_t id, const std::string& bytes) {
    std::string damaged = bytes;
    damaged.back() = char(damaged.back() ^ 0x5A);
    ASSERT_TRUE(KelvoOverwriteThumbOnDisk(dyn, id, bytes, damaged));
}

std::string Served(ThumbStore* s, uint32_t id, bool* served) {
    QZByteBuffer b;
    *served = s->GetWholeJpeg(id, &b);
    return std::string(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetSize()));
}

// A record damaged on disk is never served after the store opens again: damage found at the
// first serve drops it, whether the record has a digest, was written before digests were kept, or
// was put again under the same id. One that passed (or was put) in this open is served again
// without a second check while the store stays open, even when the file changed behind the
// store's back.
TEST(ThumbStoreTest, ARecordIsCheckedAtItsFirstServeAfterOpen) {
    enum class When { kBeforeOpen, kAfterAServe, kPutAgainAfterAServe };
    struct Row {
        const char* name;
        When when;
        bool withoutDigests;  // a store written before digests were kept
        bool servedInThatOpen;
    };
    const Row rows[] = {
        {"damaged before the store opens", When::kBeforeOpen, false, false},
        {"damaged before a store without digests opens", When::kBeforeOpen, true, false},
        {"damaged on disk after a serve", When::kAfterAServe, false, true},
        {"damaged on disk after a serve of a store without digests", When::kAfterAServe, true, true},
        {"put again after a serve, then damaged on disk", When::kPutAgainAfterAServe, false, true},
    };
    const std::string jpeg = jpegtest::EncodedImage(160, 120);
    const std::string other = jpegtest::EncodedImage(120, 90);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ThumbFixture f;
        uint32_t id = 0x1235;
        {
            QZRefPtr<ThumbStore> s = f.Open();
            ASSERT_TRUE(s->Put(&id, jpeg.data(), int32_t(jpeg.size())));
            s->Close();
        }
        if (row.withoutDigests) std::remove((f.dyn + "/thumbs.sums").c_str());
        QZRefPtr<ThumbStore> s = f.Open();
        bool served = false;
        std::string kept = jpeg;
        if (row.when == When::kBeforeOpen) {
            s->Close();
            DamageOnDisk(f.dyn, id, jpeg);
            ASSERT_TRUE(s->Open());
        } else {
            EXPECT_TRUE(Served(s.Get(), id, &served) == jpeg);
            ASSERT_TRUE(served);
            if (row.when == When::kPutAgainAfterAServe) {
                ASSERT_TRUE(s->Remove(id));
                uint32_t again = id;
                ASSERT_TRUE(s->Put(&again, other.data(), int32_t(other.size())));
                ASSERT_EQ(again, id);
                kept = other;
            }
            DamageOnDisk(f.dyn, id, kept);
        }
        std::string damaged = kept;
        damaged.back() = char(damaged.back() ^ 0x5A);
        std::string bytes = Served(s.Get(), id, &served);
        EXPECT_EQ(served, row.servedInThatOpen);
        EXPECT_TRUE(bytes == (row.servedInThatOpen ? damaged : std::string())) << bytes.size() << " bytes served";
        QZByteBuffer left;
        EXPECT_EQ(s->Get(id, &left), row.servedInThatOpen) << "a record that failed its check is dropped";

        // Whatever passed in that open is checked again after the next.
        s->Close();
        ASSERT_TRUE(s->Open());
        EXPECT_TRUE(Served(s.Get(), id, &served).empty());
        EXPECT_FALSE(served);
        EXPECT_FALSE(s->Get(id, &left));
    }
}

// A whole record is decoded to check it only when no digest of it is kept, whatever the way it
// came to lack one; after that its digest is kept and it is served undecoded. A record damaged
// on disk meanwhile is never served, whatever digest it has.
TEST(ThumbStoreTest, ARecordIsDecodedOnlyWhileItHasNoDigest) {
    const std::string jpeg = jpegtest::EncodedImage(160, 120);
    const std::string other = jpegtest::EncodedImage(120, 90);
    struct Row {
        const char* name;
        // Leaves the store closed with the record under kId; its bytes as put in *put.
        std::function<void(ThumbFixture&, std::string* put)> make;
        // Decodes at the first serve, and at the first serve after the next open.
        uint64_t decodes;
        uint64_t decodesAfterReopen;
    };
    constexpr uint32_t kId = 0x1235;
    auto putAndClose = [](ThumbFixture& f, const std::string& bytes, uint32_t at) {
        QZRefPtr<ThumbStore> s = f.Open();
        uint32_t id = at;
        ASSERT_TRUE(s->Put(&id, bytes.data(), int32_t(bytes.size())));
        ASSERT_EQ(id, at);
        s->Close();
    };
    const Row rows[] = {
        {"put and closed", [&](ThumbFixture& f, std::string* put) { putAndClose(f, *put = jpeg, kId); }, 0, 0},
        {"written before digests were kept",
         [&](ThumbFixture& f, std::string* put) {
             putAndClose(f, *put = jpeg, kId);
             std::remove((f.dyn + "/thumbs.sums").c_str());
         },
         1, 0},
        {"digests unreadable",
         [&](ThumbFixture& f, std::string* put) {
             putAndClose(f, *put = jpeg, kId);
             KelvoWriteBytes(f.dyn + "/thumbs.sums", {1, 2, 3, 4, 5, 6, 7, 8, 9});
         },
         1, 0},
        // The process died after the store's index was written and before its digests were: the
        // store is dropped unclosed.
        {"ended between the record and its digest",
         [&](ThumbFixture& f, std::string* put) {
             putAndClose(f, other, kId + 2);
             QZRefPtr<ThumbStore> s = f.Open();
             uint32_t id = kId;
             ASSERT_TRUE(s->Put(&id, jpeg.data(), int32_t(jpeg.size())));
             ASSERT_TRUE(s->GetRecordStore()->Flush());
             *put = jpeg;
         },
         1, 0},
        // Digests of an older flush: the id's digest is that of the record it held before.
        {"digest of the record the id held before",
         [&](ThumbFixture& f, std::string* put) {
             putAndClose(f, other, kId);
             std::vector<uint8_t> older = KelvoReadBytes(f.dyn + "/thumbs.sums");
             QZRefPtr<ThumbStore> s = f.Open();
             ASSERT_TRUE(s->Remove(kId));
             uint32_t id = kId;
             ASSERT_TRUE(s->Put(&id, jpeg.data(), int32_t(jpeg.size())));
             s->Close();
             KelvoWriteBytes(f.dyn + "/thumbs.sums", older);
             *put = jpeg;
         },
         1, 0},
        // The file's digests are XXH3-64 as the library's baseline entry computes it, whichever
        // entry this build hashes with: what an earlier build wrote costs no decode, and what
        // this one writes is what an earlier one reads.
        {"digests of the baseline XXH3 entry",
         [&](ThumbFixture& f, std::string* put) {
             putAndClose(f, *put = jpeg, kId);
             const QZString sums = KelvoW(f.dyn + "/thumbs.sums");
             const uint64_t baseline = XXH3_64bits(jpeg.data(), jpeg.size());
             QZByteBuffer payload;
             QZTArray<ThumbDigestEntry> entries;
             ASSERT_EQ(QZReadDataFile(sums, &payload), 0);
             ASSERT_TRUE(ReadThumbDigests(payload, &entries));
             ASSERT_EQ(entries.Count(), 1);
             EXPECT_EQ(entries[0].id, kId);
             EXPECT_EQ(entries[0].sum, baseline) << "written";
             QZValueWriter writer;
             writer.WriteUInt32(kThumbDigestsVersion);
             writer.WriteUInt32(1);
             writer.WriteUInt32(kId);
             writer.WriteUInt64(baseline);
             ASSERT_TRUE(QZWriteDataFile(sums, writer.GetData(), writer.GetSize()));
         },
         0, 0},
    };
    for (const Row& row : rows) {
        for (bool damaged : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (damaged ? ", then damaged on disk" : ""));
            ThumbFixture f;
            std::string put;
            row.make(f, &put);
            if (HasFatalFailure()) return;
            if (damaged) DamageOnDisk(f.dyn, kId, put);
            QZRefPtr<ThumbStore> s(new ThumbStore(KelvoW(f.dyn)));
            ASSERT_TRUE(s->Open());
            bool served = false;
            std::string bytes = Served(s.Get(), kId, &served);
            if (damaged) {
                EXPECT_FALSE(served);
                EXPECT_TRUE(bytes.empty());
                EXPECT_EQ(s->GetDecodeCount(), 1u) << "a digest that does not match is no proof";
                continue;
            }
            EXPECT_TRUE(served && bytes == put);
            EXPECT_EQ(s->GetDecodeCount(), row.decodes);
            Served(s.Get(), kId, &served);
            EXPECT_EQ(s->GetDecodeCount(), row.decodes) << "checked once per open";
            s->Close();
            ASSERT_TRUE(s->Open());
            EXPECT_TRUE(Served(s.Get(), kId, &served) == put && served);
            EXPECT_EQ(s->GetDecodeCount(), row.decodes + row.decodesAfterReopen) << "the digest was kept";
        }
    }
}

// What this process put is served undecoded while the store is open; put again under the same
// id, the new bytes are the ones served.
TEST(ThumbStoreTest, ARecordJustPutIsServedWithoutADecode) {
    ThumbFixture f;
    QZRefPtr<ThumbStore> s = f.Open();
    const std::string jpegs[] = {jpegtest::EncodedImage(160, 120), jpegtest::EncodedImage(120, 90)};
    uint32_t id = 0x1235;
    for (const std::string& jpeg : jpegs) {
        s->Remove(id);
        uint32_t put = id;
        ASSERT_TRUE(s->Put(&put, jpeg.data(), int32_t(jpeg.size())));
        ASSERT_EQ(put, id);
        bool served = false;
        EXPECT_TRUE(Served(s.Get(), id, &served) == jpeg);
        EXPECT_TRUE(served);
    }
    EXPECT_EQ(s->GetDecodeCount(), 0u);
}

}  // namespace
