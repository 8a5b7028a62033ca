// The photo service and its proxy agree on the wire: what one end writes, the other reads back
// field for field (data items, data replies, previews).
#include <gtest/gtest.h>

#include <string>

#include "library/photo_service_keys.h"
#include "library/sources/photo_service_proxy.h"
#include "library/render_request.h"
#include "server/photos/photo_replies.h"

namespace {

// Text and Bytes convert between std::string and QZByteBuffer so cases are written and compared as
// strings; an empty string stands for bytes not made.
std::string Text(const QZByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetSize())); }

QZByteBuffer Bytes(const std::string& s) {
    QZByteBuffer b;
    b.SetData(s.data(), int32_t(s.size()));
    return b;
}

TEST(PhotoServiceWireTest, TheServiceReadsADataItemAsTheProxyWritesIt) {
    const AssetId id = AssetId::FromWords(0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10);
    // The first fields are what the proxy's RenderRequest holds, the rest what ReadDataItem should
    // give back.
    struct Case {
        const char* what;
        bool upright, wantPicture;
        int32_t width, height, quality;
        bool wantSecond;
        int32_t secondWidth, secondHeight, secondQuality;
        // What the service reads.
        uint8_t flags, readQuality;
        int32_t readSecondWidth, readSecondHeight;
        uint8_t readSecondQuality;
    } cases[] = {
        {"upright picture", true, true, 640, 480, 80, false, 0, 0, 0, kDataItemUpright, 80, 0, 0, 0},
        {"no main data", false, false, 32, 24, 0, false, 0, 0, 0, kDataItemNoMainData, 0, 0, 0, 0},
        {"second rendition", true, true, 1024, 768, 90, true, 300, 200, 70, kDataItemUpright, 90, 300, 200, 70},
        {"second of too low a quality is not asked", false, true, 10, 10, 50, true, 300, 200, 5, 0, 50, 0, 0, 0},
        {"qualities clamp to a byte", false, true, 10, 10, 999, true, 8, 9, 400, 0, 255, 8, 9, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZRefPtr<RenderRequest> request = new RenderRequest();
        request->assetId = id;
        request->upright = c.upright;
        request->wantPicture = c.wantPicture;
        request->width = c.width;
        request->height = c.height;
        request->quality = c.quality;
        request->wantAspectCrop = c.wantSecond;
        request->aspectWidth = c.secondWidth;
        request->aspectHeight = c.secondHeight;
        request->aspectQuality = c.secondQuality;
        // Id, width and height come back unchanged; upright sets kDataItemUpright, no picture sets
        // kDataItemNoMainData, a second rendition at quality 5 reads as zeros, and qualities of
        // 999 and 400 clamp to 255.
        QZRefPtr<QZValueArray> item = BuildDataItem(*request);
        ASSERT_TRUE(item);

        DataItemFields read;
        ASSERT_TRUE(ReadDataItem(item.Get(), &read));
        EXPECT_TRUE(read.id == id);
        EXPECT_EQ(read.flags, c.flags);
        EXPECT_EQ(read.width, c.width);
        EXPECT_EQ(read.height, c.height);
        EXPECT_EQ(read.quality, c.readQuality);
        EXPECT_EQ(read.secondWidth, c.readSecondWidth);
        EXPECT_EQ(read.secondHeight, c.readSecondHeight);
        EXPECT_EQ(read.secondQuality, c.readSecondQuality);
    }
}

// Each case leaves a different mix of thumbnail, hdr record and second rendition empty, to show an
// empty part reads back empty beside the others.
TEST(PhotoServiceWireTest, TheProxyReadsADataReplyAsTheServiceWritesIt) {
    struct Case {
        const char* what;
        bool withMain;
        std::string thumbnail, hdr, second;  // empty: not made
    } cases[] = {
        {"main only", true, "", "", ""},
        {"no main data, thumbnail", false, "thumb", "", ""},
        {"everything", true, "thumb", "hdr record", "second"},
        {"hdr and second without thumbnail", true, "", "hdr", "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZRefPtr<RenderRequest> made = new RenderRequest();
        made->pictureBytes = Bytes("main picture");
        made->pictureWidth = 640;
        made->pictureHeight = 480;
        made->thumbnailBytes = Bytes(c.thumbnail);
        made->thumbnailWidth = 160;
        made->thumbnailHeight = 120;
        made->thumbnailOrientation = 6;
        made->hdrBytes = Bytes(c.hdr);
        made->aspectBytes = Bytes(c.second);
        made->aspectResultWidth = 300;
        made->aspectResultHeight = 200;
        // withMain goes to MakeDataReply and is matched by read->wantPicture, and wantAspectCrop
        // is set so the second rendition is read.
        QZRefPtr<QZDictionary> reply = MakeDataReply(*made, c.withMain);
        ASSERT_TRUE(reply);

        QZRefPtr<RenderRequest> read = new RenderRequest();
        read->wantPicture = c.withMain;
        read->wantAspectCrop = true;
        ASSERT_TRUE(ParseDataItemReply(reply.Get(), read.Get()));
        EXPECT_EQ(read->resultCode, 0u);
        // Without main data the picture bytes read back empty, yet the 640 x 480 size still comes
        // through.
        EXPECT_EQ(Text(read->pictureBytes), c.withMain ? "main picture" : "");
        EXPECT_EQ(read->pictureWidth, 640);
        EXPECT_EQ(read->pictureHeight, 480);
        EXPECT_EQ(Text(read->thumbnailBytes), c.thumbnail);
        // Thumbnail size and orientation are checked only when a thumbnail was made, as the second
        // rendition's size is below.
        if (!c.thumbnail.empty()) {
            EXPECT_EQ(read->thumbnailWidth, 160);
            EXPECT_EQ(read->thumbnailHeight, 120);
            EXPECT_EQ(read->thumbnailOrientation, 6u);
        }
        EXPECT_EQ(Text(read->hdrBytes), c.hdr);
        EXPECT_EQ(Text(read->aspectBytes), c.second);
        if (!c.second.empty()) {
            EXPECT_EQ(read->aspectResultWidth, 300);
            EXPECT_EQ(read->aspectResultHeight, 200);
        }
    }
}

TEST(PhotoServiceWireTest, TheProxyReadsAPreviewAsTheServiceWritesIt) {
    struct Case {
        std::string jpeg;
        uint32_t orientation;
        int32_t width, height;
    } cases[] = {{"jpeg bytes", 1, 200, 100}, {"rotated", 8, 90, 160}, {"", 3, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jpeg);
        QZRefPtr<QZDictionary> reply = MakePreviewReply(Bytes(c.jpeg), c.orientation, c.width, c.height);
        ASSERT_TRUE(reply);
        uint8_t format = 0, orientation = 0;
        int32_t width = 0, height = 0;
        QZRefPtr<QZBlob> jpeg = ParsePreviewReply(reply.Get(), &format, &orientation, &width, &height);
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(jpeg->GetData()), size_t(jpeg->GetSize())), c.jpeg);
        // Format reads 1 in every case, though MakePreviewReply is given no format.
        EXPECT_EQ(format, 1);
        EXPECT_EQ(orientation, c.orientation);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

}  // namespace
