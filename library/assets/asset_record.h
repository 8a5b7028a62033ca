// The asset record: the fixed byte form of an asset's common fields. It is stored for every asset
// in each source's assets.db, sent to phones in the list reply and read back from other servers'
// replies, so it is both a file and a wire format; all numbers little-endian.
//
// Head (44 bytes): flags, media type, file format (low 4 bits) and native format (high 4 bits),
// orientation in the file, state word (16 bits), camera hash, date added (seconds since 2000),
// key (16), AssetId (16). Then the name (varint length and UTF-8), the size, the GPS position,
// the file size, the crop, the duration (videos), the capture date (raw 64 bits) and the UTC
// offset, each present or shaped by the flags below.
//
// Reading is sticky like every QZValueReader read: a record cut short inside its body still
// reads as true with zeros in the missing fields, and the reader's error tells the caller, who
// checks it after the last record. Only a head that is not whole fails the read itself.
#pragma once

#include <cstdint>

#include "foundation/value_codec.h"

class Asset;

enum : uint8_t {
    kAssetRecordWideSize = 0x02,      // width and height as 32-bit values
    kAssetRecordCrop = 0x04,          // crop block present
    kAssetRecordUtcOffset = 0x08,     // UTC offset present
    kAssetRecordGps = 0x10,           // GPS block present
    kAssetRecordNoFileSize = 0x20,    // file size not known (-1)
    kAssetRecordLongFileSize = 0x40,  // file size as 8 bytes instead of 3
};

constexpr int32_t kAssetRecordHeadSize = 44;
// The most a record takes besides its name's bytes: the head, the name's length, and every
// optional field at its widest (size 8, GPS 8, file size 8, crop 16, duration 4, date 8,
// offset 2).
constexpr int32_t kAssetRecordMostBytesBesidesName = kAssetRecordHeadSize + 5 + 54;

struct AssetRecord {
    // The record of the asset, with the whole path or only its last component ('/' separates);
    // the writer's own error reports what did not fit. For a peer, bytes of a file name that are
    // not UTF-8 are shown as U+FFFD (QZDisplayPathUtf8); the stored record keeps them.
    static void Write(const Asset& asset, QZValueWriter* writer, bool nameOnly, bool forPeer = false);
    // Fills the asset's common fields; false when fewer than 44 bytes are left (with none left the
    // reader's error is set, else the rest is consumed).
    static bool Read(Asset* asset, QZValueReader* reader);
};
