// The photo server on a data folder of the test's own: server.cfg (written only when its content
// changed, retried after a failed write, unusable files kept aside, old containers read), the
// configuration generation and the start.
#include "server/photo_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/data_file.h"
#include "foundation/files.h"
#include "foundation/machine_id.h"
#include "foundation/task_queue.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "foundation/value_block.h"
#include "library/tests/test_environment.h"
#include "net/socket.h"
#include "net/testing/loopback.h"
#include "server/server_config.h"
#include "server/tests/link_support.h"

namespace {

QZUuid SomeId(uint8_t seed) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(seed + i);
    return QZUuid::FromBytes(bytes);
}

PhotoServerSettings TestSettings() {
    PhotoServerSettings settings;
    settings.linkPort = 0;
    settings.videoPort = 0;
    settings.listenDelayMs = 0;
    settings.announce = false;
    return settings;
}

// The link part of server.cfg with an identity and no phones, as the server writes it.
QZRefPtr<QZDictionary> LinkPart(const QZUuid& id) {
    QZRefPtr<QZDictionary> link = new QZDictionary();
    link->SetValue(1, QZValue::NewInt32(1));
    link->SetValue(2, QZMakeRef<PairedClientRegistry>()->ToDictionary().Get());
    link->SetValue(3, QZValue::NewUuid(id));
    return link;
}

class PhotoServerTest : public testing::Test {
protected:
    void SetUp() override {
        m_env = MakeTestEnvironment(m_dir.Path());
        ASSERT_TRUE(m_env);
    }
    void TearDown() override {
        Drop();
        QZTaskQueue::RunPending();
    }

    QZRefPtr<PhotoServer> Make() {
        Drop();
        m_server = PhotoServer::Create(m_env, TestSettings());
        return m_server;
    }
    void Drop() {
        if (m_server) m_server->Shutdown();
        m_server.Reset();
    }
    std::string ConfigPath() const { return TestUtf8(m_env->GetLibraryFolder()) + "/server.cfg"; }
    // The file's inode: a safe write always puts a new file in place.
    ino_t ConfigInode() const {
        struct stat st;
        return ::stat(ConfigPath().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // A folder where the file belongs makes every write fail, also for root; true when in place.
    bool PutFolderInConfigsPlace() {
        return QZDeleteFile(TestWide(ConfigPath())) && ::mkdir(ConfigPath().c_str(), 0700) == 0;
    }
    bool TakeFolderAway() { return ::rmdir(ConfigPath().c_str()) == 0; }
    void AddPhone(const QZUuid& id) {
        bool isNew = false;
        QZRefPtr<PairedClient> phone = m_server->GetLinkServer()->GetRegistry()->AddOrUpdate(1, u"Phone", id, nullptr, &isNew);
        phone->SetKeys(FromHex(std::string(128, '1')), FromHex(std::string(128, '2')));
    }

    // A paired phone (unless withPhone is false) and the folder "photos" as a source, as a user's
    // first set-up leaves them; the source list.
    QZRefPtr<SourceList> AddPhoneAndPhotos(bool withPhone = true) {
        if (withPhone) AddPhone(SomeId(3));
        m_server->BeginChange(true);
        QZRefPtr<SourceList> list = m_server->GetSourceList();
        list->Add(QZMakeRef<FileSource>(list.Get(), SomeId(40), TestWide(m_dir.Join("photos"))));
        m_server->GetLibrary()->RebuildHandlers();
        m_server->EndChange(true);
        return list;
    }

    KelvoTempDir m_dir;
    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<PhotoServer> m_server;
};

TEST_F(PhotoServerTest, UnchangedContentIsWrittenOnceAndEveryChangeAgain) {
    ASSERT_TRUE(Make());
    // A first start writes the fresh configuration at once.
    ino_t first = ConfigInode();
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(m_server->SaveConfig());
    EXPECT_TRUE(m_server->SaveConfig());
    EXPECT_EQ(ConfigInode(), first);

    AddPhone(SomeId(7));
    EXPECT_TRUE(m_server->SaveConfig());
    ino_t second = ConfigInode();
    EXPECT_NE(second, first);
    EXPECT_TRUE(m_server->SaveConfig());
    EXPECT_EQ(ConfigInode(), second);
}

TEST_F(PhotoServerTest, AFailedWriteReportsFalseAndTheNextSaveWrites) {
    ASSERT_TRUE(Make());
    AddPhone(SomeId(9));
    ASSERT_TRUE(PutFolderInConfigsPlace());
    EXPECT_FALSE(m_server->SaveConfig());
    ASSERT_TRUE(TakeFolderAway());
    EXPECT_TRUE(m_server->SaveConfig());

    QZUuid id = m_server->GetLinkServer()->GetServerId();
    ASSERT_TRUE(Make());
    EXPECT_EQ(m_server->GetLinkServer()->GetServerId(), id);
    EXPECT_TRUE(m_server->GetLinkServer()->GetRegistry()->Find(SomeId(9)));
}

// A change whose save failed (a folder added while the data folder could not be written: the
// change bracket's save tells no one) is written by the next ask once the file can be written;
// with no failed save waiting, the ask writes nothing, not even a change not yet saved. A failed
// save of the paired phones waits the same way.
TEST_F(PhotoServerTest, AFailedSaveIsWrittenAgainWhenAskedAndOnlyThen) {
    ASSERT_TRUE(Make());
    AddPhone(SomeId(9));
    ino_t first = ConfigInode();
    EXPECT_TRUE(m_server->SaveConfigAgainIfFailed());
    EXPECT_EQ(ConfigInode(), first) << "nothing failed: nothing written";

    ASSERT_TRUE(PutFolderInConfigsPlace());
    AddPhoneAndPhotos(false);
    EXPECT_FALSE(m_server->SaveConfigAgainIfFailed()) << "still in the way";
    ASSERT_TRUE(TakeFolderAway());
    EXPECT_TRUE(m_server->SaveConfigAgainIfFailed());
    ino_t written = ConfigInode();
    EXPECT_NE(written, 0u);
    EXPECT_TRUE(m_server->SaveConfigAgainIfFailed());
    EXPECT_EQ(ConfigInode(), written) << "written once";

    AddPhone(SomeId(10));
    ASSERT_TRUE(PutFolderInConfigsPlace());
    EXPECT_FALSE(m_server->SavePairedPhones());
    ASSERT_TRUE(TakeFolderAway());
    EXPECT_TRUE(m_server->SaveConfigAgainIfFailed());

    ASSERT_TRUE(Make());
    EXPECT_EQ(m_server->GetSourceList()->Count(), 1);
    EXPECT_TRUE(m_server->GetLinkServer()->GetRegistry()->Find(SomeId(9)));
    EXPECT_TRUE(m_server->GetLinkServer()->GetRegistry()->Find(SomeId(10)));
}

// Before a pairing's proof the paired phones are written as they stand, also unchanged, to learn
// whether they can be: not while the file cannot be written.
TEST_F(PhotoServerTest, ThePairedPhonesCanBeSavedOnlyWhileTheFileCanBeWritten) {
    ASSERT_TRUE(Make());
    AddPhone(SomeId(11));
    ASSERT_TRUE(m_server->SaveConfig());
    ino_t saved = ConfigInode();
    EXPECT_TRUE(m_server->GetLinkServer()->CanSavePairedPhones());
    EXPECT_NE(ConfigInode(), saved) << "written although nothing changed";

    ASSERT_TRUE(PutFolderInConfigsPlace());
    EXPECT_FALSE(m_server->GetLinkServer()->CanSavePairedPhones());
    ASSERT_TRUE(TakeFolderAway());
    EXPECT_TRUE(m_server->GetLinkServer()->CanSavePairedPhones());
    EXPECT_NE(ConfigInode(), 0u);
    ASSERT_TRUE(Make());
    EXPECT_TRUE(m_server->GetLinkServer()->GetRegistry()->Find(SomeId(11)));
}

TEST_F(PhotoServerTest, ARestartKeepsTheIdentityThePhonesAndTheSources) {
    ASSERT_TRUE(Make());
    QZUuid id = m_server->GetLinkServer()->GetServerId();
    EXPECT_FALSE(id.IsNull());
    QZRefPtr<SourceList> list = AddPhoneAndPhotos();

    ASSERT_TRUE(Make());
    EXPECT_EQ(m_server->GetLinkServer()->GetServerId(), id);
    EXPECT_TRUE(m_server->GetLinkServer()->GetRegistry()->Find(SomeId(3)));
    ASSERT_EQ(m_server->GetSourceList()->Count(), 1);
    EXPECT_EQ(m_server->GetSourceList()->GetAt(0)->GetId(), SomeId(40));
    EXPECT_FALSE(QZFileExists(TestWide(ConfigPath() + ".bad")));
}

// A pairing's keys are written from its session's thread, without the main thread's save: the
// file then holds the phone, and the sources as the last save (or the load) found them.
TEST_F(PhotoServerTest, PairedPhonesAreSavedFromASessionThreadWithTheSourcesOfTheLastSave) {
    struct Case {
        const char* name;
        bool restartFirst;  // the sources come from the load, not from a save of this run
    };
    const Case cases[] = {{"sources saved in this run", false}, {"sources loaded", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QZDeleteFile(TestWide(ConfigPath())) || !QZFileExists(TestWide(ConfigPath())));
        ASSERT_TRUE(Make());
        m_server->BeginChange(true);
        QZRefPtr<SourceList> list = m_server->GetSourceList();
        list->Add(QZMakeRef<FileSource>(list.Get(), SomeId(41), TestWide(m_dir.Join("photos"))));
        m_server->GetLibrary()->RebuildHandlers();
        m_server->EndChange(true);
        if (c.restartFirst) {
            ASSERT_TRUE(Make());
        }

        AddPhone(SomeId(5));
        bool saved = false;
        std::thread session([&] { saved = m_server->GetLinkServer()->SavePairedPhones(); });
        session.join();
        EXPECT_TRUE(saved);

        // Shutdown writes nothing: what the next start reads is what the session wrote.
        ASSERT_TRUE(Make());
        EXPECT_TRUE(m_server->GetLinkServer()->GetRegistry()->Find(SomeId(5)));
        ASSERT_EQ(m_server->GetSourceList()->Count(), 1);
        EXPECT_EQ(m_server->GetSourceList()->GetAt(0)->GetId(), SomeId(41));
        Drop();
    }
}

TEST_F(PhotoServerTest, AnUnusableFileIsKeptAsideAndReplaced) {
    struct Case {
        const char* name;
        int32_t format;    // 0: the file is not a container at all
        bool linkPart;     // key 2 is the link part with the old identity
        bool badSources;   // key 3 is a source list of an unknown version
        bool keepsIdentity;
    };
    const Case cases[] = {
        {"not a container", 0, false, false, false},
        {"another format", 2, true, false, false},
        {"no link part", 1, false, false, false},
        // The phones know this computer by its identity: a broken source part must not change it.
        {"malformed sources", 1, true, true, true},
    };
    const QZUuid old = SomeId(0x50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        ASSERT_TRUE(QZCreateDirectories(m_env->GetLibraryFolder()));
        if (c.format == 0) {
            m_dir.WriteFile("Library/Application Support/server.cfg", "not a configuration");
        } else {
            QZRefPtr<QZDictionary> dict = new QZDictionary();
            dict->SetValue(1, QZValue::NewInt32(c.format));
            if (c.linkPart) dict->SetValue(2, LinkPart(old).Get());
            if (c.badSources) {
                QZRefPtr<QZDictionary> sources = new QZDictionary();
                sources->SetValue(1, QZValue::NewInt32(9));
                dict->SetValue(3, sources.Get());
            }
            ASSERT_TRUE(WriteServerConfig(TestWide(ConfigPath()), dict.Get()));
        }
        QZByteBuffer before;
        ASSERT_TRUE(QZReadFile(TestWide(ConfigPath()), &before));

        ASSERT_TRUE(Make());
        EXPECT_EQ(m_server->GetLinkServer()->GetServerId() == old, c.keepsIdentity);
        EXPECT_EQ(m_server->GetSourceList()->Count(), 0);
        QZByteBuffer aside;
        ASSERT_TRUE(QZReadFile(TestWide(ConfigPath() + ".bad"), &aside));
        EXPECT_TRUE(aside.GetSize() == before.GetSize() &&
                    std::memcmp(aside.GetData(), before.GetData(), size_t(before.GetSize())) == 0);
        QZRefPtr<QZDictionary> fresh = ReadServerConfig(TestWide(ConfigPath()));
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->Lookup(2) && fresh->Lookup(3));
        QZDeleteFile(TestWide(ConfigPath() + ".bad"));
    }
}

// A start that finds server.cfg unusable says where it kept it and what went (the phones only
// when its link part went too and the file held any), once; the old index folders stay, so that
// the copy, once it can be read again, brings back the phone and the folder with the folder's
// old index.
TEST_F(PhotoServerTest, LostSettingsAreToldOnceAndAReadableCopyPutBackRestoresThem) {
    auto read = [](const std::string& path) {
        QZByteBuffer bytes;
        if (!QZReadFile(TestWide(path), &bytes)) return std::string("<missing>");
        return std::string(reinterpret_cast<const char*>(bytes.GetData()), size_t(bytes.GetSize()));
    };
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        bool phonesLost;
        bool phonePaired = true;
    };
    const Case cases[] = {
        {"cut short", [](const std::string& good) { return good.substr(0, good.size() / 2); }, true},
        {"cut to one byte", [](const std::string& good) { return good.substr(0, 1); }, true},
        {"garbage", [](const std::string& good) { return std::string(good.size(), '\x5a'); }, true},
        {"empty", [](const std::string&) { return std::string(); }, true},
        // No phone was paired: only the folders went.
        {"cut short, no phone paired", [](const std::string& good) { return good.substr(0, good.size() / 2); }, false,
         false},
        {"garbage, no phone paired", [](const std::string& good) { return std::string(good.size(), '\x5a'); }, false,
         false},
        // The link part is read, the source part not: the phones stay, the folders go.
        {"sources of another version", [&](const std::string&) {
             QZRefPtr<QZDictionary> dict = new QZDictionary();
             dict->SetValue(1, QZValue::NewInt32(1));
             QZRefPtr<QZDictionary> link = LinkPart(SomeId(0x70));
             QZRefPtr<PairedClientRegistry> phones = QZMakeRef<PairedClientRegistry>();
             bool isNew = false;
             phones->AddOrUpdate(1, u"Phone", SomeId(3), nullptr, &isNew)
                 ->SetKeys(FromHex(std::string(128, '1')), FromHex(std::string(128, '2')));
             link->SetValue(2, phones->ToDictionary().Get());
             dict->SetValue(2, link.Get());
             QZRefPtr<QZDictionary> sources = new QZDictionary();
             sources->SetValue(1, QZValue::NewInt32(9));
             dict->SetValue(3, sources.Get());
             std::string scratch = m_dir.Join("scratch.cfg");
             WriteServerConfig(TestWide(scratch), dict.Get());
             return read(scratch);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        std::filesystem::remove_all(TestUtf8(m_env->GetLibraryFolder()));
        ASSERT_TRUE(Make());
        QZRefPtr<SourceList> list = AddPhoneAndPhotos(c.phonePaired);
        // What the source's index holds stands for its stores.
        std::string index = TestUtf8(list->GetAt(0)->GetFolderPath());
        ASSERT_TRUE(QZCreateDirectories(TestWide(index)));
        ASSERT_TRUE(QZWriteFile(TestWide(index + "/kept"), "x", 1));
        EXPECT_FALSE(m_server->GetLostSettings(nullptr));
        Drop();
        const std::string good = read(ConfigPath());
        const std::string damaged = c.damage(good);
        ASSERT_TRUE(QZWriteFile(TestWide(ConfigPath()), damaged.data(), int32_t(damaged.size())));

        ASSERT_TRUE(Make());
        LostSettings lost;
        ASSERT_TRUE(m_server->GetLostSettings(&lost));
        EXPECT_EQ(TestUtf8(lost.configPath), ConfigPath());
        EXPECT_EQ(TestUtf8(lost.keptAs), ConfigPath() + ".bad");
        EXPECT_EQ(lost.phonesLost, c.phonesLost);
        EXPECT_EQ(read(ConfigPath() + ".bad"), damaged);
        EXPECT_EQ(bool(m_server->GetLinkServer()->GetRegistry()->Find(SomeId(3))), c.phonePaired && !c.phonesLost);
        EXPECT_EQ(m_server->GetSourceList()->Count(), 0);
        EXPECT_EQ(read(index + "/kept"), "x") << "the old index folder stays";

        // Told once: the next start finds the fresh file.
        ASSERT_TRUE(Make());
        EXPECT_FALSE(m_server->GetLostSettings(nullptr));
        EXPECT_EQ(read(index + "/kept"), "x");

        // The copy, readable again, put back while the server is stopped.
        Drop();
        ASSERT_TRUE(QZWriteFile(TestWide(ConfigPath() + ".bad"), good.data(), int32_t(good.size())));
        ASSERT_EQ(::rename((ConfigPath() + ".bad").c_str(), ConfigPath().c_str()), 0);
        ASSERT_TRUE(Make());
        EXPECT_FALSE(m_server->GetLostSettings(nullptr));
        EXPECT_EQ(bool(m_server->GetLinkServer()->GetRegistry()->Find(SomeId(3))), c.phonePaired);
        ASSERT_EQ(m_server->GetSourceList()->Count(), 1);
        EXPECT_EQ(TestUtf8(m_server->GetSourceList()->GetAt(0)->GetFolderPath()), index);
        EXPECT_EQ(read(index + "/kept"), "x");
    }
}

// Settings that cannot be read and cannot be kept aside stop the server: it never writes over
// them (they may hold the phones' keys), never runs without them, and says what to do. Once
// the way is clear, the next start keeps them aside beside the older copies and runs.
TEST_F(PhotoServerTest, AnUnusableFileThatCannotBeKeptAsideStopsTheServerAndIsNeverWrittenOver) {
    // The link part holds a phone's keys; the source part is of an unknown version.
    const QZUuid old = SomeId(0x60);
    QZRefPtr<QZDictionary> link = LinkPart(old);
    QZRefPtr<PairedClientRegistry> phones = QZMakeRef<PairedClientRegistry>();
    bool isNew = false;
    phones->AddOrUpdate(1, u"Phone", SomeId(0x61), nullptr, &isNew)
        ->SetKeys(FromHex(std::string(128, '1')), FromHex(std::string(128, '2')));
    link->SetValue(2, phones->ToDictionary().Get());
    QZRefPtr<QZDictionary> dict = new QZDictionary();
    dict->SetValue(1, QZValue::NewInt32(1));
    dict->SetValue(2, link.Get());
    QZRefPtr<QZDictionary> sources = new QZDictionary();
    sources->SetValue(1, QZValue::NewInt32(9));
    dict->SetValue(3, sources.Get());

    struct Case {
        const char* name;
        int asideFolders;    // set-aside names taken by folders that are not empty
        bool configFolder;   // server.cfg is itself a folder that is not empty
        bool starts;
        const char* keptAs;  // where the unusable file is found after the start
    };
    const Case cases[] = {
        {"one set-aside name taken", 1, false, true, ".bad.1"},
        {"every set-aside name taken", kQZSetAsideCopyLimit, false, false, ""},
        {"server.cfg is a folder", 0, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        std::filesystem::remove_all(TestUtf8(m_env->GetLibraryFolder()));
        ASSERT_TRUE(QZCreateDirectories(m_env->GetLibraryFolder()));
        std::vector<std::string> folders;
        for (int i = 0; i < c.asideFolders; ++i)
            folders.push_back(ConfigPath() + ".bad" + (i ? "." + std::to_string(i) : std::string()));
        if (c.configFolder) folders.push_back(ConfigPath());
        for (const std::string& folder : folders) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_TRUE(QZWriteFile(TestWide(folder + "/x"), "x", 1));
        }
        QZByteBuffer before;
        if (!c.configFolder) {
            ASSERT_TRUE(WriteServerConfig(TestWide(ConfigPath()), dict.Get()));
            ASSERT_TRUE(QZReadFile(TestWide(ConfigPath()), &before));
        }
        auto holds = [&](const std::string& path) {
            QZByteBuffer now;
            return QZReadFile(TestWide(path), &now) && now.GetSize() == before.GetSize() &&
                   std::memcmp(now.GetData(), before.GetData(), size_t(before.GetSize())) == 0;
        };

        QZString failure;
        m_server = PhotoServer::Create(m_env, TestSettings(), &failure);
        EXPECT_EQ(bool(m_server), c.starts);
        for (const std::string& folder : folders) EXPECT_TRUE(QZFileExists(TestWide(folder + "/x"))) << folder;
        if (!c.starts) {
            // The message names the file and what to do; nothing was written for the sources.
            EXPECT_NE(TestUtf8(failure).find(ConfigPath()), std::string::npos) << TestUtf8(failure);
            EXPECT_NE(TestUtf8(failure).find("Move it"), std::string::npos) << TestUtf8(failure);
            if (!c.configFolder) {
                EXPECT_TRUE(holds(ConfigPath()));
            }
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(TestUtf8(m_env->GetLibraryFolder())),
                                    std::filesystem::directory_iterator()),
                      std::ptrdiff_t(folders.size() + (c.configFolder ? 0 : 1)));
            // Once the way is clear the next start keeps the file aside and runs with its identity.
            for (const std::string& folder : folders) std::filesystem::remove_all(folder);
            if (c.configFolder) continue;
            ASSERT_TRUE(Make());
            EXPECT_TRUE(holds(ConfigPath() + ".bad"));
        } else {
            EXPECT_TRUE(failure.IsEmpty());
            EXPECT_TRUE(holds(ConfigPath() + c.keptAs));
        }
        QZRefPtr<QZDictionary> fresh = ReadServerConfig(TestWide(ConfigPath()));
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->Lookup(2) && fresh->Lookup(3));
        EXPECT_EQ(m_server->GetLinkServer()->GetServerId(), old);
    }
}

TEST_F(PhotoServerTest, OtherContainersAndPackedBlocksAreReadAndRewrittenOnlyWhenTheyDiffer) {
    struct Case {
        const char* name;
        bool firstVersion;     // the container of version 1 (unscrambled), else the current one
        int32_t blockSetting;  // 0 stored, 1 LZ4, 11 to 19 deflate
        bool rewritten;        // the first save after start-up writes the file
    };
    const Case cases[] = {
        {"version 1, stored block", true, 0, false},
        {"current container, LZ4 block", false, 1, true},
        {"current container, deflated block", false, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drop();
        QZRefPtr<QZDictionary> dict = new QZDictionary();
        dict->SetValue(1, QZValue::NewInt32(1));
        dict->SetValue(2, LinkPart(SomeId(0x60)).Get());
        dict->SetValue(3, QZMakeRef<SourceList>(m_env.Get())->Save().Get());
        QZByteBuffer block, file;
        ASSERT_TRUE(QZEncodeValueBlob(&block, dict.Get(), c.blockSetting));
        ASSERT_TRUE(QZCreateDirectories(m_env->GetLibraryFolder()));
        if (c.firstVersion) {
            // The byte 1, then the packed payload, not scrambled.
            ASSERT_TRUE(QZLz4Compress(block.GetData(), block.GetSize(), &file, 1));
            file.GetData()[0] = 1;
            ASSERT_TRUE(QZWriteFile(TestWide(ConfigPath()), file.GetData(), file.GetSize()));
        } else {
            ASSERT_TRUE(QZWriteDataFile(TestWide(ConfigPath()), block.GetData(), block.GetSize()));
        }
        ino_t before = ConfigInode();

        ASSERT_TRUE(Make());
        EXPECT_EQ(m_server->GetLinkServer()->GetServerId(), SomeId(0x60));
        EXPECT_FALSE(QZFileExists(TestWide(ConfigPath() + ".bad")));
        EXPECT_EQ(ConfigInode(), before);
        EXPECT_TRUE(m_server->SaveConfig());
        EXPECT_EQ(ConfigInode() != before, c.rewritten);
    }
}

TEST_F(PhotoServerTest, WithoutAMachineIdTheIdentityIsRandomAndKeptAcrossStarts) {
    // The machine id is read once per process: the check runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QZSetMachineIdFile(m_dir.Join("no-machine-id").c_str());
            QZUuid id = Make()->GetLinkServer()->GetServerId();
            const uint8_t* b = id.Bytes();
            bool version4 = (b[7] >> 4) == 4 && (b[8] & 0xC0) == 0x80;
            bool kept = Make()->GetLinkServer()->GetServerId() == id;
            Drop();
            std::error_code ignored;
            std::filesystem::remove_all(m_dir.Path(), ignored);
            std::_Exit(version4 && kept && !id.IsNull() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(PhotoServerTest, TheGenerationMovesWithEveryChangeBracket) {
    ASSERT_TRUE(Make());
    EXPECT_EQ(m_server->GetGeneration(), 2);
    EXPECT_FALSE(m_server->IsChanging());
    m_server->BeginChange(true);
    EXPECT_EQ(m_server->GetGeneration(), 3);
    EXPECT_TRUE(m_server->IsChanging());
    m_server->EndChange(true);
    EXPECT_FALSE(m_server->IsChanging());
    EXPECT_EQ(m_server->GetGeneration(), 3);
}

// Serving ends at once for a program that must end without its saves: both ports refuse, no
// video server starts again for a session still ending, and server.cfg is not written; the
// shut-down still works after it.
TEST_F(PhotoServerTest, EndServingClosesBothPortsAndWritesNothing) {
    ASSERT_TRUE(Make());
    AddPhoneAndPhotos();
    ASSERT_TRUE(m_server->Start());
    ASSERT_TRUE(WaitFor([&] { return m_server->GetLinkPort() != 0; }));
    uint16_t linkPort = m_server->GetLinkPort();
    uint16_t videoPort = m_server->OpenVideoPort(5000);
    ASSERT_NE(videoPort, 0);
    for (uint16_t port : {linkPort, videoPort}) {
        QZSocket probe = ConnectLoopback(AF_INET, port);
        EXPECT_NE(probe, kQZNoSocket) << port;
        QZCloseSocket(probe);
    }
    struct stat before {};
    ASSERT_EQ(::stat(ConfigPath().c_str(), &before), 0);
    // A change that a save would write.
    AddPhone(SomeId(9));

    m_server->EndServing();
    for (uint16_t port : {linkPort, videoPort}) EXPECT_EQ(ConnectLoopback(AF_INET, port), kQZNoSocket) << port;
    EXPECT_FALSE(m_server->StartVideoServer());
    struct stat after {};
    ASSERT_EQ(::stat(ConfigPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(PhotoServerTest, ASecondStartKeepsTheListener) {
    ASSERT_TRUE(Make());
    ASSERT_TRUE(m_server->Start());
    QZRefPtr<LinkSessionListener> listener = m_server->GetLinkServer()->GetListener();
    ASSERT_TRUE(listener);
    EXPECT_TRUE(m_server->Start());
    EXPECT_EQ(m_server->GetLinkServer()->GetListener(), listener);
    EXPECT_TRUE(WaitFor([&] { return m_server->GetLinkPort() != 0; }));
    m_server->Stop();
    EXPECT_FALSE(m_server->GetLinkServer()->GetListener());
}

}  // namespace
