/*
 * Tests the data file format. QZEncodeDataFile and QZWriteDataFile store a payload behind the four
 * header bytes 0, 3, 0, 0 and a 16-byte key that changes with each write. QZDecodeDataFile, its
 * in-place form and QZReadDataFile give the payload back, or return a kQZDataFile error code that
 * leaves the output empty. Files in the older one-byte-header versions 1 and 2 are still read. The
 * write path is checked for keeping the old file when a write fails, and for never letting a
 * concurrent reader see a mixed file.
 */
#include "foundation/data_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.h"
#include "foundation/scrambler.h"
#include "foundation/testing/file_size_limit.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/path_text.h"
#include "foundation/value_block.h"

namespace {

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }

// Uses the same seed on every call, so equal sizes give equal bytes and payloads can be compared
// across writes. Every third byte is the index's low byte, and the others come from the generator.
std::vector<uint8_t> Payload(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        v[i] = (i % 3) ? uint8_t(x >> 16) : uint8_t(i);  // partly compressible
    }
    return v;
}

std::vector<uint8_t> Bytes(const QZByteBuffer& b) { return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetSize()); }

TEST(DataFileTest, RoundTripsPayloadsOfEverySize) {
    KelvoTempDir dir;
    // The sizes sit on both sides of 16 and 32 bytes and reach 10 MiB.
    for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(31), size_t(32), size_t(33),
                     size_t(10 << 20)}) {
        std::vector<uint8_t> payload = Payload(n);
        std::string path = dir.Join("file" + std::to_string(n));
        ASSERT_TRUE(QZWriteDataFile(W(path), payload.data(), int32_t(n))) << n;
        QZByteBuffer file, back;
        ASSERT_TRUE(QZReadFile(W(path), &file));
        // Every file starts with the bytes 0, 3, 0, 0, even for an empty payload.
        EXPECT_EQ(file.GetData()[0], 0);
        EXPECT_EQ(file.GetData()[1], 3);
        EXPECT_EQ(file.GetData()[2], 0);
        EXPECT_EQ(file.GetData()[3], 0);
        // A return of 0 means success; failures return one of the kQZDataFile codes.
        ASSERT_EQ(QZReadDataFile(W(path), &back), 0) << n;
        EXPECT_TRUE(Bytes(back) == payload) << n;
    }
}

TEST(DataFileTest, TwoWritesDifferButReadBackEqual) {
    std::vector<uint8_t> payload = Payload(300);
    QZByteBuffer a, b, pa, pb;
    ASSERT_TRUE(QZEncodeDataFile(payload.data(), 300, &a));
    ASSERT_TRUE(QZEncodeDataFile(payload.data(), 300, &b));
    ASSERT_EQ(a.GetSize(), b.GetSize());
    // Bytes 4 to 19 hold the key, so two encodings differ there and in everything from byte 20 on,
    // yet both decode to the same payload.
    EXPECT_NE(0, std::memcmp(a.GetData() + 4, b.GetData() + 4, 16));  // new key
    EXPECT_NE(0, std::memcmp(a.GetData() + 20, b.GetData() + 20, size_t(a.GetSize() - 20)));
    ASSERT_EQ(QZDecodeDataFileInPlace(a, &pa), 0);
    ASSERT_EQ(QZDecodeDataFileInPlace(b, &pb), 0);
    EXPECT_TRUE(Bytes(pa) == payload);
    EXPECT_TRUE(Bytes(pb) == payload);
}

// Older versions as their writers made them.
TEST(DataFileTest, ReadsVersionsOneAndTwo) {
    std::vector<uint8_t> payload = Payload(77);
    QZByteBuffer packed;
    ASSERT_TRUE(QZLz4Compress(payload.data(), 77, &packed, 0));
    // Builds version 1: a single version byte followed by the LZ4 block.
    std::vector<uint8_t> v1{1};
    v1.insert(v1.end(), packed.GetData(), packed.GetData() + packed.GetSize());
    // Builds version 2: a single version byte, a 16-byte key, then the LZ4 block scrambled in
    // place with that key.
    std::vector<uint8_t> v2{2};
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    v2.insert(v2.end(), key, key + 16);
    size_t bodyAt = v2.size();
    v2.insert(v2.end(), packed.GetData(), packed.GetData() + packed.GetSize());
    QZScrambler::Scramble(v2.data() + bodyAt, v2.size() - bodyAt, v2.data() + bodyAt, key);
    for (const auto& file : {v1, v2}) {
        QZByteBuffer out;
        ASSERT_EQ(QZDecodeDataFile(file.data(), int32_t(file.size()), &out), 0) << int(file[0]);
        EXPECT_TRUE(Bytes(out) == payload);
    }
}

TEST(DataFileTest, CraftedFilesGiveTheirCodes) {
    QZByteBuffer good;
    std::vector<uint8_t> payload = Payload(64);
    ASSERT_TRUE(QZEncodeDataFile(payload.data(), 64, &good));
    std::vector<uint8_t> valid = Bytes(good);
    std::vector<uint8_t> damaged = valid;
    damaged[20] ^= 0xFF;  // the payload length
    std::vector<uint8_t> truncated(valid.begin(), valid.end() - 3);
    std::vector<uint8_t> grown = valid;
    grown.push_back(0);

    // Inputs under four bytes are unreadable. 00 01, 00 02, a lone 3 or 4, and version 0 are bad
    // versions, and 0, 3, 1, 0 reads as 3 + 256 = 259. Version 3 with 19 or 20 bytes lacks what
    // follows the header and key, and 16 bytes of version 2 are too short as well. A wrong length,
    // a cut body or one extra byte are all corrupt.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t code;
    } cases[] = {
        {"empty", {}, kQZDataFileUnreadable},
        {"three bytes", {0, 3, 0}, kQZDataFileUnreadable},
        {"version 0", {0, 0, 0, 0, 1, 2}, kQZDataFileBadVersion},
        {"00 01", {0, 1, 0, 0, 1, 2}, kQZDataFileBadVersion},
        {"00 02", {0, 2, 0, 0, 1, 2}, kQZDataFileBadVersion},
        {"byte 0 is 4", {4, 0, 0, 0}, kQZDataFileBadVersion},
        {"byte 0 is 3", {3, 0, 0, 0}, kQZDataFileBadVersion},
        {"version 259", {0, 3, 1, 0, 1, 2}, kQZDataFileBadVersion},
        {"version 3 of 19 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 19), kQZDataFileCorrupt},
        {"version 2 of 16 bytes", std::vector<uint8_t>(16, 2), kQZDataFileCorrupt},
        {"version 3 header only", std::vector<uint8_t>(valid.begin(), valid.begin() + 20), kQZDataFileCorrupt},
        {"damaged body", damaged, kQZDataFileCorrupt},
        {"truncated body", truncated, kQZDataFileCorrupt},
        {"trailing byte", grown, kQZDataFileCorrupt},
        {"version 1 garbage", {1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}, kQZDataFileCorrupt},
    };
    for (const Case& c : cases) {
        QZByteBuffer out;
        // The output starts non-empty, so the size check proves that a failed decode clears it.
        out.SetData("x", 1);
        EXPECT_EQ(QZDecodeDataFile(c.bytes.data(), int32_t(c.bytes.size()), &out), c.code) << c.what;
        EXPECT_EQ(out.GetSize(), 0) << c.what;
    }

    KelvoTempDir dir;
    QZByteBuffer out;
    EXPECT_EQ(QZReadDataFile(W(dir.Join("missing")), &out), kQZDataFileMissing);
    EXPECT_EQ(QZReadDataFile(W(dir.WriteFile("short", std::string("\0\3\0", 3))), &out), kQZDataFileUnreadable);
    // A missing path and a folder both give kQZDataFileMissing.
    EXPECT_EQ(QZReadDataFile(W(dir.Path()), &out), kQZDataFileMissing);  // a folder is no file
}

TEST(DataFileTest, FailedWriteKeepsTheOldFile) {
    KelvoTempDir dir;
    std::string path = dir.Join("server.cfg");
    std::vector<uint8_t> first = Payload(40);
    ASSERT_TRUE(QZWriteDataFile(W(path), first.data(), 40));
    std::vector<uint8_t> second = Payload(50000);
    {
        // The limit lasts only for this block, so the read below is not limited; the write of
        // 50000 bytes must fail under it.
        KelvoFileSizeLimit limit(1024);
        EXPECT_FALSE(QZWriteDataFile(W(path), second.data(), int32_t(second.size())));
    }
    QZByteBuffer back;
    // After the failed write, the first 40-byte payload still reads back whole.
    ASSERT_EQ(QZReadDataFile(W(path), &back), 0);
    EXPECT_TRUE(Bytes(back) == first);
}

// A reader never sees a file half old and half new, however the sizes of the two differ.
TEST(DataFileTest, ReadsDuringSavesGiveAWholeVersion) {
    constexpr int kSaves = 80;
    // Sizes swing between megabytes and a few bytes, including 0, so a read that mixed two
    // versions would show a length or content that no payload has.
    const size_t sizes[] = {3 << 20, 0, 1 << 20, 17, 2 << 20, 4096};
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t n : sizes) payloads.push_back(Payload(n));
    KelvoTempDir dir;
    std::string path = dir.Join("sets.db");
    // Written before the reader starts, so even the first read finds a file.
    ASSERT_TRUE(QZWriteDataFile(W(path), payloads[0].data(), int32_t(payloads[0].size())));

    std::atomic<bool> saving{true};
    std::thread saver([&] {
        for (int i = 0; i < kSaves; ++i) {
            const std::vector<uint8_t>& p = payloads[size_t(i) % payloads.size()];
            EXPECT_TRUE(QZWriteDataFile(W(path), p.data(), int32_t(p.size())));
        }
        saving = false;
    });
    int reads = 0, failed = 0, foreign = 0;
    while (saving) {
        QZByteBuffer back;
        int32_t code = QZReadDataFile(W(path), &back);
        ++reads;
        if (code != 0) {
            ++failed;
            continue;
        }
        std::vector<uint8_t> got = Bytes(back);
        // A successful read whose bytes equal none of the payloads counts as foreign.
        if (std::find(payloads.begin(), payloads.end(), got) == payloads.end()) ++foreign;
    }
    saver.join();
    EXPECT_GT(reads, 0);
    // Every read must succeed, so no missing or partial file is ever visible to a reader.
    EXPECT_EQ(failed, 0) << "of " << reads << " reads";
    EXPECT_EQ(foreign, 0);
}

}  // namespace
