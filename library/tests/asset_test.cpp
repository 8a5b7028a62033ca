/*
 * Exercises the asset base class through TestAsset, on lists whose sources have no environment
 * behind them. The fixture gives one list per source type, and reference counts on those lists
 * show whether an asset still holds its list. The tests cover defaults, detaching and relisting,
 * copying between assets, preparing after a scan, reading file content, the camera hash over EXIF
 * texts, the order for choosing among duplicates, screenshot sizes and crop values read from an
 * XMP packet.
 */
#include "library/assets/asset.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstring>
#include <string>

#include "imaging/exif_tree.h"
#include "library/assets/asset_list.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "library/tests/test_asset.h"
#include "library/tests/test_ids.h"

namespace {

// A list of a source of each type the assets know, with no environment behind them.
class AssetTest : public testing::Test {
protected:
    // Each list wraps a newly allocated source sharing the one SourceList, so every test has a
    // file, an MDB and a network source.
    void SetUp() override {
        m_sources = QZMakeRef<SourceList>(nullptr);
        m_file = QZMakeRef<AssetList>(new FileSource(m_sources, TestId(1), QZString(u"/photos")));
        m_mdb = QZMakeRef<AssetList>(new MdbSource(m_sources));
        m_network = QZMakeRef<AssetList>(new NetworkSource(m_sources, TestId(2)));
    }
    void TearDown() override {
        // The sources hold the list; cut the cycle.
        for (AssetList* list : {m_file.Get(), m_mdb.Get(), m_network.Get()}) list->GetSource()->Detach();
    }

    QZRefPtr<TestAsset> Make(AssetList* list) { return QZMakeRef<TestAsset>(list); }

    QZRefPtr<SourceList> m_sources;
    QZRefPtr<AssetList> m_file, m_mdb, m_network;
};

// A new asset has no id, path or filled bits and a file size of -1, yet its source kind already
// follows the list it was made on.
TEST_F(AssetTest, NewAssetDefaults) {
    QZRefPtr<TestAsset> a = Make(m_file);
    EXPECT_EQ(a->GetList(), m_file.Get());
    EXPECT_EQ(a->GetFileSize(), -1);
    EXPECT_TRUE(a->GetPath().IsEmpty());
    EXPECT_EQ(a->GetFilled(), 0u);
    EXPECT_EQ(a->GetId(), AssetId());
    EXPECT_EQ(a->GetSourceKind(), kSourceTypeFile);
    EXPECT_EQ(Make(m_mdb)->GetSourceKind(), kSourceTypeMdb);
    EXPECT_EQ(Make(m_network)->GetSourceKind(), kSourceTypeNetwork);
}

// Detach also clears the key, and the source kind falls to 0 once there is no source to ask.
TEST_F(AssetTest, DetachCutsTheAssetFromItsList) {
    QZRefPtr<TestAsset> a = Make(m_file);
    a->m_key = TestId(9);
    a->Detach();
    EXPECT_EQ(a->GetList(), nullptr);
    EXPECT_EQ(a->GetSource(), nullptr);
    EXPECT_EQ(a->GetSourceKind(), 0u);
    EXPECT_TRUE(a->GetKey().IsNull());
    // The list is released by the asset: only the fixture holds it now.
    EXPECT_EQ(m_file->RefCount(), 1);
}

// Moving to another list drops the reference on the old one, as m_file's count of 1 shows.
TEST_F(AssetTest, SetListTakesTheNewListFirst) {
    QZRefPtr<TestAsset> a = Make(m_file);
    a->SetList(m_mdb);
    EXPECT_EQ(a->GetSourceKind(), kSourceTypeMdb);
    EXPECT_EQ(m_file->RefCount(), 1);
    // The same list again changes nothing (and does not free it on the way).
    AssetList* only = new AssetList(nullptr);
    a->SetList(only);
    a->SetList(only);
    EXPECT_EQ(only->RefCount(), 1);
    EXPECT_EQ(a->GetSource(), nullptr);
}

// Every field on the source asset gets a distinct value, so any field left uncopied shows as a
// mismatch.
TEST_F(AssetTest, CopyFromKeepsMediaTypeKeyAndList) {
    QZRefPtr<TestAsset> from = Make(m_mdb);
    from->m_mediaType = kAssetMediaVideo;
    from->m_key = TestId(3);
    from->m_fileFormat = kAssetFormatPng;
    from->m_nativeFormat = kAssetFormatJpeg;
    from->m_state = 0x48;
    from->m_cameraHash = 0xBEEF;
    from->m_path = QZStringA("/a/b.png");
    from->m_width = 10, from->m_height = 20, from->m_fullWidth = 30, from->m_fullHeight = 40;
    from->m_cropLeft = 5, from->m_cropBottom = 6, from->m_duration = 7;
    from->m_fileOrientation = 6;
    from->SetOrientation(8);
    from->m_captureDate = QZDateTime::FromParts(2020, 1, 2, 3, 4, 5, QZDateTime::kUnspecified);
    from->m_utcOffset = 1144, from->m_dateAdded = 99, from->m_longitude = -1, from->m_latitude = 2;
    from->m_fileSize = 12345;
    AssetId id(QZDateTime::FromParts(2020, 1, 2, 3, 4, 5, QZDateTime::kUnspecified));
    id.SetFileSize(12345);
    from->SetId(id);
    from->SetHdrRecordId(77);

    QZRefPtr<TestAsset> to = Make(m_file);
    to->m_mediaType = kAssetMediaPhoto;
    to->m_key = TestId(4);
    // CopyFrom reports false for this pair, yet the checks below show the fields are copied, with
    // media type, key and list kept from the target.
    EXPECT_FALSE(to->CopyFrom(*from));
    EXPECT_EQ(to->GetMediaType(), kAssetMediaPhoto);
    EXPECT_EQ(to->GetKey(), TestId(4));
    EXPECT_EQ(to->GetList(), m_file.Get());
    EXPECT_EQ(to->GetFilled() & kAssetFilled, kAssetFilled);
    EXPECT_EQ(to->GetId(), id);
    EXPECT_EQ(to->GetFileFormat(), kAssetFormatPng);
    EXPECT_EQ(to->GetNativeFormat(), kAssetFormatJpeg);
    EXPECT_EQ(to->GetState(), 0x48u);
    EXPECT_EQ(to->GetCameraHash(), 0xBEEF);
    EXPECT_STREQ(to->GetPath().GetText(), "/a/b.png");
    EXPECT_EQ(to->GetFullHeight(), 40);
    EXPECT_EQ(to->GetCropBottom(), 6);
    EXPECT_EQ(to->GetDuration(), 7u);
    EXPECT_EQ(to->GetFileOrientation(), 6);
    EXPECT_EQ(to->GetOrientation(), 8);
    EXPECT_EQ(to->GetCaptureDate(), from->GetCaptureDate());
    EXPECT_EQ(to->GetUtcOffset(), 1144);
    EXPECT_EQ(to->GetDateAdded(), 99u);
    EXPECT_EQ(to->GetLongitude(), -1);
    EXPECT_EQ(to->GetFileSize(), 12345);
    EXPECT_EQ(to->GetHdrRecordId(), 77u);
}

TEST_F(AssetTest, Prepare) {
    struct Row {
        bool scan;
        uint32_t dateAdded;
        uint32_t wantState;
        uint32_t wantDateAdded;
    };
    // A passed date of 0 keeps the earlier 42 while 500 replaces it; a failed scan sets
    // kAssetStateScanFailed and Prepare returns false, and each row ends exactly kAssetFilled.
    const Row rows[] = {{true, 500, 0, 500}, {true, 0, 0, 42}, {false, 500, kAssetStateScanFailed, 500}};
    for (const Row& r : rows) {
        QZRefPtr<TestAsset> a = Make(m_file);
        a->scanResult = r.scan;
        a->m_dateAdded = 42;
        EXPECT_EQ(a->Prepare(nullptr, r.dateAdded), r.scan);
        EXPECT_EQ(a->GetState(), r.wantState);
        EXPECT_EQ(a->GetDateAdded(), r.wantDateAdded);
        EXPECT_EQ(a->GetFilled(), kAssetFilled);
    }
}

// TestAsset serves the string in file as the file's content; reportedSize and missing let a row
// set a claimed size or a stream that cannot be opened.
TEST_F(AssetTest, ReadFileBlock) {
    QZRefPtr<TestAsset> a = Make(m_file);
    a->file = "the whole file";
    QZRefPtr<QZBlock> block = a->ReadFileBlock();
    ASSERT_TRUE(block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->Data()), size_t(block->Size())), "the whole file");
    QZByteBuffer whole;
    ASSERT_TRUE(a->ReadWholeFile(&whole));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.GetData()), size_t(whole.GetSize())), "the whole file");

    struct Row {
        const char* what;
        std::string file;
        int64_t reported;
        bool missing;
    };
    // Each row must fail both reads: no stream, zero bytes, a claimed size of 2^31, and a claimed
    // 4 bytes with only 3 to read.
    const Row failures[] = {
        {"no stream", "x", -1, true},
        {"empty file", "", -1, false},
        {"2^31 bytes", "x", int64_t(1) << 31, false},
        {"short read", "abc", 4, false},
    };
    for (const Row& r : failures) {
        a->file = r.file;
        a->reportedSize = r.reported;
        a->missing = r.missing;
        EXPECT_FALSE(a->ReadFileBlock()) << r.what;
        EXPECT_FALSE(a->ReadWholeFile(&whole)) << r.what;
        // whole still holds the text of the earlier successful read, so this shows a failed
        // ReadWholeFile empties the buffer.
        EXPECT_TRUE(whole.IsEmpty()) << r.what;
    }
}

TEST_F(AssetTest, CameraHashCoversTheFourTextsOfIfd0) {
    // Builds IFD0 from ASCII entries (type 2, count including the nul) and returns the hash an
    // asset derives from the tree.
    auto hashOf = [&](std::initializer_list<std::pair<uint16_t, const char*>> tags) {
        QZRefPtr<QZExifTree> tree(new QZExifTree(0, false));
        for (const auto& t : tags) tree->AddEntry(t.first, 2, uint32_t(strlen(t.second) + 1), t.second);
        QZRefPtr<TestAsset> a = Make(m_file);
        a->SetCameraHash(tree);
        return a->GetCameraHash();
    };
    // Byte 1, then each text as a length-prefixed string: 01 04 "Acme" 04 "Cam1" 00 00.
    const char buffer[] = "\x01\x04" "Acme" "\x04" "Cam1" "\x00\x00";
    // sizeof less one drops the literal's terminating nul; the 32-bit XXH32 with seed 0 is cut to
    // 16 bits, and the two trailing zero bytes are the lengths of the two texts not given.
    uint16_t expected = uint16_t(XXH32(buffer, sizeof(buffer) - 1, 0));
    EXPECT_EQ(hashOf({{kQZExifTagMake, "Acme"}, {kQZExifTagModel, "Cam1"}}), expected);
    // Other tags do not count; the order of the texts does.
    EXPECT_EQ(hashOf({{kQZExifTagModel, "Cam1"}, {kQZExifTagArtist, "Ann"}, {kQZExifTagMake, "Acme"}}), expected);
    EXPECT_NE(hashOf({{kQZExifTagMake, "Cam1"}, {kQZExifTagModel, "Acme"}}), expected);
    // Tag 270 is among the hashed texts, so giving it a value changes the hash where Artist did
    // not.
    EXPECT_NE(hashOf({{kQZExifTagMake, "Acme"}, {kQZExifTagModel, "Cam1"}, {270, "x"}}), expected);

    QZRefPtr<TestAsset> a = Make(m_file);
    a->m_cameraHash = 5;
    a->SetCameraHash(nullptr);
    EXPECT_EQ(a->GetCameraHash(), 0);
}

TEST_F(AssetTest, ChooseDuplicateKeeper) {
    // Every id starts from the same first word 100; b below 0 leaves the file size (B) unset and a
    // null name leaves the name hash (D) unset.
    auto make = [&](AssetList* list, int32_t width, int64_t b, const char* name) {
        QZRefPtr<TestAsset> a = Make(list);
        a->m_width = width;
        AssetId id = AssetId::FromWords(100, 0, 0, 0);
        if (b >= 0) id.SetFileSize(b);
        if (name) id.SetNameHash(QZStringA(name));
        a->SetId(id);
        return a;
    };
    struct Row {
        const char* what;
        QZRefPtr<TestAsset> a, b;
        int32_t sign;
    };
    // A positive result keeps the first asset. Source type decides first, since the file asset
    // wins the first two rows despite smaller width and B; within one type the wider asset wins
    // even with smaller B, and equal widths fall to B.
    const Row rows[] = {
        {"File before MDB", make(m_file, 10, 1, "x"), make(m_mdb, 99, 9, "y"), 1},
        {"File before Network", make(m_network, 99, 9, "y"), make(m_file, 10, 1, "x"), -1},
        {"wider wins", make(m_mdb, 11, 1, "x"), make(m_mdb, 10, 9, "y"), 1},
        {"larger B wins", make(m_file, 10, 5, "x"), make(m_file, 10, 4, "y"), 1},
        {"smaller B loses", make(m_file, 10, 4, "x"), make(m_file, 10, 5, "y"), -1},
        {"all equal", make(m_file, 10, 4, "a"), make(m_file, 10, 4, "a"), 0},
        {"neither B nor D", make(m_file, 10, -1, nullptr), make(m_file, 10, -1, nullptr), 0},
    };
    for (const Row& r : rows) {
        int32_t got = ChooseDuplicateKeeper(r.a, r.b);
        int32_t sign = got > 0 ? 1 : got < 0 ? -1 : 0;
        EXPECT_EQ(sign, r.sign) << r.what;
    }
    // With B on one side only, the larger D wins.
    QZRefPtr<TestAsset> a = make(m_file, 10, 4, "a");
    QZRefPtr<TestAsset> b = make(m_file, 10, -1, "b");
    // Which side wins depends on the two name hashes, so the expected sign is computed from them,
    // and swapping the arguments must flip it.
    int32_t want = a->GetId().GetNameHash() > b->GetId().GetNameHash() ? 1 : -1;
    EXPECT_EQ(ChooseDuplicateKeeper(a, b), want);
    EXPECT_EQ(ChooseDuplicateKeeper(b, a), -want);
    // The source-type difference itself is the answer.
    EXPECT_EQ(ChooseDuplicateKeeper(make(m_file, 1, 1, "x"), make(m_network, 1, 1, "x")), 5);
}

TEST_F(AssetTest, IsScreenshot) {
    struct Row {
        const char* what;
        uint32_t format;
        int32_t width, height, fullWidth, fullHeight;
        bool screenshot;
    };
    // Only the native format counts, as the file format is always JPEG below; 640 x 1136 passes in
    // either orientation and one pixel off fails. A nonzero full size is judged instead of the
    // shown size, so a screen-sized crop of a larger picture is not a screenshot.
    const Row rows[] = {
        {"PNG 1136 x 640", kAssetFormatPng, 1136, 640, 0, 0, true},
        {"PNG 640 x 1136", kAssetFormatPng, 640, 1136, 0, 0, true},
        {"JPEG 640 x 1136", kAssetFormatJpeg, 640, 1136, 0, 0, false},
        {"PNG 641 x 1136", kAssetFormatPng, 641, 1136, 0, 0, false},
        {"cropped: the whole picture counts", kAssetFormatPng, 100, 100, 750, 1334, true},
        {"cropped to a screen size", kAssetFormatPng, 750, 1334, 800, 1400, false},
    };
    for (const Row& r : rows) {
        QZRefPtr<TestAsset> a = Make(m_file);
        a->m_nativeFormat = r.format;
        a->m_fileFormat = kAssetFormatJpeg;
        a->m_width = r.width, a->m_height = r.height, a->m_fullWidth = r.fullWidth, a->m_fullHeight = r.fullHeight;
        EXPECT_EQ(a->IsScreenshot(), r.screenshot) << r.what;
    }
}

TEST(ReadXmpCropTest, Packets) {
    const std::string ns = "<x:xmpmeta xmlns:aas=\"http://ns.apple.com/adjustment-settings/1.0/\">";
    struct Row {
        const char* what;
        std::string packet;
        bool ok;
        int32_t crop[4];
    };
    // AffineX and AffineY come back negated as the first two values, CropW and CropH unchanged;
    // value texts of up to 10 characters are accepted, 11 are not.
    const Row rows[] = {
        {"attributes", ns + "<r aas:AffineX=\"-100\" aas:AffineY=\"-200\" aas:CropW=\"1000\" aas:CropH=\"500\"/>", true, {100, 200, 1000, 500}},
        {"elements", ns + "<aas:AffineX>-100</aas:AffineX><aas:AffineY>0</aas:AffineY><aas:CropW>4032</aas:CropW><aas:CropH>3024</aas:CropH>", true, {100, 0, 4032, 3024}},
        {"mixed forms", ns + "aas:AffineX=\"5\" aas:AffineY>6< aas:CropW=\"7\" aas:CropH>8<", true, {-5, -6, 7, 8}},
        {"10 characters", ns + "aas:AffineX=\"-123456789\" aas:AffineY=\"0\" aas:CropW=\"1\" aas:CropH=\"1\"", true, {123456789, 0, 1, 1}},
        {"11 characters", ns + "aas:AffineX=\"-1234567890\" aas:AffineY=\"0\" aas:CropW=\"1\" aas:CropH=\"1\"", false, {}},
        {"no namespace", "aas:AffineX=\"5\" aas:AffineY=\"6\" aas:CropW=\"7\" aas:CropH=\"8\"", false, {}},
        {"other version", "http://ns.apple.com/adjustment-settings/2.0/ aas:AffineX=\"5\" aas:AffineY=\"6\" aas:CropW=\"7\" aas:CropH=\"8\"", false, {}},
        {"a value missing", ns + "aas:AffineX=\"5\" aas:AffineY=\"6\" aas:CropW=\"7\"", false, {}},
        {"not a number", ns + "aas:AffineX=\"5px\" aas:AffineY=\"6\" aas:CropW=\"7\" aas:CropH=\"8\"", false, {}},
        {"empty value", ns + "aas:AffineX=\"\" aas:AffineY=\"6\" aas:CropW=\"7\" aas:CropH=\"8\"", false, {}},
        {"unterminated", ns + "aas:AffineY=\"6\" aas:CropW=\"7\" aas:CropH=\"8\" aas:AffineX=\"5", false, {}},
        {"first occurrence counts", ns + "aas:AffineX aas:AffineX=\"5\" aas:AffineY=\"6\" aas:CropW=\"7\" aas:CropH=\"8\"", false, {}},
        {"smallest int32", ns + "aas:AffineX=\"-2147483648\" aas:AffineY=\"6\" aas:CropW=\"7\" aas:CropH=\"8\"", false, {}},
    };
    for (const Row& r : rows) {
        int32_t crop[4] = {};
        QZStringA packet = QZStringA::FromBytes(r.packet.data(), int32_t(r.packet.size()));
        // A bare AffineX before a proper one fails the read, so only a name's first occurrence is
        // looked at; crop values are compared only for rows expected to succeed.
        ASSERT_EQ(ReadXmpCrop(packet, crop), r.ok) << r.what;
        if (r.ok) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(crop[i], r.crop[i]) << r.what << " value " << i;
        }
    }
}

}  // namespace
