/*
 * Tests helpers for talking to another photo server. ParseListReply reads a reply dictionary whose
 * key 1 is a version, key 2 a blob that starts with a declared count followed by NetworkAsset
 * records, and keys 3 to 5 an indexing state with progress and remaining. BuildDataItem turns a
 * RenderRequest into a five-element item whose last element asks for a second rendition.
 * ParseDataReply fills a RenderRequest from a reply array or returns an error code. Each test
 * builds these values by hand and checks the returned code and what was filled.
 */
#include "library/sources/photo_service_proxy.h"

#include <gtest/gtest.h>

#include <new>

#include "foundation/value_codec.h"
#include "library/assets/asset_list.h"
#include "library/assets/network_assets.h"
#include "library/render_request.h"

namespace {

// Returns a raw pointer that callers pass straight to SetValue.
QZBlob* Blob(const void* data, int32_t n) {
    QZBlob* blob = new QZBlob();
    blob->SetBytes(data, n);
    return blob;
}

QZRefPtr<QZDictionary> ListReply() {
    QZRefPtr<QZDictionary> dict = new QZDictionary();
    // Key 1 holds version 1; a reply with 2 there is refused.
    dict->SetValue(1, QZValue::NewInt32(1));
    return dict;
}

// A list blob of count records written by Network assets (the other server's records).
QZByteBuffer ListBlob(uint32_t declared, int32_t records) {
    QZRefPtr<AssetList> scratch = new AssetList(nullptr);
    QZValueWriter writer;
    writer.WriteUInt32(declared);
    for (int32_t i = 0; i < records; ++i) {
        // Each record is written by a NetworkAsset on a scratch list and then detached from it.
        QZRefPtr<NetworkAsset> asset = new NetworkAsset(scratch.Get());
        asset->WriteRecord(&writer, false);
        asset->Detach();
    }
    QZByteBuffer out;
    out.SetData(writer.GetData(), writer.GetSize());
    return out;
}

TEST(PhotoServiceProxyTest, AListReplyIsCheckedBeforeAnythingIsAdded) {
    QZByteBuffer two = ListBlob(2, 2);
    QZByteBuffer lying = ListBlob(1000000, 1);
    QZByteBuffer shortOne = ListBlob(3, 3);
    // Dropping the last byte cuts the third record short.
    shortOne.SetSize(shortOne.GetSize() - 1);
    // Two records' bytes cannot hold the heads of three.
    QZByteBuffer tooMany = ListBlob(3, 2);
    struct Case {
        const char* what;
        const QZByteBuffer* blob;
        uint32_t code;
        int32_t added;
    } cases[] = {
        {"a whole list", &two, 0, 2},
        {"a count past the blob's bytes", &lying, kPeerBadReply, 0},
        {"records that end early", &shortOne, kPeerBadReply, 2},
        {"more records than their heads fit in the bytes", &tooMany, kPeerBadReply, 0},
        {"no blob at all", nullptr, kPeerBadReply, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QZRefPtr<QZDictionary> reply = ListReply();
        if (c.blob) reply->SetValue(2, Blob(c.blob->GetData(), c.blob->GetSize()));
        QZRefPtr<AssetList> list = new AssetList(nullptr);
        // Set to 7 so that any change to them is visible.
        int32_t progress = 7, remaining = 7;
        EXPECT_EQ(c.code, ParseListReply(reply.Get(), list.Get(), &progress, &remaining));
        // A count of 1000000, or 3 heads in two records' bytes, adds nothing. A third record cut
        // short still leaves the first two in the list.
        EXPECT_EQ(c.added, list->GetAssetCount());
        for (int32_t i = 0; i < list->GetAssetCount(); ++i)
            EXPECT_NE(nullptr, dynamic_cast<NetworkAsset*>(list->GetAssets()[i].Get()));
        // Discard releases the assets added in each case.
        list->Discard();
    }
}

TEST(PhotoServiceProxyTest, AnIndexingServerGivesItsProgressAndLeavesTheListAlone) {
    for (bool withRemaining : {false, true}) {
        QZRefPtr<QZDictionary> reply = ListReply();
        // 1 at key 3 marks the server as still indexing; key 4 is its progress and key 5 its
        // optional remaining count, read as -1 when absent.
        reply->SetValue(3, QZValue::NewUInt32(1));
        reply->SetValue(4, QZValue::NewInt32(4200));
        if (withRemaining) reply->SetValue(5, QZValue::NewInt32(17));
        QZRefPtr<AssetList> list = new AssetList(nullptr);
        int32_t progress = 0, remaining = 0;
        EXPECT_EQ(kPeerListIndexing, ParseListReply(reply.Get(), list.Get(), &progress, &remaining));
        EXPECT_EQ(4200, progress);
        EXPECT_EQ(withRemaining ? 17 : -1, remaining);
        EXPECT_EQ(0, list->GetAssetCount());
    }
    QZRefPtr<QZDictionary> wrongVersion = new QZDictionary();
    wrongVersion->SetValue(1, QZValue::NewInt32(2));
    QZRefPtr<AssetList> list = new AssetList(nullptr);
    // Null out pointers are accepted when the version is refused.
    EXPECT_EQ(kPeerBadReply, ParseListReply(wrongVersion.Get(), list.Get(), nullptr, nullptr));
}

TEST(PhotoServiceProxyTest, ADataItemAsksForASecondRenditionOnlyWhenItIsUsable) {
    struct Case {
        int32_t width, height, quality;
        int32_t expectedSecond;
    } cases[] = {
        {300, 200, 80, 2},
        {300, 200, 5, 0},    // a quality of 5 is not worth asking
        {0, 200, 80, 0},
        {65535, 200, 80, 0},
    };
    for (const Case& c : cases) {
        RenderRequest request;
        request.upright = true;
        request.wantPicture = false;
        request.width = 1024;
        request.height = 768;
        request.quality = 90;
        request.wantAspectCrop = true;
        request.aspectWidth = c.width;
        request.aspectHeight = c.height;
        request.aspectQuality = c.quality;
        QZRefPtr<QZValueArray> item = BuildDataItem(request);
        ASSERT_TRUE(item);
        ASSERT_EQ(5, item->Count());
        // The first element must be a 16-byte blob.
        EXPECT_NE(nullptr, QZValue::AsBlobOfSize(item->GetAt(0), 16));
        EXPECT_EQ(3, item->GetAt(1)->GetPayload()[0]);  // upright, no main data
        // The cast is checked by the type assertion on the next line before Count is used.
        auto* second = static_cast<QZValueArray*>(item->GetAt(4));
        ASSERT_EQ(QZType::kArray, second->GetType());
        EXPECT_EQ(c.expectedSecond, second->Count());
    }
}

// A data answer as the other server builds it, spoilt one way per case.
QZRefPtr<QZDictionary> DataAnswer(int spoil) {
    const uint8_t bytes[4] = {0xFF, 0xD8, 0xFF, 0xD9};
    QZRefPtr<QZDictionary> dict = new QZDictionary();
    if (spoil != 1) dict->SetValue(0, Blob(bytes, 4));
    dict->SetValue(1, QZValue::NewPair(spoil == 2 ? 0 : 640, 480));
    dict->SetValue(2, Blob(bytes, 4));
    if (spoil != 3) dict->SetValue(3, QZValue::NewPair(160, 120));
    dict->SetValue(4, QZValue::NewUInt8(6));
    dict->SetValue(5, spoil == 4 ? Blob(nullptr, 0) : Blob(bytes, 4));
    dict->SetValue(6, Blob(bytes, 4));
    dict->SetValue(7, QZValue::NewPair(300, 200));
    return dict;
}

TEST(PhotoServiceProxyTest, ADataAnswerFillsTheRequestOnlyWhenItHoldsWhatItMust) {
    struct Case {
        const char* what;
        int spoil;
        bool ok;
    } cases[] = {
        {"whole", 0, true},
        {"no main data", 1, false},
        {"a main size of 0", 2, false},
        {"a thumbnail without its size", 3, false},
        {"an empty extra record", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderRequest request;
        request.wantPicture = true;
        request.wantAspectCrop = true;
        QZRefPtr<QZValueArray> reply = new QZValueArray();
        // The answer dictionary is the reply array's first item.
        reply->Add(DataAnswer(c.spoil).Get());
        uint32_t code = ParseDataReply(reply.Get(), &request);
        EXPECT_EQ(c.ok ? 0u : kPeerBadReply, code);
        if (!c.ok) continue;
        EXPECT_EQ(4, request.pictureBytes.GetSize());
        EXPECT_EQ(640, request.pictureWidth);
        EXPECT_EQ(160, request.thumbnailWidth);
        EXPECT_EQ(6u, request.thumbnailOrientation);
        EXPECT_EQ(4, request.hdrBytes.GetSize());
        EXPECT_EQ(300, request.aspectResultWidth);
    }
    // The remote item's own error comes back as it is; no array is no answer.
    RenderRequest request;
    QZRefPtr<QZValueArray> failed = new QZValueArray();
    // A UInt32 in place of a dictionary is returned as the result code unchanged.
    failed->Add(QZValue::NewUInt32(0x80020001));
    EXPECT_EQ(0x80020001u, ParseDataReply(failed.Get(), &request));
    QZRefPtr<QZValueArray> empty = new QZValueArray();
    // An array with no item is a bad reply.
    EXPECT_EQ(kPeerBadReply, ParseDataReply(empty.Get(), &request));
}

}  // namespace
