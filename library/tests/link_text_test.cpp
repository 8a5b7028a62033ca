#include "library/link_text.h"

#include <gtest/gtest.h>

#include <string>

#include "imaging/exif_tree.h"

namespace {

// Made by a separate implementation of the phone app's scrambling: device id 20..2f, name
// "Ann’s phone", ticks 637000000000000000, offset word 1144, batch "Trip", seed 0x5b.
const char kGood[] = "AVv087sdgMXJWpBplpmhLcfAuLWIazA45ju5y2vuSvgO69eQC8iYILSTpXYo5y+sQA==";
// The same with the batch name's last byte missing (the check matches the shortened body).
const char kBodyShort[] = "AVuUaBJ0/GPypLKFMRUB3/SJNu0p6ow2lyVfR47jYkO7SCHfYrCkyYtmMxKcW/xq";
// A valid check over a body that stops inside the time.
const char kTimeCut[] = "AQf5Fi/weFnkAFcgdomyzkNmvxZlEkzbnhU=";

std::string Bytes(const QZByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetSize())); }

QZByteBuffer Decoded(const char* base64) {
    QZByteBuffer out;
    EXPECT_TRUE(ParseLinkText(QZStringA((std::string("kelvo:") + base64).c_str()), &out));
    return out;
}

TEST(LinkTextTest, ParsesThePrefixAndTheBase64Run) {
    struct Row {
        const char* what;
        const char* text;
        bool found;
        std::string bytes;
    };
    const Row rows[] = {
        // The foundation's decoder reads "+/" as one more byte after ABC.
        {"words before, blank after", "Sent by kelvo:QUJD+/= from a phone", true, std::string("ABC\xFB", 4)},
        {"run to the end", "kelvo:QUJD", true, "ABC"},
        {"ends at another character", "kelvo:QUJD;QUJD", true, "ABC"},
        {"upper-case prefix", "KELVO:QUJD", false, ""},
        {"ends with the prefix", "photo kelvo:", false, ""},
        {"no Base64 after the prefix", "kelvo: QUJD", false, ""},
        {"no prefix", "QUJD", false, ""},
        {"empty", "", false, ""},
    };
    for (const Row& r : rows) {
        QZByteBuffer out;
        out.SetData("stale", 5);
        EXPECT_EQ(ParseLinkText(QZStringA(r.text), &out), r.found) << r.what;
        if (r.found) {
            EXPECT_EQ(Bytes(out), r.bytes) << r.what;
        } else {
            EXPECT_TRUE(out.IsEmpty()) << r.what;
        }
    }
    // The first prefix counts; the run stops at the second one's ':' and takes its letters along.
    QZByteBuffer out;
    ASSERT_TRUE(ParseLinkText(QZStringA("xkelvo:QUJDkelvo:RA"), &out));
    EXPECT_EQ(Bytes(out).substr(0, 3), "ABC");
}

TEST(LinkTextTest, DecodesAPayloadOfThePhoneApp) {
    QZByteBuffer payload = Decoded(kGood);
    QZRefPtr<LinkInfo> info = ReadLinkInfo(payload.GetData(), payload.GetSize());
    ASSERT_TRUE(info);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(info->deviceId.Bytes()[i], 0x20 + i);
    EXPECT_STREQ(info->deviceName.GetText(), "Ann\xE2\x80\x99s phone");
    EXPECT_EQ(info->time.ticks, 637000000000000000);
    EXPECT_EQ(info->time.offset, 1144);
    EXPECT_STREQ(info->batchName.GetText(), "Trip");

    QZByteBuffer validated;
    EXPECT_TRUE(ValidateLinkText(QZStringA((std::string("by kelvo:") + kGood + " (2)").c_str()), &validated));
    EXPECT_EQ(Bytes(validated), Bytes(payload));
    EXPECT_TRUE(ValidateLinkText(QZStringA((std::string("kelvo:") + kGood).c_str()), nullptr));
}

TEST(LinkTextTest, RefusesBadPayloads) {
    const QZByteBuffer good = Decoded(kGood);
    struct Row {
        const char* what;
        std::string bytes;
        bool checkPasses;  // DecodeLinkPayload without output
    };
    std::string flipped = Bytes(good);
    flipped[2] ^= 0x01;
    std::string bodyFlipped = Bytes(good);
    bodyFlipped[10] ^= 0x80;
    std::string version2 = Bytes(good);
    version2[0] = 2;
    const Row rows[] = {
        {"3 bytes", Bytes(good).substr(0, 3), false},
        {"nothing", "", false},
        {"version 2", version2, false},
        {"check one bit off", flipped, false},
        {"body one bit off", bodyFlipped, false},
        {"body one byte short", Bytes(Decoded(kBodyShort)), true},
        {"body ends inside the time", Bytes(Decoded(kTimeCut)), true},
        {"the foundation's reading of QUJD+/=", std::string("ABC\xFB", 4), false},
    };
    for (const Row& r : rows) {
        const auto* p = reinterpret_cast<const uint8_t*>(r.bytes.data());
        EXPECT_EQ(DecodeLinkPayload(p, int32_t(r.bytes.size()), nullptr), r.checkPasses) << r.what;
        EXPECT_FALSE(ReadLinkInfo(p, int32_t(r.bytes.size()))) << r.what;
    }
    EXPECT_FALSE(DecodeLinkPayload(nullptr, 10, nullptr));
    // A text whose payload fails gives no bytes.
    QZByteBuffer out;
    out.SetData("stale", 5);
    EXPECT_FALSE(ValidateLinkText(QZStringA("kelvo:QUJD+/="), &out));
    EXPECT_TRUE(out.IsEmpty());
}

QZRefPtr<QZExifTree> TreeWithArtist(const std::string& artist) {
    QZRefPtr<QZExifTree> tree(new QZExifTree(0, false));
    tree->AddEntry(kQZExifTagMake, 2, 5, "Acme");
    if (!artist.empty()) tree->AddEntry(kQZExifTagArtist, 2, uint32_t(artist.size() + 1), artist.c_str());
    return tree;
}

TEST(LinkTextTest, FindLinkTextTakesTheArtistTagOut) {
    QZExifEntry entry;
    // A link: found, and the tag is gone.
    QZRefPtr<QZExifTree> tree = TreeWithArtist(std::string("kelvo:") + kGood);
    QZByteBuffer payload;
    EXPECT_TRUE(FindLinkText(tree, &payload));
    EXPECT_EQ(Bytes(payload), Bytes(Decoded(kGood)));
    EXPECT_FALSE(tree->FindTag(kQZExifTagArtist, &entry));
    EXPECT_TRUE(tree->FindTag(kQZExifTagMake, &entry));

    // An ordinary name: removed all the same, no link.
    tree = TreeWithArtist("Ann Example");
    payload.SetData("stale", 5);
    EXPECT_FALSE(FindLinkText(tree, &payload));
    EXPECT_TRUE(payload.IsEmpty());
    EXPECT_FALSE(tree->FindTag(kQZExifTagArtist, &entry));

    // No Artist tag, an Artist tag that is not text, no tree.
    tree = TreeWithArtist("");
    EXPECT_FALSE(FindLinkText(tree, &payload));
    const uint16_t notText = 7;
    tree->AddEntry(kQZExifTagArtist, 3, 1, &notText);
    EXPECT_FALSE(FindLinkText(tree, &payload));
    EXPECT_TRUE(tree->FindTag(kQZExifTagArtist, &entry)) << "only a text tag is taken out";
    EXPECT_FALSE(FindLinkText(nullptr, &payload));
}

}  // namespace
