/*
 * Checks SHA-1 and MD5 against known vectors, both in one Compute call and when fed in pieces
 * through Update, Final and GetDigest. It also checks that Init discards earlier input. Each test
 * runs twice, with SHA-1's hardware path off and then on; MD5 has a single path and simply runs
 * both times.
 */
#include "foundation/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes lower-case hex, high nibble first, two characters per byte.
std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Pairs a message with its expected SHA-1 and MD5 digests in lower-case hex. At 55 bytes, one
// padding byte and the 8-byte length fill exactly one 64-byte block, and at 56 bytes they need a
// second block.
struct Vector {
    std::string message;
    const char* sha1;
    const char* md5;
};

// Standard vectors; 55, 56 and 64 bytes sit on either side of the point where the length no
// longer fits in the last block.
const Vector kVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "c12252ceda8be8994d5fa0290a47231c1d16aae3", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "8215ef0796a20bcaaae116d3876c664a"},
    {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a", "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699", "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d", "014842d480b571495a4a0363793f7367"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "7707d6ae4e027c70eea2a935c2296f21"},
};

// SHA-1 runs on the processor's SHA instructions where there are any; every case runs on both
// paths.
class DigestTest : public testing::TestWithParam<bool> {
protected:
    // SetHardwareEnabled returns whether the hardware path is actually in use, so a run that asked
    // for it on a processor without SHA instructions can be skipped.
    void SetUp() override { m_hardware = QZSha1::SetHardwareEnabled(GetParam()); }
    // Leaves the hardware path enabled after each test, whatever the parameter was.
    void TearDown() override { QZSha1::SetHardwareEnabled(true); }
    bool m_hardware = false;
};

// Names the two runs Portable and Hardware instead of by their boolean values.
INSTANTIATE_TEST_SUITE_P(Paths, DigestTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Hardware" : "Portable"; });

TEST_P(DigestTest, StandardVectorsInOneCall) {
    if (GetParam() && !m_hardware) GTEST_SKIP() << "no SHA instructions on this processor";
    for (const Vector& v : kVectors) {
        uint8_t sha[QZSha1::kDigestSize], md5[QZMd5::kDigestSize];
        QZSha1::Compute(v.message.data(), v.message.size(), sha);
        QZMd5::Compute(v.message.data(), v.message.size(), md5);
        EXPECT_EQ(Hex(sha, sizeof sha), v.sha1) << v.message.size() << " bytes";
        EXPECT_EQ(Hex(md5, sizeof md5), v.md5) << v.message.size() << " bytes";
    }
}

// Feeding in pieces of every size from 1 to 130 must give the same digest as one call: the
// buffering across block edges is where these go wrong.
TEST_P(DigestTest, PiecewiseUpdatesMatch) {
    if (GetParam() && !m_hardware) GTEST_SKIP() << "no SHA instructions on this processor";
    std::string msg;
    // Builds 1000 bytes of varied values rather than one repeated letter.
    for (int i = 0; i < 1000; ++i) msg += char(i * 7 + 3);
    uint8_t wantSha[QZSha1::kDigestSize], wantMd5[QZMd5::kDigestSize];
    QZSha1::Compute(msg.data(), msg.size(), wantSha);
    QZMd5::Compute(msg.data(), msg.size(), wantMd5);
    // Pieces from 1 to 130 bytes meet the 64-byte block edge at many offsets, and the largest
    // pieces cover more than two whole blocks in one call.
    for (size_t piece = 1; piece <= 130; ++piece) {
        QZSha1 sha;
        QZMd5 md5;
        for (size_t at = 0; at < msg.size(); at += piece) {
            // The last piece is shorter whenever the piece size does not divide 1000.
            size_t n = std::min(piece, msg.size() - at);
            sha.Update(msg.data() + at, n);
            md5.Update(msg.data() + at, n);
        }
        // Final is called before GetDigest reads the result.
        sha.Final();
        md5.Final();
        uint8_t gotSha[QZSha1::kDigestSize], gotMd5[QZMd5::kDigestSize];
        sha.GetDigest(gotSha);
        md5.GetDigest(gotMd5);
        EXPECT_EQ(Hex(gotSha, sizeof gotSha), Hex(wantSha, sizeof wantSha)) << "pieces of " << piece;
        EXPECT_EQ(Hex(gotMd5, sizeof gotMd5), Hex(wantMd5, sizeof wantMd5)) << "pieces of " << piece;
    }
}

TEST_P(DigestTest, InitStartsOver) {
    QZSha1 sha;
    QZMd5 md5;
    sha.Update("junk", 4);
    md5.Update("junk", 4);
    // Init drops "junk", so the digest must match the "abc" vector alone.
    sha.Init();
    md5.Init();
    sha.Update("abc", 3);
    md5.Update("abc", 3);
    sha.Final();
    md5.Final();
    uint8_t s[20], m[16];
    sha.GetDigest(s);
    md5.GetDigest(m);
    EXPECT_EQ(Hex(s, 20), kVectors[1].sha1);
    EXPECT_EQ(Hex(m, 16), kVectors[1].md5);
}

}  // namespace
