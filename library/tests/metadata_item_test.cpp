/*
 * Checks how metadata items turn into records and back. A record is a version byte of 1, a
 * four-byte seed and an entry scrambled with a key that DeriveThumbKey makes from that seed, so
 * two encodings of one item differ while both decode to the same entry. The Entry helper builds
 * entries byte by byte and wraps them the same way. This lets the tests probe each field in turn:
 * a form byte, a kind, a flags byte with an optional path, then a part with its own version. Any
 * bad or truncated field must make decoding give null.
 */
#include "library/store/metadata_item.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/scrambler.h"
#include "foundation/value_block.h"
#include "library/tests/store_files.h"
#include "library/store/thumb_store.h"

namespace {

// An IFD0 with make, model and orientation, plus an Exif child holding the capture time, so a
// round trip must keep nested IFDs. Text counts include the closing zero, e.g. 6 for "Canon".
QZRefPtr<QZExifTree> SampleTree() {
    QZRefPtr<QZExifTree> tree(new QZExifTree(kQZExifIfd0, false));
    tree->AddEntry(kQZExifTagMake, 2, 6, "Canon");
    tree->AddEntry(kQZExifTagModel, 2, 8, "EOS 5D3");
    uint16_t orientation = 6;
    tree->AddEntry(kQZExifTagOrientation, 3, 1, &orientation);
    QZRefPtr<QZExifTree> exif(new QZExifTree(kQZExifIfdExif, false));
    exif->AddEntry(kQZExifTagDateTimeOriginal, 2, 20, "2024:05:01 10:11:12");
    tree->AddChild(exif.Get());
    return tree;
}

// Serializes only the entry, with no header or scrambling, so items can be compared byte for byte.
std::vector<uint8_t> EntryOf(const MetadataItem* item) {
    QZValueWriter w;
    EXPECT_TRUE(item->WriteEntry(&w));
    return std::vector<uint8_t>(w.GetData(), w.GetData() + w.GetSize());
}

// One item of each kind: a JPEG with path, tree and link payload, an empty JPEG, PNG, GIF and
// other images with a path, and a video whose encoder is an empty string.
std::vector<QZRefPtr<MetadataItem>> EveryKind() {
    std::vector<QZRefPtr<MetadataItem>> items;
    QZRefPtr<JpegMetadataItem> full(new JpegMetadataItem());
    full->SetPath("/photos/2024/IMG_0001.JPG");
    full->SetTree(SampleTree().Get());
    // 14 bytes: two leading bytes plus the 12 characters of "link payload".
    full->GetLinkPayload().SetData("\x01\x02link payload", 14);
    items.push_back(full.Get());
    items.push_back(new JpegMetadataItem());  // no tree, no payload, no path
    for (uint32_t kind : {kMetadataKindPng, kMetadataKindGif, kMetadataKindOther}) {
        QZRefPtr<ImageMetadataItem> image(new ImageMetadataItem(kind));
        image->SetPath("/photos/picture");
        items.push_back(image.Get());
    }
    QZRefPtr<VideoMetadataItem> video(new VideoMetadataItem());
    video->SetPath("/videos/clip.mov");
    video->make = "Apple";
    video->model = "iPhone 12";
    video->encoder = "";
    video->location = "+48.8577+002.2950/";
    items.push_back(video.Get());
    return items;
}

TEST(MetadataItemTest, EveryKindRoundTripsAndEncodingsDifferOnlyInTheirSeed) {
    for (const QZRefPtr<MetadataItem>& item : EveryKind()) {
        SCOPED_TRACE(item->GetKind());
        QZByteBuffer a, b;
        ASSERT_TRUE(item->Encode(&a));
        ASSERT_TRUE(item->Encode(&b));
        ASSERT_GE(a.GetSize(), kMetadataRecordHeader);
        // The first byte is the record version; the version 2 case below shows that anything else
        // is refused.
        EXPECT_EQ(a.GetData()[0], 1);
        // Same item, different bytes: each Encode scrambles under its own seed.
        EXPECT_NE(KelvoBytes(a), KelvoBytes(b));
        for (const QZByteBuffer* record : {&a, &b}) {
            // The asset's format does not matter for an entry that names its kind.
            QZRefPtr<MetadataItem> back = DecodeMetadataRecord(record->GetData(), record->GetSize(), 5);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->GetKind(), item->GetKind());
            EXPECT_EQ(EntryOf(back.Get()), EntryOf(item.Get()));
        }
    }
}

TEST(MetadataItemTest, JpegItemKeepsTreeAndPayload) {
    QZRefPtr<MetadataItem> item = EveryKind()[0];
    QZByteBuffer record;
    ASSERT_TRUE(item->Encode(&record));
    QZRefPtr<MetadataItem> back = DecodeMetadataRecord(record.GetData(), record.GetSize(), 1);
    ASSERT_TRUE(back);
    auto* jpeg = static_cast<JpegMetadataItem*>(back.Get());
    ASSERT_TRUE(jpeg->GetTree());
    QZExifEntry entry;
    ASSERT_TRUE(jpeg->GetTree()->FindTag(kQZExifTagMake, &entry));
    ASSERT_TRUE(jpeg->GetTree()->GetEntry(kQZExifIfdExif, kQZExifTagDateTimeOriginal, &entry));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(jpeg->GetLinkPayload().GetData()), 14),
              std::string("\x01\x02link payload", 14));
    EXPECT_EQ(std::string(back->GetPath().GetText()), "/photos/2024/IMG_0001.JPG");
    // After ReleaseTree, GetTree returns null.
    jpeg->ReleaseTree();
    EXPECT_FALSE(jpeg->GetTree());
}

// Entries made by hand, run through a whole record under some seed.
struct Entry {
    QZValueWriter w;
    Entry& U8(uint8_t v) { w.WriteUInt8(v); return *this; }
    Entry& Var(uint32_t v) { w.WriteVarInt(v); return *this; }
    Entry& Bytes(const void* p, int32_t n) { w.WriteBytes(p, n); return *this; }
    Entry& Text(const char* s) { w.WriteString(QZStringA(s)); return *this; }
    // Byte 0 is 1, the seed follows low byte first, and the entry is scrambled in place from
    // offset 5 with the seed's key; the header itself stays plain.
    std::vector<uint8_t> Record(uint32_t seed = 0xC0FFEE) const {
        std::vector<uint8_t> r = {1, uint8_t(seed), uint8_t(seed >> 8), uint8_t(seed >> 16), uint8_t(seed >> 24)};
        r.insert(r.end(), w.GetData(), w.GetData() + w.GetSize());
        uint8_t key[16];
        DeriveThumbKey(seed, key);
        QZScrambler::Scramble(r.data() + 5, r.size() - 5, r.data() + 5, key);
        return r;
    }
};

// Most hand-made entries use form 4, which names its kind, so the default asset format matters
// only for forms 1 and 2.
QZRefPtr<MetadataItem> Decode(const std::vector<uint8_t>& record, uint32_t assetFormat = 1) {
    return DecodeMetadataRecord(record.data(), int32_t(record.size()), assetFormat);
}

// The stored tree of SampleTree, packed.
std::vector<uint8_t> PackedTree(uint32_t* unpacked) {
    QZValueWriter w;
    // The size before deflating is passed out as U; an entry whose U is one short of it fails to
    // decode.
    QZExifTree::WriteOptional(SampleTree().Get(), &w);
    *unpacked = uint32_t(w.GetSize());
    QZByteBuffer packed;
    // Deflated at level 9; an entry stores U, then P (the packed length), then these bytes.
    QZDeflate(w.GetData(), w.GetSize(), &packed, 9, true);
    return KelvoBytes(packed);
}

TEST(MetadataItemTest, HandMadeEntries) {
    uint32_t u = 0;
    const std::vector<uint8_t> tree = PackedTree(&u);
    const int32_t p = int32_t(tree.size());
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        uint32_t assetFormat;
        int kind;  // 0: null
    };
    std::vector<uint8_t> six(6, 0);
    six[0] = 1;
    // Form 2 takes its kind from the asset format and form 1 reads a video part, while forms 0 and
    // 5 and kinds 0 and 6 are refused. Image parts accept only version 1 and JPEG parts versions 1
    // to 3. A tree needs U at most 1 MiB (so 1048577 fails), and a nonzero P that fits in the
    // entry. Flags 1 adds a length-prefixed path before the part version.
    const Case cases[] = {
        {"exactly the header: no form byte", Entry().Record(), 1, 0},
        {"four bytes", {1, 0, 0, 0}, 1, 0},
        {"record version 2", [&] {
             // A valid entry, refused only because the header byte says version 2.
             std::vector<uint8_t> r = Entry().U8(4).U8(2).U8(0).U8(1).Record();
             r[0] = 2;
             return r;
         }(), 1, 0},
        {"form 2 for a PNG asset: no kind byte", Entry().U8(2).U8(0).U8(1).Record(), 2, 2},
        {"form 1 for a video asset reads a video part", Entry().U8(1).U8(0).U8(1).Text("a").Text("b").Text("c").Text("d").Record(), 4, 4},
        {"form 0", Entry().U8(0).U8(2).U8(0).U8(1).Record(), 1, 0},
        {"form 5", Entry().U8(5).U8(2).U8(0).U8(1).Record(), 1, 0},
        {"kind 6", Entry().U8(4).U8(6).U8(0).U8(1).Record(), 1, 0},
        {"kind 0", Entry().U8(4).U8(0).U8(0).U8(1).Record(), 1, 0},
        {"image part version 0", Entry().U8(4).U8(5).U8(0).U8(0).Record(), 1, 0},
        {"image part version 2", Entry().U8(4).U8(5).U8(0).U8(2).Record(), 1, 0},
        {"jpeg part version 1: no payload", Entry().U8(4).U8(1).U8(0).U8(1).Var(0).Record(), 1, 1},
        {"jpeg part version 2: no payload", Entry().U8(4).U8(1).U8(0).U8(2).Var(0).Record(), 1, 1},
        {"jpeg part version 3 with n = 0", Entry().U8(4).U8(1).U8(0).U8(3).Var(0).Var(0).Record(), 1, 1},
        {"jpeg part version 0", Entry().U8(4).U8(1).U8(0).U8(0).Var(0).Record(), 1, 0},
        {"jpeg part version 4", Entry().U8(4).U8(1).U8(0).U8(4).Var(0).Var(0).Record(), 1, 0},
        {"payload longer than the entry", Entry().U8(4).U8(1).U8(0).U8(3).Var(50).Var(0).Record(), 1, 0},
        {"a tree", Entry().U8(4).U8(1).U8(0).U8(1).Var(u).Var(uint32_t(p)).Bytes(tree.data(), p).Record(), 1, 1},
        {"U above 1 MiB", Entry().U8(4).U8(1).U8(0).U8(1).Var(1048577).Var(uint32_t(p)).Bytes(tree.data(), p).Record(), 1, 0},
        {"P of 0", Entry().U8(4).U8(1).U8(0).U8(1).Var(u).Var(0).Record(), 1, 0},
        {"P past the entry", Entry().U8(4).U8(1).U8(0).U8(1).Var(u).Var(uint32_t(p) + 1).Bytes(tree.data(), p).Record(), 1, 0},
        {"U too small for the tree", Entry().U8(4).U8(1).U8(0).U8(1).Var(u - 1).Var(uint32_t(p)).Bytes(tree.data(), p).Record(), 1, 0},
        {"packed bytes that are no tree", Entry().U8(4).U8(1).U8(0).U8(1).Var(u).Var(3).U8(1).U8(2).U8(3).Record(), 1, 0},
        {"a path", Entry().U8(4).U8(3).U8(1).Text("/a.gif").U8(1).Record(), 1, 3},
        {"a path cut short", Entry().U8(4).U8(3).U8(1).Var(40).U8('/').Record(), 1, 0},
        {"no flags byte at all", Entry().U8(4).U8(2).Record(), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QZRefPtr<MetadataItem> item = Decode(c.record, c.assetFormat);
        // Kind 0 in a case means the decode must give null.
        if (c.kind == 0) {
            EXPECT_FALSE(item);
            continue;
        }
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetKind(), uint32_t(c.kind));
    }
}

TEST(MetadataItemTest, JpegPartVersionsAndTree) {
    // Casts without checking the kind; a null decode stays null, and each result is asserted
    // before use.
    auto jpeg = [](const std::vector<uint8_t>& r) {
        QZRefPtr<MetadataItem> item = Decode(r);
        return QZRefPtr<JpegMetadataItem>(static_cast<JpegMetadataItem*>(item.Get()));
    };
    // Version 3 with both counts 0: no payload and no tree.
    QZRefPtr<JpegMetadataItem> v3 = jpeg(Entry().U8(4).U8(1).U8(0).U8(3).Var(0).Var(0).Record());
    ASSERT_TRUE(v3);
    EXPECT_TRUE(v3->GetLinkPayload().IsEmpty());
    EXPECT_FALSE(v3->GetTree());
    uint32_t u = 0;
    std::vector<uint8_t> tree = PackedTree(&u);
    QZRefPtr<JpegMetadataItem> withTree =
        jpeg(Entry().U8(4).U8(1).U8(0).U8(2).Var(u).Var(uint32_t(tree.size())).Bytes(tree.data(), int32_t(tree.size())).Record());
    ASSERT_TRUE(withTree);
    ASSERT_TRUE(withTree->GetTree());
    QZExifEntry entry;
    EXPECT_TRUE(withTree->GetTree()->FindTag(kQZExifTagModel, &entry));
}

TEST(MetadataItemTest, EveryCutOfAnEntryFailsCleanly) {
    for (const QZRefPtr<MetadataItem>& item : EveryKind()) {
        std::vector<uint8_t> entry = EntryOf(item.Get());
        // Each cut is scrambled as a record of its own: cutting a scrambled record instead would
        // change how its last partial block unscrambles, and garbage may read as a shorter entry.
        for (size_t n = 0; n < entry.size(); ++n)
            EXPECT_FALSE(Decode(Entry().Bytes(entry.data(), int32_t(n)).Record())) << item->GetKind() << " cut at " << n;
        // The whole entry decodes, so each failure above comes from the cut alone.
        EXPECT_TRUE(Decode(Entry().Bytes(entry.data(), int32_t(entry.size())).Record()));
    }
    // A record shorter than its header is refused before anything is read.
    QZByteBuffer record;
    ASSERT_TRUE(EveryKind()[0]->Encode(&record));
    // Every length below the header, 0 included, is refused.
    for (int32_t n = 0; n < kMetadataRecordHeader; ++n) EXPECT_FALSE(DecodeMetadataRecord(record.GetData(), n, 1));
}

TEST(MetadataItemTest, PathStartingWithZeroCountsAsEmpty) {
    QZRefPtr<ImageMetadataItem> item(new ImageMetadataItem(kMetadataKindPng));
    // A path whose first byte is zero is written as no path: form 4, kind 2, flags 0, part version
    // 1.
    item->SetPath(QZStringA("\0abc", 4));
    std::vector<uint8_t> entry = EntryOf(item.Get());
    EXPECT_EQ(entry, (std::vector<uint8_t>{4, 2, 0, 1}));
}

}  // namespace
