// This PC as a client of other servers, against link servers that announce themselves through a
// real avahi-daemon in a private namespace: discovery and pairing, reconnecting, the refusals,
// time-outs and stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/clock.h"
#include "foundation/shell.h"
#include "server/peers/connect_worker.h"
#include "server/peers/discovery_worker.h"
#include "server/peers/link_client.h"
#include "server/link/handshake_message.h"
#include "server/link/link_proofs.h"
#include "server/link/link_server.h"
#include "server/tests/avahi_namespace.h"
#include "server/tests/dnssd_testing.h"
#include "server/tests/link_support.h"

namespace {

// A link server that announces itself on the namespace's network, with its own identity, on a
// port of the system's choosing: clients learn it from the announcement.
struct AnnouncedServer {
    AnnouncedServer() : server(new LinkServer(new ServiceDescription(u"kelvo-server", u"kelvo", QZString(), 0))) {
        server->SetServerId(QZUuid::NewRandomVersion4());
    }
    ~AnnouncedServer() {
        if (user) user->Stop();
        server->Stop();
        server->Close();
    }
    bool Start() { return server->Start(new LinkSessionListener(server.Get()), 0); }
    // The test plays the other server's user, who confirms the passcode shown.
    void ConfirmPairings() {
        user = new UserConfirmer(server->GetRegistry().Get(), 300);
        user->Start();
    }
    QZUuid Id() { return server->GetServerId(); }

    QZRefPtr<LinkServer> server;
    QZRefPtr<UserConfirmer> user;
};

class LinkClientAvahiTest : public testing::Test {
protected:
    void SetUp() override {
        folder = testing::TempDir() + "link_client_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name();
        ::mkdir(folder.c_str(), 0700);
        std::string path = folder + "/known_servers.cfg";
        configPath.AssignUtf8(path.c_str(), int32_t(path.size()));
        client = new QZLinkClient();
        ASSERT_TRUE(client->Init(configPath, new ServiceDescription()));
    }
    void TearDown() override {
        client->Close();
        std::string command = "rm -rf '" + folder + "'";
        (void)std::system(command.c_str());
    }

    // Runs a discovery until it ends (at most the bound); its result.
    uint32_t Discover(QZServerDiscovery* discovery, const SecretBuffer& passcode, int64_t boundMs = 30000) {
        EXPECT_EQ(discovery->Start(client.Get(), passcode), kDiscoveryPaired);
        WaitUntil([&] { return !discovery->IsRunning(); }, boundMs);
        discovery->Stop();
        return discovery->GetResult();
    }
    // One reconnect attempt with the time-out; its result, the task kept in *out.
    uint32_t Connect(QZKnownServer* server, int64_t timeoutMs, QZRefPtr<QZServerConnectTask>* out = nullptr) {
        QZRefPtr<QZServerConnectTask> task = new QZServerConnectTask();
        task->SetTimeout(timeoutMs);
        EXPECT_EQ(task->Start(client.Get(), server), kConnectOk);
        WaitUntil([&] { return !task->IsRunning(); }, 30000);
        task->Stop();
        if (out) *out = task;
        return task->GetResult();
    }

    std::string folder;
    QZString configPath;
    QZRefPtr<QZLinkClient> client;
    SecretBuffer passcode{"\x01\x02\x03\x04", 4};
};

TEST_F(LinkClientAvahiTest, DiscoveryPairsSavesTheServerAndAReconnectSucceeds) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    AnnouncedServer other;
    ASSERT_TRUE(other.Start());
    other.ConfirmPairings();

    QZRefPtr<QZServerDiscovery> discovery = new QZServerDiscovery();
    ASSERT_EQ(Discover(discovery.Get(), passcode), kDiscoveryPaired);
    QZRefPtr<QZPeerConnection> connection = discovery->GetConnection();
    ASSERT_TRUE(connection);
    QZRefPtr<QZKnownServer> record = connection->GetOwner();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->GetId(), other.Id());
    EXPECT_EQ(record->GetKey1().GetSize(), 64);
    // Every field of the pairing's messages arrived where the other end reads it: the names and
    // platform codes each side reports, the versions, the serial, and keys both sides derived
    // alike from the randoms, ids and key material.
    QZRefPtr<PairedClient> paired = other.server->GetRegistry()->Find(client->GetOwnId());
    ASSERT_TRUE(paired);
    // The server stores its keys once it has read this side's verdict, which may be after this
    // side is done.
    ASSERT_TRUE(WaitUntil([&] { return paired->HasKeys(); }));
    EXPECT_TRUE(record->GetName() == QZGetComputerName());
    EXPECT_EQ(record->GetPlatformCode(), GetPlatformCode());
    EXPECT_TRUE(paired->GetName() == client->GetComputerName());
    EXPECT_EQ(paired->GetPlatformCode(), int32_t(client->GetPlatformCode()));
    EXPECT_TRUE(record->GetKey1().Equals(paired->GetKey1()));
    EXPECT_TRUE(record->GetKey2().Equals(paired->GetKey2()));
    EXPECT_EQ(connection->GetServerVersion1(), kSessionProtocolVersion);
    EXPECT_EQ(connection->GetServerVersion2(), kSessionProtocolVersion);
    EXPECT_NE(connection->GetSerial(), 0u);
    ASSERT_TRUE(paired->GetSession());
    EXPECT_EQ(connection->GetSerial(), paired->GetSession()->GetSerial());
    ASSERT_TRUE(client->SaveKnownServers());

    struct stat info {};
    ASSERT_EQ(::stat((folder + "/known_servers.cfg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QZRefPtr<QZLinkClient> reloaded = new QZLinkClient();
    ASSERT_TRUE(reloaded->Init(configPath, new ServiceDescription()));
    EXPECT_EQ(reloaded->GetOwnId(), client->GetOwnId());
    ASSERT_TRUE(reloaded->GetKnownServers()->Find(other.Id()));
    reloaded->Close();

    // The pairing's connection goes; once the other side let go of it, a reconnect with the
    // stored keys succeeds.
    record->Disconnect();
    EXPECT_FALSE(record->GetConnection());
    QZRefPtr<PairedClient> onServer = other.server->GetRegistry()->Find(client->GetOwnId());
    ASSERT_TRUE(WaitUntil([&] { return !onServer->GetSession(); }));
    QZRefPtr<QZServerConnectTask> task;
    EXPECT_EQ(Connect(record.Get(), 10000, &task), kConnectOk);
    QZRefPtr<QZPeerConnection> again = task->GetConnection();
    ASSERT_TRUE(again);
    EXPECT_EQ(record->GetConnection().Get(), again.Get());
    EXPECT_EQ(again->GetServerVersion1(), 1u);
    EXPECT_EQ(again->GetServerVersion2(), 1u);
    // The proof's and the result's fields, read at the other end.
    ASSERT_TRUE(WaitUntil([&] { return bool(onServer->GetSession()); }));
    EXPECT_EQ(again->GetSerial(), onServer->GetSession()->GetSerial());
    EXPECT_TRUE(onServer->GetName() == client->GetComputerName());
    EXPECT_EQ(onServer->GetPlatformCode(), int32_t(client->GetPlatformCode()));
    EXPECT_TRUE(record->GetName() == QZGetComputerName());
    EXPECT_EQ(record->GetPlatformCode(), GetPlatformCode());

    // Connected already: a second connection that proves the same keys takes over from the first,
    // as a peer back from a network it lost without a word does.
    QZRefPtr<PhoneSession> first = onServer->GetSession();
    ASSERT_TRUE(first);
    EXPECT_EQ(Connect(record.Get(), 10000), kConnectOk);
    QZRefPtr<PhoneSession> second = onServer->GetSession();
    EXPECT_TRUE(second && second.Get() != first.Get());
    EXPECT_TRUE(WaitUntil([&] { return first->IsStopRequested(); }));
    record->Disconnect();
}

TEST_F(LinkClientAvahiTest, UnknownClientWrongKeysOfflineServerAndStops) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    AnnouncedServer other;
    ASSERT_TRUE(other.Start());

    // A server that never paired with this PC.
    QZRefPtr<QZKnownServer> stranger = new QZKnownServer(other.Id());
    EXPECT_EQ(Connect(stranger.Get(), 10000), kConnectUnknownClient);

    // A server that knows this PC under other keys rejects the proof.
    bool isNew = false;
    QZRefPtr<PairedClient> paired = other.server->GetRegistry()->AddOrUpdate(4, u"pc", client->GetOwnId(), nullptr, &isNew);
    ASSERT_TRUE(paired);
    paired->SetKeys(MakeRandom64(), MakeRandom64());
    QZRefPtr<QZKnownServerList> list = client->GetKnownServers();
    QZRefPtr<QZKnownServer> wrongKeys = list->AddOrUpdate(4, u"other", other.Id(), nullptr, MakeRandom64(), MakeRandom64());
    ASSERT_TRUE(wrongKeys);
    EXPECT_EQ(Connect(wrongKeys.Get(), 10000), kConnectProofRejected);
    EXPECT_FALSE(wrongKeys->GetConnection());

    // Nobody announces this id: the resolve times out a little after the time-out.
    QZRefPtr<QZKnownServer> offline = new QZKnownServer(QZUuid::NewRandomVersion4());
    int64_t start = QZGetElapsedMs();
    EXPECT_EQ(Connect(offline.Get(), 5000), kConnectResolveTimedOut);
    int64_t took = QZGetElapsedMs() - start;
    EXPECT_GE(took, 5000);
    EXPECT_LT(took, 6500);

    // Without a time-out it waits until stopped, and the stop ends it at once.
    QZRefPtr<QZServerConnectTask> task = new QZServerConnectTask();
    ASSERT_EQ(task->Start(client.Get(), offline.Get()), kConnectOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start = QZGetElapsedMs();
    EXPECT_TRUE(task->Stop());
    EXPECT_LT(QZGetElapsedMs() - start, kStopBoundMs);
    EXPECT_EQ(task->GetResult(), kConnectStopped);

    // A discovery waiting on an unconfirmed pairing stops as quickly.
    QZRefPtr<QZServerDiscovery> discovery = new QZServerDiscovery();
    ASSERT_EQ(discovery->Start(client.Get(), passcode), kDiscoveryPaired);
    ASSERT_TRUE(WaitUntil([&] { return paired->IsConfirmationPending(); }));
    start = QZGetElapsedMs();
    EXPECT_TRUE(discovery->Stop());
    EXPECT_LT(QZGetElapsedMs() - start, kStopBoundMs);
    EXPECT_EQ(discovery->GetResult(), kDiscoveryStopped);
}

TEST_F(LinkClientAvahiTest, FirstConfirmingServerWinsAndVanishedInstancesLoseTheirWorker) {
    KELVO_INSIDE_AVAHI_NAMESPACE();
    AnnouncedServer silent;
    ASSERT_TRUE(silent.Start());
    QZRefPtr<QZServerDiscovery> discovery = new QZServerDiscovery();
    ASSERT_EQ(discovery->Start(client.Get(), passcode), kDiscoveryPaired);
    ASSERT_TRUE(WaitUntil([&] { return discovery->GetPairingNames().Count() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return silent.server->GetRegistry()->GetCount() == 1; }));

    // The instance goes away while its user has not answered: its worker is stopped.
    EXPECT_TRUE(silent.server->Stop());
    ASSERT_TRUE(WaitUntil([&] { return discovery->GetPairingNames().Count() == 0; }));
    AnnouncedServer back;
    ASSERT_TRUE(back.Start());
    ASSERT_TRUE(WaitUntil([&] { return discovery->GetPairingNames().Count() == 1; }));

    // A second server whose user confirms wins; the first one's pairing ends with the discovery.
    AnnouncedServer confirming;
    ASSERT_TRUE(confirming.Start());
    confirming.ConfirmPairings();
    ASSERT_TRUE(WaitUntil([&] { return !discovery->IsRunning(); }, 30000));
    discovery->Stop();
    EXPECT_EQ(discovery->GetResult(), kDiscoveryPaired);
    QZRefPtr<QZPeerConnection> connection = discovery->GetConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->GetOwner()->GetId(), confirming.Id());
    EXPECT_FALSE(client->GetKnownServers()->Find(back.Id()));
    EXPECT_TRUE(WaitUntil([&] { return back.server->GetRegistry()->GetCount() == 0; }));
    connection->GetOwner()->Disconnect();
}

}  // namespace
