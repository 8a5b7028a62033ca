// The link server against the phone test client (server/tests/link_phone.py) on loopback: the
// client pairs and reconnects as a phone does and checks every answer with its own proofs, while
// the test plays the user who confirms the passcode.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/run_program.h"
#include "server/link/link_proofs.h"
#include "server/tests/link_support.h"

namespace {

// Runs one scenario of the phone client; its exit status and what it printed.
ProgramResult RunPhone(const std::string& scenario, uint16_t port, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/link_phone.py",
                                     scenario, std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

std::string HexOf(const QZUuid& id) { return ToHex(id.Bytes(), QZUuid::kSize); }
std::string HexOf(const SecretBuffer& b) { return ToHex(b.GetData(), size_t(b.GetSize())); }

// A phone paired before the test: its id and keys.
struct KnownPhone {
    QZUuid id = QZUuid::NewRandomVersion4();
    SecretBuffer key1 = MakeRandom64();
    SecretBuffer key2 = MakeRandom64();

    QZRefPtr<PairedClient> AddTo(PairedClientRegistry* registry) const {
        bool isNew;
        QZRefPtr<PairedClient> record = registry->AddOrUpdate(1, u"Known", id, nullptr, &isNew);
        record->SetKeys(key1, key2);
        return record;
    }
    std::vector<std::string> Args() const { return {HexOf(id), HexOf(key1), HexOf(key2)}; }
};

// Confirms every pairing; again 300 ms later while the phone keeps waiting (it rejected a proof).
QZRefPtr<UserConfirmer> StartUser(const TestLinkServer& server) {
    QZRefPtr<UserConfirmer> user = new UserConfirmer(server.Registry(), 300);
    EXPECT_TRUE(user->Start());
    return user;
}

LinkLimits Limits(int32_t readTimeoutMs) {
    LinkLimits limits;
    limits.readTimeoutMs = readTimeoutMs;
    return limits;
}

TEST(LinkServerIntegrationTest, PhonePairsAfterARejectedProofThenReconnects) {
    TestLinkServer server(Limits(5000));
    uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    QZRefPtr<UserConfirmer> user = StartUser(server);

    QZUuid phoneId = QZUuid::NewRandomVersion4();
    ProgramResult result = RunPhone("pair", port, {HexOf(phoneId)});
    user->Stop();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_GE(user->confirmations.load(), 2);

    // The keys the server stored are the ones the phone derived on its own.
    std::istringstream out(result.output.substr(result.output.find("keys ")));
    std::string word, key1, key2;
    out >> word >> key1 >> key2;
    QZRefPtr<PairedClient> record = server.Registry()->Find(phoneId);
    ASSERT_TRUE(record);
    EXPECT_EQ(HexOf(record->GetKey1()), key1);
    EXPECT_EQ(HexOf(record->GetKey2()), key2);
    EXPECT_EQ(record->GetName(), QZString(u"Test phone"));
    EXPECT_NE(record->GetLastSeen().GetTicks(), 0u);
    EXPECT_EQ(server.Registry()->GetCount(), 1);
    QZRefPtr<QZDictionary> saved = server.Get()->Save();
    auto* phones = static_cast<QZDictionary*>(saved->Lookup(2));
    EXPECT_EQ(static_cast<QZValueArray*>(phones->Lookup(2))->Count(), 1);
    server.Stop();
    EXPECT_FALSE(record->GetSession());
}

TEST(LinkServerIntegrationTest, RefusalsWrongProofsAndStrayKindsCloseTheConnection) {
    TestLinkServer server(Limits(5000));
    KnownPhone phone;
    QZRefPtr<PairedClient> record = phone.AddTo(server.Registry());
    uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    ProgramResult result = RunPhone("refusals", port, phone.Args());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // None of the malformed requests left a record behind.
    EXPECT_EQ(server.Registry()->GetCount(), 1);
    EXPECT_EQ(record->GetName(), QZString(u"Test phone"));
}

TEST(LinkServerIntegrationTest, ConnectionsAfterAStartCarrySerialsOneAndTwo) {
    TestLinkServer server(Limits(5000));
    KnownPhone phone;
    phone.AddTo(server.Registry());
    uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    ProgramResult result = RunPhone("serials", port, phone.Args());
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(LinkServerIntegrationTest, SilentClientIsDroppedAfterThePreAuthTimeOut) {
    TestLinkServer server(Limits(700));
    uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    ProgramResult result = RunPhone("silent", port, {"700"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(server.Get()->GetAdmission()->GetHandshakeCount(), 0);
}

TEST(LinkServerIntegrationTest, TwoHundredSilentClientsDoNotKeepAPhoneFromPairing) {
    TestLinkServer server(Limits(15000));
    uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    QZRefPtr<UserConfirmer> user = StartUser(server);
    QZUuid phoneId = QZUuid::NewRandomVersion4();
    ProgramResult result = RunPhone("flood", port, {HexOf(phoneId), "200"});
    user->Stop();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    QZRefPtr<PairedClient> record = server.Registry()->Find(phoneId);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->HasKeys());
    EXPECT_LE(server.Get()->GetAdmission()->GetHandshakeCount(), LinkLimits().maxUnauthenticated);
}

TEST(LinkServerIntegrationTest, HandshakeLengthPastTheCapClosesTheConnection) {
    TestLinkServer server(Limits(5000));
    uint16_t port = server.Listen();
    ASSERT_NE(port, 0);
    ProgramResult result = RunPhone("oversize", port);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
