/*
 * Checks the byte layout of an asset's stored record, as WriteRecord emits it and ReadRecord takes
 * it back. Fixture builds one photo with the common fields set. Each table row changes a few
 * fields and spells out the expected record in spaced hex, which Hex turns into raw bytes. Each
 * row's record is then read into a fresh asset and written again. Further tests patch single bytes
 * of a record, cut it short at every length, and give the writer a fixed block too small for it.
 */
#include "library/assets/asset_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "library/assets/asset.h"
#include "library/tests/test_asset.h"

namespace {

// Turns spaced hex into bytes, two digits per byte; spaces are skipped, and OR-ing with 0x20 folds
// A-F to lower case. The input must hold only hex digits and spaces, and a lone trailing digit is
// dropped. Example: "a0 0f" gives the bytes 0xA0, 0x0F.
std::string Hex(const std::string& spaced) {
    std::string out;
    unsigned v = 0;
    int digits = 0;
    for (char c : spaced) {
        if (c == ' ') continue;
        v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++digits == 2) {
            out.push_back(char(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

std::string ToHex(const std::string& bytes) {
    std::string out;
    // Each byte prints as two digits and a space, so three characters plus the terminating null
    // fill the four-byte buffer.
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof(b), "%02x ", c);
        out += b;
    }
    return out;
}

// Writes into a writer that grows as needed, so any write error here is a failure of WriteRecord
// itself.
std::string Record(const Asset& a, bool nameOnly) {
    QZValueWriter writer;
    a.WriteRecord(&writer, nameOnly);
    EXPECT_EQ(writer.GetError(), 0);
    return std::string(reinterpret_cast<const char*>(writer.GetData()), size_t(writer.GetSize()));
}

// The head after the flags and media type bytes of the fixture photo: JPEG in both formats,
// orientation 6, state 0x0048, camera hash 0xBEEF, date added 0x01020304, key 10..1f, id a0..af.
const char kHeadRest[] =
    "11 06 48 00 ef be 04 03 02 01"
    " 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f"
    " a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af";
// "/p/IMG.JPG" with its length byte.
const char kName[] = "0a 2f 70 2f 49 4d 47 2e 4a 50 47";
// The capture date's raw 64 bits.
const uint64_t kDateRaw = 0x48D1F1B1A2B3C4D5;
// kDateRaw in little-endian order, the order the record uses for every multi-byte field; width
// 4000 (0x0FA0), for instance, is written "a0 0f".
const char kDate[] = "d5 c4 b3 a2 b1 f1 d1 48";

// File size 0x00FFFFFF is written in three bytes, "ff ff ff", with no size flag; one more, as in
// the 2^24 row, sets flag 0x40 and takes eight bytes.
QZRefPtr<TestAsset> Fixture() {
    QZRefPtr<TestAsset> a(new TestAsset(nullptr));
    a->m_mediaType = kAssetMediaPhoto;
    a->m_fileFormat = kAssetFormatJpeg;
    a->m_nativeFormat = kAssetFormatJpeg;
    a->m_fileOrientation = 6;
    a->SetOrientation(6);
    a->m_state = 0x48;
    a->m_cameraHash = 0xBEEF;
    a->m_dateAdded = 0x01020304;
    uint8_t key[16], id[16];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(0x10 + i), id[i] = uint8_t(0xA0 + i);
    a->m_key = QZUuid::FromBytes(key);
    a->SetId(AssetId::FromBytes(id));
    a->m_path = QZStringA("/p/IMG.JPG");
    a->m_width = 4000;
    a->m_height = 3000;
    a->m_fileSize = 0x00FFFFFF;
    a->m_captureDate = QZDateTime(kDateRaw);
    return a;
}

TEST(AssetRecordTest, ByteExactForms) {
    struct Row {
        const char* what;
        std::function<void(TestAsset*)> change;
        bool nameOnly;
        const char* flags;
        const char* name;
        const char* body;  // between the name and the capture date, then after it
        const char* tail;
    };
    // Flag bits seen in the rows: 0x02 four-byte width and height, 0x04 crop, 0x08 UTC offset,
    // 0x10 GPS, 0x20 file size unknown and omitted, 0x40 eight-byte file size. After the name come
    // size, GPS, file size, crop and video duration, then the date and the offset. The offset is
    // written as m_utcOffset minus 1024 in two bytes: 1024 - 300 gives -300 = 0xfed4, "d4 fe".
    const Row rows[] = {
        {"plain photo", [](TestAsset*) {}, false, "00", kName, "a0 0f b8 0b ff ff ff", ""},
        {"wide size", [](TestAsset* a) { a->m_width = 70000, a->m_height = 10; }, false, "02", kName,
         "70 11 01 00 0a 00 00 00 ff ff ff", ""},
        {"size of 65535 is short", [](TestAsset* a) { a->m_width = 65535, a->m_height = 1; }, false, "00", kName,
         "ff ff 01 00 ff ff ff", ""},
        {"file size 2^24", [](TestAsset* a) { a->m_fileSize = 0x01000000; }, false, "40", kName,
         "a0 0f b8 0b 00 00 00 01 00 00 00 00", ""},
        {"file size unknown", [](TestAsset* a) { a->m_fileSize = -1; }, false, "20", kName, "a0 0f b8 0b", ""},
        {"file size 0", [](TestAsset* a) { a->m_fileSize = 0; }, false, "00", kName, "a0 0f b8 0b 00 00 00", ""},
        {"GPS", [](TestAsset* a) { a->m_longitude = -2, a->m_latitude = 0x01020304; }, false, "10", kName,
         "a0 0f b8 0b fe ff ff ff 04 03 02 01 ff ff ff", ""},
        {"GPS latitude only", [](TestAsset* a) { a->m_latitude = 1; }, false, "10", kName,
         "a0 0f b8 0b 00 00 00 00 01 00 00 00 ff ff ff", ""},
        {"crop", [](TestAsset* a) { a->m_fullWidth = 4032, a->m_fullHeight = 3024, a->m_cropLeft = 16, a->m_cropBottom = 12; },
         false, "04", kName, "a0 0f b8 0b ff ff ff c0 0f 00 00 d0 0b 00 00 10 00 00 00 0c 00 00 00", ""},
        {"crop without full width", [](TestAsset* a) { a->m_fullHeight = 3024, a->m_cropLeft = 16, a->m_cropBottom = 12; },
         false, "00", kName, "a0 0f b8 0b ff ff ff", ""},
        {"video duration", [](TestAsset* a) { a->m_mediaType = kAssetMediaVideo, a->m_duration = 65500; }, false, "00", kName,
         "a0 0f b8 0b ff ff ff dc ff 00 00", ""},
        {"photo never writes duration", [](TestAsset* a) { a->m_duration = 65500; }, false, "00", kName,
         "a0 0f b8 0b ff ff ff", ""},
        {"UTC+2", [](TestAsset* a) { a->m_utcOffset = 1024 + 120; }, false, "08", kName, "a0 0f b8 0b ff ff ff", "78 00"},
        {"UTC-5", [](TestAsset* a) { a->m_utcOffset = 1024 - 300; }, false, "08", kName, "a0 0f b8 0b ff ff ff", "d4 fe"},
        {"UTC known to be 0", [](TestAsset* a) { a->m_utcOffset = 1024; }, false, "08", kName, "a0 0f b8 0b ff ff ff", "00 00"},
        {"name only", [](TestAsset*) {}, true, "00", "07 49 4d 47 2e 4a 50 47", "a0 0f b8 0b ff ff ff", ""},
        {"name only of a folder", [](TestAsset* a) { a->m_path = QZStringA("/p/q/"); }, true, "00", "00",
         "a0 0f b8 0b ff ff ff", ""},
        {"backslash is part of a Linux name", [](TestAsset* a) { a->m_path = QZStringA("/p/a\\b:c"); }, true, "00",
         "05 61 5c 62 3a 63", "a0 0f b8 0b ff ff ff", ""},
        // A character outside the BMP held as its two surrogates survives the name's trip through
        // UTF-16; a 4-byte sequence comes back as '?' (the foundation makes no surrogate pairs).
        {"name only, surrogates", [](TestAsset* a) { a->m_path = QZStringA("/p/\xED\xA0\xBD\xED\xB8\x80.jpg"); }, true,
         "00", "0a ed a0 bd ed b8 80 2e 6a 70 67", "a0 0f b8 0b ff ff ff", ""},
        {"name only, 4-byte sequence", [](TestAsset* a) { a->m_path = QZStringA("/p/\xF0\x9F\x98\x80.jpg"); }, true, "00",
         "05 3f 2e 6a 70 67", "a0 0f b8 0b ff ff ff", ""},
        {"whole path keeps its bytes", [](TestAsset* a) { a->m_path = QZStringA("/\xF0\x9F\x98\x80"); }, false, "00",
         "05 2f f0 9f 98 80", "a0 0f b8 0b ff ff ff", ""},
        {"empty path", [](TestAsset* a) { a->m_path = QZStringA(); }, false, "00", "00", "a0 0f b8 0b ff ff ff", ""},
        {"everything", [](TestAsset* a) {
             // Width 70000 forces the four-byte size, so height 3000 becomes "b8 0b 00 00". Full
             // width 1 alone turns on the crop block, leaving the other three crop fields zero.
             // Longitude 1 turns on GPS with latitude 0, and 2^40 takes the eight-byte size. The
             // offset of 1 is written as 1 - 1024 = -1023 = 0xfc01, "01 fc". The flags are
             // 0x02|0x04|0x08|0x10|0x40 = 0x5e.
             a->m_width = 70000, a->m_fullWidth = 1, a->m_utcOffset = 1, a->m_longitude = 1, a->m_fileSize = int64_t(1) << 40;
         }, false, "5e", kName,
         "70 11 01 00 b8 0b 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "01 fc"},
    };
    for (const Row& r : rows) {
        QZRefPtr<TestAsset> a = Fixture();
        r.change(a);
        std::string media = a->GetMediaType() == kAssetMediaVideo ? " 02 " : " 01 ";
        // Flags, media type, kHeadRest (44 head bytes in all), name, body and date, then the
        // offset tail; Hex skips the extra spaces left by an empty part.
        std::string want = Hex(std::string(r.flags) + media + kHeadRest + " " + r.name + " " + r.body + " " + kDate + " " + r.tail);
        std::string got = Record(*a, r.nameOnly);
        EXPECT_EQ(ToHex(got), ToHex(want)) << r.what;

        // Read back: every common field returns (the name in its written form).
        QZRefPtr<TestAsset> back(new TestAsset(nullptr));
        QZValueReader reader(got.data(), int32_t(got.size()));
        ASSERT_TRUE(back->ReadRecord(&reader)) << r.what;
        EXPECT_EQ(reader.GetError(), 0) << r.what;
        EXPECT_EQ(reader.GetRemaining(), 0) << r.what;
        // The read-back asset holds the name as it was written, so writing it whole must reproduce
        // the original's name-only record.
        EXPECT_EQ(Record(*back, false), Record(*a, r.nameOnly)) << r.what;
        EXPECT_EQ(back->GetFileSize(), a->GetFileSize()) << r.what;
        EXPECT_EQ(back->GetUtcOffset(), a->GetUtcOffset()) << r.what;
        EXPECT_EQ(back->GetOrientation(), 6) << r.what;
        EXPECT_EQ(back->GetId(), a->GetId()) << r.what;
        EXPECT_EQ(back->GetCaptureDate().GetRaw(), kDateRaw) << r.what;
    }
}

TEST(AssetRecordTest, ReadingBack) {
    QZRefPtr<TestAsset> a = Fixture();
    // The record starts with flags, media type, formats and orientation, so index 2 is the formats
    // byte and index 3 the orientation patched below.
    std::string bytes = Record(*a, false);
    // The orientation keeps only its low 4 bits, in both fields.
    bytes[3] = 0x16;
    // A reader's existing crop stays when the record has none.
    QZRefPtr<TestAsset> back(new TestAsset(nullptr));
    // This crop and offset are set before reading a record that carries neither flag.
    back->m_fullWidth = 9, back->m_cropLeft = 8;
    back->m_utcOffset = 700;
    QZValueReader reader(bytes.data(), int32_t(bytes.size()));
    ASSERT_TRUE(back->ReadRecord(&reader));
    EXPECT_EQ(back->GetFileOrientation(), 6);
    EXPECT_EQ(back->GetOrientation(), 6);
    EXPECT_EQ(back->GetFullWidth(), 9);
    EXPECT_EQ(back->GetCropLeft(), 8);
    EXPECT_EQ(back->GetUtcOffset(), 0) << "no offset flag: not known";
    EXPECT_EQ(back->GetWidth(), 4000);
    EXPECT_EQ(back->GetHeight(), 3000);
    EXPECT_EQ(back->GetState(), 0x48u);
    EXPECT_EQ(back->GetCameraHash(), 0xBEEF);
    EXPECT_EQ(back->GetDateAdded(), 0x01020304u);
    EXPECT_EQ(back->GetKey(), a->GetKey());
    EXPECT_EQ(back->GetMediaType(), kAssetMediaPhoto);
    EXPECT_EQ(back->GetFileFormat(), kAssetFormatJpeg);
    EXPECT_STREQ(back->GetPath().GetText(), "/p/IMG.JPG");

    // The formats byte splits into its two halves.
    bytes[2] = 0x42;
    // Reads the patched copy into the same asset; the fixture's 0x11 gave JPEG for both formats.
    QZValueReader again(bytes.data(), int32_t(bytes.size()));
    ASSERT_TRUE(back->ReadRecord(&again));
    EXPECT_EQ(back->GetFileFormat(), kAssetFormatPng);
    EXPECT_EQ(back->GetNativeFormat(), kAssetFormatVideo);

    // Two records in a row read one after the other.
    std::string two = Record(*a, false) + Record(*a, true);
    // A full record is followed by a name-only one. The second read leaves the short name and the
    // reader exactly at the end, so each read stops at its own record's end.
    QZValueReader pair(two.data(), int32_t(two.size()));
    ASSERT_TRUE(back->ReadRecord(&pair));
    ASSERT_TRUE(back->ReadRecord(&pair));
    EXPECT_STREQ(back->GetPath().GetText(), "IMG.JPG");
    EXPECT_EQ(pair.GetRemaining(), 0);
    EXPECT_FALSE(pair.HasError());
}

TEST(AssetRecordTest, ShortRecords) {
    QZRefPtr<TestAsset> a = Fixture();
    // 1144 - 1024 = 120 makes the tail "78 00", the record's last two bytes, so the cut at size -
    // 1 lands inside it.
    a->m_utcOffset = 1144;
    std::string whole = Record(*a, false);
    QZRefPtr<TestAsset> back(new TestAsset(nullptr));

    // A stub of a head fails without the error and is consumed.
    for (int n : {1, 20, 43}) {
        // The head is 44 bytes: flags, media type, formats and orientation, then a two-byte state
        // and camera hash, a four-byte date added, and a 16-byte key and id. Any length from 1 to
        // 43 must return false with no reader error and nothing left.
        QZValueReader reader(whole.data(), n);
        EXPECT_FALSE(back->ReadRecord(&reader)) << n;
        EXPECT_EQ(reader.GetError(), 0) << n;
        EXPECT_EQ(reader.GetRemaining(), 0) << n;
    }
    // Nothing left is a read past the end.
    QZValueReader empty(whole.data(), 0);
    EXPECT_FALSE(back->ReadRecord(&empty));
    EXPECT_NE(empty.GetError(), 0);

    // A body cut anywhere still reads (true) with the error set; never past the block.
    for (int n = 44; n < int(whole.size()); ++n) {
        // From 44 bytes on the head is whole, so ReadRecord returns true although the body runs
        // out; only the reader's error marks the cut.
        QZValueReader reader(whole.data(), n);
        EXPECT_TRUE(back->ReadRecord(&reader)) << n;
        EXPECT_NE(reader.GetError(), 0) << n;
        EXPECT_LE(reader.GetPosition(), n);
    }
    // Cut inside the offset: the offset reads as 1024 (known, UTC).
    QZValueReader cut(whole.data(), int32_t(whole.size()) - 1);
    EXPECT_TRUE(back->ReadRecord(&cut));
    EXPECT_EQ(back->GetUtcOffset(), 1024);
}

TEST(AssetRecordTest, WriterThatCannotGrowSkipsWhatDoesNotFit) {
    QZRefPtr<TestAsset> a = Fixture();
    // 40 bytes is four short of the 44-byte head alone.
    uint8_t block[40];
    QZValueWriter writer(block, sizeof(block));
    a->WriteRecord(&writer, false);
    EXPECT_NE(writer.GetError(), 0);
    EXPECT_LE(writer.GetSize(), 40);
}

}  // namespace
