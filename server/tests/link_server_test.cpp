// The link server's part of server.cfg, its start and stop, and the file that keeps the keys.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/event.h"
#include "foundation/files.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "net/socket_streams.h"
#include "net/testing/loopback.h"
#include "server/link/handshake_keys.h"
#include "server/link/handshake_message.h"
#include "server/link/link_admission.h"
#include "server/link/link_proofs.h"
#include "server/link/link_session.h"
#include "server/server_config.h"
#include "server/tests/dnssd_testing.h"
#include "server/tests/link_support.h"

namespace {

QZString Text(const std::string& utf8) {
    QZString out;
    out.AssignUtf8(utf8.data(), int32_t(utf8.size()));
    return out;
}

QZUuid SomeId(uint8_t fill) {
    uint8_t bytes[16];
    for (uint8_t& b : bytes) b = fill;
    return QZUuid::FromBytes(bytes);
}

QZRefPtr<QZDictionary> LinkPart(int32_t format, const QZUuid* id, QZDictionary* registry) {
    QZRefPtr<QZDictionary> d = new QZDictionary();
    d->SetValue(1, QZValue::NewInt32(format));
    if (registry) d->SetValue(2, registry);
    if (id) d->SetValue(3, QZValue::NewUuid(*id));
    return d;
}

// A registry holding one paired phone.
QZRefPtr<PairedClientRegistry> OnePhone(const QZUuid& phoneId) {
    QZRefPtr<PairedClientRegistry> registry = new PairedClientRegistry();
    bool isNew;
    QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Phone", phoneId, nullptr, &isNew);
    record->SetKeys(FromHex(std::string(128, '1')), FromHex(std::string(128, '2')));
    return registry;
}

TEST(LinkServerTest, LoadTakesTheIdentityAndAReadableRegistry) {
    QZUuid id = SomeId(0x42);
    QZRefPtr<PairedClientRegistry> phones = OnePhone(SomeId(7));
    QZRefPtr<QZDictionary> phonesDict = phones->ToDictionary();
    QZRefPtr<QZDictionary> broken = new QZDictionary();
    broken->SetValue(1, QZValue::NewInt32(2));

    struct Case {
        const char* what;
        QZRefPtr<QZDictionary> dict;
        bool loaded;
        bool takesId;
        int32_t phones;
    } cases[] = {
        {"format 2", LinkPart(2, &id, phonesDict.Get()), false, false, 0},
        {"no identity", LinkPart(1, nullptr, phonesDict.Get()), false, false, 0},
        {"no registry", LinkPart(1, &id, nullptr), true, true, 0},
        {"unreadable registry", LinkPart(1, &id, broken.Get()), true, true, 0},
        {"complete", LinkPart(1, &id, phonesDict.Get()), true, true, 1},
    };
    for (const Case& c : cases) {
        TestLinkServer server;
        QZUuid before = server.Get()->GetServerId();
        EXPECT_EQ(server.Get()->Load(c.dict.Get()), c.loaded) << c.what;
        EXPECT_EQ(server.Get()->GetServerId(), c.takesId ? id : before) << c.what;
        EXPECT_EQ(server.Registry()->GetCount(), c.phones) << c.what;
    }
    TestLinkServer server;
    EXPECT_FALSE(server.Get()->Load(nullptr));
}

TEST(LinkServerTest, LoadWhileRunningChangesNothing) {
    TestLinkServer server;
    QZUuid before = server.Get()->GetServerId();
    ASSERT_TRUE(server.Start());
    QZUuid id = SomeId(0x42);
    QZRefPtr<QZDictionary> phones = OnePhone(SomeId(7))->ToDictionary();
    EXPECT_TRUE(server.Get()->Load(LinkPart(1, &id, phones.Get()).Get()));
    EXPECT_EQ(server.Get()->GetServerId(), before);
    EXPECT_EQ(server.Registry()->GetCount(), 0);
}

TEST(LinkServerTest, StartAnnouncesAfterTheListenerAndStopUndoesBoth) {
    TestLinkServer server;
    server.Announcer()->available = false;
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(server.Get()->IsRunning());
    EXPECT_FALSE(server.Get()->GetRpcServer());

    server.Announcer()->available = true;
    ASSERT_TRUE(server.Get()->Start(new LinkSessionListener(server.Get()), 500));
    EXPECT_EQ(server.Announcer()->starts.load(), 1);
    EXPECT_EQ(server.Announcer()->lastDelayMs, 1000);
    EXPECT_EQ(server.Announcer()->lastName, server.Get()->GetInstanceName());
    // A port of the system's choosing is not announced before it is bound.
    EXPECT_EQ(server.Announcer()->AnnouncedPort(), 0);
    ASSERT_TRUE(server.Get()->GetRpcServer());
    EXPECT_TRUE(server.Get()->GetRpcServer()->GetRegistry());
    // Stopped during the start delay: the socket never opened.
    QZRefPtr<LinkSessionListener> listener = server.Get()->GetListener();
    EXPECT_TRUE(server.Get()->Stop());
    EXPECT_EQ(listener->GetListeningPort(), 0);
    EXPECT_EQ(server.Announcer()->stops.load(), 1);
    EXPECT_FALSE(server.Get()->IsRunning());
    EXPECT_FALSE(server.Get()->GetRpcServer());
    // And it starts again, announcing the port the system chose.
    ASSERT_TRUE(server.Start());
    uint16_t port = server.WaitForPort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(server.Announcer()->AnnouncedPort(), port);
}

// A program that must end at once: phones in the handshake (held there by a long read time-out)
// lose their sessions at once, the port refuses, the announcement is withdrawn; the RPC server
// stays for Stop, which still works.
TEST(LinkServerTest, EndServingLetsEveryPhoneGoClosesThePortAndWithdrawsTheAnnouncement) {
    LinkLimits limits;
    limits.readTimeoutMs = 600000;
    TestLinkServer server(limits);
    uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    QZRefPtr<QZTcpConnectionPool> pool = server.Get()->GetListener()->GetPool();
    std::vector<QZSocket> phones;
    for (int i = 0; i < 2; ++i) {
        phones.push_back(ConnectLoopback(AF_INET, port));
        ASSERT_NE(phones.back(), kQZNoSocket);
    }
    ASSERT_TRUE(WaitFor([&] { return pool->GetLiveCount() == 2; }));

    server.Get()->EndServing();
    EXPECT_EQ(pool->GetLiveCount(), 0);
    for (QZSocket phone : phones) {
        pollfd ready{phone, POLLIN, 0};
        char c;
        EXPECT_EQ(::poll(&ready, 1, 10000), 1);
        EXPECT_LE(::recv(phone, &c, 1, 0), 0) << "the session ended";
        QZCloseSocket(phone);
    }
    EXPECT_EQ(ConnectLoopback(AF_INET, port), kQZNoSocket);
    EXPECT_EQ(server.Announcer()->stops.load(), 1);
    EXPECT_TRUE(server.Get()->GetRpcServer());
    EXPECT_TRUE(server.Get()->Stop());
    EXPECT_FALSE(server.Get()->GetRpcServer());
    EXPECT_EQ(server.Announcer()->stops.load(), 1);
}

TEST(ServerConfigTest, LinkPartRoundTripsThroughAPrivateFile) {
    KelvoTempDir dir;
    QZString path = Text(dir.Join("Application Support/server.cfg"));

    TestLinkServer server;
    server.Get()->Load(LinkPart(1, nullptr, nullptr).Get());
    QZUuid phoneId = SomeId(9);
    QZUuid id = SomeId(0x42);
    ASSERT_TRUE(server.Get()->Load(LinkPart(1, &id, OnePhone(phoneId)->ToDictionary().Get()).Get()));
    ASSERT_TRUE(SaveLinkConfig(path, server.Get()));

    struct stat st;
    ASSERT_EQ(::stat(dir.Join("Application Support/server.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.Join("Application Support").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    TestLinkServer reloaded;
    ASSERT_TRUE(LoadLinkConfig(path, reloaded.Get()));
    EXPECT_EQ(reloaded.Get()->GetServerId(), id);
    QZRefPtr<PairedClient> phone = reloaded.Registry()->Find(phoneId);
    ASSERT_TRUE(phone);
    EXPECT_TRUE(phone->GetKey1().Equals(FromHex(std::string(128, '1'))));

    // Another part of the file survives a save of the link part.
    QZRefPtr<QZDictionary> whole = ReadServerConfig(path);
    whole->SetValue(3, QZValue::NewInt32(77));
    ASSERT_TRUE(WriteServerConfig(path, whole.Get()));
    ASSERT_TRUE(SaveLinkConfig(path, reloaded.Get()));
    whole = ReadServerConfig(path);
    EXPECT_EQ(QZValue::GetInt32(whole->Lookup(3)), 77);

    // A folder made looser is tightened on the next save; a broken file is not a config.
    ASSERT_EQ(::chmod(dir.Join("Application Support").c_str(), 0755), 0);
    ASSERT_TRUE(SaveLinkConfig(path, reloaded.Get()));
    ASSERT_EQ(::stat(dir.Join("Application Support").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    dir.WriteFile("Application Support/server.cfg", "junk");
    EXPECT_FALSE(ReadServerConfig(path));
    EXPECT_FALSE(LoadLinkConfig(path, reloaded.Get()));
}


QZRefPtr<QZMessage> Hello(const QZUuid& phoneId) {
    QZRefPtr<QZDictionary> d = new QZDictionary();
    d->SetValue(1, QZValue::NewUInt32(kSessionProtocolVersion));
    d->SetValue(2, QZValue::NewUInt32(kSessionProtocolVersion));
    d->SetValue(3, QZValue::NewUuid(phoneId));
    return MakeSessionMessage(kSessionHello, d.Get());
}

// A pairing request of a phone with the given random and passcode data (by default any random
// and two bytes of passcode data).
QZRefPtr<QZMessage> PairingRequest(const QZUuid& phoneId, const SecretBuffer& phoneRandom = FromHex(std::string(128, 'a')),
                                   const SecretBuffer& passcode = FromHex("0102")) {
    QZRefPtr<QZDictionary> d = new QZDictionary();
    d->SetValue(1, QZValue::NewUInt32(kSessionProtocolVersion));
    d->SetValue(2, QZValue::NewUInt32(kSessionProtocolVersion));
    d->SetValue(3, new QZStringValue(u"Phone"));
    d->SetValue(4, QZValue::NewUInt32(1));
    d->SetValue(5, QZValue::NewUuid(phoneId));
    d->SetValue(6, NewSecretBlob(phoneRandom));
    d->SetValue(7, NewSecretBlob(passcode));
    return MakeSessionMessage(kSessionPairingRequest, d.Get());
}

// A session served on the caller's thread (no accept or session thread) runs the same handshake
// as one the listener accepted: the phone's input is written first, the session ends when the
// input does, and what it answered is read back afterwards.
TEST(LinkSessionTest, ServedOnTheCallerThreadAnswersAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        QZRefPtr<QZMessage> input;  // null: bytes that are no message
        std::vector<uint16_t> answerKinds;
    };
    const Case cases[] = {
        {"unknown phone's hello is refused", Hello(SomeId(7)), {kSessionChallenge}},
        {"pairing request waits for the user", PairingRequest(SomeId(8)), {kSessionPairingAnswer, kSessionConfirmationState}},
        {"garbage gets no answer", nullptr, {}},
    };
    TestLinkServer server;
    ASSERT_TRUE(server.Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        {
            QZRefPtr<QZSocketDirectOutputStream> out = new QZSocketDirectOutputStream(pair[0]);
            if (c.input)
                ASSERT_TRUE(c.input->Write(out.Get()));
            else
                ASSERT_TRUE(out->Write("\xff\xff\xff\xff garbage", 12));
        }
        ::shutdown(pair[0], SHUT_WR);
        QZRefPtr<LinkSession> session = new LinkSession();
        session->ServeOnCallerThread(server.Get()->GetListener().Get(), pair[1], LoopbackAddress(AF_INET, 50000));

        QZRefPtr<QZSocketInputStream> in = new QZSocketInputStream(pair[0]);
        std::vector<uint16_t> kinds;
        while (QZRefPtr<QZMessage> answer = QZMessage::Read(in.Get())) {
            kinds.push_back(GetSessionMessageKind(answer.Get()));
            if (kinds.back() == kSessionChallenge) {
                const QZDictionary* d = answer->GetDictionary();
                EXPECT_FALSE(QZValue::GetBool(QZDictionary::Lookup(d, 3)));
                EXPECT_EQ(QZValue::GetUInt8(QZDictionary::Lookup(d, 5)), kRefuseUnknownPhone);
            }
        }
        ::close(pair[0]);
        EXPECT_EQ(kinds, c.answerKinds);
        EXPECT_EQ(server.Registry()->GetCount(), 0);
        EXPECT_EQ(server.Get()->GetAdmission()->GetHandshakeCount(), 0);
        EXPECT_EQ(server.Get()->GetAdmission()->GetPairingCount(), 0);
    }
    server.Stop();
}

// Bytes of one handshake message as it goes on the wire.
std::vector<uint8_t> WireBytes(QZMessage* message) {
    int pipe[2];
    std::vector<uint8_t> bytes;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) return bytes;
    {
        QZRefPtr<QZSocketDirectOutputStream> out = new QZSocketDirectOutputStream(pipe[0]);
        if (message->Write(out.Get())) {
            ::shutdown(pipe[0], SHUT_WR);
            uint8_t chunk[4096];
            for (ssize_t n; (n = ::read(pipe[1], chunk, sizeof(chunk))) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
        }
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
    return bytes;
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t done = ::write(fd, data, n);
        if (done <= 0) return false;
        data += done;
        n -= size_t(done);
    }
    return true;
}

// A phone that sent its result to the server's proof and, without waiting, reconnects on a new
// connection with the keys it just derived is let in: the hello is answered once that result has
// been read, whether the phone is new or was paired before under older keys.
TEST(LinkSessionTest, APhoneReconnectingRightAfterItsResultIsLetInWithItsNewKeys) {
    struct Case {
        const char* name;
        bool knownBefore;
    };
    const Case cases[] = {
        {"a new phone", false},
        {"a phone paired before", true},
    };
    TestLinkServer server;
    ASSERT_TRUE(server.Start());
    QZRefPtr<LinkSessionListener> listener = server.Get()->GetListener();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QZUuid phoneId = QZUuid::NewRandomVersion4();
        if (c.knownBefore) {
            bool isNew;
            QZRefPtr<PairedClient> old = server.Registry()->AddOrUpdate(1, u"Phone", phoneId, nullptr, &isNew);
            old->SetKeys(MakeRandom64(), MakeRandom64());
        }
        int pairing[2], again[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairing), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
        QZRefPtr<LinkSession> pairingSession = new LinkSession(), reconnectSession = new LinkSession();
        std::thread pairingThread(
            [&] { pairingSession->ServeOnCallerThread(listener.Get(), pairing[1], LoopbackAddress(AF_INET, 50001)); });
        std::thread reconnectThread;
        QZRefPtr<QZSocketDirectOutputStream> toPairing = new QZSocketDirectOutputStream(pairing[0]);
        QZRefPtr<QZSocketDirectOutputStream> toAgain = new QZSocketDirectOutputStream(again[0]);
        QZRefPtr<QZSocketInputStream> fromPairing = new QZSocketInputStream(pairing[0]);
        QZRefPtr<QZSocketInputStream> fromAgain = new QZSocketInputStream(again[0]);

        SecretBuffer phoneRandom = MakeRandom64(), material = MakeRandom64(), passcode = FromHex("39300000");
        ASSERT_TRUE(PairingRequest(phoneId, phoneRandom, passcode)->Write(toPairing.Get()));
        QZRefPtr<PairedClient> record;
        ASSERT_TRUE(WaitUntil([&] {
            record = server.Registry()->Find(phoneId);
            return record && record->IsConfirmationPending();
        }));
        ASSERT_TRUE(record->ConfirmPairing(passcode));
        QZRefPtr<QZMessage> proof;
        while ((proof = QZMessage::Read(fromPairing.Get())) && GetSessionMessageKind(proof.Get()) != kSessionServerProof) {
        }
        ASSERT_TRUE(proof);
        const QZDictionary* p = proof->GetDictionary();
        const QZBlob* serverRandomBlob = QZValue::AsBlobOfSize(QZDictionary::Lookup(p, 2), 64);
        ASSERT_TRUE(serverRandomBlob);
        SecretBuffer serverRandom(serverRandomBlob->GetData(), serverRandomBlob->GetSize());
        uint32_t serial = QZValue::GetUInt32(QZDictionary::Lookup(p, 3));
        QZUuid serverId = QZValue::GetUuid(QZDictionary::Lookup(p, 4));
        SecretBuffer key1 = DerivePairingKey1(serial, serverRandom, phoneRandom, material, serverId, phoneId);
        SecretBuffer key2 = DerivePairingKey2(serial, serverRandom, phoneRandom, material, serverId, phoneId);

        // The result goes out all but its last byte; the hello comes before the server read it.
        QZRefPtr<QZDictionary> result = new QZDictionary();
        result->SetValue(1, QZValue::NewUInt8(1));
        result->SetValue(2, NewSecretBlob(material));
        std::vector<uint8_t> resultBytes = WireBytes(MakeSessionMessage(kSessionPhoneResult, result.Get()).Get());
        ASSERT_GT(resultBytes.size(), 1u);
        ASSERT_TRUE(WriteAll(pairing[0], resultBytes.data(), resultBytes.size() - 1));
        reconnectThread = std::thread(
            [&] { reconnectSession->ServeOnCallerThread(listener.Get(), again[1], LoopbackAddress(AF_INET, 50002)); });
        ASSERT_TRUE(Hello(phoneId)->Write(toAgain.Get()));
        // The server looked at the hello: it waits in the reconnect, or it has answered already.
        EXPECT_TRUE(WaitUntil([&] {
            pollfd answered = {again[0], POLLIN, 0};
            return reconnectSession->GetState() == kSessionReconnecting || ::poll(&answered, 1, 0) == 1;
        }));
        ASSERT_TRUE(WriteAll(pairing[0], &resultBytes.back(), 1));

        QZRefPtr<QZMessage> answer = QZMessage::Read(fromAgain.Get());
        ASSERT_TRUE(answer);
        const QZDictionary* a = answer->GetDictionary();
        EXPECT_TRUE(QZValue::GetBool(QZDictionary::Lookup(a, 3)));
        const QZBlob* challengeBlob = QZValue::AsBlobOfSize(QZDictionary::Lookup(a, 4), 64);
        bool accepted = false;
        if (challengeBlob) {
            SecretBuffer challenge(challengeBlob->GetData(), challengeBlob->GetSize());
            QZRefPtr<QZDictionary> phoneProof = new QZDictionary();
            phoneProof->SetValue(1, NewSecretBlob(MakeReconnectProof(challenge, key1, key2)));
            phoneProof->SetValue(2, new QZStringValue(u"Phone"));
            phoneProof->SetValue(3, QZValue::NewUInt32(1));
            ASSERT_TRUE(MakeSessionMessage(kSessionChallenge, phoneProof.Get())->Write(toAgain.Get()));
            QZRefPtr<QZMessage> verdict = QZMessage::Read(fromAgain.Get());
            accepted = verdict && QZValue::GetBool(QZDictionary::Lookup(verdict->GetDictionary(), 1));
        }
        EXPECT_TRUE(accepted);
        EXPECT_EQ(server.Registry()->Find(phoneId)->GetKeyGeneration(), c.knownBefore ? 2u : 1u);

        ::shutdown(pairing[0], SHUT_RDWR);
        ::shutdown(again[0], SHUT_RDWR);
        pairingThread.join();
        if (reconnectThread.joinable()) reconnectThread.join();
        for (int fd : {pairing[0], again[0]}) ::close(fd);
    }
    server.Stop();
}

// A link server whose store of paired phones writes them, or cannot: before a pairing's proof
// (canSave) and after the phone's result (saves).
class KeepingLinkServer : public LinkServer {
public:
    explicit KeepingLinkServer(bool saves, bool canSave = true)
        : LinkServer(new ServiceDescription(u"kelvo-server", u"kelvo", QZString(), 0)), m_saves(saves),
          m_canSave(canSave) {}
    bool SavePairedPhones() override {
        ++saves;
        return m_saves;
    }
    bool CanSavePairedPhones() override {
        ++tries;
        return m_canSave;
    }
    std::atomic<int> saves{0};
    std::atomic<int> tries{0};

private:
    bool m_saves;
    bool m_canSave;
};

// A server that keeps its paired phones as KeepingLinkServer says, started on a port of the
// system's choosing, and a phone on a socket pair whose session it serves on a thread of its own:
// the phone asks to pair with the passcode 12345 and waits until its record waits for the user.
// The phone's end is closed, the session joined and the server stopped when it goes.
class PairingOverSocket {
public:
    PairingOverSocket(bool saves, bool canSave) : m_server(new KeepingLinkServer(saves, canSave)) {
        m_server->SetAnnouncer(m_announcer.Get());
        m_server->SetServerId(QZUuid::NewRandomVersion4());
    }
    ~PairingOverSocket() {
        if (m_pair[0] >= 0) ::shutdown(m_pair[0], SHUT_RDWR);
        if (m_serving.joinable()) m_serving.join();
        // The session owns the other end.
        if (m_pair[0] >= 0) ::close(m_pair[0]);
        m_server->Stop();
        m_server->Close();
    }
    PairingOverSocket(const PairingOverSocket&) = delete;
    PairingOverSocket& operator=(const PairingOverSocket&) = delete;

    KeepingLinkServer* Server() const { return m_server.Get(); }
    QZRefPtr<PairedClientRegistry> Registry() const { return m_server->GetRegistry(); }
    // Starts the server and the session and sends the request; true once the phone's record waits
    // for the user's confirmation (Record).
    bool Ask(const QZUuid& phoneId) {
        if (!m_server->Start(new LinkSessionListener(m_server.Get()), 0)) return false;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair) != 0) {
            m_pair[0] = m_pair[1] = -1;
            return false;
        }
        QZRefPtr<LinkSessionListener> listener = m_server->GetListener();
        m_serving = std::thread(
            [this, listener] { m_session->ServeOnCallerThread(listener.Get(), m_pair[1], LoopbackAddress(AF_INET, 50003)); });
        m_toServer = new QZSocketDirectOutputStream(m_pair[0]);
        m_fromServer = new QZSocketInputStream(m_pair[0]);
        if (!PairingRequest(phoneId, MakeRandom64(), Passcode())->Write(m_toServer.Get())) return false;
        QZRefPtr<PairedClientRegistry> registry = Registry();
        return WaitUntil([&] {
            m_record = registry->Find(phoneId);
            return m_record && m_record->IsConfirmationPending();
        });
    }
    static SecretBuffer Passcode() { return FromHex("39300000"); }
    PairedClient* Record() const { return m_record.Get(); }
    // The server's next message; null once the session ended.
    QZRefPtr<QZMessage> Read() { return QZMessage::Read(m_fromServer.Get()); }
    bool Send(uint16_t kind, QZDictionary* dict) { return MakeSessionMessage(kind, dict)->Write(m_toServer.Get()); }
    // The server closed the phone's end.
    bool Ended() {
        pollfd ended = {m_pair[0], POLLIN, 0};
        char byte;
        return ::poll(&ended, 1, 0) == 1 && ::recv(m_pair[0], &byte, 1, MSG_PEEK) == 0;
    }

private:
    QZRefPtr<KeepingLinkServer> m_server;
    QZRefPtr<SilentAnnouncer> m_announcer = new SilentAnnouncer();
    int m_pair[2] = {-1, -1};
    QZRefPtr<LinkSession> m_session = new LinkSession();
    std::thread m_serving;
    QZRefPtr<QZSocketDirectOutputStream> m_toServer;
    QZRefPtr<QZSocketInputStream> m_fromServer;
    QZRefPtr<PairedClient> m_record;
};

// The phone is served only once its keys are on disk: a server that cannot write them ends the
// pairing after the phone's result instead of switching to the photo service, and keeps no
// record, so the phone is not left believing in keys this computer will not have after a restart.
// The record tells the user that the pairing confirmed was not kept.
TEST(LinkSessionTest, APairingWhoseKeysCannotBeWrittenIsNotKept) {
    struct Case {
        const char* name;
        bool saves;
    };
    const Case cases[] = {
        {"the keys are written", true},
        {"the keys cannot be written", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingOverSocket phone(c.saves, true);
        QZUuid phoneId = QZUuid::NewRandomVersion4();
        ASSERT_TRUE(phone.Ask(phoneId));
        QZRefPtr<PairedClient> record = phone.Record();
        QZRefPtr<PairedClientRegistry> registry = phone.Registry();
        ASSERT_TRUE(record->ConfirmPairing(PairingOverSocket::Passcode()));
        QZRefPtr<QZMessage> proof;
        while ((proof = phone.Read()) && GetSessionMessageKind(proof.Get()) != kSessionServerProof) {
        }
        ASSERT_TRUE(proof);
        QZRefPtr<QZDictionary> result = new QZDictionary();
        result->SetValue(1, QZValue::NewUInt8(1));
        result->SetValue(2, NewSecretBlob(MakeRandom64()));
        ASSERT_TRUE(phone.Send(kSessionPhoneResult, result.Get()));

        // A kept pairing goes on to the photo service; a refused one ends, its record gone.
        EXPECT_TRUE(WaitUntil([&] { return phone.Server()->saves.load() > 0; }));
        if (c.saves) {
            EXPECT_TRUE(WaitUntil([&] {
                QZRefPtr<PairedClient> kept = registry->Find(phoneId);
                return kept && kept->GetKeyGeneration() == 1u && kept->GetLinkState() == kLinkStateLinked;
            }));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return phone.Ended(); }));
            EXPECT_TRUE(WaitUntil([&] { return !registry->Find(phoneId); }));
        }
        EXPECT_EQ(record->GetPairingsNotKept(), c.saves ? 0u : 1u);
    }
}

// Paired phones that cannot be written refuse a pairing the user confirmed before the server's
// proof, while the phone holds no keys: the phone sees the passcode withdrawn and its session end,
// as after a refusal; a new phone leaves no record, one paired before keeps its keys, and the
// record tells the user the pairing was not kept.
TEST(LinkSessionTest, APairingWhoseKeysCannotBeSavedIsRefusedBeforeTheProof) {
    struct Case {
        const char* name;
        bool known;
    };
    const Case cases[] = {
        {"a new phone", false},
        {"a phone paired before", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairingOverSocket phone(false, false);
        QZRefPtr<PairedClientRegistry> registry = phone.Registry();
        QZUuid phoneId = QZUuid::NewRandomVersion4();
        const SecretBuffer key1 = FromHex(std::string(128, '1')), key2 = FromHex(std::string(128, '2'));
        if (c.known) {
            bool isNew = false;
            registry->AddOrUpdate(1, u"Phone", phoneId, nullptr, &isNew)->SetKeys(key1, key2);
        }
        ASSERT_TRUE(phone.Ask(phoneId));
        QZRefPtr<PairedClient> record = phone.Record();
        // What the phone is told, in order: the answer (accepted), then each change of the passcode
        // on screen; any other kind (a proof) with false.
        std::vector<std::pair<uint16_t, bool>> told;
        auto next = [&] {
            QZRefPtr<QZMessage> m = phone.Read();
            if (!m) return false;
            uint16_t kind = GetSessionMessageKind(m.Get());
            uint32_t key = kind == kSessionPairingAnswer       ? uint32_t(PairingAnswerKey::kAccepted)
                           : kind == kSessionConfirmationState ? uint32_t(ConfirmationStateKey::kPairingFlag)
                                                               : 0;
            told.emplace_back(kind, key && QZValue::GetBool(QZDictionary::Lookup(m->GetDictionary(), key)));
            return true;
        };
        // As the passcode dialog opens, and its user confirms once the phone shows the passcode.
        record->SetPairingFlag(true);
        while (next() && told.back() != std::make_pair(uint16_t(kSessionConfirmationState), true)) {
        }
        EXPECT_TRUE(record->ConfirmPairing(PairingOverSocket::Passcode()));
        while (next()) {
        }
        using Told = std::vector<std::pair<uint16_t, bool>>;
        EXPECT_EQ(told, (Told{{kSessionPairingAnswer, true},
                              {kSessionConfirmationState, false},
                              {kSessionConfirmationState, true},
                              {kSessionConfirmationState, false}}))
            << "no proof: the passcode is withdrawn and the session ends";
        EXPECT_EQ(phone.Server()->tries.load(), 1);
        EXPECT_EQ(phone.Server()->saves.load(), 0);
        EXPECT_TRUE(WaitUntil([&] { return !record->IsConfirmationPending(); }));
        EXPECT_EQ(record->GetPairingsNotKept(), 1u);
        if (c.known) {
            EXPECT_EQ(registry->Find(phoneId), record);
            EXPECT_EQ(record->GetKeyGeneration(), 1u);
            EXPECT_EQ(ToHex(record->GetKey1().GetData(), record->GetKey1().GetSize()),
                      ToHex(key1.GetData(), key1.GetSize()));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return !registry->Find(phoneId); }));
        }
    }
}

// A paired phone's session, served on a thread of its own over a socket pair: it reconnects with
// a right proof and stays linked until Close, which waits until the session has ended.
class ReconnectingPhone {
public:
    ReconnectingPhone(LinkSessionListener* listener, const QZUuid& phoneId, PairedClient* record)
        : m_session(new LinkSession()) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair) != 0) return;
        QZRefPtr<LinkSessionListener> held(listener);
        m_thread = std::thread([this, held] {
            m_session->ServeOnCallerThread(held.Get(), m_pair[1], LoopbackAddress(AF_INET, 50010));
        });
        QZRefPtr<QZSocketDirectOutputStream> out = new QZSocketDirectOutputStream(m_pair[0]);
        QZRefPtr<QZSocketInputStream> in = new QZSocketInputStream(m_pair[0]);
        if (!Hello(phoneId)->Write(out.Get())) return;
        QZRefPtr<QZMessage> answer = QZMessage::Read(in.Get());
        const QZBlob* challenge =
            answer ? QZValue::AsBlobOfSize(QZDictionary::Lookup(answer->GetDictionary(), 4), 64) : nullptr;
        if (!challenge) return;
        QZRefPtr<QZDictionary> proof = new QZDictionary();
        proof->SetValue(1, NewSecretBlob(MakeReconnectProof(SecretBuffer(challenge->GetData(), challenge->GetSize()),
                                                            record->GetKey1(), record->GetKey2())));
        proof->SetValue(2, new QZStringValue(u"Phone"));
        proof->SetValue(3, QZValue::NewUInt32(1));
        if (!MakeSessionMessage(kSessionChallenge, proof.Get())->Write(out.Get())) return;
        QZRefPtr<QZMessage> verdict = QZMessage::Read(in.Get());
        m_linked = verdict && QZValue::GetBool(QZDictionary::Lookup(verdict->GetDictionary(), 1));
    }
    ~ReconnectingPhone() { Close(); }

    bool Linked() const { return m_linked; }
    void Close() {
        if (m_pair[0] < 0) return;
        ::shutdown(m_pair[0], SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_pair[0]);
        m_pair[0] = -1;
    }

private:
    QZRefPtr<LinkSession> m_session;
    int m_pair[2] = {-1, -1};
    std::thread m_thread;
    bool m_linked = false;
};

// The counts the link server told, in the order it told them.
struct LinkedCounts {
    void OnChange(void*, void* arg) {
        std::lock_guard<std::mutex> hold(lock);
        counts.push_back(static_cast<const LinkedPhonesChange*>(arg)->count);
    }
    std::vector<int32_t> Take() {
        std::lock_guard<std::mutex> hold(lock);
        return std::exchange(counts, {});
    }
    std::mutex lock;
    std::vector<int32_t> counts;
};

// Every change of the phones linked is told, in order, once, however short the link: a phone that
// links and leaves at once, twenty times, is twenty links each with its end; two phones count
// twice; a phone whose new session takes over from its older one never counts twice.
TEST(LinkServerTest, EveryChangeOfThePhonesLinkedIsToldInOrder) {
    TestLinkServer server;
    ASSERT_TRUE(server.Start());
    QZRefPtr<LinkSessionListener> listener = server.Get()->GetListener();
    QZUuid ann = QZUuid::NewRandomVersion4(), bob = QZUuid::NewRandomVersion4();
    QZRefPtr<PairedClient> records[2];
    for (int i = 0; i < 2; ++i) {
        bool isNew;
        records[i] = server.Registry()->AddOrUpdate(1, u"Phone", i ? bob : ann, nullptr, &isNew);
        records[i]->SetKeys(MakeRandom64(), MakeRandom64());
    }
    LinkedCounts told;
    QZRefPtr<QZDelegate> handler = QZMakeWeakDelegate<&LinkedCounts::OnChange>(&told);
    server.Get()->AddLinkedPhonesHandler(handler.Get());

    {
        SCOPED_TRACE("a phone that links and leaves at once, twenty times");
        std::vector<int32_t> expected;
        for (int i = 0; i < 20; ++i) {
            ReconnectingPhone phone(listener.Get(), ann, records[0].Get());
            EXPECT_TRUE(phone.Linked());
            phone.Close();
            expected.insert(expected.end(), {1, 0});
        }
        EXPECT_EQ(told.Take(), expected);
    }
    {
        SCOPED_TRACE("two phones");
        ReconnectingPhone first(listener.Get(), ann, records[0].Get());
        ReconnectingPhone second(listener.Get(), bob, records[1].Get());
        EXPECT_TRUE(first.Linked() && second.Linked());
        EXPECT_EQ(server.Get()->GetLinkedPhoneCount(), 2);
        first.Close();
        second.Close();
        EXPECT_EQ(told.Take(), (std::vector<int32_t>{1, 2, 1, 0}));
    }
    {
        SCOPED_TRACE("a reconnect taking over from the phone's older session");
        ReconnectingPhone older(listener.Get(), ann, records[0].Get());
        ReconnectingPhone newer(listener.Get(), ann, records[0].Get());
        EXPECT_TRUE(older.Linked() && newer.Linked());
        EXPECT_EQ(server.Get()->GetLinkedPhoneCount(), 1);
        older.Close();
        EXPECT_EQ(server.Get()->GetLinkedPhoneCount(), 1);
        newer.Close();
        // The older session may end before the newer one is linked: the phone is then away for a
        // moment, and that is told too. Never two, each change once, none after the end.
        std::vector<int32_t> counts = told.Take();
        ASSERT_FALSE(counts.empty());
        for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], i % 2 == 0 ? 1 : 0) << i;
        EXPECT_EQ(counts.back(), 0);
    }
    EXPECT_EQ(server.Get()->GetLinkedPhoneCount(), 0);
    server.Get()->RemoveLinkedPhonesHandler(handler.Get());
    server.Stop();
}

}  // namespace
