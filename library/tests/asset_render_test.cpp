/*
 * Tests how a file asset renders previews, aspect crops, HDR data and thumbnails through
 * RenderPreview and GetOrMakeThumbnail, using JPEGs built in memory and written into the fixture's
 * folder. SpyAsset wraps GetPreview to count decodes, record the decoded size and optionally
 * sleep. That lets tests show when no decode happened, which JPEG scale was picked, and that
 * concurrent callers share one thumbnail decode. Spy writes the bytes, scans them with Prepare and
 * returns the asset. ComputeAspectCrop and CropToAsset are checked directly with worked
 * rectangles.
 */
#include "library/assets/asset_render.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/testing/jpeg_file_builder.h"
#include "library/limits.h"
#include "library/render_request.h"
#include "library/store/dyn_data.h"
#include "library/store/thumb_store.h"
#include "library/tests/file_asset_fixture.h"
#include "library/tests/store_files.h"
#include "library/tests/test_asset.h"
#include "library/thumbnail_maker.h"

namespace {

// A file asset that notes what its preview decodes to, and can hold the decode for a while so
// that concurrent callers overlap.
class SpyAsset : public FileAsset {
public:
    using FileAsset::FileAsset;
    QZRefPtr<QZPicture> GetPreview(int32_t* orientation, bool thumbnailMode, int32_t boxWidth, int32_t boxHeight,
                                   QZJpegScaleCallback scale, void* scaleArg, QZProgressCallback cancel,
                                   void* cancelArg) override {
        // Counted before the base decode, so a call whose decode then fails still counts.
        ++calls;
        // Sleeping before the decode widens the window in which concurrent renders overlap.
        if (holdMs) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        QZRefPtr<QZPicture> p =
            FileAsset::GetPreview(orientation, thumbnailMode, boxWidth, boxHeight, scale, scaleArg, cancel, cancelArg);
        if (p) {
            decodedWidth = p->Width();
            decodedHeight = p->Height();
        }
        return p;
    }
    // The counters are atomic because the concurrent test calls GetPreview from several threads;
    // holdMs is set before those threads start.
    std::atomic<int> calls{0};
    int holdMs = 0;
    std::atomic<int32_t> decodedWidth{0};
    std::atomic<int32_t> decodedHeight{0};
};

QZRefPtr<QZPicture> DecodeJpeg(const QZByteBuffer& bytes) {
    return QZDecodeJpegFromMemory(bytes.GetData(), bytes.GetSize());
}

// The bytes are a JPEG of exactly that size.
void ExpectJpegOfSize(const QZByteBuffer& bytes, int32_t width, int32_t height) {
    QZRefPtr<QZPicture> p = DecodeJpeg(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Width(), width);
    EXPECT_EQ(p->Height(), height);
}

std::string Bytes(const QZByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetSize()));
}

// A picture whose red and green give each pixel's column and row.
QZRefPtr<QZPicture> CoordinatePicture(int32_t width, int32_t height) {
    QZRefPtr<QZPicture> p = QZCreatePicture(kQZFormatRGB, width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* px = p->GetRow(y) + 3 * x;
            px[0] = uint8_t(x);
            px[1] = uint8_t(y);
            px[2] = 0;
        }
    return p;
}

class AssetRenderTest : public FileAssetFixture {
protected:
    // Deactivates the list before the base fixture's own teardown runs.
    void TearDown() override {
        m_list->Deactivate();
        FileAssetFixture::TearDown();
    }

    // A scanned spy asset of the bytes.
    QZRefPtr<SpyAsset> Spy(const std::string& name, const std::string& bytes, uint32_t format = kAssetFormatJpeg) {
        // Prepare scans the file straight away, so a test can check right after Spy returns
        // whether a thumbnail was adopted.
        std::string path = Put(name, bytes);
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        QZRefPtr<SpyAsset> a = QZMakeRef<SpyAsset>(m_list.Get(), kAssetMediaPhoto, format, TestWide(path),
                                                   int64_t(st.st_size), QZDateTime());
        a->Prepare(nullptr, 0);
        return a;
    }

    static QZRefPtr<RenderRequest> Picture(int32_t width, int32_t height, int32_t quality, bool upright = false) {
        QZRefPtr<RenderRequest> r(new RenderRequest());
        r->wantPicture = true;
        r->width = width;
        r->height = height;
        r->quality = quality;
        r->upright = upright;
        return r;
    }
};

TEST_F(AssetRenderTest, QualityZeroDeliversTheFileAndTheAssetSizeWhateverTheRequestedSize) {
    std::string file = jpegtest::EncodedImage(64, 48);
    QZRefPtr<SpyAsset> a = Spy("a.jpg", file);
    // Width -5 and height 0 would be refused at any nonzero quality. Quality 0 skips both the size
    // check and the decode: calls stays 0 and the reported size is the asset's 64x48.
    QZRefPtr<RenderRequest> r = Picture(-5, 0, 0);
    ASSERT_TRUE(a->RenderPreview(r));
    EXPECT_EQ(Bytes(r->pictureBytes), file);
    EXPECT_EQ(r->pictureWidth, 64);
    EXPECT_EQ(r->pictureHeight, 48);
    EXPECT_EQ(a->calls, 0);
}

TEST_F(AssetRenderTest, LargeJpegIsDecodedAtTheSmallestScaleThatReachesTheBoxThenScaledExactly) {
    QZRefPtr<SpyAsset> a = Spy("big.jpg", jpegtest::EncodedImage(4000, 3000, 70));
    QZRefPtr<RenderRequest> r = Picture(400, 300, 80);
    ASSERT_TRUE(a->RenderPreview(r));
    // 1/8 of 4000x3000 is 500x375, which still covers the 400x300 box; the exact 400x300 then
    // comes from scaling, not from the decode.
    EXPECT_EQ(a->decodedWidth, 500);
    EXPECT_EQ(a->decodedHeight, 375);
    ExpectJpegOfSize(r->pictureBytes, 400, 300);
    EXPECT_EQ(r->pictureWidth, 400);
    EXPECT_EQ(r->pictureHeight, 300);
}

TEST_F(AssetRenderTest, OrientationTurnsThePictureOnlyWhenUprightIsAsked) {
    struct Case {
        int32_t orientation;
        bool upright;
        int32_t width, height;
    } cases[] = {{6, true, 300, 400}, {6, false, 400, 300}, {8, true, 300, 400}, {3, true, 400, 300},
                 {1, true, 400, 300}};
    QZRefPtr<SpyAsset> a = Spy("o.jpg", jpegtest::EncodedImage(800, 600));
    for (const Case& c : cases) {
        // Orientations 6 and 8 swap the sides when upright is set, so the 400x300 box becomes 300
        // wide and 400 high. Orientations 3 and 1 keep the shape. Without upright the stored shape
        // is kept whatever the orientation.
        a->SetOrientation(c.orientation);
        QZRefPtr<RenderRequest> r = Picture(400, 300, 75, c.upright);
        ASSERT_TRUE(a->RenderPreview(r));
        SCOPED_TRACE(testing::Message() << c.orientation << " " << c.upright);
        ExpectJpegOfSize(r->pictureBytes, c.width, c.height);
        EXPECT_EQ(r->pictureWidth, c.width);
        EXPECT_EQ(r->pictureHeight, c.height);
    }
}

// A JPEG's preview, decoded as its file is read, is the picture its whole bytes decode to, for
// files larger and smaller than a read block, a file cut short or emptied after the scan, and
// none when the file is gone.
TEST_F(AssetRenderTest, AJpegPreviewReadFromItsFileIsWhatItsWholeBytesDecodeTo) {
    const std::string large = jpegtest::EncodedImage(4000, 3000, 70);
    struct Case {
        const char* what;
        std::string scanned;
        std::string later;  // the file's bytes when the preview is made
        bool removed;
        bool decodes;
    } cases[] = {
        {"large", large, large, false, true},
        {"small", jpegtest::EncodedImage(64, 48), jpegtest::EncodedImage(64, 48), false, true},
        {"cut short after the scan", large, large.substr(0, large.size() * 7 / 10), false, true},
        {"emptied after the scan", large, "", false, false},
        {"removed after the scan", large, "", true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "p" + std::to_string(n++) + ".jpg";
        QZRefPtr<SpyAsset> a = Spy(name, c.scanned);
        // Put overwrites the scanned file with the later bytes, so the preview reads a file that
        // changed after Prepare.
        std::string path = Put(name, c.later);
        if (c.removed) ASSERT_EQ(::unlink(path.c_str()), 0);
        int32_t wanted[2] = {400, 300};
        QZByteBuffer whole;
        // The expected picture is decoded from the whole file in memory with the same scale picker
        // and box, then cut by the asset's crop. It is null when the file cannot be read.
        QZRefPtr<QZPicture> expected =
            a->ReadWholeFile(&whole)
                ? CropToAsset(*a, DecodePreviewBytes(whole, kAssetFormatJpeg, PickJpegDecodeScale, wanted, nullptr,
                                                     nullptr))
                : nullptr;
        int32_t orientation = 0;
        QZRefPtr<QZPicture> got =
            a->GetPreview(&orientation, false, 400, 300, PickJpegDecodeScale, wanted, nullptr, nullptr);
        ASSERT_EQ(bool(got), c.decodes);
        ASSERT_EQ(bool(expected), c.decodes);
        if (!got) continue;
        EXPECT_EQ(orientation, a->GetOrientation());
        ASSERT_EQ(got->Width(), expected->Width());
        ASSERT_EQ(got->Height(), expected->Height());
        ASSERT_EQ(got->Format(), expected->Format());
        // Pixel bytes must match exactly, so decoding while reading equals the whole-buffer
        // decode, even for the file cut to 70% of its bytes.
        EXPECT_EQ(std::memcmp(got->GetBits(), expected->GetBits(), size_t(got->ByteSize())), 0);
    }
}

TEST_F(AssetRenderTest, AFileThatDoesNotDecodeGivesAGreyPictureOfTheRequestedSize) {
    QZRefPtr<SpyAsset> a = Spy("broken.jpg", std::string("\xFF\xD8\xFF\xE0 not really a photo", 24));
    QZRefPtr<RenderRequest> r = Picture(120, 90, 90);
    // A file that does not decode still succeeds: the result is grey at exactly the requested
    // size.
    ASSERT_TRUE(a->RenderPreview(r));
    QZRefPtr<QZPicture> out = DecodeJpeg(r->pictureBytes);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Width(), 120);
    ASSERT_EQ(out->Height(), 90);
    // Nine sample points; the tolerance of 2 allows for JPEG rounding of the flat grey.
    for (int32_t y : {0, 45, 89})
        for (int32_t x : {0, 60, 119})
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(out->GetRow(y)[3 * x + c], kRenderStandInGrey, 2);
}

TEST_F(AssetRenderTest, SizesOfZeroOrLessOrPastTheCapsAreRefusedBeforeDecoding) {
    QZRefPtr<SpyAsset> a = Spy("s.jpg", jpegtest::EncodedImage(64, 48));
    struct Case {
        int32_t width, height;
    } pictures[] = {{0, 10}, {10, 0}, {-1, 10}, {kRenderMaxSide + 1, 1}, {8192, 8192}, {INT32_MAX, INT32_MAX}};
    // Each size is zero, negative, or past kRenderMaxSide or another cap. It is tried as a picture
    // request here and as an aspect-crop request below, and neither may produce bytes.
    for (const Case& c : pictures) {
        QZRefPtr<RenderRequest> r = Picture(c.width, c.height, 80);
        EXPECT_FALSE(a->RenderPreview(r)) << c.width << "x" << c.height;
        EXPECT_TRUE(r->pictureBytes.IsEmpty());
    }
    for (const Case& c : pictures) {
        QZRefPtr<RenderRequest> r(new RenderRequest());
        r->wantAspectCrop = true;
        r->aspectWidth = c.width;
        r->aspectHeight = c.height;
        r->aspectQuality = 80;
        EXPECT_FALSE(a->RenderPreview(r)) << c.width << "x" << c.height;
        EXPECT_TRUE(r->aspectBytes.IsEmpty());
    }
    // None of the twelve refused requests reached GetPreview, so the checks run before any decode.
    EXPECT_EQ(a->calls, 0);
}

TEST(ComputeAspectCropTest, CentresTheRatioInTheBox) {
    struct Case {
        double ratio;
        int32_t width, height;
        bool inset;
        float zoom;
        int32_t rect[4];
    } cases[] = {
        {1.0, 1000, 600, true, 1.0f, {221, 21, 558, 558}},  // 3.5% margin of the shorter side
        {1.0, 1000, 600, false, 1.0f, {200, 0, 600, 600}},
        {1.0, 1000, 600, true, 0.0f, {200, 0, 600, 600}},    // no zoom, no margin
        {2.0, 600, 1000, false, 1.0f, {0, 350, 600, 300}},   // wider than the box: full width
        {0.5, 1000, 600, false, 1.0f, {350, 0, 300, 600}},
        {1.0, 5, 5, true, 10.0f, {0, 0, 5, 5}},              // the margin would leave nothing
        {1000.0, 100, 100, false, 1.0f, {0, 49, 100, 1}},    // never thinner than a pixel
        {0.0, 100, 80, false, 1.0f, {0, 0, 100, 80}},        // no usable ratio
    };
    // rect is left, top, width, height. With inset, 3.5% of the shorter side 600 is 21, so the
    // square is 600 - 42 = 558 at left (1000 - 558) / 2 = 221, top 21. Ratio 2.0 in 600x1000 gives
    // 600x300 at top (1000 - 300) / 2 = 350.
    for (const Case& c : cases) {
        int32_t rect[4];
        ComputeAspectCrop(c.ratio, c.width, c.height, c.inset, c.zoom, rect);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(rect[i], c.rect[i]) << c.ratio << " " << c.width << "x" << c.height;
    }
}

TEST(CropToAssetTest, TheCropKeptFromTheBottomCutsRowsCountedFromTheTop) {
    QZRefPtr<TestAsset> a(new TestAsset(nullptr));
    a->m_fullWidth = 200;
    a->m_fullHeight = 160;
    a->m_cropLeft = 10;
    a->m_cropBottom = 30;
    a->m_width = 50;
    a->m_height = 40;
    struct Case {
        int32_t pictureWidth, pictureHeight;
        int32_t left, top, width, height;
    } cases[] = {{200, 160, 10, 90, 50, 40}, {100, 80, 5, 45, 25, 20}};
    // The crop's top is counted from the bottom: 160 - 30 - 40 = 90. A picture at half the full
    // size takes every value halved: left 5, top 45, size 25x20.
    for (const Case& c : cases) {
        QZRefPtr<QZPicture> cut = CropToAsset(*a, CoordinatePicture(c.pictureWidth, c.pictureHeight));
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->Width(), c.width);
        EXPECT_EQ(cut->Height(), c.height);
        EXPECT_EQ(cut->GetRow(0)[0], c.left);
        EXPECT_EQ(cut->GetRow(0)[1], c.top);
    }
    // A crop that runs over the edge moves back inside; one that leaves nothing gives null.
    a->m_cropLeft = 180;
    // Left 180 plus width 50 passes the 200-pixel edge, so the crop is moved back to 200 - 50 =
    // 150.
    QZRefPtr<QZPicture> moved = CropToAsset(*a, CoordinatePicture(200, 160));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->GetRow(0)[0], 150);
    // A zero width leaves nothing to cut, so CropToAsset returns null.
    a->m_width = 0;
    EXPECT_FALSE(CropToAsset(*a, CoordinatePicture(200, 160)));
}

TEST_F(AssetRenderTest, AThumbnailMadeBeforeActivationWaitsAndIsDeliveredAsStoredOrUpright) {
    QZRefPtr<SpyAsset> a = Spy("t.jpg", jpegtest::EncodedImage(64, 48));
    // Before Activate the made thumbnail waits in the pending queue and ReadStoredThumbnail finds
    // nothing; Activate writes it out and empties the queue.
    ASSERT_TRUE(a->MakeThumbnail(CoordinatePicture(160, 120), 6));
    EXPECT_EQ(m_list->GetPendingThumbnailCount(), 1);
    ThumbnailResult stored;
    EXPECT_FALSE(ReadStoredThumbnail(a, &stored));

    m_list->Activate();
    EXPECT_EQ(m_list->GetPendingThumbnailCount(), 0);
    ASSERT_TRUE(ReadStoredThumbnail(a, &stored));
    EXPECT_EQ(stored.width, 160);
    EXPECT_EQ(stored.height, 120);
    EXPECT_EQ(stored.orientation, 6u);

    QZRefPtr<RenderRequest> r(new RenderRequest());
    r->wantThumbnail = true;
    // Without upright, the stored JPEG bytes are passed through along with their orientation.
    ASSERT_TRUE(a->RenderPreview(r));
    EXPECT_EQ(Bytes(r->thumbnailBytes), Bytes(stored.bytes));
    EXPECT_EQ(r->thumbnailOrientation, 6u);

    r = new RenderRequest();
    r->wantThumbnail = true;
    r->upright = true;
    // With upright, the 160x120 thumbnail is re-encoded turned by orientation 6, so it is 120x160
    // and reported as orientation 1.
    ASSERT_TRUE(a->RenderPreview(r));
    ExpectJpegOfSize(r->thumbnailBytes, 120, 160);
    EXPECT_EQ(r->thumbnailWidth, 120);
    EXPECT_EQ(r->thumbnailHeight, 160);
    EXPECT_EQ(r->thumbnailOrientation, 1u);
}

TEST_F(AssetRenderTest, AnExifThumbnailOfThePicturesShapeIsAdoptedAtTheScanOfAnUneditedPhoneCapture) {
    struct Case {
        const char* what;
        int32_t width, height;
        const char* make;
        const char* model;
        const char* software;
        // The crop's width in an adjustment packet (x and y 0, height 480); 0 for no packet.
        int32_t cropWidth;
        bool adopted;
    } cases[] = {
        {"phone capture", 160, 120, "Apple", "iPhone 12", "14.2", 0, true},
        {"smallest width", 128, 96, "Apple", "iPhone 12", "14.2", 0, true},
        {"other shape", 160, 90, "Apple", "iPhone 12", "14.2", 0, false},
        {"too narrow", 120, 90, "Apple", "iPhone 12", "14.2", 0, false},
        {"too high", 320, 256, "Apple", "iPhone 12", "14.2", 0, false},
        {"other camera", 160, 120, "Canon", "EOS 5D", "1.0", 0, false},
        {"no camera", 160, 120, nullptr, nullptr, nullptr, 0, false},
        {"edited since", 160, 120, "Apple", "iPhone 12", "Photos 4.0", 0, false},
        {"cropped", 160, 120, "Apple", "iPhone 12", "14.2", 320, false},
        {"crop past the edge", 160, 120, "Apple", "iPhone 12", "14.2", 900, false},
        {"crop of nothing", 160, 120, "Apple", "iPhone 12", "14.2", -5, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // EXIF IFD0 gets the optional camera fields and an embedded thumbnail, with an optional
        // XMP crop packet, around a 640x480 main image. Only the 160x120 and 128x96 thumbnails,
        // matching that image's shape, are adopted, and only with the matching make, model and
        // software and no crop.
        jpegtest::TiffBuilder tiff(false);
        if (c.make) tiff.Ascii(jpegtest::kIfd0, kQZExifTagMake, c.make);
        if (c.model) tiff.Ascii(jpegtest::kIfd0, kQZExifTagModel, c.model);
        if (c.software) tiff.Ascii(jpegtest::kIfd0, kQZExifTagSoftware, c.software);
        tiff.Thumbnail(jpegtest::EncodedImage(c.width, c.height));
        std::vector<std::string> segments = {jpegtest::ExifSegment(tiff.Build())};
        if (c.cropWidth != 0)
            segments.push_back(jpegtest::XmpSegment(
                kXmpNamespace, std::string("<r xmlns:aas=\"") + kAppleNamespace +
                                   "\" aas:AffineX=\"0\" aas:AffineY=\"0\" aas:CropW=\"" +
                                   std::to_string(c.cropWidth) + "\" aas:CropH=\"480\"/>"));
        std::string file = jpegtest::Jpeg(segments, jpegtest::EncodedImage(640, 480));
        // The list is not activated, so an adopted thumbnail shows up as one more pending
        // thumbnail rather than as a stored record.
        const int32_t before = m_list->GetPendingThumbnailCount();
        QZRefPtr<SpyAsset> a = Spy("e" + std::to_string(n++) + ".jpg", file);
        EXPECT_EQ(m_list->GetPendingThumbnailCount() - before, c.adopted ? 1 : 0);
    }
}

TEST_F(AssetRenderTest, HdrDataAndAspectCropAreDelivered) {
    QZRefPtr<SpyAsset> a = Spy("h.jpg", jpegtest::EncodedImage(640, 480));
    // The scan kept an HDR record for this JPEG; RenderPreview must copy it byte for byte.
    ASSERT_NE(a->GetHdrRecordId(), 0u);
    QZRefPtr<RenderRequest> r(new RenderRequest());
    r->wantHdrData = true;
    r->wantAspectCrop = true;
    r->aspectWidth = 100;
    r->aspectHeight = 100;
    r->aspectQuality = 500;  // used as 100
    ASSERT_TRUE(a->RenderPreview(r));
    QZByteBuffer raw;
    ASSERT_TRUE(m_hdr->ReadRaw(a->GetHdrRecordId(), &raw));
    EXPECT_EQ(Bytes(r->hdrBytes), Bytes(raw));
    // Decoded at 1/4 (160 x 120) for a decode box of 133 x 100, then a square inset by 3.5%.
    EXPECT_EQ(a->decodedWidth, 160);
    // 1/8 would give 80x60, smaller than the 133x100 box. The square takes 120 pixels of the
    // 160x120 decode, and an inset of about 4 pixels a side leaves 120 - 8 = 112.
    EXPECT_EQ(r->aspectResultWidth, 112);
    EXPECT_EQ(r->aspectResultHeight, 112);
    ExpectJpegOfSize(r->aspectBytes, 112, 112);
}

TEST_F(AssetRenderTest, ACancelledRenderOrThumbnailFailsAndLeavesNothingBehind) {
    m_list->Activate();
    QZRefPtr<SpyAsset> a = Spy("x.jpg", jpegtest::EncodedImage(640, 480));
    // A cancel callback that always answers true stops the work at the first point it is polled.
    auto always = [](void*) { return true; };
    QZRefPtr<RenderRequest> r = Picture(160, 120, 80);
    EXPECT_FALSE(a->RenderPreview(r, always, nullptr));
    EXPECT_TRUE(r->pictureBytes.IsEmpty());
    ThumbnailResult t;
    EXPECT_FALSE(GetOrMakeThumbnail(a, 160, 120, always, nullptr, &t));
    // The cancelled thumbnail was not stored, so the next request below makes it fresh and the one
    // after that reads the kept copy.
    EXPECT_FALSE(ReadStoredThumbnail(a, &t));
    // The next request makes it.
    ASSERT_TRUE(GetOrMakeThumbnail(a, 160, 120, nullptr, nullptr, &t));
    EXPECT_TRUE(t.fresh);
    ExpectJpegOfSize(t.bytes, 160, 120);
    ThumbnailResult again;
    ASSERT_TRUE(GetOrMakeThumbnail(a, 160, 120, nullptr, nullptr, &again));
    EXPECT_FALSE(again.fresh);
    EXPECT_EQ(Bytes(again.bytes), Bytes(t.bytes));
}

// A kept thumbnail that is no whole JPEG any more is never served: damaged on disk while the
// program was away, it is dropped at the first request after the store opens again, and that
// request makes it anew, which is then kept. The damage keeps the record's length, as damage in
// place on a disk does.
TEST_F(AssetRenderTest, ADamagedStoredThumbnailIsDroppedAndMadeAgain) {
    struct Row {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const Row rows[] = {
        {"second half never written", [](std::string& b) { std::fill(b.begin() + long(b.size() / 2), b.end(), '\0'); }},
        {"end flipped", [](std::string& b) { b.back() = char(b.back() ^ 0x5A); }},
        {"segment length flipped", [](std::string& b) { b[4] = char(b[4] ^ 0x40); }},
        // Whole in its markers, but the image data ends early: fill bytes up to the end marker.
        {"image data cut", [](std::string& b) {
             // Fills from halfway between the start-of-scan marker and the end, stopping two bytes
             // short so the end marker stays.
             size_t sos = b.find("\xFF\xDA");
             size_t cut = sos + (b.size() - sos) / 2;
             std::fill(b.begin() + long(cut), b.end() - 2, '\xFF');
         }},
    };
    m_list->Activate();
    ThumbStore* thumbs = m_list->GetDynDataStore()->GetThumbStore();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QZRefPtr<SpyAsset> a = Spy(std::string(row.name) + ".jpg", jpegtest::EncodedImage(640, 480));
        ThumbnailResult made;
        ASSERT_TRUE(GetOrMakeThumbnail(a, 160, 120, nullptr, nullptr, &made));
        DynThumbRef ref;
        ASSERT_TRUE(a->FindDynRecord() && a->FindDynRecord()->GetThumbRef(&ref));
        std::string damaged = Bytes(made.bytes);
        row.damage(damaged);
        // The store is closed before its file is changed and reopened afterwards. ref.id names the
        // record, and the overwrite is given both the old and the damaged bytes of equal length.
        thumbs->Close();
        ASSERT_TRUE(KelvoOverwriteThumbOnDisk(QZToUtf8ByUnit(m_source->GetDynFolderPath()), ref.id, Bytes(made.bytes), damaged));
        ASSERT_TRUE(thumbs->Open());

        QZRefPtr<RenderRequest> r(new RenderRequest());
        r->wantThumbnail = true;
        // RenderPreview still succeeds but hands back no thumbnail bytes, since the damaged record
        // is dropped rather than served.
        ASSERT_TRUE(a->RenderPreview(r));
        EXPECT_TRUE(r->thumbnailBytes.IsEmpty());
        ThumbnailResult again;
        ASSERT_TRUE(GetOrMakeThumbnail(a, 160, 120, nullptr, nullptr, &again));
        EXPECT_TRUE(again.fresh);
        ExpectJpegOfSize(again.bytes, 160, 120);
        ThumbnailResult stored;
        ASSERT_TRUE(ReadStoredThumbnail(a, &stored));
        EXPECT_EQ(Bytes(stored.bytes), Bytes(again.bytes));
    }
}

TEST_F(AssetRenderTest, ConcurrentRendersAgreeAndMakeOneThumbnail) {
    m_list->Activate();
    QZRefPtr<SpyAsset> a = Spy("c.jpg", jpegtest::EncodedImage(1600, 1200));
    // Eight threads each render a picture and ask for a 90x60 thumbnail; holdMs makes every decode
    // last 30 ms, so the calls overlap.
    constexpr int kThreads = 8;
    std::vector<std::string> pictures(kThreads), thumbnails(kThreads);
    a->holdMs = 30;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            QZRefPtr<RenderRequest> r = Picture(320, 240, 80);
            if (a->RenderPreview(r)) pictures[size_t(i)] = Bytes(r->pictureBytes);
            ThumbnailResult t;
            if (GetOrMakeThumbnail(a, 90, 60, nullptr, nullptr, &t)) thumbnails[size_t(i)] = Bytes(t.bytes);
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_FALSE(pictures[size_t(i)].empty());
        EXPECT_EQ(pictures[size_t(i)], pictures[0]);
        EXPECT_FALSE(thumbnails[size_t(i)].empty());
        EXPECT_EQ(thumbnails[size_t(i)], thumbnails[0]);
    }
    // Eight renders and one thumbnail decode.
    EXPECT_EQ(a->calls, kThreads + 1);
    QZArray<uint32_t> keys;
    // Exactly one record in the thumbnail store: the concurrent requests stored no duplicates.
    ASSERT_TRUE(m_list->GetDynDataStore()->GetThumbStore()->GetRecordStore()->GetAllKeys(keys));
    EXPECT_EQ(keys.Count(), 1);
    ThumbnailResult stored;
    ASSERT_TRUE(ReadStoredThumbnail(a, &stored));
    EXPECT_EQ(Bytes(stored.bytes), thumbnails[0]);
    // Decoded at 1/8 (200 x 150) for 90 x 60, then halved once.
    EXPECT_EQ(stored.width, 100);
    EXPECT_EQ(stored.height, 75);
}

}  // namespace
