#include "foundation/value_block.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <thread>
#include <vector>

#include "foundation/testing/value_samples.h"
#include "foundation/value_codec.h"

namespace {

Bytes ToBytes(const QZByteBuffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetSize()); }

QZByteBuffer ToBuffer(const Bytes& b) {
    QZByteBuffer out;
    out.SetData(b.data(), int32_t(b.size()));
    return out;
}

const int32_t kAllSettings[] = {0, 1, 11, 12, 13, 14, 15, 16, 17, 18, 19};

QZRefPtr<QZDictionary> ReadMessage(const Bytes& block) {
    QZMemoryStream s(block.data(), int32_t(block.size()));
    return QZRefPtr<QZDictionary>(QZReadValueBlock(&s));
}

TEST(ValueBlockTest, EveryTypeRoundTripsInBothFormsUnderEverySetting) {
    QZRefPtr<QZDictionary> d = MakeEveryTypeDictionary();
    Bytes expected = Canonical(d);
    for (int32_t setting : kAllSettings) {
        QZByteBuffer file, message;
        ASSERT_TRUE(QZEncodeValueBlob(&file, d, setting)) << setting;
        ASSERT_TRUE(QZEncodeMessageBlock(&message, d, setting)) << setting;
        uint8_t expectedMethod = setting == 0 ? kQZBlockStored : setting == 1 ? kQZBlockLz4 : kQZBlockDeflate;
        EXPECT_EQ(file.GetData()[0], expectedMethod) << setting;
        EXPECT_EQ(message.GetData()[0], expectedMethod) << setting;

        QZRefPtr<QZDictionary> fromFile(QZDecodeValueBlob(file));
        ASSERT_TRUE(fromFile) << setting;
        EXPECT_EQ(Canonical(fromFile), expected) << setting;
        QZRefPtr<QZDictionary> fromMessage = ReadMessage(ToBytes(message));
        ASSERT_TRUE(fromMessage) << setting;
        EXPECT_EQ(Canonical(fromMessage), expected) << setting;
    }
}

TEST(ValueBlockTest, StoredFormsOfBothKindsAreTheSameBytes) {
    QZRefPtr<QZDictionary> d = MakeMixedDictionary(20, 2);
    QZByteBuffer file, message;
    ASSERT_TRUE(QZEncodeValueBlob(&file, d, 0));
    ASSERT_TRUE(QZEncodeMessageBlock(&message, d, 0));
    EXPECT_EQ(ToBytes(file), ToBytes(message));
    Bytes body = EncodeBody(d);
    Bytes expected = {0};
    uint8_t len[5];
    expected.insert(expected.end(), len, len + QZWriteVarUInt(len, uint32_t(body.size())));
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(ToBytes(file), expected);
}

TEST(ValueBlockTest, SmallOrIncompressibleContentIsStored) {
    QZRefPtr<QZDictionary> empty(new QZDictionary());
    QZByteBuffer out;
    ASSERT_TRUE(QZEncodeValueBlob(&out, empty, 1));
    EXPECT_EQ(ToBytes(out), (Bytes{0x00, 0x01, 0x00}));
    ASSERT_TRUE(QZEncodeMessageBlock(&out, empty, 1));
    EXPECT_EQ(ToBytes(out), (Bytes{0x00, 0x01, 0x00}));

    // 12 letters without repeats in a string: a 16-byte body, 17 bytes of file-form content.
    QZRefPtr<QZDictionary> d(new QZDictionary());
    d->SetValue(1, new QZStringValue(QZStringA("qwertyuiopas")));
    ASSERT_EQ(QZGetEncodedDictionarySizeWithLength(d), 17);
    for (int32_t setting : kAllSettings) {
        ASSERT_TRUE(QZEncodeValueBlob(&out, d, setting));
        EXPECT_EQ(out.GetData()[0], kQZBlockStored) << setting;
        EXPECT_EQ(out.GetSize(), 18) << setting;
        // The message form's content is the 16-byte body: never even tried.
        ASSERT_TRUE(QZEncodeMessageBlock(&out, d, setting));
        EXPECT_EQ(out.GetData()[0], kQZBlockStored) << setting;
    }

    // An unknown setting fails only when packing would be tried.
    EXPECT_TRUE(QZEncodeValueBlob(&out, empty, 5));
    EXPECT_FALSE(QZEncodeValueBlob(&out, d, 5));
    EXPECT_EQ(out.GetData(), nullptr);
}

TEST(ValueBlockTest, PackedFormIsKeptOnlyWhenStrictlySmaller) {
    // Compressible content packs; each packed block obeys P + |P| + |U| < U.
    QZRefPtr<QZDictionary> d(new QZDictionary());
    for (uint32_t k = 0; k < 50; ++k) d->SetValue(k, new QZStringValue(QZStringA("the same text again and again")));
    for (int32_t setting : {1, 11, 19}) {
        QZByteBuffer out;
        ASSERT_TRUE(QZEncodeValueBlob(&out, d, setting));
        ASSERT_NE(out.GetData()[0], kQZBlockStored) << setting;
        QZValueReader r(out);
        r.ReadUInt8();
        uint32_t p = r.ReadVarInt(), u = r.ReadVarInt();
        EXPECT_EQ(int64_t(u), QZGetEncodedDictionarySizeWithLength(d));
        EXPECT_EQ(r.GetRemaining(), int32_t(p));
        EXPECT_LT(QZVarIntSize(p) + p + QZVarIntSize(u), u);
    }
    // Incompressible content over 16 bytes falls back to the stored form.
    std::mt19937 rng(3);
    Bytes noise(300);
    for (auto& b : noise) b = uint8_t(rng());
    QZRefPtr<QZDictionary> n(new QZDictionary());
    n->SetValue(1, NewBlob(noise));
    for (int32_t setting : kAllSettings) {
        QZByteBuffer out;
        ASSERT_TRUE(QZEncodeMessageBlock(&out, n, setting));
        EXPECT_EQ(out.GetData()[0], kQZBlockStored) << setting;
    }
}

// A block framed into a caller's buffer of the bound's size is the block whose packed bytes had
// all the room they could want: contents whose packed size falls on either side of the keep
// rule, in both forms; a buffer below the bound is refused.
TEST(ValueBlockTest, FramedBlocksAreTheBytesOfAnUnboundedPack) {
    std::mt19937 rng(7);
    for (int32_t setting : {0, 1, 11}) {
        for (bool fileForm : {false, true}) {
            for (int32_t u : {0, 16, 17, 40, 300, 4000}) {
                for (int32_t noisy = 0; noisy <= u; noisy += u / 8 + 1) {
                    SCOPED_TRACE(testing::Message() << "setting " << setting << ", form " << fileForm << ", " << u
                                                    << " bytes, " << noisy << " noisy");
                    Bytes content(size_t(u), 'z');
                    for (int32_t i = 0; i < noisy; ++i) content[size_t(i)] = uint8_t(rng());
                    // The reference: the whole pack, then the keep rule.
                    Bytes expected;
                    uint8_t method = kQZBlockStored;
                    QZByteBuffer packed;
                    if (setting != 0 && u > kQZMaxStoredOnlyContent) {
                        ASSERT_TRUE(QZCompressBlock(setting, content.data(), u, &method, &packed));
                        int32_t p = packed.GetSize();
                        if (QZVarIntSize(uint32_t(p)) + p + QZVarIntSize(uint32_t(u)) >= u) method = kQZBlockStored;
                    }
                    Bytes varint(kQZMaxVarIntSize);
                    expected.push_back(method);
                    if (method != kQZBlockStored) {
                        varint.resize(size_t(QZWriteVarUInt(varint.data(), uint32_t(packed.GetSize()))));
                        expected.insert(expected.end(), varint.begin(), varint.end());
                    }
                    if (method != kQZBlockStored || !fileForm) {
                        varint.resize(kQZMaxVarIntSize);
                        varint.resize(size_t(QZWriteVarUInt(varint.data(), uint32_t(u))));
                        expected.insert(expected.end(), varint.begin(), varint.end());
                    }
                    Bytes tail = method != kQZBlockStored ? ToBytes(packed) : content;
                    expected.insert(expected.end(), tail.begin(), tail.end());

                    int64_t bound = QZBlockFrameBound(u);
                    Bytes frame(size_t(bound), 0xEE);
                    int32_t size = QZFrameValueBlock(content.data(), u, setting, fileForm, frame.data(), bound);
                    ASSERT_GT(size, 0);
                    frame.resize(size_t(size));
                    EXPECT_EQ(frame, expected);
                    EXPECT_EQ(QZFrameValueBlock(content.data(), u, setting, fileForm, frame.data(), bound - 1), 0);
                }
            }
        }
    }
}

TEST(ValueBlockTest, Lz4FramingAndExactLengths) {
    QZByteBuffer out;
    EXPECT_TRUE(QZLz4Decompress("\x00", 1, &out));
    EXPECT_EQ(out.GetSize(), 0);
    EXPECT_FALSE(QZLz4Decompress("\x05", 1, &out));
    EXPECT_FALSE(QZLz4Decompress("\x00\x00", 2, &out));
    EXPECT_FALSE(QZLz4Decompress("\x80", 1, &out));  // the varint runs past the input

    // An empty payload is the varint 0 alone, after the reserved prefix.
    ASSERT_TRUE(QZLz4Compress("", 0, &out, 20));
    EXPECT_EQ(out.GetSize(), 21);
    EXPECT_EQ(out.GetData()[20], 0);

    Bytes text = PatternBytes(1000, 0);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t('a' + i % 13);
    ASSERT_TRUE(QZLz4Compress(text.data(), int32_t(text.size()), &out, 0));
    Bytes packed = ToBytes(out);
    QZByteBuffer back;
    ASSERT_TRUE(QZLz4Decompress(packed.data(), int32_t(packed.size()), &back));
    EXPECT_EQ(ToBytes(back), text);

    // The same block announcing one byte more (or less) than it holds is refused.
    for (uint32_t wrong : {1001u, 999u}) {
        Bytes lie(5);
        lie.resize(size_t(QZWriteVarUInt(lie.data(), wrong)));
        lie.insert(lie.end(), packed.begin() + QZVarIntSize(1000), packed.end());
        EXPECT_FALSE(QZLz4Decompress(lie.data(), int32_t(lie.size()), &back)) << wrong;
        EXPECT_EQ(back.GetData(), nullptr);
    }
    // An announced size no block of that length could reach is refused before allocating.
    Bytes bomb = {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00};
    EXPECT_FALSE(QZLz4Decompress(bomb.data(), int32_t(bomb.size()), &back));
}

TEST(ValueBlockTest, DeflateAndInflate) {
    QZByteBuffer out, back;
    EXPECT_TRUE(QZDeflate("", 0, &out, 9, true));
    EXPECT_EQ(out.GetSize(), 0);
    int32_t produced = 5;
    EXPECT_TRUE(QZInflate("", 0, nullptr, 0, &produced, true));
    EXPECT_EQ(produced, 0);

    Bytes text(5000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("kelvo"[i % 5]);
    for (bool raw : {true, false}) {
        ASSERT_TRUE(QZDeflate(text.data(), int32_t(text.size()), &out, 6, raw));
        EXPECT_LT(out.GetSize(), 200);
        ASSERT_TRUE(back.SetSize(int32_t(text.size())));
        ASSERT_TRUE(QZInflateBuffer(out, &back, raw));
        EXPECT_EQ(ToBytes(back), text);
        // Too small a destination fails: the stream must end within it.
        ASSERT_TRUE(back.SetSize(int32_t(text.size()) - 1));
        EXPECT_FALSE(QZInflateBuffer(out, &back, raw));
    }
    EXPECT_FALSE(QZCompressBlock(2, text.data(), 10, nullptr, &out));
    QZByteBuffer packed = out;
    EXPECT_FALSE(QZDecompressBlock(3, packed, &back));
}

// What a stream set up for this one block alone writes.
Bytes FreshDeflate(const Bytes& in, int level, bool raw) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    Bytes out(deflateBound(&z, uLong(in.size())) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return result == Z_STREAM_END ? out : Bytes{};
}

// The deflate stream a thread keeps between blocks must leave nothing of one block in the next:
// every block, whatever came before it on the thread, is byte for byte what a new stream writes.
TEST(ValueBlockTest, DeflateWritesEachBlockAsANewStreamWould) {
    std::mt19937 random(7);
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (auto& byte : b) byte = uint8_t(random() % 16);  // compressible, yet with matches far back
        return b;
    };
    const Bytes repeated(40000, 'k');
    const Bytes large = noise(300000);
    struct Case {
        const char* what;
        Bytes input;
        int level;
        bool raw;
    };
    const std::vector<Case> cases = {
        {"small noise", noise(3000), 9, true},
        {"same setting after it", noise(3000), 9, true},
        {"a repeat of what the window still holds", repeated, 9, true},
        {"the same again", repeated, 9, true},
        {"another level", repeated, 6, true},
        {"with the zlib wrapper", noise(5000), 6, false},
        {"empty with the wrapper", {}, 9, false},
        {"larger than the window", large, 9, true},
        {"one byte after it", {'x'}, 9, true},
    };
    auto runAll = [&](std::vector<std::string>* failures) {
        for (const Case& c : cases) {
            QZByteBuffer out;
            if (!QZDeflate(c.input.data(), int32_t(c.input.size()), &out, c.level, c.raw) ||
                ToBytes(out) != FreshDeflate(c.input, c.level, c.raw))
                failures->push_back(c.what);
        }
    };
    std::vector<std::string> here, there;
    runAll(&here);
    runAll(&here);  // the second round starts on a stream the first left behind
    std::thread other([&] { runAll(&there); });
    other.join();
    EXPECT_TRUE(here.empty()) << here.front();
    EXPECT_TRUE(there.empty()) << there.front();
}

TEST(ValueBlockTest, MessageBlocksFollowEachOtherOnAStream) {
    Bytes stream;
    std::vector<QZRefPtr<QZDictionary>> sent;
    for (int i = 0; i < 6; ++i) {
        sent.push_back(MakeMixedDictionary(10 + i * 7, uint32_t(i)));
        QZByteBuffer block;
        ASSERT_TRUE(QZEncodeMessageBlock(&block, sent.back(), kAllSettings[i * 2 % 11]));
        stream.insert(stream.end(), block.GetData(), block.GetData() + block.GetSize());
    }
    QZMemoryStream s(stream.data(), int32_t(stream.size()));
    for (auto& d : sent) {
        QZRefPtr<QZDictionary> got(QZReadValueBlock(&s));
        ASSERT_TRUE(got);
        EXPECT_EQ(Canonical(got), Canonical(d));
    }
    EXPECT_FALSE(QZRefPtr<QZDictionary>(QZReadValueBlock(&s)));

    Bytes method3 = {0x03, 0x01, 0x00};
    EXPECT_FALSE(ReadMessage(method3));
    EXPECT_FALSE(QZRefPtr<QZDictionary>(QZDecodeValueBlob(ToBuffer(method3))));
    EXPECT_FALSE(QZRefPtr<QZDictionary>(QZDecodeValueBlob(QZByteBuffer())));
}

// Mutants of valid encodings: one edit (a flipped top or low bit, a byte set to a varint or tag
// boundary, an inserted or erased byte, a cut tail) at a place near the start, in the middle or
// near the end, plus each encoding spliced onto itself. Each mutant goes through its reader; none
// may crash (the sanitizer build watches memory), and whatever comes back must be whole: its
// encoding reads back to the same tree. The long random search is the value-block fuzz target's.
enum class EditOp { kFlipHigh, kFlipLow, kSetZero, kSetMax, kSetVarIntEdge, kSetTag, kInsert, kErase, kCut };
const EditOp kEditOps[] = {EditOp::kFlipHigh, EditOp::kFlipLow,  EditOp::kSetZero, EditOp::kSetMax, EditOp::kSetVarIntEdge,
                           EditOp::kSetTag,   EditOp::kInsert, EditOp::kErase,   EditOp::kCut};
// Places as a share of the length in 1/8ths, and the last byte.
const int kEditPlaces[] = {0, 1, 2, 4, 7, 8};

std::vector<Bytes> Mutants(const Bytes& in) {
    std::vector<Bytes> out;
    for (EditOp op : kEditOps) {
        for (int place : kEditPlaces) {
            Bytes b = in;
            if (b.empty()) continue;
            size_t at = place == 8 ? b.size() - 1 : b.size() * size_t(place) / 8;
            switch (op) {
            case EditOp::kFlipHigh: b[at] ^= 0x80; break;
            case EditOp::kFlipLow: b[at] ^= 0x01; break;
            case EditOp::kSetZero: b[at] = 0x00; break;
            case EditOp::kSetMax: b[at] = 0xFF; break;
            case EditOp::kSetVarIntEdge: b[at] = 0x7F; break;
            case EditOp::kSetTag: b[at] = 0x37; break;
            case EditOp::kInsert: b.insert(b.begin() + ptrdiff_t(at), 0x80); break;
            case EditOp::kErase: b.erase(b.begin() + ptrdiff_t(at)); break;
            case EditOp::kCut: b.resize(at); break;
            }
            out.push_back(std::move(b));
        }
    }
    Bytes twice = in;
    twice.insert(twice.end(), in.begin(), in.end());
    out.push_back(std::move(twice));
    return out;
}

void ExpectWholeOrNothing(QZDictionary* raw, const char* what, size_t mutant) {
    QZRefPtr<QZDictionary> d(raw);
    if (!d) return;
    Bytes again = EncodeBody(d);
    QZRefPtr<QZDictionary> reread(QZParseValue(again.data(), int32_t(again.size())));
    ASSERT_TRUE(reread) << what << " mutant " << mutant;
    ASSERT_EQ(Canonical(reread), Canonical(d)) << what << " mutant " << mutant;
}

TEST(ValueBlockTest, MalformedInputsNeverCrashOrComeBackPartial) {
    std::vector<Bytes> bodies, files, messages;
    std::vector<QZRefPtr<QZDictionary>> seeds = {MakeEveryTypeDictionary(), MakeMixedDictionary(12, 1),
                                                 MakeMixedDictionary(40, 2)};
    for (auto& d : seeds) {
        bodies.push_back(EncodeBody(d));
        for (int32_t setting : {0, 1, 15}) {
            QZByteBuffer f, m;
            ASSERT_TRUE(QZEncodeValueBlob(&f, d, setting));
            ASSERT_TRUE(QZEncodeMessageBlock(&m, d, setting));
            files.push_back(ToBytes(f));
            messages.push_back(ToBytes(m));
        }
    }
    // Every strict prefix of a valid body is refused.
    for (const Bytes& body : bodies)
        for (size_t cut = 0; cut < body.size(); ++cut)
            ASSERT_FALSE(QZRefPtr<QZDictionary>(QZParseValue(body.data(), int32_t(cut)))) << cut;

    size_t accepted = 0, refused = 0;
    auto check = [&](QZDictionary* d, const char* what, size_t i) {
        (d ? accepted : refused) += 1;
        ExpectWholeOrNothing(d, what, i);
    };
    for (const Bytes& body : bodies) {
        std::vector<Bytes> mutants = Mutants(body);
        for (size_t i = 0; i < mutants.size() && !HasFatalFailure(); ++i)
            check(QZParseValue(mutants[i].data(), int32_t(mutants[i].size())), "body", i);
    }
    for (const Bytes& file : files) {
        std::vector<Bytes> mutants = Mutants(file);
        for (size_t i = 0; i < mutants.size() && !HasFatalFailure(); ++i)
            check(QZDecodeValueBlob(ToBuffer(mutants[i])), "file block", i);
    }
    for (const Bytes& message : messages) {
        std::vector<Bytes> mutants = Mutants(message);
        for (size_t i = 0; i < mutants.size() && !HasFatalFailure(); ++i) {
            QZMemoryStream s(mutants[i].data(), int32_t(mutants[i].size()));
            check(QZReadValueBlock(&s), "message block", i);
        }
    }
    // Most mutants are refused, but not all: a changed payload byte is still a valid value.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
