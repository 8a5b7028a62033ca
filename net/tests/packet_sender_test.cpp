#include "net/packet_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/testing/wait_for.h"
#include "net/message.h"
#include "net/rpc_message.h"
#include "net/testing/loopback.h"

namespace {

using namespace std::chrono_literals;

// Stands in for the socket: records every send and, while closed, holds the sender thread inside
// its send until the test opens it, so that packets can be queued behind a known state.
class SendRecorder {
public:
    static int32_t Send(void* context, QZSocket, const void* data, int32_t length) {
        return static_cast<SendRecorder*>(context)->Record(data, length);
    }

    int32_t Record(const void* data, int32_t length) {
        std::unique_lock<std::mutex> hold(m_lock);
        sends.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        int index = ++m_entered;
        m_cond.notify_all();
        while (m_gateClosed && index > m_passes) m_cond.wait(hold);
        return failing ? -1 : (shortBy ? length - shortBy : length);
    }
    // Sends from now on wait, each until it is let through.
    void CloseGate() {
        std::unique_lock<std::mutex> hold(m_lock);
        m_gateClosed = true;
        m_passes = m_entered;
    }
    void PassOne() {
        std::unique_lock<std::mutex> hold(m_lock);
        ++m_passes;
        m_cond.notify_all();
    }
    void OpenGate() {
        std::unique_lock<std::mutex> hold(m_lock);
        m_gateClosed = false;
        m_cond.notify_all();
    }
    // Waits until the sender has entered n sends in all.
    bool WaitForSends(int n) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_cond.wait_for(hold, std::chrono::seconds(5), [&] { return m_entered >= n; });
    }
    std::vector<size_t> Sizes() {
        std::unique_lock<std::mutex> hold(m_lock);
        std::vector<size_t> out;
        for (auto& s : sends) out.push_back(s.size());
        return out;
    }

    std::vector<std::vector<uint8_t>> sends;
    bool failing = false;
    int32_t shortBy = 0;

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_gateClosed = false;
    int m_entered = 0;
    int m_passes = 0;
};

class PacketSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        sender = new QZPacketSender(42);  // any descriptor: the recorder never touches it
        sender->SetSendHook(&SendRecorder::Send, &recorder);
        ASSERT_TRUE(sender->Start());
    }
    void TearDown() override {
        recorder.OpenGate();
        sender->Stop();
    }
    bool Queue(uint32_t callId, int32_t size) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size), static_cast<uint8_t>(callId));
        return sender->Enqueue(callId, bytes.data(), size);
    }
    // Holds the thread inside the send of a lone packet (call id 1) so that what follows queues up.
    void HoldThreadInSend() {
        recorder.CloseGate();
        ASSERT_TRUE(Queue(1, kQZPacketSendBuffer));
        ASSERT_TRUE(recorder.WaitForSends(1));
    }
    // Lets everything go and waits until the sender has gone quiet with n sends.
    void ReleaseAndSettle(int n) {
        recorder.OpenGate();
        ASSERT_TRUE(recorder.WaitForSends(n));
        std::this_thread::sleep_for(50ms);
    }

    SendRecorder recorder;
    QZRefPtr<QZPacketSender> sender;
};

TEST_F(PacketSenderTest, SmallPacketsArePackedIntoSendsOfAtMost6144Bytes) {
    HoldThreadInSend();
    ASSERT_TRUE(Queue(2, 4000));
    ASSERT_TRUE(Queue(3, 2000));
    ASSERT_TRUE(Queue(4, 200));  // 144 bytes are left after the first two: it waits for the next send
    ReleaseAndSettle(3);
    EXPECT_EQ(recorder.Sizes(), (std::vector<size_t>{6144, 6000, 200}));
    EXPECT_EQ(recorder.sends[1][0], 2);
    EXPECT_EQ(recorder.sends[1][4000], 3);
}

TEST_F(PacketSenderTest, LargePacketsGoAloneAndAreCutAbove51200Bytes) {
    HoldThreadInSend();
    ASSERT_TRUE(Queue(2, kQZRpcFragmentSize));
    ASSERT_TRUE(Queue(3, kQZRpcFragmentSize + 1));
    ASSERT_TRUE(Queue(4, 120 * 1024));
    ASSERT_TRUE(Queue(5, 0));  // nothing to send, and accepted
    ReleaseAndSettle(1 + 1 + 2 + 3);
    std::vector<size_t> sizes = recorder.Sizes();
    ASSERT_EQ(sizes.size(), 7u);
    EXPECT_EQ(sizes[1], size_t(kQZRpcFragmentSize));

    // The fragments are stored kind-8 messages whose pieces put the packet back together.
    struct Expect {
        size_t send;
        uint32_t callId;
        int32_t piece;
        int64_t total;  // -1: no total
    };
    const Expect fragments[] = {{2, 3, kQZRpcFragmentSize, kQZRpcFragmentSize + 1}, {3, 3, 1, -1},
                                {4, 4, kQZRpcFragmentSize, 120 * 1024}, {5, 4, kQZRpcFragmentSize, -1},
                                {6, 4, 120 * 1024 - 2 * kQZRpcFragmentSize, -1}};
    for (const Expect& e : fragments) {
        SCOPED_TRACE(e.send);
        const auto& bytes = recorder.sends[e.send];
        EXPECT_EQ(bytes[0], 0);  // stored
        QZByteBuffer buffer;
        buffer.SetData(bytes.data(), int32_t(bytes.size()));
        QZRefPtr<QZMessage> m = QZMessage::FromBuffer(buffer);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->GetKind(), kQZRpcFragment);
        EXPECT_EQ(m->GetCallId(), e.callId);
        ASSERT_TRUE(m->GetBlob(kQZRpcKeyPiece));
        EXPECT_EQ(m->GetBlob(kQZRpcKeyPiece)->GetSize(), e.piece);
        EXPECT_EQ(m->HasUInt32(kQZRpcKeyTotal), e.total >= 0);
        if (e.total >= 0) {
            EXPECT_EQ(int64_t(m->GetUInt32(kQZRpcKeyTotal)), e.total);
        }
    }
}

// A block handed over goes out as the same bytes copied in would, packed, alone or cut into
// fragments alike, though the caller's block is gone by then; a packet left to the thread takes
// the block itself.
TEST(PacketSenderBlockTest, AHandedOverBlockGoesOutAsTheSameBytesCopiedIn) {
    const int32_t sizes[] = {2000, 3000, kQZPacketSendBuffer, kQZRpcFragmentSize + 1, 120 * 1024};
    auto run = [&](bool handOver) {
        SendRecorder recorder;
        QZRefPtr<QZPacketSender> sender(new QZPacketSender(42));
        sender->SetSendHook(&SendRecorder::Send, &recorder);
        EXPECT_TRUE(sender->Start());
        // The thread is held in a first send, so that everything after it queues.
        recorder.CloseGate();
        std::vector<uint8_t> first(size_t(kQZPacketSendBuffer), 1);
        EXPECT_TRUE(sender->Enqueue(1, first.data(), int32_t(first.size())));
        EXPECT_TRUE(recorder.WaitForSends(1));
        uint32_t callId = 2;
        for (int32_t size : sizes) {
            QZByteBuffer block;
            EXPECT_TRUE(block.SetSize(size));
            for (int32_t i = 0; i < size; ++i) block.GetData()[i] = uint8_t(i * 7 + callId);
            if (handOver) {
                EXPECT_TRUE(sender->EnqueueBlock(callId, &block, true));
                EXPECT_TRUE(block.IsEmpty());
            } else {
                EXPECT_TRUE(sender->Enqueue(callId, block.GetData(), size, true));
            }
            ++callId;
        }
        recorder.OpenGate();
        EXPECT_TRUE(sender->Flush());
        sender->Stop();
        return recorder.sends;
    };
    const auto copied = run(false);
    EXPECT_GT(copied.size(), 1u + std::size(sizes));  // the large ones were cut
    EXPECT_EQ(run(true), copied);
}

TEST_F(PacketSenderTest, DropPacketWithdrawsQueuedPacketsAndStopsFragmentsButNotCopiedBytes) {
    // Queued: removed, never sent.
    HoldThreadInSend();
    ASSERT_TRUE(Queue(2, 7000));
    EXPECT_TRUE(sender->DropPacket(2));
    EXPECT_FALSE(sender->DropPacket(2));
    ReleaseAndSettle(1);
    EXPECT_EQ(recorder.Sizes(), (std::vector<size_t>{6144}));

    // Copied into the send buffer: too late.
    recorder.CloseGate();
    ASSERT_TRUE(Queue(3, 100));
    ASSERT_TRUE(recorder.WaitForSends(2));
    EXPECT_FALSE(sender->DropPacket(3));

    // Being fragmented: the rest of its fragments stay home.
    ASSERT_TRUE(Queue(4, 120 * 1024));
    recorder.PassOne();
    ASSERT_TRUE(recorder.WaitForSends(3));  // the first fragment is inside its send
    EXPECT_TRUE(sender->DropPacket(4));
    ReleaseAndSettle(3);
    EXPECT_EQ(recorder.Sizes().size(), 3u);
}

TEST_F(PacketSenderTest, AFailedOrPartialSendStopsEveryLaterEnqueue) {
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial);
        QZRefPtr<QZPacketSender> s(new QZPacketSender(42));
        SendRecorder failing;
        if (partial)
            failing.shortBy = 1;
        else
            failing.failing = true;
        s->SetSendHook(&SendRecorder::Send, &failing);
        ASSERT_TRUE(s->Start());
        ASSERT_TRUE(s->Enqueue(1, "abc", 3));
        ASSERT_TRUE(failing.WaitForSends(1));
        for (int i = 0; i < 100 && s->GetLastSendError() == 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_NE(s->GetLastSendError(), 0);
        EXPECT_FALSE(s->Enqueue(2, "abc", 3));
        EXPECT_FALSE(s->DropPacket(2));
        s->Stop();
    }
}

// A peer that never reads: its socket buffers fill, the sender thread sits in a send, and every
// later packet would wait in memory for good.
// Small pieces are first sent by the caller itself, which must not wait on the peer either.
TEST(PacketSenderLifeTest, APeerThatStopsReadingIsGivenUpOnInsteadOfQueuedForWithoutEnd) {
    for (int32_t kPiece : {512 * 1024, 4000}) {
    SCOPED_TRACE(kPiece);
    LoopbackPair pair;
    ASSERT_TRUE(pair.IsOpen());
    QZRefPtr<QZPacketSender> s(new QZPacketSender(pair.local));
    // Long enough for a busy machine to run the sender thread; short for a quick test.
    s->SetStallTimeout(2000);
    ASSERT_TRUE(s->Start());
    std::vector<uint8_t> bytes(size_t(kPiece), 0x5a);
    int accepted = 0;
    // Twice the cap: without a cap every one of them would be queued.
    while (accepted < 2 * kQZMaxQueuedSendBytes / kPiece && s->Enqueue(1, bytes.data(), kPiece)) ++accepted;
    EXPECT_LT(accepted, 2 * kQZMaxQueuedSendBytes / kPiece);
    EXPECT_GE(accepted, kQZMaxQueuedSendBytes / kPiece);
    EXPECT_NE(s->GetLastSendError(), 0);
    EXPECT_FALSE(s->Enqueue(2, "abc", 3));
    // The send that waited on the peer has returned, so the thread stops at once.
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // The peer sees the end of the stream after what had reached it.
    timeval patience{5, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    std::vector<uint8_t> sink(65536);
    int64_t got = 0;
    int r;
    while ((r = int(::recv(pair.peer, sink.data(), sink.size(), 0))) > 0) got += r;
    EXPECT_GT(got, 0);
    EXPECT_EQ(r, 0);
    }
}

// A peer that reads is never given up on, however far ahead of it its callers queue, nor however
// late it (or the sender thread) gets to run: the queue's cap holds the callers back instead.
// Here the peer starts reading only once the queue is all but full.
TEST(PacketSenderLifeTest, APeerThatReadsLateIsNeverGivenUpOnHoweverFarAheadCallersQueue) {
    // Large enough to go to the thread, small enough to go out unfragmented, byte for byte.
    constexpr int32_t kPiece = 48 * 1024;
    static_assert(kPiece > kQZPacketSendBuffer && kPiece <= kQZRpcFragmentSize);
    constexpr int64_t kTotal = 3 * int64_t(kQZMaxQueuedSendBytes);
    LoopbackPair pair;
    ASSERT_TRUE(pair.IsOpen());
    QZRefPtr<QZPacketSender> s(new QZPacketSender(pair.local));
    ASSERT_TRUE(s->Start());
    std::atomic<int64_t> read{0};
    std::thread reader([&] {
        WaitFor([&] { return s->GetQueuedBytes() >= kQZMaxQueuedSendBytes - 2 * kPiece; });
        timeval patience{10, 0};
        ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        std::vector<uint8_t> sink(1 << 20);
        int r;
        while ((r = int(::recv(pair.peer, sink.data(), sink.size(), 0))) > 0) read += r;
    });
    std::vector<uint8_t> bytes(size_t(kPiece), 0x5a);
    int64_t queued = 0;
    while (queued < kTotal && s->Enqueue(1, bytes.data(), kPiece)) queued += kPiece;
    EXPECT_EQ(queued, kTotal);
    EXPECT_EQ(s->GetLastSendError(), 0);
    EXPECT_TRUE(s->Flush());
    EXPECT_TRUE(s->Stop());
    ::shutdown(pair.local, SHUT_WR);
    reader.join();
    // Every piece went out whole.
    EXPECT_EQ(read.load(), kTotal);
}

// A started sender on the pair's local end, whose socket takes a small window of bytes before
// the peer reads; null when it does not start.
QZRefPtr<QZPacketSender> StartOnSmallWindow(const LoopbackPair& pair) {
    int window = 16384;
    ::setsockopt(pair.local, SOL_SOCKET, SO_SNDBUF, &window, sizeof(window));
    QZRefPtr<QZPacketSender> s(new QZPacketSender(pair.local));
    return s->Start() ? s : nullptr;
}

// Callers on several threads, once while the peer reads nothing yet: the first packets go out
// from the callers themselves until the socket is full, one of them partly, the rest wait in the
// queue; no caller waits on the peer. Once while the peer reads along: a caller sending takes
// along what the others queued meanwhile. The peer must see every packet whole and each caller's
// packets in order.
TEST(PacketSenderLifeTest, PacketsOfManyCallersArriveWholeAndInOrder) {
    for (bool readAlong : {false, true}) {
        SCOPED_TRACE(readAlong ? "the peer reads along" : "the peer reads afterwards");
        LoopbackPair pair;
        ASSERT_TRUE(pair.IsOpen());
        QZRefPtr<QZPacketSender> s = StartOnSmallWindow(pair);
        ASSERT_TRUE(s);
        constexpr int kCallers = 4;
        constexpr uint32_t kPackets = 300;
        // Packet: caller, sequence number, size (4 bytes each), then bytes of (caller + sequence).
        auto sizeOf = [](int caller, uint32_t seq) {
            uint32_t n = (seq * 2654435761u + uint32_t(caller) * 97u) % 100;
            // Small ones first, so that callers fill the socket themselves.
            return int32_t(seq < 100 || n < 80 ? 12 + n * 40 : n < 95 ? 6000 + n : 20000 + n * 100);
        };
        std::vector<uint32_t> next(kCallers, 0);
        uint32_t received = 0;
        bool intact = true;
        auto read = [&] {
            while (intact && received < kCallers * kPackets) {
                uint32_t head[3];
                if (ReceiveAll(pair.peer, head, sizeof(head)) != int32_t(sizeof(head))) break;
                intact = head[0] < uint32_t(kCallers) && head[1] == next[head[0]] &&
                         int32_t(head[2]) == sizeOf(int(head[0]), head[1]);
                if (!intact) break;
                std::vector<uint8_t> rest(head[2] - sizeof(head));
                if (ReceiveAll(pair.peer, rest.data(), int32_t(rest.size())) != int32_t(rest.size())) break;
                for (uint8_t b : rest) intact = intact && b == uint8_t(head[0] + head[1]);
                ++next[head[0]];
                ++received;
            }
        };
        std::thread reader;
        if (readAlong) reader = std::thread(read);
        std::atomic<int> refused{0};
        std::vector<std::thread> callers;
        for (int caller = 0; caller < kCallers; ++caller) {
            callers.emplace_back([&, caller] {
                for (uint32_t seq = 0; seq < kPackets; ++seq) {
                    int32_t size = sizeOf(caller, seq);
                    std::vector<uint8_t> bytes(size_t(size), uint8_t(caller + seq));
                    uint32_t head[3] = {uint32_t(caller), seq, uint32_t(size)};
                    std::memcpy(bytes.data(), head, sizeof(head));
                    if (!s->Enqueue(seq + 1, bytes.data(), size)) ++refused;
                }
            });
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(refused.load(), 0);
        if (readAlong)
            reader.join();
        else
            read();
        EXPECT_TRUE(intact);
        EXPECT_EQ(received, kCallers * kPackets);
        EXPECT_TRUE(s->Flush());
        EXPECT_EQ(s->GetLastSendError(), 0);
        s->Stop();
    }
}

// A caller that finds the socket full to the last byte queues its packet for the sender thread,
// which sends it once the peer reads: a full socket is no failure of the connection.
TEST(PacketSenderLifeTest, ACallerFindingTheSocketFullQueuesItsPacket) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.IsOpen());
    QZRefPtr<QZPacketSender> s = StartOnSmallWindow(pair);
    ASSERT_TRUE(s);
    // Filled past the last byte it takes while the peer reads nothing.
    std::vector<uint8_t> filler(4096, 0xEE);
    int64_t filled = 0;
    for (;;) {
        ssize_t n = ::send(pair.local, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        filled += n;
    }
    ASSERT_GT(filled, 0);
    std::vector<uint8_t> packet(300, 0x5A);
    EXPECT_TRUE(s->Enqueue(7, packet.data(), int32_t(packet.size())));
    EXPECT_EQ(s->GetLastSendError(), 0);

    // Bounded, should the packet never come.
    timeval wait{5, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::vector<uint8_t> got(size_t(filled) + packet.size());
    ASSERT_EQ(ReceiveAll(pair.peer, got.data(), int32_t(got.size())), int32_t(got.size()));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), got.end() - int64_t(packet.size())));
    EXPECT_EQ(s->GetLastSendError(), 0);
    s->Stop();
}

TEST(PacketSenderLifeTest, NothingIsQueuedBeforeStartOrAfterStop) {
    QZRefPtr<QZPacketSender> s(new QZPacketSender(kQZNoSocket));
    EXPECT_FALSE(s->Enqueue(1, "abc", 3));
    EXPECT_TRUE(s->Stop());
    EXPECT_FALSE(s->Start());  // a stopped sender stays stopped
    EXPECT_FALSE(s->Enqueue(1, "abc", 3));
}

}  // namespace
