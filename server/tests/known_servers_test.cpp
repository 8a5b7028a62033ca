// The known-server list and its stored form, and known_servers.cfg as the link client reads and
// writes it.
#include "server/peers/known_server_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/files.h"
#include "foundation/machine_id.h"
#include "foundation/value_block.h"
#include "server/peers/link_client.h"
#include "server/link/link_proofs.h"
#include "server/peers/peer_connection.h"

namespace {

// Builds one stored server record: the id under field 1, and two keys drawn from the name under
// fields 5 and 6. The same name always yields the same keys, so a test can compare against
// SeedExpand64(name, n). Field 5 keeps only the first key1Size bytes, so 63 gives a key one byte
// short.
QZRefPtr<QZDictionary> Record(const QZUuid& id, int32_t key1Size, const char* name) {
    QZRefPtr<QZDictionary> d = new QZDictionary();
    d->SetValue(1, QZValue::NewUuid(id));
    d->SetValue(2, QZValue::NewInt32(4));
    d->SetValue(3, new QZStringValue(QZString(u"x")));
    SecretBuffer key1 = SeedExpand64(name, 1), key2 = SeedExpand64(name, 2);
    d->SetValue(5, NewSecretBlob(SecretBuffer(key1.GetData(), key1Size)));
    d->SetValue(6, NewSecretBlob(key2));
    return d;
}

// Wraps the records in the stored list form: format number 1 under field 1 and an array of
// dictionaries under field 2, which are the two things FromDictionary checks at the end of the
// first test.
QZRefPtr<QZDictionary> List(std::initializer_list<QZRefPtr<QZDictionary>> records) {
    QZRefPtr<QZValueArray> array = new QZValueArray(QZType::kDictionary, int32_t(records.size()));
    for (const auto& r : records) array->Add(r.Get());
    QZRefPtr<QZDictionary> d = new QZDictionary();
    d->SetValue(1, QZValue::NewInt32(1));
    d->SetValue(2, array.Get());
    return d;
}

// Three records where the third repeats a's id: the result has two servers, and a's key matches
// the one made from "a", not "c". b's 63-byte key is dropped while b itself and its 64-byte second
// key stay.
TEST(KnownServerListTest, StoredFormKeepsFirstOfAnIdAndDropsOnlyWrongSizedKeys) {
    QZUuid a = QZUuid::NewRandomVersion4(), b = QZUuid::NewRandomVersion4();
    QZRefPtr<QZKnownServerList> list =
        QZKnownServerList::FromDictionary(List({Record(a, 64, "a"), Record(b, 63, "b"), Record(a, 64, "c")}).Get());
    ASSERT_TRUE(list);
    QZKnownServerArray servers = list->GetServers();
    ASSERT_EQ(servers.Count(), 2);
    EXPECT_EQ(servers[0]->GetId(), a);
    EXPECT_TRUE(servers[0]->GetKey1().Equals(SeedExpand64("a", 1)));
    EXPECT_EQ(servers[1]->GetKey1().GetSize(), 0);  // 63 bytes: dropped alone
    EXPECT_EQ(servers[1]->GetKey2().GetSize(), 64);

    // Written back and read again, the empty key stays an empty blob.
    QZRefPtr<QZKnownServerList> again = QZKnownServerList::FromDictionary(list->ToDictionary().Get());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->GetCount(), 2);
    EXPECT_EQ(again->Find(b)->GetKey1().GetSize(), 0);
    EXPECT_TRUE(again->Find(a)->GetKey2().Equals(SeedExpand64("a", 2)));

    // Another format, or no record array: not a list.
    QZRefPtr<QZDictionary> wrong = List({});
    // Format 2 is refused even though the record array is well formed.
    wrong->SetValue(1, QZValue::NewInt32(2));
    EXPECT_FALSE(QZKnownServerList::FromDictionary(wrong.Get()));
    wrong->SetValue(1, QZValue::NewInt32(1));
    // Field 2 now holds an int instead of an array, so the list is refused.
    wrong->SetValue(2, QZValue::NewInt32(0));
    EXPECT_FALSE(QZKnownServerList::FromDictionary(wrong.Get()));
}

// Updating a known id keeps its place (index 0) and replaces its platform code and keys: k1 and k2
// arrive swapped, so key1 becomes k2. It also stamps a nonzero last-seen time.
TEST(KnownServerListTest, PairingResultUpdatesAnIdleServerInPlaceAndRefusesAConnectedOne) {
    QZRefPtr<QZKnownServerList> list = new QZKnownServerList();
    QZUuid a = QZUuid::NewRandomVersion4(), b = QZUuid::NewRandomVersion4();
    SecretBuffer k1 = MakeRandom64(), k2 = MakeRandom64();
    ASSERT_TRUE(list->AddOrUpdate(4, u"first", a, nullptr, k1, k2));
    ASSERT_TRUE(list->AddOrUpdate(4, u"second", b, nullptr, k1, k2));
    QZRefPtr<QZKnownServer> updated = list->AddOrUpdate(5, u"renamed", a, nullptr, k2, k1);
    ASSERT_TRUE(updated);
    EXPECT_EQ(list->GetServers()[0].Get(), updated.Get());
    EXPECT_EQ(updated->GetPlatformCode(), 5);
    EXPECT_TRUE(updated->GetKey1().Equals(k2));
    EXPECT_NE(updated->GetLastSeen().GetTicks(), 0u);

    QZRefPtr<QZLinkClient> client = new QZLinkClient();
    QZRefPtr<QZPeerConnection> connection = new QZPeerConnection(client.Get());
    // Linking the connection also points the connection's owner back at this record, as the next
    // line checks.
    updated->SetConnection(connection.Get(), 5, u"renamed");
    EXPECT_EQ(connection->GetOwner().Get(), updated.Get());
    // Once a record has a connection, AddOrUpdate for its id returns null and leaves the keys as
    // they were.
    EXPECT_FALSE(list->AddOrUpdate(6, u"again", a, nullptr, k1, k2));
    EXPECT_TRUE(updated->GetKey1().Equals(k2));
    // Closing the connection clears it from its record; clearing the list disconnects.
    connection->Close();
    EXPECT_FALSE(updated->GetConnection());
    list->Clear();
    EXPECT_EQ(list->GetCount(), 0);
}

class KnownServersFileTest : public testing::Test {
protected:
    // The pid in the folder name keeps parallel runs of this binary from sharing a file.
    void SetUp() override {
        folder = testing::TempDir() + "known_servers_" + std::to_string(::getpid());
        ::mkdir(folder.c_str(), 0700);
        file = folder + "/known_servers.cfg";
        path.AssignUtf8(file.c_str(), int32_t(file.size()));
    }
    void TearDown() override {
        // The folder is single-quoted so the shell sees it as one word.
        std::string command = "rm -rf '" + folder + "'";
        (void)std::system(command.c_str());
    }
    // Encodes the dictionary as a value block and writes it over the config file, standing in for
    // a file written earlier.
    void WriteDict(QZDictionary* d) {
        QZByteBuffer block;
        ASSERT_TRUE(QZEncodeValueBlob(&block, d, 19));
        ASSERT_TRUE(QZWriteFile(path, block.GetData(), block.GetSize()));
    }
    std::string folder, file;
    QZString path;
};

TEST_F(KnownServersFileTest, UnusableFilesStartFreshAndAreKeptAsideOnSave) {
    QZUuid stored = QZUuid::NewRandomVersion4(), server = QZUuid::NewRandomVersion4();
    struct Case {
        const char* what;
        int32_t format;       // 0: garbage bytes, -1: no file
        bool idIsUuid;
        bool withList;
        bool keepsStoredId;
        int32_t servers;
    } cases[] = {
        {"no file", -1, true, true, false, 0},
        {"garbage", 0, true, true, false, 0},
        {"format 2", 2, true, true, false, 0},
        {"id not 16 bytes", 1, false, true, false, 0},
        {"no list", 1, true, false, true, 0},
        {"valid", 1, true, true, true, 1},
    };
    // Both the file and any earlier ".bad" copy are removed, so each case starts from nothing left
    // over by the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(file.c_str());
        ::unlink((file + ".bad").c_str());
        if (c.format == 0) {
            // 17 is the length of the text, which is not a decodable value block.
            ASSERT_TRUE(QZWriteFile(path, "not a value block", 17));
        } else if (c.format > 0) {
            QZRefPtr<QZDictionary> d = new QZDictionary();
            d->SetValue(1, QZValue::NewInt32(c.format));
            // An int in place of the uuid makes the stored id unusable even though the format is
            // 1.
            d->SetValue(2, c.idIsUuid ? QZValue::NewUuid(stored) : QZValue::NewInt32(7));
            if (c.withList) d->SetValue(3, List({Record(server, 64, "s")}).Get());
            WriteDict(d.Get());
        }
        QZRefPtr<QZLinkClient> client = new QZLinkClient();
        ASSERT_TRUE(client->Init(path, new ServiceDescription()));
        EXPECT_EQ(client->GetOwnId() == stored, c.keepsStoredId);
        // When the stored id is not kept, the client takes the machine id instead.
        if (!c.keepsStoredId) { EXPECT_EQ(client->GetOwnId(), QZGetMachineId()); }
        EXPECT_EQ(client->GetKnownServers()->GetCount(), c.servers);

        ASSERT_TRUE(client->SaveKnownServers());
        // Only a file that existed but was unusable is moved aside. For example, "garbage" (format
        // 0, id not kept) leaves a ".bad" file, "no file" (format -1) does not, and "no list"
        // keeps its id, so it leaves none.
        bool keptAside = c.format >= 0 && !c.keepsStoredId;
        EXPECT_EQ(::access((file + ".bad").c_str(), F_OK) == 0, keptAside);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // Whatever was there before, the saved file is readable and writable by its owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        client->Close();

        QZRefPtr<QZLinkClient> reloaded = new QZLinkClient();
        ASSERT_TRUE(reloaded->Init(path, new ServiceDescription()));
        // Reloading confirms that the id and server count chosen above were written, including the
        // machine id in the fallback cases.
        EXPECT_EQ(reloaded->GetOwnId(), client->GetOwnId());
        EXPECT_EQ(reloaded->GetKnownServers()->GetCount(), c.servers);
        reloaded->Close();
    }
}

}  // namespace
