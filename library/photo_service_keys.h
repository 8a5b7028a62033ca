// The photo service's wire numbers, shared by the service (server/) and its proxy (this library):
// the method ids, the keys of the reply dictionaries and the fields of a data item. Lives here,
// below both ends, since the library may not include the server.
#pragma once

#include <cstdint>

// Method ids.
enum : uint32_t {
    kPhotoMethodVersion = 1,
    kPhotoMethodHello = 2,
    kPhotoMethodLibrary = 10,
    kPhotoMethodPreview = 11,
    kPhotoMethodCancelPreview = 12,
    kPhotoMethodData = 20,
    kPhotoMethodCancelData = 21,
};

// Method 1's reply.
namespace VersionReplyKey {
enum : uint32_t {
    kServerVersion = 1,  // quad
};
}

// Method 2's reply.
namespace HelloReplyKey {
enum : uint32_t {
    kVideoPort = 1,  // uint32
};
}

// Method 10's reply: the list, or how far indexing is while there is none.
namespace LibraryReplyKey {
enum : uint32_t {
    kFormat = 1,     // int32 1
    kRecords = 2,    // blob: a uint32 count, then the asset records
    kIndexing = 3,   // uint32 1 while indexing
    kProgress = 4,   // int32 hundredths of a percent
    kRemaining = 5,  // int32 items left, when known
};
}

// Method 11's reply.
namespace PreviewReplyKey {
enum : uint32_t {
    kJpeg = 0,         // blob
    kFormat = 1,       // uint8 1
    kOrientation = 2,  // uint8
    kSize = 3,         // pair
};
}

// The elements of one item of a method 20 request, in order.
namespace DataItemField {
enum : int32_t {
    kAssetId = 0,  // blob of 16 bytes
    kFlags = 1,    // uint8, kDataItem* bits
    kSize = 2,     // pair
    kQuality = 3,  // uint8
    kSecond = 4,   // array: pair size, uint8 quality; empty for none
};
}
constexpr uint8_t kDataItemUpright = 1;
constexpr uint8_t kDataItemNoMainData = 2;

// The dictionary of one answered item of method 20.
namespace DataReplyKey {
enum : uint32_t {
    kMain = 0,                  // blob, unless the item asked for no main data
    kMainSize = 1,              // pair
    kThumbnail = 2,             // blob, when there is one
    kThumbnailSize = 3,         // pair
    kThumbnailOrientation = 4,  // uint8
    kHdr = 5,                   // blob, when not empty
    kSecond = 6,                // blob of the second rendition, when made
    kSecondSize = 7,            // pair
};
}
