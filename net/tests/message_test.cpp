/*
 * Tests for how QZMessage turns its dictionary into framed bytes and back. Encode writes a block
 * whose first byte names the method: 0 for stored, 1 or 2 for packed. FromBuffer, wrapped here as
 * ReadBack, parses such a block or gives null. The sender tests check that WriteBlock and
 * WriteInvokeRequest put exactly Encode's bytes on a loopback socket. The handshake tests cover
 * Write and Read, which frame a body with a varint length prefix. Repetitive and Noise supply
 * bodies that do and do not pack.
 */
#include "net/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/value_block.h"
#include "foundation/value_codec.h"
#include "net/packet_sender.h"
#include "net/rpc_message.h"
#include "net/testing/loopback.h"

namespace {

// A message whose body is padded to about n bytes with a blob of the given bytes.
QZRefPtr<QZMessage> MessageWithBlob(uint8_t kind, const std::vector<uint8_t>& bytes) {
    // Call id 7 and dictionary key 3 are the values the round-trip tests read back through
    // GetCallId and GetBlob.
    QZRefPtr<QZMessage> m = QZMessage::SetRpcHeader(kind, 7);
    QZRefPtr<QZBlob> blob(new QZBlob());
    blob->SetBytes(bytes.data(), int32_t(bytes.size()));
    m->GetDictionary()->SetValue(3, blob.Get());
    return m;
}

// Cycles a 13-byte pattern, so 4000 bytes hold more than 300 repeats and pack well.
std::vector<uint8_t> Repetitive(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t("kelvo photos "[i % 13]);
    return v;
}

// Xorshift32 from a fixed seed: the bytes are the same on every run yet do not pack, which lets
// tests force the stored method.
std::vector<uint8_t> Noise(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 2463534242u;
    for (auto& b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

// Null when the block is refused, which several tests rely on.
QZRefPtr<QZMessage> ReadBack(const QZByteBuffer& block) { return QZMessage::FromBuffer(block); }

// ---- Value-block framing ----

TEST(MessageBlockTest, EverySettingRoundTripsWithTheMethodItNames) {
    struct Case {
        int32_t setting;
        uint8_t method;
    };
    // The expected mapping: setting 0 stores (method 0), setting 1 gives method 2, and each
    // setting from 11 to 19 gives method 1.
    std::vector<Case> cases = {{0, 0}, {1, 2}};
    for (int32_t s = 11; s <= 19; ++s) cases.push_back({s, 1});
    std::vector<uint8_t> payload = Repetitive(4000);
    QZRefPtr<QZMessage> m = MessageWithBlob(kQZRpcInvoke, payload);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        QZByteBuffer block;
        ASSERT_TRUE(m->Encode(c.setting, &block));
        EXPECT_EQ(block.GetData()[0], c.method);
        // 4000 repetitive bytes must shrink below 1000 under any packing method.
        if (c.method != 0) { EXPECT_LT(block.GetSize(), 1000); }
        QZRefPtr<QZMessage> back = ReadBack(block);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->GetKind(), kQZRpcInvoke);
        EXPECT_EQ(back->GetCallId(), 7u);
        // Only kind 1 reads as a received reply, as the kind test below shows; an invoke never
        // does.
        EXPECT_FALSE(back->IsReceivedReply());
        const QZBlob* blob = back->GetBlob(3);
        ASSERT_TRUE(blob);
        ASSERT_EQ(blob->GetSize(), int32_t(payload.size()));
        EXPECT_EQ(std::memcmp(blob->GetData(), payload.data(), payload.size()), 0);
    }
}

TEST(MessageBlockTest, SmallBodiesAreAlwaysStored) {
    // Kind and call id alone: a body of 10 bytes; with a 1-byte blob 14, with 3 bytes 16.
    for (int32_t extra : {-1, 1, 3}) {
        QZRefPtr<QZMessage> m =
            extra < 0 ? QZMessage::SetRpcHeader(kQZRpcKeepAlive, 0) : MessageWithBlob(kQZRpcReply, Repetitive(size_t(extra)));
        int64_t body = QZGetEncodedDictionarySize(m->GetDictionary());
        ASSERT_LE(body, 16);
        // Settings 10 and 20 are refused for larger bodies (see the next test), yet here they must
        // still succeed, because bodies of at most 16 bytes are stored before the setting is
        // looked at.
        for (int32_t setting : {0, 1, 5, 10, 11, 19, 20}) {
            SCOPED_TRACE(setting);
            QZByteBuffer block;
            ASSERT_TRUE(m->Encode(setting, &block));
            // Two header bytes: method 0, then the length. Since body is at most 16, its varint
            // length fits in one byte, which is why byte 1 can be compared with body directly.
            ASSERT_EQ(block.GetSize(), 2 + body);
            EXPECT_EQ(block.GetData()[0], 0);
            EXPECT_EQ(block.GetData()[1], body);
        }
    }
}

TEST(MessageBlockTest, UnknownSettingsFailAboveSixteenBytesAndPackingMustSave) {
    QZRefPtr<QZMessage> big = MessageWithBlob(kQZRpcReply, Repetitive(100));
    QZByteBuffer block;
    // Each of these is refused for a 100-byte body, setting 2 included, even though 2 is the
    // method number that setting 1 produces.
    for (int32_t setting : {-1, 2, 10, 20, 255}) EXPECT_FALSE(big->Encode(setting, &block)) << setting;

    // Noise does not pack: stored, whatever the setting.
    QZRefPtr<QZMessage> noise = MessageWithBlob(kQZRpcReply, Noise(40));
    // The settings that pack repetitive bytes still yield method 0 here, because packing is kept
    // only when it makes the block smaller.
    for (int32_t setting : {1, 19}) {
        ASSERT_TRUE(noise->Encode(setting, &block));
        EXPECT_EQ(block.GetData()[0], 0) << setting;
    }
}

// Small blocks are framed on the stack on their way to the sender, large ones by Encode: either
// way the peer must receive exactly Encode's bytes, stored or packed, at every setting.
TEST(MessageBlockTest, QueuedBlocksAreTheEncodedBytes) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.IsOpen());
    QZRefPtr<QZPacketSender> sender(new QZPacketSender(pair.local));
    ASSERT_TRUE(sender->Start());
    const std::vector<std::vector<uint8_t>> bodies = {{}, Repetitive(5), Repetitive(12), Repetitive(40),
                                                      Noise(40), Repetitive(300), Noise(300), Repetitive(470),
                                                      Noise(470), Repetitive(2000), Noise(2000)};
    // Setting 2 makes Encode fail for every body over 16 bytes. Those cases check that WriteBlock
    // refuses as well and puts nothing on the socket.
    for (int32_t setting : {0, 1, 11, 2}) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(testing::Message() << "setting " << setting << ", " << body.size() << " bytes");
            QZRefPtr<QZMessage> m = MessageWithBlob(kQZRpcInvoke, body);
            QZByteBuffer expected;
            if (!m->Encode(setting, &expected)) {
                EXPECT_FALSE(m->WriteBlock(sender.Get(), setting));
                continue;
            }
            ASSERT_TRUE(m->WriteBlock(sender.Get(), setting));
            std::vector<uint8_t> got(size_t(expected.GetSize()));
            // Reads exactly Encode's length. Any extra or missing byte from WriteBlock would show
            // up as a mismatch here or in a later case's read.
            ASSERT_EQ(ReceiveAll(pair.peer, got.data(), expected.GetSize()), expected.GetSize());
            EXPECT_EQ(0, std::memcmp(got.data(), expected.GetData(), got.size()));
        }
    }
    sender->Stop();
}

// An invoke written straight from its fields must be the bytes of the built request: with and
// without arguments and flags, packed or stored, and past the size framed on the stack.
TEST(MessageBlockTest, InvokeRequestsWrittenFromTheirFieldsAreTheBuiltRequestsBytes) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.IsOpen());
    QZRefPtr<QZPacketSender> sender(new QZPacketSender(pair.local));
    ASSERT_TRUE(sender->Start());
    // The setting given to QZRpcArguments becomes the built message's send setting, as the builder
    // test checks with 17.
    auto arguments = [](const std::vector<uint8_t>& bytes, int32_t setting) {
        QZRefPtr<QZRpcArguments> args(new QZRpcArguments(nullptr, setting));
        args->Add(QZValue::NewInt32(-123456));
        QZRefPtr<QZBlob> blob(new QZBlob());
        blob->SetBytes(bytes.data(), int32_t(bytes.size()));
        args->Add(blob.Get());
        return args;
    };
    // The cases cover null and empty arguments, small noise with and without flags, repetitive
    // bytes at settings 1 and 0, noise at setting 11, and 3000-byte bodies both packed and stored.
    struct Case {
        QZRefPtr<QZRpcArguments> args;
        uint8_t flags;
    } cases[] = {{nullptr, 0},
                 {QZMakeRef<QZRpcArguments>(), 0},
                 {arguments(Noise(3), 1), 0},
                 {arguments(Noise(3), 1), 0x81},
                 {arguments(Repetitive(200), 1), 0},
                 {arguments(Repetitive(200), 0), 2},
                 {arguments(Noise(200), 11), 0},
                 {arguments(Repetitive(3000), 1), 0},
                 {arguments(Noise(3000), 0), 0}};
    // Incremented before each case, so the cases use call ids 127 through 135, one id per case.
    uint32_t callId = 126;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        ++callId;
        QZRefPtr<QZMessage> built = QZMessage::CreateInvokeRequest(callId, 0x80000001u, 300, c.args.Get(), c.flags);
        QZByteBuffer expected;
        // Expected bytes come from the built message at its own send setting, which
        // WriteInvokeRequest must choose the same way from the arguments.
        ASSERT_TRUE(built && built->Encode(built->GetSendSetting(), &expected));
        ASSERT_TRUE(QZMessage::WriteInvokeRequest(sender.Get(), callId, 0x80000001u, 300, c.args.Get(), c.flags));
        std::vector<uint8_t> got(size_t(expected.GetSize()));
        ASSERT_EQ(ReceiveAll(pair.peer, got.data(), expected.GetSize()), expected.GetSize());
        EXPECT_EQ(0, std::memcmp(got.data(), expected.GetData(), got.size()));
    }
    sender->Stop();
}

TEST(MessageBlockTest, KindDecidesWhetherAndHowABlockIsWrapped) {
    for (int kind = 0; kind <= 11; ++kind) {
        SCOPED_TRACE(kind);
        QZRefPtr<QZMessage> m = QZMessage::SetRpcHeader(uint8_t(kind), 3);
        QZByteBuffer block;
        ASSERT_TRUE(m->Encode(0, &block));
        QZRefPtr<QZMessage> back = ReadBack(block);
        // Only kinds 1 to 9 read back; a kind outside that range makes FromBuffer return null.
        if (kind < 1 || kind > 9) {
            EXPECT_FALSE(back);
        } else {
            ASSERT_TRUE(back);
            EXPECT_EQ(back->IsReceivedReply(), kind == 1);
            EXPECT_EQ(back->GetSendSetting(), 0);
        }
    }
    // A kind of another type than unsigned 8-bit reads as 0.
    QZRefPtr<QZDictionary> d(new QZDictionary());
    QZRefPtr<QZValue> wide(QZValue::NewUInt32(5));
    d->SetValue(kQZRpcKeyKind, wide.Get());
    QZByteBuffer block;
    // Encodes the raw dictionary directly, bypassing the builders, so the ill-typed kind reaches
    // the reader unchanged.
    ASSERT_TRUE(QZEncodeMessageBlock(&block, d.Get(), 0));
    EXPECT_FALSE(ReadBack(block));
}

TEST(MessageBlockTest, OversizedBlocksAreRefusedBeforeAllocation) {
    // Stored length, packed length and unpacked length just over the cap, with no bytes behind.
    uint8_t over[5];
    // A 32-bit varint takes at most 5 bytes, which is the size of over.
    int32_t n = QZWriteVarUInt(over, uint32_t(kQZMaxRpcMessageBytes) + 1);
    std::vector<std::vector<uint8_t>> blocks;
    blocks.push_back({0});
    blocks.back().insert(blocks.back().end(), over, over + n);
    blocks.push_back({2});
    blocks.back().insert(blocks.back().end(), over, over + n);
    blocks.push_back({1, 10});
    blocks.back().insert(blocks.back().end(), over, over + n);
    for (auto& b : blocks) {
        // Ten zero bytes follow each length, so the reader cannot fail on a truncated varint. The
        // refusal must come from the length itself.
        b.resize(b.size() + 10, 0);
        QZByteBuffer buffer;
        buffer.SetData(b.data(), int32_t(b.size()));
        EXPECT_FALSE(ReadBack(buffer));
    }
}

TEST(MessageBlockTest, ReadersGiveNeutralValuesForMissingOrMistypedKeys) {
    QZRefPtr<QZMessage> m = QZMessage::SetRpcHeader(kQZRpcInvoke, 9);
    QZRefPtr<QZValue> text(new QZStringValue(QZStringA("x")));
    m->GetDictionary()->SetValue(3, text.Get());
    // A string stored at key 3 reads as 0 through GetUInt32, just like the absent key 4.
    EXPECT_EQ(m->GetUInt32(3), 0u);
    EXPECT_EQ(m->GetUInt32(4), 0u);
    EXPECT_EQ(m->GetArray(5), nullptr);
    EXPECT_FALSE(m->GetBool(5));
    EXPECT_EQ(m->GetId(3), QZUuid());
    EXPECT_EQ(m->GetResultCode(), 0u);
}

// Builders leave out empty or default keys: empty arguments, zero flags, and a reply's keys 3 and
// 4. Without arguments carrying a setting, the send setting defaults to 1.
TEST(MessageBuildersTest, RequestsAndRepliesCarryTheirKeys) {
    QZRefPtr<QZRpcArguments> none(new QZRpcArguments());
    QZRefPtr<QZMessage> create = QZMessage::CreateObjectRequest(4, QZUuid(), none.Get());
    EXPECT_EQ(create->GetKind(), kQZRpcCreate);
    EXPECT_FALSE(create->GetDictionary()->HasKey(4));  // empty arguments stay out
    EXPECT_EQ(create->GetSendSetting(), 1);

    QZRefPtr<QZRpcArguments> args(new QZRpcArguments(nullptr, 17));
    QZRefPtr<QZValue> one(QZValue::NewInt32(1));
    args->Add(one.Get());
    QZRefPtr<QZMessage> invoke = QZMessage::CreateInvokeRequest(5, 2, 11, args.Get(), kQZRpcFlagOneWay);
    EXPECT_EQ(invoke->GetUInt32(3), 2u);
    EXPECT_EQ(invoke->GetUInt32(4), 11u);
    ASSERT_TRUE(invoke->GetArray(5));
    EXPECT_EQ(invoke->GetUInt8(kQZRpcKeyInvokeFlags), kQZRpcFlagOneWay);
    // The send setting comes from the arguments' constructor, 17 here, not from the builder.
    EXPECT_EQ(invoke->GetSendSetting(), 17);
    QZRefPtr<QZMessage> plain = QZMessage::CreateInvokeRequest(6, 2, 11, nullptr, 0);
    EXPECT_FALSE(plain->GetDictionary()->HasKey(kQZRpcKeyInvokeFlags));

    QZRefPtr<QZMessage> ok = QZMessage::CreateReply(5, nullptr, 1);
    EXPECT_FALSE(ok->GetDictionary()->HasKey(3));
    EXPECT_FALSE(ok->GetDictionary()->HasKey(4));
    QZRefPtr<QZMessage> error = QZMessage::CreateErrorReply(5, QZRPC_E_NO_OBJECT);
    EXPECT_EQ(error->GetResultCode(), QZRPC_E_NO_OBJECT);

    QZRefPtr<QZMessage> keepAlive = QZMessage::CreateKeepAlive();
    EXPECT_EQ(keepAlive->GetKind(), kQZRpcKeepAlive);
    EXPECT_EQ(keepAlive->GetCallId(), 0u);
}

// Only the first fragment of a packet carries the total length; later fragments carry just their
// piece.
TEST(MessageBuildersTest, FragmentPieceIsWrittenAsABlob) {
    std::vector<uint8_t> piece = Noise(300);
    QZRefPtr<QZMessage> first = QZMessage::CreateFragment(8, 1000, true, piece.data(), 300);
    QZByteBuffer block;
    ASSERT_TRUE(first->Encode(0, &block));
    QZRefPtr<QZMessage> back = ReadBack(block);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetUInt32(kQZRpcKeyTotal), 1000u);
    ASSERT_TRUE(back->GetBlob(kQZRpcKeyPiece));
    EXPECT_EQ(std::memcmp(back->GetBlob(kQZRpcKeyPiece)->GetData(), piece.data(), 300), 0);
    QZRefPtr<QZMessage> later = QZMessage::CreateFragment(8, 1000, false, piece.data(), 300);
    EXPECT_FALSE(later->GetDictionary()->HasKey(kQZRpcKeyTotal));
}

// ---- Handshake framing ----

class CaptureStream : public QZOutputStream {
public:
    // Records every byte written and counts Write calls, so a test can check that a whole
    // handshake packet goes out in a single Write.
    bool ResetCount() override { return true; }
    bool FlushAndWait() override { return true; }
    bool Close() override { return true; }
    bool Write(const void* data, int32_t length) override {
        ++writes;
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        return true;
    }
    int64_t GetCount() const override { return int64_t(bytes.size()); }
    std::vector<uint8_t> bytes;
    int writes = 0;
};

TEST(HandshakeTest, WriteThenReadGivesTheSameDictionaryInOneWrite) {
    QZRefPtr<QZMessage> m = MessageWithBlob(4, Repetitive(300));
    QZRefPtr<CaptureStream> out(new CaptureStream());
    ASSERT_TRUE(m->Write(out.Get()));
    EXPECT_EQ(out->writes, 1);
    int64_t body = QZGetEncodedDictionarySize(m->GetDictionary());
    // The output is the varint length of the body followed by the body itself.
    EXPECT_EQ(int64_t(out->bytes.size()), QZVarIntSize(uint32_t(body)) + body);
    QZMemoryStream in(out->bytes.data(), int32_t(out->bytes.size()));
    QZRefPtr<QZMessage> back = QZMessage::Read(&in);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->IsReceivedReply());
    ASSERT_TRUE(back->GetBlob(3));
    EXPECT_EQ(back->GetBlob(3)->GetSize(), 300);
    // Writing to a null stream fails instead of being ignored.
    EXPECT_FALSE(m->Write(nullptr));
}

TEST(HandshakeTest, BadPacketsGiveNull) {
    auto read = [](std::vector<uint8_t> bytes) {
        QZMemoryStream in(bytes.data(), int32_t(bytes.size()));
        return QZMessage::Read(&in);
    };
    EXPECT_FALSE(read({0x00, 0x01, 0x00}));           // zero length
    EXPECT_FALSE(read({0x05, 0x01, 0x00}));           // longer than the stream
    EXPECT_FALSE(read({0x02, 0x05, 0x00}));           // body that does not parse
    EXPECT_FALSE(read({0x80}));                       // varint cut short
    // Over the cap: refused by its length alone, bytes behind it or not.
    std::vector<uint8_t> huge(kQZMaxHandshakePacket + 8, 0);
    // The varint alone marks the packet as over the cap; the zeros behind it do not change the
    // outcome.
    int32_t n = QZWriteVarUInt(huge.data(), uint32_t(kQZMaxHandshakePacket) + 1);
    (void)n;
    EXPECT_FALSE(read(huge));
    // The length 1 followed by one zero byte, an empty dictionary, still parses as a message.
    EXPECT_TRUE(read({0x01, 0x00}));                  // an empty dictionary is a message
}

}  // namespace
