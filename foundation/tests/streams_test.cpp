/*
 * Tests the stream classes: a memory stream over a fixed byte range, a file stream over a path or
 * an existing descriptor, and a buffered stream that reads an inner stream in blocks of a chosen
 * size. Pattern gives deterministic test bytes, and SpyStream counts the Read and Seek64 calls a
 * buffered stream passes down. Rules checked throughout: typed reads are little-endian and fail
 * unless the whole value is there, a failed read zero-fills the destination and sets the end
 * status, and a file stream's position matches its descriptor's offset.
 */
#include "foundation/streams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // Byte i is i*7 plus i/251, low 8 bits; the i/251 term breaks the 256-byte period of i*7, e.g.
    // byte 251 is (1757+1)&0xFF = 0xDE.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// A memory stream that counts the calls reaching it, to show what a buffered stream asks of
// its inner stream.
class SpyStream : public QZMemoryStream {
public:
    using QZMemoryStream::QZMemoryStream;
    // Counts each call before passing it on, so a test can see how many reads and seeks reached
    // the inner stream.
    int32_t Read(void* b, int32_t n) override {
        ++reads;
        return QZMemoryStream::Read(b, n);
    }
    bool Seek64(int64_t p) override {
        ++seeks;
        return QZMemoryStream::Seek64(p);
    }
    int reads = 0;
    int seeks = 0;
};

}  // namespace

TEST(MemoryStream, TypedReadsNeedTheWholeValue) {
    const uint8_t three[] = {1, 2, 3};
    QZMemoryStream s(three, 3);
    uint32_t v = 99;
    // Only three of the four bytes are there: the read fails, zeroes v, leaves the position at 0
    // and sets the end status.
    EXPECT_FALSE(s.ReadUInt32(&v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(s.GetPosition(), 0);
    EXPECT_EQ(s.GetStatus(), kQZStreamEnd);
    uint8_t buf[10];
    // A plain Read returns what is there, 3 of 10; the next Read at the end returns -1 and
    // zero-fills all 10 bytes, and a zero-length read returns 0.
    EXPECT_EQ(s.Read(buf, 10), 3);
    EXPECT_EQ(buf[2], 3);
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(s.Read(buf, 10), -1);
    EXPECT_EQ(buf[9], 0);  // zero-filled
    EXPECT_EQ(s.Read(buf, 0), 0);

    const uint8_t le[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
    QZMemoryStream t(le, sizeof le);
    uint16_t a;
    uint64_t b;
    uint8_t c;
    ASSERT_TRUE(t.ReadUInt16(&a));
    ASSERT_TRUE(t.ReadUInt64(&b));
    ASSERT_TRUE(t.ReadByte(&c));
    // Little-endian: the first two bytes give 0x0201, the next eight 0x0A09080706050403.
    EXPECT_EQ(a, 0x0201);
    EXPECT_EQ(b, 0x0A09080706050403ull);
    EXPECT_EQ(c, 0x0B);
    // At the end a failed ReadByte also writes 0.
    EXPECT_FALSE(t.ReadByte(&c));
    EXPECT_EQ(c, 0);

    // A null buffer or a zero length starts out with the end status.
    EXPECT_EQ(QZMemoryStream(nullptr, 5).GetStatus(), kQZStreamEnd);
    EXPECT_EQ(QZMemoryStream(le, 0).GetStatus(), kQZStreamEnd);
}

TEST(MemoryStream, SkipSeekAndLines) {
    const char text[] = "one\ntwo\nlast";
    QZMemoryStream s(text, 12);
    ASSERT_TRUE(s.Seek(10));
    // From position 10 of 12 bytes Skip returns the 2 bytes actually skipped.
    EXPECT_EQ(s.Skip(10), 2);
    EXPECT_TRUE(s.IsGood());  // skipping never sets the status
    EXPECT_TRUE(s.Seek(12));
    // Seek accepts the end position but not one past it; a 64-bit seek to 2^32 is refused rather
    // than cut to 0, and the position stays at 12.
    EXPECT_FALSE(s.Seek(13));
    EXPECT_FALSE(s.Seek64(0x100000000LL));  // not the low 32 bits of it
    EXPECT_EQ(s.GetPosition(), 12);
    ASSERT_TRUE(s.Seek(0));
    EXPECT_EQ(s.Skip64(2), 2);
    EXPECT_EQ(s.Skip64(100), -1);  // a seek past the end is refused

    s.Seek(0);
    char line[16];
    // ReadLine with size n copies at most n-1 characters plus a NUL: size 0 returns null, size 1
    // yields "", and size 3 splits "two\n" into "tw" and "o\n"; the last line without newline is
    // returned, then null at the end.
    EXPECT_EQ(s.ReadLine(line, 0), nullptr);
    ASSERT_NE(s.ReadLine(line, 1), nullptr);
    EXPECT_STREQ(line, "");
    EXPECT_STREQ(s.ReadLine(line, sizeof line), "one\n");
    EXPECT_STREQ(s.ReadLine(line, 3), "tw");
    EXPECT_STREQ(s.ReadLine(line, sizeof line), "o\n");
    EXPECT_STREQ(s.ReadLine(line, sizeof line), "last");
    EXPECT_EQ(s.ReadLine(line, sizeof line), nullptr);
}

// A pipe cannot seek, so Skip64 reads and drops the bytes, and the read count includes what was
// skipped.
TEST(Stream, ReadExactAndSkipBytesOnAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data = Pattern(10000);
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    {
        QZFileStream s(fds[0]);
        EXPECT_FALSE(s.CanSeek());
        EXPECT_EQ(s.Skip64(5000), 5000);  // read and dropped in chunks
        EXPECT_EQ(s.GetReadCount(), 5000);
        std::vector<char> buf(4000);
        ASSERT_TRUE(s.ReadExact(buf.data(), 4000));
        EXPECT_EQ(std::string(buf.data(), 4000), data.substr(5000, 4000));
        // Only 1000 bytes remain after 9000, so SkipBytes returns 1000, and the next ReadExact
        // fails and zero-fills all 8 bytes.
        EXPECT_EQ(s.SkipBytes(5000), 1000);  // the short chunk ends it
        buf.assign(8, 'x');
        EXPECT_FALSE(s.ReadExact(buf.data(), 8));
        EXPECT_EQ(buf, std::vector<char>(8, 0));
        EXPECT_TRUE(s.Close());  // not its descriptor: nothing closed
    }
    // The stream was made over a descriptor it did not open, so the descriptor is still open here
    // and the test closes it.
    EXPECT_EQ(::close(fds[0]), 0);
}

TEST(FileStream, OpensReadsSeeksAndCloses) {
    KelvoTempDir dir;
    const std::string data = Pattern(300);
    std::string path = dir.WriteFile("f.bin", data);
    QZFileStream s;
    EXPECT_FALSE(s.Open(dir.Join("missing").c_str()));
    // The narrow path is widened unit by unit for the wide Open.
    ASSERT_TRUE(s.Open(QZString(std::u16string(path.begin(), path.end()).c_str())));
    EXPECT_TRUE(s.CanSeek());
    EXPECT_EQ(s.GetSize64(), -1);
    uint32_t v;
    ASSERT_TRUE(s.ReadUInt32(&v));
    EXPECT_EQ(v, static_cast<uint32_t>(static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8 |
                                       static_cast<uint8_t>(data[2]) << 16 | static_cast<uint8_t>(data[3]) << 24));
    // 4 typed bytes plus 96 skipped give both position and read count 100.
    EXPECT_EQ(s.Skip(96), 96);
    EXPECT_EQ(s.GetPosition64(), 100);
    EXPECT_EQ(s.GetReadCount(), 100);
    ASSERT_TRUE(s.Seek64(298));
    uint8_t tail[4];
    // From 298 only 2 of 4 bytes remain; the 2-byte read after it fails, and a further Read
    // returns -1 with the end status.
    EXPECT_EQ(s.Read(tail, 4), 2);
    EXPECT_FALSE(s.ReadUInt16(reinterpret_cast<uint16_t*>(tail)));
    EXPECT_EQ(s.Read(tail, 4), -1);
    EXPECT_EQ(s.GetStatus(), kQZStreamEnd);
    // Unlike the memory stream, a file stream accepts a seek past the end, but a negative seek is
    // refused.
    EXPECT_TRUE(s.Seek64(1000));  // past the end is accepted
    EXPECT_FALSE(s.Seek64(-1));
    int fd = s.GetDescriptor();
    EXPECT_TRUE(s.Close());
    // Closing a stream that opened its own descriptor closes it and sets GetDescriptor to -1;
    // fcntl on the old number then fails.
    EXPECT_EQ(s.GetDescriptor(), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // its own descriptor was closed
    EXPECT_EQ(s.Read(tail, 1), -1);
}

// The stream follows its descriptor's offset itself; after every kind of step it must still be
// where the system says, also for a stream made over a descriptor that was already moved.
TEST(FileStream, PositionFollowsTheDescriptorThroughEveryStep) {
    KelvoTempDir dir;
    const std::string path = dir.WriteFile("f.bin", Pattern(5000));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor starts at offset 7, so the stream must pick up the existing offset rather
    // than assume 0.
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    QZFileStream s(fd);
    uint8_t buf[64];
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    // Steps run in order and after each one the stream's position is compared with lseek's,
    // including steps that fail or read short.
    const std::vector<Step> steps = {
        {"made over a moved descriptor", [] {}},
        {"read", [&] { s.Read(buf, 10); }},
        {"typed reads", [&] { s.ReadUInt16(&u16), s.ReadUInt32(&u32), s.ReadUInt64(&u64), s.ReadByte(buf); }},
        {"skip", [&] { s.Skip64(1000); }},
        {"seek back", [&] { s.Seek64(3); }},
        {"short read at the end", [&] { s.Seek64(4990), s.Read(buf, 64); }},
        {"read past the end", [&] { s.Read(buf, 8); }},
        {"seek past the end", [&] { s.Seek64(9000); }},
        {"refused seek", [&] { s.Seek64(-5); }},
        {"skip past the end", [&] { s.Seek64(4000), s.Skip64(3000); }},
        {"partial typed read", [&] { s.Seek64(4996), s.ReadUInt64(&u64); }},
    };
    for (const Step& step : steps) {
        step.run();
        EXPECT_EQ(s.GetPosition64(), ::lseek(fd, 0, SEEK_CUR)) << step.what;
    }
    // A buffered reader over it answers from the same followed position.
    ASSERT_TRUE(s.Seek64(100));
    // A 256-byte buffer over s at 100: after reading 10 bytes its position is 110 though it may
    // have read further from s, and after its seek to 2000 the file stream still matches the
    // descriptor.
    QZBufferedStream buffered(&s, 256);
    ASSERT_EQ(buffered.Read(buf, 10), 10);
    EXPECT_EQ(buffered.GetPosition64(), 110);
    ASSERT_TRUE(buffered.Seek64(2000));
    EXPECT_EQ(buffered.GetPosition64(), 2000);
    EXPECT_EQ(s.GetPosition64(), ::lseek(fd, 0, SEEK_CUR));
    EXPECT_EQ(::close(fd), 0);
}

TEST(BufferedStream, SmallBufferOverMemory) {
    const std::string data = Pattern(10);
    SpyStream inner(data.data(), 10);
    QZBufferedStream s(&inner, 4);
    uint8_t buf[16];
    ASSERT_EQ(s.Read(buf, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), data.substr(0, 3));
    // A 4-byte buffer over 10 bytes: asking for 9 returns the remaining 7 across buffer refills.
    ASSERT_EQ(s.Read(buf, 9), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), data.substr(3));
    EXPECT_EQ(s.GetReadCount(), 10);
    EXPECT_TRUE(s.IsGood());
    // The read at the end returns 0 and sets the end status, while the full reads before it left
    // the status good.
    EXPECT_EQ(s.Read(buf, 1), 0);
    EXPECT_EQ(s.GetStatus(), kQZStreamEnd);
    // Sticky: even after a seek back to the start nothing more is read.
    ASSERT_TRUE(s.Seek(0));
    // The 0xAA fill shows the failed read zero-fills the requested bytes.
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(s.Read(buf, 2), -1);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(s.GetReadCount(), 10);
}

TEST(BufferedStream, UnreadByteIsReadNextWithoutChangingTheCount) {
    const std::string data = "abcdef";
    QZMemoryStream inner(data.data(), 6);
    QZBufferedStream s(&inner, 4);
    // Nothing buffered yet: the byte goes in front of the buffer.
    ASSERT_TRUE(s.UnreadByte('X'));
    uint8_t b = 0;
    ASSERT_TRUE(s.ReadByte(&b));
    EXPECT_EQ(b, 'X');
    // After X the reads give 'a' and then 'b', so X was put in front of the inner data without
    // replacing any of it.
    ASSERT_TRUE(s.ReadByte(&b));
    ASSERT_TRUE(s.ReadByte(&b));
    EXPECT_EQ(b, 'b');
    // Inside the buffer: the position steps back and the byte is stored there.
    ASSERT_TRUE(s.UnreadByte('Y'));
    // Y takes the place of 'b' in the buffer; reading it again counts, so the count rises by all 5
    // bytes read.
    int64_t count = s.GetReadCount();
    char rest[8] = {};
    ASSERT_EQ(s.Read(rest, 8), 5);
    EXPECT_EQ(std::string(rest, 5), "Ycdef");
    EXPECT_EQ(s.GetReadCount(), count + 5);
}

TEST(BufferedStream, SeekInsideTheWindowLeavesTheInnerStreamAlone) {
    const std::string data = Pattern(64);
    SpyStream inner(data.data(), 64);
    QZBufferedStream s(&inner, 16);
    // Fill loads 16 bytes, so the inner stream is at 16 while the buffered position after reading
    // 8 is 8.
    ASSERT_TRUE(s.Fill());
    uint8_t buf[8];
    ASSERT_EQ(s.Read(buf, 8), 8);
    ASSERT_EQ(inner.GetPosition64(), 16);
    EXPECT_EQ(s.GetPosition64(), 8);

    // Position 2 lies inside the 16 buffered bytes, so no seek reaches the inner stream and the
    // next read is served from the buffer with still one inner read.
    ASSERT_TRUE(s.Seek64(2));
    EXPECT_EQ(inner.seeks, 0);
    EXPECT_EQ(inner.GetPosition64(), 16);
    EXPECT_EQ(s.GetPosition64(), 2);
    ASSERT_EQ(s.Read(buf, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), data.substr(2, 4));
    EXPECT_EQ(inner.reads, 1);

    ASSERT_TRUE(s.Seek64(16));  // the window's end is outside it
    EXPECT_EQ(inner.seeks, 1);
    ASSERT_TRUE(s.Seek64(40));
    uint32_t v;
    // After the seek to 40 the buffer refills from there, and the low byte of the little-endian
    // value is data[40].
    ASSERT_TRUE(s.ReadUInt32(&v));
    EXPECT_EQ(v & 0xFF, static_cast<uint8_t>(data[40]));
    EXPECT_EQ(s.Skip(5), 5);  // inside the buffer
    EXPECT_EQ(s.GetPosition64(), 49);
    EXPECT_EQ(s.Skip64(100), 7);  // the buffered rest; the memory stream refuses a seek past its end
    EXPECT_FALSE(s.Seek64(-1));
    // GetSize64 reports the inner stream's size, 64.
    EXPECT_EQ(s.GetSize64(), 64);

    // After Close reads return -1 and seeks fail.
    EXPECT_TRUE(s.Close());
    EXPECT_TRUE(inner.IsGood() || inner.GetStatus() == kQZStreamEnd);
    EXPECT_EQ(s.Read(buf, 1), -1);  // not read again once closed
    EXPECT_FALSE(s.Seek64(0));
}

TEST(BufferedStream, FileReadsBackByteForByteThroughFourByteBuffer) {
    KelvoTempDir dir;
    const std::string data = Pattern(5000);
    std::string path = dir.WriteFile("data.bin", data);
    QZFileStream file;
    ASSERT_TRUE(file.Open(path.c_str()));
    QZBufferedStream s(&file, 4);
    ASSERT_TRUE(s.Fill());

    // Mixed read sizes: inside the buffer, across it, and straight into the caller's memory.
    const int32_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 1, 31, 4, 64};
    std::string got;
    std::vector<uint8_t> buf(64);
    // Sizes cycle through the table, and every fifth step is a 2-byte typed read while two bytes
    // remain; every step must return data until all 5000 bytes are back.
    for (size_t i = 0; got.size() < data.size(); ++i) {
        int32_t n = sizes[i % (sizeof sizes / sizeof sizes[0])];
        int32_t r;
        if (i % 5 == 4 && data.size() - got.size() >= 2) {
            uint16_t v;
            ASSERT_TRUE(s.ReadUInt16(&v));
            // Stored low byte first to match the order in the file.
            buf[0] = static_cast<uint8_t>(v);
            buf[1] = static_cast<uint8_t>(v >> 8);
            r = 2;
        } else {
            r = s.Read(buf.data(), n);
        }
        ASSERT_GT(r, 0) << "at " << got.size();
        got.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(r));
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(s.GetReadCount(), 5000);
    EXPECT_EQ(s.GetPosition64(), 5000);
    uint8_t b;
    EXPECT_FALSE(s.ReadByte(&b));
    EXPECT_EQ(s.GetStatus(), kQZStreamEnd);
    EXPECT_EQ(s.Read(buf.data(), 4), -1);

    // Lines through the byte-by-byte default.
    std::string lines = dir.WriteFile("lines.txt", "alpha\nbeta\n\ngamma");
    QZFileStream lf;
    ASSERT_TRUE(lf.Open(lines.c_str()));
    QZBufferedStream ls(&lf, 4);
    char line[32];
    std::vector<std::string> seen;
    while (ls.ReadLine(line, sizeof line)) seen.emplace_back(line);
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha\n", "beta\n", "\n", "gamma"}));
}

TEST(BufferedStream, FillTakesOverTheInnerStatus) {
    SpyStream empty(nullptr, 0);
    // A zero-size buffer over an empty inner stream: Fill fails and takes over the inner end
    // status, and a typed read then fails with v zeroed.
    QZBufferedStream s(&empty, 0);
    EXPECT_FALSE(s.Fill());
    EXPECT_EQ(s.GetStatus(), kQZStreamEnd);
    uint32_t v = 7;
    EXPECT_FALSE(s.ReadUInt32(&v));
    EXPECT_EQ(v, 0u);
}
