/*
 * Exercises the socket stream classes over a connected loopback pair, writing on one end and
 * reading on the other. The input stream is checked in full-read and single-receive modes, for
 * typed reads, and for its sticky failure status and zero-filling after the peer closes. The
 * queued output stream holds writes until StartSender runs, then sends them in order;
 * FlushAndWait, Close(bool) and a failed send decide which queued blocks still go out. The direct
 * output stream sends inside each write call, and both output kinds can let go of the socket
 * through the base interface while the socket stays open.
 */
#include "net/socket_streams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "net/testing/loopback.h"

namespace {

using namespace std::chrono_literals;

// Large enough that a peer that does not read leaves the sender blocked inside the send.
constexpr int32_t kBigBlock = 16 << 20;

// Everything the socket delivers until the other side closes.
std::vector<uint8_t> DrainUntilClosed(QZSocket socket) {
    // Collects every chunk until a receive returns 0 (orderly close) or a negative error; the loop
    // treats both the same way.
    std::vector<uint8_t> all;
    uint8_t chunk[65536];
    for (int got; (got = QZSocketReceive(socket, chunk, sizeof(chunk), 0)) > 0;) all.insert(all.end(), chunk, chunk + got);
    return all;
}

// F_GETFL fails with -1 on a descriptor that is no longer open, so this tells whether a stream
// closed its socket.
bool IsOpen(QZSocket s) { return ::fcntl(s, F_GETFL) != -1; }

class SocketStreamsTest : public ::testing::Test {
protected:
    // A pair that failed to open aborts the test before any stream is built on it.
    void SetUp() override { ASSERT_TRUE(pair.IsOpen()); }
    LoopbackPair pair;
};

// --- input ---

TEST_F(SocketStreamsTest, SingleReceiveModeReturnsWhatOneReceiveBrought) {
    QZRefPtr<QZSocketInputStream> input = new QZSocketInputStream(pair.local);
    // In this mode Read returns after a single receive, even if that receive brings fewer bytes
    // than asked for.
    input->fullReadMode = false;
    ASSERT_TRUE(SendAll(pair.peer, "abcd", 4));
    char buffer[10];
    // Ten bytes are asked for, but only the four that one receive brought come back.
    EXPECT_EQ(input->Read(buffer, 10), 4);
    EXPECT_EQ(0, std::memcmp(buffer, "abcd", 4));
    EXPECT_EQ(input->GetReadCount(), 4);
    // A zero-length read returns 0 and leaves the status good.
    EXPECT_EQ(input->Read(buffer, 0), 0);
    EXPECT_TRUE(input->IsGood());
}

TEST_F(SocketStreamsTest, FullReadModeWaitsForEveryByte) {
    QZRefPtr<QZSocketInputStream> input = new QZSocketInputStream(pair.local);
    ASSERT_TRUE(SendAll(pair.peer, "abcd", 4));
    // The last six bytes come 30 ms later, so Read has to block across at least two receives.
    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        SendAll(pair.peer, "efghij", 6);
    });
    char buffer[10];
    // Returns 10 only once both sends have arrived.
    EXPECT_EQ(input->Read(buffer, 10), 10);
    late.join();
    EXPECT_EQ(0, std::memcmp(buffer, "abcdefghij", 10));
    EXPECT_EQ(input->GetReadCount(), 10);
}

TEST_F(SocketStreamsTest, TypedReadsTakeTheWholeValueEvenInSingleReceiveMode) {
    QZRefPtr<QZSocketInputStream> input = new QZSocketInputStream(pair.local);
    input->fullReadMode = false;
    // Values are little-endian: 0x34,0x12 reads as 0x1234, the next four bytes as 0x12345678, and
    // bytes 1 to 8 as 0x0807060504030201; then come one byte 0xAA and the line "x\n", 17 bytes in
    // all.
    const uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 'x', '\n'};
    std::thread sender([&] {
        // Split inside the 32-bit value, then inside the 64-bit value.
        SendAll(pair.peer, bytes, 4);
        std::this_thread::sleep_for(20ms);
        // The first send held the u16 and two bytes of the u32; this one completes the u32 and
        // brings four bytes of the u64.
        SendAll(pair.peer, bytes + 4, 6);
        std::this_thread::sleep_for(20ms);
        SendAll(pair.peer, bytes + 10, sizeof(bytes) - 10);
    });
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    uint8_t byte;
    char line[8];
    EXPECT_TRUE(input->ReadUInt16(&u16));
    EXPECT_EQ(u16, 0x1234);
    EXPECT_TRUE(input->ReadUInt32(&u32));
    EXPECT_EQ(u32, 0x12345678u);
    EXPECT_TRUE(input->ReadUInt64(&u64));
    EXPECT_EQ(u64, 0x0807060504030201ull);
    EXPECT_TRUE(input->ReadByte(&byte));
    EXPECT_EQ(byte, 0xAA);
    // ReadLine keeps the newline in the returned text.
    EXPECT_STREQ(input->ReadLine(line, sizeof(line)), "x\n");
    // All 17 bytes are counted, however the sends split them.
    EXPECT_EQ(input->GetReadCount(), static_cast<int64_t>(sizeof(bytes)));
    sender.join();
}

TEST_F(SocketStreamsTest, AClosedPeerGivesMinusOneZerosAndAStickyStatus) {
    QZRefPtr<QZSocketInputStream> input = new QZSocketInputStream(pair.local);
    ASSERT_TRUE(SendAll(pair.peer, "abc", 3));
    pair.ClosePeer();
    char buffer[8];
    std::memset(buffer, 0x55, sizeof(buffer));
    // Three bytes came before the close; a full read of eight fails and clears them too.
    EXPECT_EQ(input->Read(buffer, 8), -1);
    // Every byte is zeroed, including the three that did arrive and the five that never came.
    for (char c : buffer) EXPECT_EQ(c, 0);
    EXPECT_EQ(input->GetStatus(), -1);
    EXPECT_FALSE(input->IsGood());
    // The failed read still counts the three bytes it received.
    EXPECT_EQ(input->GetReadCount(), 3);

    // Switching to single-receive mode does not clear the failure; reads keep failing at once.
    input->fullReadMode = false;
    std::memset(buffer, 0x55, sizeof(buffer));
    EXPECT_EQ(input->Read(buffer, 4), -1);
    EXPECT_EQ(buffer[0], 0);
    uint8_t byte = 9;
    EXPECT_FALSE(input->ReadByte(&byte));
    // Typed reads also zero their output when they fail.
    EXPECT_EQ(byte, 0);
    uint32_t value = 9;
    EXPECT_FALSE(input->ReadUInt32(&value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(input->GetStatus(), -1);
}

TEST_F(SocketStreamsTest, ClosingTheInputForgetsTheSocketWithoutClosingIt) {
    QZRefPtr<QZSocketInputStream> input = new QZSocketInputStream(pair.local);
    // After Close the stream has no socket, so Read fails and zero-fills the buffer.
    EXPECT_TRUE(input->Close());
    char buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(input->Read(buffer, 4), -1);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(input->GetStatus(), -1);
    // Dropping the last reference destroys the stream; the socket staying open shows the input
    // stream does not own it.
    input.Reset();
    EXPECT_TRUE(IsOpen(pair.local));
}

// --- queued output ---

TEST_F(SocketStreamsTest, QueuedWritesArriveWholeAndInOrder) {
    QZRefPtr<QZSocketOutputStream> output = new QZSocketOutputStream(pair.local);
    // Written before the sender starts: they wait for it.
    EXPECT_TRUE(output->Write("hello", 5));
    // A zero-length write succeeds and adds nothing, so the count comes to 5 + 7 = 12.
    EXPECT_TRUE(output->Write("ignored", 0));
    ASSERT_TRUE(output->StartSender());
    // Starting the sender a second time also reports success.
    EXPECT_TRUE(output->StartSender());
    EXPECT_TRUE(output->Write(" world!", 7));
    EXPECT_TRUE(output->FlushAndWait());
    EXPECT_EQ(output->GetCount(), 12);
    char received[12];
    ASSERT_EQ(ReceiveAll(pair.peer, received, 12), 12);
    EXPECT_EQ(0, std::memcmp(received, "hello world!", 12));

    // ResetCount sets the byte count back to zero without touching the queue.
    EXPECT_TRUE(output->ResetCount());
    EXPECT_EQ(output->GetCount(), 0);
    // Written little-endian: 0x04030201 goes out as the bytes 1, 2, 3, 4.
    EXPECT_TRUE(output->WriteUInt32(0x04030201));
    EXPECT_TRUE(output->FlushAndWait());
    EXPECT_EQ(output->GetCount(), 4);
    uint8_t word[4];
    ASSERT_EQ(ReceiveAll(pair.peer, word, 4), 4);
    EXPECT_EQ(word[0], 1);
    EXPECT_EQ(word[3], 4);

    // Close(false) stops the stream but leaves the socket open; Close(true) closes it as well.
    EXPECT_TRUE(output->Close(false));
    EXPECT_TRUE(IsOpen(pair.local));
    EXPECT_EQ(output->GetError(), 0);
}

TEST_F(SocketStreamsTest, CloseDropsUnsentBlocksWhileFlushSendsThemFirst) {
    // A 16 MiB block is far larger than the socket buffers, so sending it stalls until the peer
    // reads.
    std::vector<uint8_t> big(kBigBlock, 'A');
    for (bool flushFirst : {false, true}) {
        // Each round uses its own pair, because Close(true) closes the socket.
        LoopbackPair p;
        ASSERT_TRUE(p.IsOpen());
        QZRefPtr<QZSocketOutputStream> output = new QZSocketOutputStream(p.local);
        ASSERT_TRUE(output->StartSender());
        // The sender blocks inside the big block while the peer does not read; two more wait.
        ASSERT_TRUE(output->Write(big.data(), kBigBlock));
        ASSERT_TRUE(output->Write("BBBB", 4));
        ASSERT_TRUE(output->Write("CCCC", 4));
        // Gives the sender time to get stuck inside the big block with the two small ones still
        // queued.
        std::this_thread::sleep_for(50ms);

        std::vector<uint8_t> received;
        // Draining starts only now, which lets the stuck send continue.
        std::thread reader([&] { received = DrainUntilClosed(p.peer); });
        if (flushFirst) {
            EXPECT_TRUE(output->FlushAndWait());
            EXPECT_EQ(output->GetCount(), kBigBlock + 8);
        }
        // Closes the socket, so the reader's drain ends.
        EXPECT_TRUE(output->Close(true));
        reader.join();
        EXPECT_FALSE(IsOpen(p.local));
        // The stream closed the socket, so it is marked gone here.
        p.local = kQZNoSocket;

        size_t tail = 0;
        // Counts every byte other than 'A', that is, bytes from the blocks written after the big
        // one.
        for (uint8_t b : received) tail += b != 'A';
        if (flushFirst) {
            ASSERT_EQ(received.size(), size_t(kBigBlock) + 8);
            EXPECT_EQ(0, std::memcmp(received.data() + kBigBlock, "BBBBCCCC", 8));
        } else {
            // Without a flush, at most the big block arrives, perhaps only part of it, and nothing
            // from either later block.
            EXPECT_LE(received.size(), size_t(kBigBlock));
            EXPECT_EQ(tail, 0u);
        }
    }
}

TEST_F(SocketStreamsTest, AFailedSendStopsEveryLaterWriteAndEndsTheFlush) {
    // The short sleep lets the reset reach this end before anything is sent.
    pair.ResetPeer();
    std::this_thread::sleep_for(20ms);
    QZRefPtr<QZSocketOutputStream> output = new QZSocketOutputStream(pair.local);
    // Three blocks wait; the first send fails and the sender ends with two still queued.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(output->Write("data", 4));
    ASSERT_TRUE(output->StartSender());
    // The flush ends when the sender stops after the failure, and still returns true.
    EXPECT_TRUE(output->FlushAndWait());
    int32_t error = output->GetError();
    // The error is stored as a negated errno value.
    EXPECT_TRUE(error == -EPIPE || error == -ECONNRESET) << error;
    EXPECT_FALSE(output->Write("more", 4));
    // A later SetError does not replace the first error recorded.
    output->SetError(-1);
    EXPECT_EQ(output->GetError(), error);
    // No byte was sent, so the count stays 0.
    EXPECT_EQ(output->GetCount(), 0);
    EXPECT_TRUE(output->Close(false));
}

TEST_F(SocketStreamsTest, AClosedQueuedStreamTakesNoMoreWrites) {
    for (bool started : {false, true}) {
        LoopbackPair p;
        QZRefPtr<QZSocketOutputStream> output = new QZSocketOutputStream(p.local);
        if (started) {
            ASSERT_TRUE(output->StartSender());
        }
        // Close with no argument closes the socket, whether or not the sender ever ran.
        EXPECT_TRUE(output->Close());
        p.local = kQZNoSocket;  // closed by the stream
        EXPECT_FALSE(output->Write("late", 4));
        // Any write after the close fails with kQZStreamNoSocket.
        EXPECT_EQ(output->GetError(), kQZStreamNoSocket);
    }
}

// --- direct output ---

TEST_F(SocketStreamsTest, DirectWritesSendAtOnceAndCountBytes) {
    QZRefPtr<QZSocketDirectOutputStream> output = new QZSocketDirectOutputStream(pair.local);
    const uint8_t id[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_TRUE(output->WriteByte(0x7F));
    EXPECT_TRUE(output->WriteUInt16(0x0102));
    EXPECT_TRUE(output->WriteUInt64(0x0807060504030201ull));
    EXPECT_TRUE(output->Write16Bytes(id));
    EXPECT_TRUE(output->Write("", 0));
    EXPECT_TRUE(output->FlushAndWait());
    // 1 + 2 + 8 + 16 + 0 = 27 bytes, all sent by the write calls themselves.
    EXPECT_EQ(output->GetCount(), 27);

    // A default input stream on the peer end reads in full-read mode.
    QZRefPtr<QZSocketInputStream> input = new QZSocketInputStream(pair.peer);
    uint8_t byte;
    uint16_t u16;
    uint64_t u64;
    uint8_t back[16];
    EXPECT_TRUE(input->ReadByte(&byte));
    EXPECT_EQ(byte, 0x7F);
    EXPECT_TRUE(input->ReadUInt16(&u16));
    EXPECT_EQ(u16, 0x0102);
    EXPECT_TRUE(input->ReadUInt64(&u64));
    EXPECT_EQ(u64, 0x0807060504030201ull);
    // ReadUuid returns the 16 bytes in the order Write16Bytes sent them.
    EXPECT_TRUE(input->ReadUuid(back));
    EXPECT_EQ(0, std::memcmp(back, id, 16));
}

TEST_F(SocketStreamsTest, DirectWritesAfterCloseFailWithNoSocket) {
    QZRefPtr<QZSocketDirectOutputStream> output = new QZSocketDirectOutputStream(pair.local);
    // Unlike the queued stream's Close(), the direct stream's Close() leaves the socket open.
    EXPECT_TRUE(output->Close());
    EXPECT_TRUE(IsOpen(pair.local));
    // The second round shows the no-socket error persists.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(output->Write("x", 1));
        EXPECT_EQ(output->GetError(), kQZStreamNoSocket);
    }
}

TEST_F(SocketStreamsTest, DirectWritesToAGonePeerRecordTheFirstError) {
    QZRefPtr<QZSocketDirectOutputStream> output = new QZSocketDirectOutputStream(pair.local);
    pair.ResetPeer();
    std::this_thread::sleep_for(20ms);
    bool ok = true;
    // A send can be accepted before the reset is noticed, so up to 100 writes are tried until one
    // fails.
    for (int i = 0; i < 100 && ok; ++i) ok = output->Write("payload", 7);
    EXPECT_FALSE(ok);
    int32_t error = output->GetError();
    EXPECT_TRUE(error == -EPIPE || error == -ECONNRESET) << error;
    EXPECT_FALSE(output->Write("x", 1));
    // The first error stays recorded; the later failed write does not replace it.
    EXPECT_EQ(output->GetError(), error);
}

}  // namespace

namespace {

// Whoever holds only the base interface lets go of either kind of socket output without closing
// the socket, which then carries the next protocol's bytes.
TEST_F(SocketStreamsTest, ClosingKeepingTheSocketLeavesItUsableForEitherStream) {
    struct Case {
        const char* name;
        bool queued;
    };
    const Case cases[] = {{"queued", true}, {"direct", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair p;
        ASSERT_TRUE(p.IsOpen());
        // Held only as the base type, so both cases go through the same virtual calls.
        QZRefPtr<QZOutputStream> output;
        if (c.queued) {
            QZRefPtr<QZSocketOutputStream> queued = new QZSocketOutputStream(p.local);
            ASSERT_TRUE(queued->StartSender());
            output = queued;
        } else {
            output = new QZSocketDirectOutputStream(p.local);
        }
        EXPECT_TRUE(output->Write("ab", 2));
        EXPECT_TRUE(output->FlushAndWait());
        // The stream lets go of the socket without closing it, and refuses any further write.
        EXPECT_TRUE(output->CloseKeepingSocket());
        EXPECT_FALSE(output->Write("x", 1));
        EXPECT_TRUE(IsOpen(p.local));
        // A raw send on the same socket continues the byte stream, so the peer gets "ab" followed
        // by "cd".
        ASSERT_TRUE(SendAll(p.local, "cd", 2));
        char received[4];
        ASSERT_EQ(ReceiveAll(p.peer, received, 4), 4);
        EXPECT_EQ(0, std::memcmp(received, "abcd", 4));
    }
}

}  // namespace
