#include "library/indexing/library_watcher.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/task_queue.h"
#include "foundation/testing/private_mounts.h"
#include "foundation/testing/wait_for.h"
#include "library/indexing/file_system_top.h"
#include "library/photo_library.h"
#include "library/tests/asset_list_fixture.h"
#include "library/tests/fake_handler.h"
#include "library/tests/photo_tree.h"
#include "library/tests/test_disk.h"

namespace {

using namespace std::chrono_literals;

// A library on File sources whose events refresh it, driven by the test in place of the tick.
class LibraryWatcherTest : public AssetListFixture {
protected:
    void TearDown() override {
        CloseLibrary();
        AssetListFixture::TearDown();
    }

    // The sources' ids count up from firstId: a library opened again on other folders takes
    // other ids, and so other data folders.
    void OpenLibrary(const std::vector<std::string>& folders, LibraryWatchSettings settings = Fast(),
                     uint32_t firstId = kFirstSourceId, const std::function<void()>& beforeStart = nullptr) {
        m_list = QZMakeRef<SourceList>(m_env.Get());
        for (size_t i = 0; i < folders.size(); ++i)
            m_list->Add(QZRefPtr<PhotoSource>(new FileSource(m_list, TestUuid(uint32_t(i) + firstId), TestWide(folders[i]))));
        m_library = new PhotoLibrary(m_env);
        m_library->FirstUpdateEvent() += QZMakeWeakDelegate<&LibraryWatcherTest::OnFirst>(this);
        m_library->UpdateEvent() += QZMakeWeakDelegate<&LibraryWatcherTest::OnUpdate>(this);
        m_library->SetWatchSettings(settings);
        ASSERT_TRUE(m_library->Open(m_list));
        if (beforeStart) beforeStart();
        m_library->StartJobs();
        m_library->Start();
    }
    FileSourceHandler* Handler(int32_t i) {
        return dynamic_cast<FileSourceHandler*>(m_library->FindHandler(m_list->GetAt(i)));
    }
    // The handler has no rescan running or waiting.
    bool Idle(FileSourceHandler* handler) {
        return handler->GetScanState() == FileSourceHandler::kScanIdle && !handler->IsRescanQueued();
    }
    // The names of the handler's list, in its order, relative to folder.
    std::vector<std::string> ListedNames(FileSourceHandler* handler, const std::string& folder) {
        PhotoLibraryIndexLock hold(m_library);
        std::vector<std::string> names;
        AssetList* list = handler->GetCurrentList();
        for (int32_t i = 0; list && i < list->GetAssetCount(); ++i) {
            QZString wide;
            wide.AssignUtf8(list->GetAssets()[i]->GetPath());
            names.push_back(std::string(QZNativeFromPath(wide).GetText()).substr(folder.size() + 1));
        }
        return names;
    }
    // The names a whole walk of folder lists, in its order, relative to folder.
    static std::vector<std::string> WholeWalkNames(const std::string& folder) {
        PhotoListing whole;
        std::vector<std::string> names;
        if (!ListPhotoTree(QZGetCanonicalFolder(TestWide(folder)), &whole, nullptr, nullptr, nullptr)) return names;
        for (const ListedPhoto& photo : whole)
            names.push_back(std::string(QZNativeFromPath(photo.path).GetText()).substr(folder.size() + 1));
        return names;
    }
    void CloseLibrary() {
        ShutDown(m_library);
        QZTaskQueue::RunPending();
    }
    static constexpr uint32_t kFirstSourceId = 50;
    static LibraryWatchSettings Fast() {
        LibraryWatchSettings s;
        s.idleMs = 50;
        s.settleMs = 150;
        s.pollMs = 300;
        return s;
    }

    // Runs the posted calls until the condition holds (bounded).
    template <class Pred>
    bool TickUntil(Pred pred, std::chrono::milliseconds limit = 15s) {
        return WaitFor([&] {
            QZTaskQueue::RunPending();
            return pred();
        }, limit);
    }
    int32_t IndexCount() {
        PhotoLibraryIndexLock hold(m_library);
        return int32_t(m_library->GetIndex().Count());
    }
    std::set<std::string> IndexedNames() {
        PhotoLibraryIndexLock hold(m_library);
        std::set<std::string> names;
        const QZArray<Asset*>* merged = m_library->GetMergedAssets();
        for (int32_t i = 0; merged && i < merged->Count(); ++i) {
            // The name's bytes on disk, as the stored path gives them back.
            QZString wide;
            wide.AssignUtf8((*merged)[i]->GetPath());
            std::string path(QZNativeFromPath(wide).GetText());
            names.insert(path.substr(path.rfind('/') + 1));
        }
        return names;
    }

    void OnFirst(void*, void*) {
        ++m_firsts;
        m_library->Refresh(false);
    }
    void OnUpdate(void*, void*) {
        ++m_updates;
        m_library->Refresh(false);
    }

    QZRefPtr<SourceList> m_list;
    QZRefPtr<PhotoLibrary> m_library;
    int m_firsts = 0;
    int m_updates = 0;
};

// Counts the opens of the files (not folders) directly in a folder, as the kernel reports them.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) ::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN);
    }
    ~OpenCounter() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool IsWatching() const { return m_fd >= 0; }
    int Count() {
        alignas(struct inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<struct inotify_event*>(at);
                if ((event->mask & IN_OPEN) && !(event->mask & IN_ISDIR)) ++m_opens;
                at += sizeof(struct inotify_event) + event->len;
            }
        }
        return m_opens;
    }

private:
    int m_fd;
    int m_opens = 0;
};

// Two trees sharing copies, with a link loop, dot-files and dot-folders and a name that is not
// UTF-8: 7 distinct photos.
void MakeTwoTrees(const std::string& a, const std::string& b) {
    PutPhoto(a + "/1.jpg", 1);
    PutPhoto(a + "/sub/2.jpg", 2);
    PutPhoto(a + "/.dot/3.jpg", 3);
    PutPhoto(a + "/.skip.jpg", 90);
    PutPhoto(a + "/bad\xC3\x28.jpg", 91);
    ::symlink(a.c_str(), (a + "/sub/loop").c_str());
    PutPhoto(b + "/1.jpg", 1);  // a copy of a's
    PutPhoto(b + "/x/2.jpg", 2);  // a copy in another folder
    PutPhoto(b + "/4.jpeg", 4);
    PutPhoto(b + "/5.JPG", 5);
    PutPhoto(b + "/deep/er/6.jpg", 6);
}

TEST_F(LibraryWatcherTest, TwoTreesAreIndexedOnceEachAndFinish) {
    std::string a = m_dir.Join("a"), b = m_dir.Join("b");
    MakeTwoTrees(a, b);
    OpenLibrary({a, b});
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1; }));
    EXPECT_EQ(IndexCount(), 7);
    EXPECT_EQ(IndexedNames(),
              (std::set<std::string>{"1.jpg", "2.jpg", "3.jpg", "4.jpeg", "5.JPG", "6.jpg", "bad\xC3\x28.jpg"}));
    EXPECT_TRUE(TickUntil([&] { return m_library->GetIndexingProgress(nullptr) == kIndexingFinished; }));
    QZTaskQueue::RunPending();
    EXPECT_EQ(m_firsts, 1);
}

TEST_F(LibraryWatcherTest, ChangesReachTheIndexAfterTheFolderSettles) {
    std::string a = m_dir.Join("a"), b = m_dir.Join("b");
    PutPhoto(a + "/1.jpg", 1);
    PutPhoto(b + "/kept/2.jpg", 2);
    PutPhoto(b + "/gone/3.jpg", 3);
    OpenLibrary({a, b});
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 3; }));

    PutPhoto(a + "/new.jpg", 7);
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == 4; }));
    EXPECT_EQ(IndexedNames().count("new.jpg"), 1u);

    ASSERT_TRUE(QZRemoveDirectoryTree(TestWide(b + "/gone"), true));
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == 3; }));
    EXPECT_EQ(IndexedNames().count("3.jpg"), 0u);

    // A whole source folder deleted: its handler is unavailable and its assets leave the index.
    ASSERT_TRUE(QZRemoveDirectoryTree(TestWide(b), true));
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == 2; }));
}

// A source inside another: the outer folder's watch speaks for both, and the inner source
// follows its own folder all the same (gone, back, changed).
TEST_F(LibraryWatcherTest, ASourceInsideAnotherFollowsItsFolder) {
    std::string outer = m_dir.Join("pictures"), inner = outer + "/holiday";
    for (int i = 0; i < 5; ++i) PutPhoto(outer + "/p" + std::to_string(i) + ".jpg", 70 + i);
    PutPhoto(inner + "/h0.jpg", 80);
    PutPhoto(inner + "/h1.jpg", 81);
    OpenLibrary({outer, inner});
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 7; }));
    SourceHandler* handler = nullptr;
    for (int32_t i = 0; i < m_library->GetHandlers().Count(); ++i)
        if (m_library->GetHandlers()[i]->GetSource() == m_list->GetAt(1)) handler = m_library->GetHandlers()[i];
    ASSERT_NE(handler, nullptr);
    auto innerCount = [&] {
        PhotoLibraryIndexLock hold(m_library);
        AssetList* list = handler->GetCurrentList();
        return list ? list->GetAssetCount() : -1;
    };
    EXPECT_EQ(innerCount(), 2);

    ASSERT_TRUE(QZRemoveDirectoryTree(TestWide(inner), true));
    EXPECT_TRUE(TickUntil([&] { return !handler->IsAvailable(); })) << "the inner source stays available";
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == 5; })) << IndexCount();

    PutPhoto(inner + "/h0.jpg", 80);
    PutPhoto(inner + "/h1.jpg", 81);
    EXPECT_TRUE(TickUntil([&] { return handler->IsAvailable() && IndexCount() == 7; }));
    PutPhoto(inner + "/h2.jpg", 82);
    EXPECT_TRUE(TickUntil([&] { return innerCount() == 3 && IndexCount() == 8; })) << innerCount();
}

// A folder that keeps changing (reports come faster than its rescan ends, as during a long
// import) still has each rescan run to its end and handed over, and is rescanned once more after.
TEST_F(LibraryWatcherTest, AFolderChangingDuringItsRescanStillGetsItHandedOver) {
    std::string a = m_dir.Join("a");
    PutPhoto(a + "/0.jpg", 100);
    OpenLibrary({a});
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 1; }));
    auto* handler = dynamic_cast<FileSourceHandler*>(m_library->GetHandlers()[0].Get());
    ASSERT_NE(handler, nullptr);
    // Enough new photos that the rescan's merge reads far longer than the reports' pace.
    constexpr int kAdded = 300;
    for (int i = 1; i <= kAdded; ++i) PutPhoto(a + "/p" + std::to_string(i) + ".jpg", 100 + i);
    auto report = [&](uint32_t kind) {
        QZRefPtr<LibraryWatchMessage> message(new LibraryWatchMessage(kind, handler->GetWatchId()));
        m_library->GetWatcher()->Post(message);
    };
    auto handedOver = [&] {
        PhotoLibraryUpdateLock hold(m_library);
        AssetList* pending = handler->GetPendingList();
        return pending && pending->GetAssetCount() == kAdded + 1;
    };
    // Reported changed and settled at every look until the full list waits for the library.
    EXPECT_TRUE(WaitFor([&] {
        report(LibraryWatchMessage::kChanged);
        report(LibraryWatchMessage::kSettled);
        return handedOver();
    }, 30s));
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == kAdded + 1; }));
}

TEST_F(LibraryWatcherTest, ARestartOpensNoUnchangedFile) {
    std::string a = m_dir.Join("a");
    for (int i = 0; i < 5; ++i) PutPhoto(a + "/p" + std::to_string(i) + ".jpg", 10 + i);
    OpenCounter first(a);
    ASSERT_TRUE(first.IsWatching());
    OpenLibrary({a});
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 5; }));
    EXPECT_GE(first.Count(), 5);  // the first indexing read every photo
    CloseLibrary();

    // Same size and time, content no photo at all: a file read again would also fail its scan
    // and leave the index.
    for (int i = 0; i < 5; ++i) {
        std::string path = a + "/p" + std::to_string(i) + ".jpg";
        std::string junk(TinyJpeg(10 + i).size(), 'x');
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
        struct timespec times[2] = {{1600000000 + (10 + i) * 60, 0}, {1600000000 + (10 + i) * 60, 0}};
        ::futimens(fd, times);
        ::close(fd);
    }
    OpenCounter restart(a);
    m_firsts = 0;
    OpenLibrary({a});
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1; }));
    EXPECT_TRUE(TickUntil([&] { return m_library->GetIndexingProgress(nullptr) == kIndexingFinished; }));
    EXPECT_EQ(IndexCount(), 5);
    EXPECT_EQ(restart.Count(), 0);
}

TEST_F(LibraryWatcherTest, OutOfWatchesTheTreeIsStillIndexedAndChangesSeen) {
    std::string a = m_dir.Join("a");
    for (int i = 0; i < 6; ++i) PutPhoto(a + "/f" + std::to_string(i) + "/p.jpg", 20 + i);
    LibraryWatchSettings settings = Fast();
    settings.maxWatches = 2;  // fewer than the tree's 7 folders
    OpenLibrary({a}, settings);
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1; }));
    EXPECT_EQ(IndexCount(), 6);
    PutPhoto(a + "/f5/q.jpg", 40);
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == 7; }));
}

TEST_F(LibraryWatcherTest, AWatchThatCannotStartIsReplacedByPollingAndSaidOnce) {
    std::string a = m_dir.Join("a");
    for (int i = 0; i < 3; ++i) PutPhoto(a + "/f" + std::to_string(i) + "/p.jpg", 50 + i);
    LibraryWatchSettings settings = Fast();
    settings.startFolders = [](QZFolderWatcher*) { return false; };
    testing::internal::CaptureStderr();
    OpenLibrary({a}, settings);
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1; }));
    EXPECT_FALSE(m_library->GetWatcher()->IsWatching());
    EXPECT_EQ(IndexCount(), 3);
    PutPhoto(a + "/f1/q.jpg", 60);
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == 4; }));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot be watched"), std::string::npos) << log;
    EXPECT_EQ(log.find("kelvo:"), log.rfind("kelvo:")) << log;
}

// A file-system record that cannot be written (here a file stands where the source's data folder
// goes) is said once, not at every scan, and the folder is indexed all the same.
TEST_F(LibraryWatcherTest, AFileSystemRecordThatCannotBeWrittenIsSaidOnce) {
    std::string a = m_dir.Join("a");
    PutPhoto(a + "/p0.jpg", 40);
    QZRefPtr<SourceList> list = QZMakeRef<SourceList>(m_env.Get());
    QZRefPtr<PhotoSource> source(new FileSource(list, TestUuid(kFirstSourceId), TestWide(a)));
    ASSERT_TRUE(QZCreateDirectories(QZGetParentPath(source->GetFolderPath())));
    ASSERT_TRUE(QZWriteFile(source->GetFolderPath(), "x", 1));
    testing::internal::CaptureStderr();
    OpenLibrary({a});
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 1; }));
    PutPhoto(a + "/p1.jpg", 41);
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == 2; }));
    std::string log = testing::internal::GetCapturedStderr();
    const std::string said = "the file system of photo folder " + a + " cannot be noted";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

TEST_F(LibraryWatcherTest, AMissingFolderIsPolledUntilItAppears) {
    std::string a = m_dir.Join("later");
    OpenLibrary({a});
    // Not waited for: the first update comes although the source has no list.
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1; }));
    EXPECT_EQ(IndexCount(), 0);
    PutPhoto(a + "/p.jpg", 30);
    EXPECT_TRUE(TickUntil([&] { return IndexCount() == 1; }));
}

// Sources on a disk (at its mount point, and in a folder of it) and one beside it. Unmounted,
// the disk's sources are unavailable, keep their lists and stored indexes and leave the index,
// also across a restart; the folder beside it, emptied by the user, empties. Mounted again with
// the same files, everything is back without a photo read again.
TEST_F(LibraryWatcherTest, ASourceWhoseDiskIsUnmountedIsUnavailableAndComesBackUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    std::string disk = m_dir.Join("disk"), stage = m_dir.Join("stage"), plain = m_dir.Join("plain");
    TestDisk mount(stage, disk);
    auto fill = [&](const std::string& top) {
        for (int i = 0; i < 3; ++i) PutPhoto(top + "/d" + std::to_string(i) + ".jpg", 200 + i);
        for (int i = 0; i < 2; ++i) PutPhoto(top + "/sub/s" + std::to_string(i) + ".jpg", 210 + i);
    };
    PutPhoto(plain + "/p0.jpg", 220);
    PutPhoto(plain + "/p1.jpg", 221);
    struct Row {
        std::string folder;
        int32_t listed;  // photos while the disk is mounted
        int32_t away;    // the reach while it is not
    };
    const Row rows[] = {
        {disk, 5, FileSourceHandler::kFileSystemGone},
        {disk + "/sub", 2, FileSourceHandler::kFolderMissing},
        {plain, 2, FileSourceHandler::kReachable},
    };
    std::vector<std::string> folders;
    for (const Row& row : rows) folders.push_back(row.folder);
    auto handler = [&](size_t i) -> FileSourceHandler* {
        SourceHandler* found = m_library->FindHandler(m_list->GetAt(int32_t(i)));
        return dynamic_cast<FileSourceHandler*>(found);
    };
    auto listed = [&](size_t i) {
        PhotoLibraryIndexLock hold(m_library);
        AssetList* list = handler(i)->GetCurrentList();
        return list ? list->GetAssetCount() : -1;
    };
    auto stored = [&](size_t i) { return QZFileExists(m_list->GetAt(int32_t(i))->GetAssetsPath()); };
    auto allMounted = [&] {
        for (size_t i = 0; i < std::size(rows); ++i)
            if (!handler(i)->IsAvailable() || listed(i) != rows[i].listed) return false;
        return IndexCount() == 7;
    };

    // The disk mounted onto its empty mount point while the library runs is taken in.
    OpenLibrary(folders);
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 2; }));
    std::string failure = mount.MountAside();
    if (!failure.empty()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << failure;
    fill(stage);
    ASSERT_TRUE(mount.MoveIntoPlace()) << std::strerror(errno);
    ASSERT_TRUE(TickUntil(allMounted)) << IndexCount();

    ASSERT_TRUE(mount.Unmount());
    ASSERT_TRUE(QZDeleteFile(TestWide(plain + "/p0.jpg")) && QZDeleteFile(TestWide(plain + "/p1.jpg")));
    auto allAway = [&] {
        for (size_t i = 0; i < std::size(rows); ++i)
            if (handler(i)->GetReach() != rows[i].away) return false;
        return IndexCount() == 0 && listed(2) == 0;
    };
    EXPECT_TRUE(TickUntil(allAway)) << IndexCount();
    for (size_t i = 0; i < std::size(rows); ++i) {
        bool kept = rows[i].away != FileSourceHandler::kReachable;
        EXPECT_EQ(handler(i)->IsAvailable(), !kept) << rows[i].folder;
        EXPECT_EQ(listed(i), kept ? rows[i].listed : 0) << rows[i].folder;
        EXPECT_EQ(stored(i), kept) << rows[i].folder;
    }

    // Started again while the disk is away: the kept indexes stay.
    CloseLibrary();
    m_firsts = 0;
    OpenLibrary(folders);
    EXPECT_TRUE(TickUntil([&] { return m_firsts == 1 && allAway(); })) << IndexCount();
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(stored(i), rows[i].away != FileSourceHandler::kReachable) << rows[i].folder;

    // The same files on a new file system.
    PutPhoto(plain + "/p0.jpg", 220);
    PutPhoto(plain + "/p1.jpg", 221);
    failure = mount.MountAside();
    ASSERT_TRUE(failure.empty()) << failure;
    fill(stage);
    OpenCounter top(stage), sub(stage + "/sub");
    ASSERT_TRUE(top.IsWatching() && sub.IsWatching());
    ASSERT_TRUE(mount.MoveIntoPlace()) << std::strerror(errno);
    EXPECT_TRUE(TickUntil(allMounted)) << IndexCount();
    EXPECT_EQ(top.Count() + sub.Count(), 0) << "photos of the disk were read again";
}

// A file system that goes from a source's folder as a folder bound there (mount --bind, the same
// device as the folder around it), or from a folder inside a source (a sub-folder, or a source
// inside another), mounted before the library starts. Unmounted, what cannot be read leaves the
// index within the test's wait, the folder is told unavailable, and a source whose own folder
// went keeps its list and its stores; mounted again with the same files, everything is back, read
// again only where a sub-folder's photos had left their source's list.
TEST_F(LibraryWatcherTest, AFileSystemGoneFromASourceOrFromInsideItIsToldAndLeavesTheIndex) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    constexpr int kOwnPhotos = 2, kDiskPhotos = 3;
    struct Row {
        const char* what;
        bool bound;          // a folder bound onto the source's folder; else a tmpfs on its "usb"
        bool nested;         // "usb" is a source of its own too
        bool recordAFolder;  // a folder stands where the first source's file-system record goes
        std::vector<int32_t> listedAway;  // each source's list while the file system is away
        std::vector<int32_t> reachAway;
        int32_t indexedAway;
        const char* unavailable;  // the folder told unavailable, below the row's folder
        bool readAgain;           // the disk's photos are read again once it is back
    };
    constexpr int32_t kGone = FileSourceHandler::kFileSystemGone, kReachable = FileSourceHandler::kReachable;
    const Row rows[] = {
        {"a folder bound onto the source", true, false, false, {kDiskPhotos}, {kGone}, 0, "pics", false},
        {"the same, its record a folder", true, false, true, {kDiskPhotos}, {kGone}, 0, "pics", false},
        {"a disk on a sub-folder", false, false, false, {kOwnPhotos}, {kReachable}, kOwnPhotos, "pics/usb", true},
        {"a disk on a source inside another", false, true, false, {kOwnPhotos, kDiskPhotos}, {kReachable, kGone},
         kOwnPhotos, "pics/usb", true},
    };
    uint32_t firstId = kFirstSourceId;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string base = m_dir.Join(std::to_string(firstId)), pics = base + "/pics", usb = pics + "/usb";
        std::string real = base + "/real", stage = base + "/stage";
        std::string photos = row.bound ? real : stage;  // where the disk's files lie
        ASSERT_TRUE(QZCreateDirectories(TestWide(usb)) && QZCreateDirectories(TestWide(real)));
        TestDisk disk(stage, usb);
        auto fill = [&] {
            for (int i = 0; i < kDiskPhotos; ++i) PutPhoto(photos + "/d" + std::to_string(i) + ".jpg", 300 + i);
        };
        // The disk's photo files are counted as they are opened from the mount on, when asked.
        std::unique_ptr<OpenCounter> opens;
        auto mountDisk = [&](bool countOpens) -> std::string {
            if (!row.bound) {
                std::string failure = disk.MountAside();
                if (!failure.empty()) return failure;
                fill();
            }
            if (countOpens) opens = std::make_unique<OpenCounter>(photos);
            if (row.bound)
                return ::mount(real.c_str(), pics.c_str(), nullptr, MS_BIND, nullptr) == 0 ? "" : std::strerror(errno);
            return disk.MoveIntoPlace() ? "" : std::strerror(errno);
        };
        if (row.bound) fill();
        if (!row.bound)
            for (int i = 0; i < kOwnPhotos; ++i) PutPhoto(pics + "/o" + std::to_string(i) + ".jpg", 310 + i);
        std::string failure = mountDisk(false);
        if (!failure.empty()) GTEST_SKIP() << "cannot mount here: " << failure;
        std::vector<std::string> folders{pics};
        if (row.nested) folders.push_back(usb);
        if (row.recordAFolder) {
            QZRefPtr<SourceList> list = QZMakeRef<SourceList>(m_env.Get());
            QZRefPtr<PhotoSource> source(new FileSource(list, TestUuid(firstId), TestWide(pics)));
            QZString record = QZCombinePath(source->GetFolderPath(), QZString(u"fs-root"));
            ASSERT_TRUE(QZCreateDirectories(QZCombinePath(record, QZString(u"inner"))));
        }

        m_firsts = 0;
        OpenLibrary(folders, Fast(), firstId);
        auto handler = [&](size_t i) {
            return dynamic_cast<FileSourceHandler*>(m_library->FindHandler(m_list->GetAt(int32_t(i))));
        };
        auto listed = [&](size_t i) {
            PhotoLibraryIndexLock hold(m_library);
            AssetList* list = handler(i)->GetCurrentList();
            return list ? list->GetAssetCount() : -1;
        };
        auto stores = [&](size_t i) {
            std::set<std::string> names;
            std::error_code error;
            std::string folder(QZNativeFromPath(m_list->GetAt(int32_t(i))->GetFolderPath()).GetText());
            for (auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
                std::string name = entry.path().filename().string();
                // Thumbnails are made when a phone asks for them: the runner's test counts those.
                for (const char* store : {"assets.db", "hdr.dbd", "hdr.dbi"})
                    if (entry.is_regular_file() && name == store) names.insert(store);
            }
            return names;
        };
        auto unavailable = [&] {
            QZArray<UnavailableFolder> found;
            m_library->GetUnavailableFolders(&found);
            std::vector<std::string> paths;
            for (int32_t i = 0; i < found.Count(); ++i)
                paths.push_back(std::string(QZNativeFromPath(found[i].path).GetText()).substr(base.size() + 1));
            return paths;
        };
        const int32_t all = row.bound ? kDiskPhotos : kOwnPhotos + kDiskPhotos;
        auto allBack = [&] {
            for (size_t i = 0; i < folders.size(); ++i)
                if (!handler(i)->IsAvailable()) return false;
            return IndexCount() == all && unavailable().empty();
        };
        ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && allBack(); })) << IndexCount();
        const std::set<std::string> everyStore{"assets.db", "hdr.dbd", "hdr.dbi"};
        for (size_t i = 0; i < folders.size(); ++i)
            ASSERT_TRUE(TickUntil([&] { return stores(i) == everyStore; }))
                << folders[i] << " holds " << testing::PrintToString(stores(i));

        ASSERT_EQ(::umount2((row.bound ? pics : usb).c_str(), MNT_DETACH), 0) << std::strerror(errno);
        auto away = [&] {
            for (size_t i = 0; i < folders.size(); ++i)
                if (handler(i)->GetReach() != row.reachAway[i] || listed(i) != row.listedAway[i]) return false;
            return IndexCount() == row.indexedAway;
        };
        EXPECT_TRUE(TickUntil(away)) << IndexCount();
        EXPECT_TRUE(TickUntil([&] { return unavailable() == std::vector<std::string>{row.unavailable}; }))
            << testing::PrintToString(unavailable());
        for (size_t i = 0; i < folders.size(); ++i) {
            if (row.reachAway[i] != kGone) continue;
            EXPECT_EQ(stores(i), everyStore) << folders[i] << " keeps its stores";
        }

        failure = mountDisk(true);
        ASSERT_TRUE(failure.empty()) << failure;
        ASSERT_TRUE(opens->IsWatching());
        EXPECT_TRUE(TickUntil(allBack)) << IndexCount();
        EXPECT_EQ(opens->Count() > 0, row.readAgain) << opens->Count() << " photo files opened";
        CloseLibrary();
        if (row.bound) ::umount2(pics.c_str(), MNT_DETACH);
        firstId += 10;
    }
}

// File systems mounted and unmounted inside a folder all the time, new mount points appearing as
// old ones go, while the folder is walked: what the walk found outside them is kept and only they
// are walked again, so the folder is indexed however long the churn goes on.
TEST_F(LibraryWatcherTest, MountsThatKeepComingAndGoingInsideAFolderDoNotKeepItFromBeingIndexed) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    constexpr int kSubFolders = 1500, kPhotos = 40;
    std::string pics = m_dir.Join("pics");
    for (int i = 0; i < kPhotos; ++i) PutPhoto(pics + "/f" + std::to_string(i * kSubFolders / kPhotos) + "/p.jpg", 70 + i);
    for (int i = 0; i < kSubFolders; ++i) ::mkdir((pics + "/f" + std::to_string(i)).c_str(), 0755);
    std::string probe = pics + "/f0";
    if (::mount("kelvo-test-disk", probe.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    ::umount2(probe.c_str(), MNT_DETACH);

    // A new empty disk on the next folder, then the one before it unmounted, again and again.
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::thread churn([&] {
        std::string last;
        for (int i = 0; !stop; i = (i + 1) % kSubFolders) {
            std::string next = pics + "/f" + std::to_string(i);
            if (::mount("kelvo-test-disk", next.c_str(), "tmpfs", 0, "size=64k") != 0) continue;
            if (!last.empty()) ::umount2(last.c_str(), MNT_DETACH);
            last = next;
            ++cycles;
            std::this_thread::sleep_for(2ms);  // pacing of the churn, not a wait for a state
        }
        if (!last.empty()) ::umount2(last.c_str(), MNT_DETACH);
    });
    OpenLibrary({pics});
    bool indexed = TickUntil([&] { return m_firsts == 1 && IndexCount() == kPhotos; }, 60s);
    int during = cycles;
    stop = true;
    churn.join();
    EXPECT_TRUE(indexed) << IndexCount() << " indexed after " << during << " mounts";
}

// A folder's own photos under mounts that come and go on its empty sub-folder as fast as they
// can: a folder of photos, or a filled disk, bound there and unbound (lazily or plainly). The churn is walked again and again while it lasts; once it stops, the
// folder's list is a whole walk's of it, its own photos all there, at its place in the index.
TEST_F(LibraryWatcherTest, AFoldersOwnPhotosOutlastMountsComingAndGoingBeneathIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    constexpr int kOwnPhotos = 5, kMountedPhotos = 40;
    // Walks of the sub-folder while the churn lasts: enough for rounds that bring the mounted
    // photos and rounds that find them gone to follow each other within one rescan's end.
    constexpr int64_t kRelists = 300;
    struct Row {
        const char* what;
        bool disk;  // the photos bound lie on a tmpfs of their own; else in a folder
        bool lazy;  // umount -l; else a plain umount, again while it is busy
    };
    const Row rows[] = {
        {"a folder bound and lazily unbound", false, true},
        {"a filled disk bound and lazily unbound", true, true},
        {"a folder bound and unbound plainly", false, false},
    };
    uint32_t firstId = kFirstSourceId;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string base = m_dir.Join(std::to_string(firstId)), pics = base + "/pics", sub = pics + "/sub";
        std::string shown = base + "/shown";
        ASSERT_TRUE(QZCreateDirectories(TestWide(sub)) && QZCreateDirectories(TestWide(shown)));
        for (int i = 0; i < kOwnPhotos; ++i) PutPhoto(pics + "/o" + std::to_string(i) + ".jpg", 400 + i);
        auto fill = [&](const std::string& folder) {
            for (int i = 0; i < kMountedPhotos; ++i) PutPhoto(folder + "/m" + std::to_string(i) + ".jpg", 500 + i);
        };
        if (row.disk && ::mount("kelvo-test-disk", shown.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        fill(shown);
        auto mountOnce = [&] { return ::mount(shown.c_str(), sub.c_str(), nullptr, MS_BIND, nullptr) == 0; };
        auto unmountOnce = [&] {
            if (row.lazy) return ::umount2(sub.c_str(), MNT_DETACH) == 0;
            // A walk inside keeps it busy a moment.
            while (::umount2(sub.c_str(), 0) != 0)
                if (errno != EBUSY) return false;
            return true;
        };
        if (!mountOnce()) GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
        ASSERT_TRUE(unmountOnce()) << std::strerror(errno);

        m_firsts = 0;
        OpenLibrary({pics}, Fast(), firstId);
        FileSourceHandler* handler = Handler(0);
        ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == kOwnPhotos && Idle(handler); }));
        const int64_t before = handler->GetFoldersListed();
        std::atomic<bool> stop{false};
        std::atomic<int> cycles{0}, failure{0};
        std::thread churn([&] {
            // Each cycle ends unmounted; one that fails stops the churn (and the test).
            while (!stop) {
                if (!mountOnce()) {
                    failure = errno;
                    break;
                }
                if (!unmountOnce()) {
                    failure = errno;
                    ::umount2(sub.c_str(), MNT_DETACH);
                    break;
                }
                ++cycles;
            }
        });
        TickUntil([&] { return handler->GetFoldersListed() - before >= kRelists || failure != 0; }, 30s);
        stop = true;
        churn.join();
        ASSERT_EQ(failure, 0) << std::strerror(failure);
        ASSERT_GT(cycles, 0);

        const std::vector<std::string> whole = WholeWalkNames(pics);
        ASSERT_EQ(whole.size(), size_t(kOwnPhotos));
        EXPECT_TRUE(TickUntil([&] {
            return ListedNames(handler, pics) == whole && IndexCount() == kOwnPhotos &&
                   handler->GetReach() == FileSourceHandler::kReachable;
        })) << IndexCount() << " indexed, " << ListedNames(handler, pics).size() << " listed after " << cycles
            << " cycles and " << handler->GetFoldersListed() - before << " folders walked";
        CloseLibrary();
        if (row.disk) ::umount2(shown.c_str(), MNT_DETACH);
        firstId += 10;
    }
}

// A photo added beside mounts that keep coming and going on another sub-folder is listed one
// settle wait after it, while they go on: they neither put off the folder's settle report nor
// keep the whole walk it asks for from running. The report bound lies far beyond the test's
// waits and the disks are empty (their relists start no scan), so only that walk lists the photo.
TEST_F(LibraryWatcherTest, APhotoAddedBesideMountsComingAndGoingIsListedWhileTheyGoOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    std::string pics = m_dir.Join("pics"), sub = pics + "/sub";
    ASSERT_TRUE(QZCreateDirectories(TestWide(sub)));
    for (int i = 0; i < 2; ++i) PutPhoto(pics + "/o" + std::to_string(i) + ".jpg", 600 + i);
    if (::mount("kelvo-test-disk", sub.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    ASSERT_EQ(::umount2(sub.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    LibraryWatchSettings settings = Fast();
    settings.boundMs = 3600 * 1000;
    OpenLibrary({pics}, settings);
    FileSourceHandler* handler = Handler(0);
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 2 && Idle(handler); }));

    const int64_t before = handler->GetFoldersListed();
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            if (::mount("kelvo-test-disk", sub.c_str(), "tmpfs", 0, "size=64k") == 0) ::umount2(sub.c_str(), MNT_DETACH);
            // Pacing well inside the settle wait, so that every wait would be cut short.
            std::this_thread::sleep_for(std::chrono::milliseconds(Fast().settleMs / 10));
        }
    });
    bool relisting = TickUntil([&] { return handler->GetFoldersListed() > before; });
    PutPhoto(pics + "/late.jpg", 610);
    bool listed = TickUntil([&] { return IndexedNames().count("late.jpg") == 1; }, 30s);
    stop = true;
    churn.join();
    EXPECT_TRUE(relisting) << "the mounts were not walked";
    EXPECT_TRUE(listed) << "not listed while the mounts went on";
}

// A file system mounted or unmounted on a folder inside a source's folder costs a walk of that
// folder alone, once the folder keeps the listing of its last walk, which a relist needs. A large
// folder (here: of at least one photo) keeps it only once it has had a mount inside: without one
// it keeps none, and the first mount inside costs a whole walk; with a disk inside from the
// start it keeps it at once. A small folder keeps it anyway. An empty disk changes nothing: no
// update, nothing read. One that brings photos has them listed in the order a whole walk gives,
// and takes them along when it goes; the listing stays kept when the last mount inside went.
TEST_F(LibraryWatcherTest, AFileSystemMountedOrUnmountedInsideAFolderCostsAWalkOfItsFolderAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    constexpr int kSubFolders = 200, kOwnPhotos = 3, kDiskPhotos = 2;
    struct Step {
        const char* what;
        bool mount;    // else unmount
        int photos;    // on the disk mounted
        int indexed;   // after the step
        bool updated;  // the library is updated
    };
    const Step steps[] = {
        {"an empty disk mounted", true, 0, kOwnPhotos, false},
        {"an empty disk unmounted", false, 0, kOwnPhotos, false},
        {"a disk with photos mounted", true, kDiskPhotos, kOwnPhotos + kDiskPhotos, true},
        {"a disk with photos unmounted", false, 0, kOwnPhotos, true},
    };
    struct Row {
        const char* what;
        bool mountedAtStart;  // the empty disk is mounted before the library starts: steps from the second
        size_t keptBelow;     // the photos below which a folder keeps its listing anyway
        bool keptAtStart;
    };
    const Row rows[] = {
        {"a large folder, no mount inside at the start", false, 1, false},
        {"a large folder, a disk inside from the start", true, 1, true},
        {"a small folder, no mount inside at the start", false, FileSourceHandler::kListingKeptBelow, true},
    };
    uint32_t firstId = kFirstSourceId;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string base = m_dir.Join(std::to_string(firstId));
        std::string pics = base + "/pics", usb = pics + "/m/usb", stage = base + "/stage";
        ASSERT_TRUE(QZCreateDirectories(TestWide(usb)));
        for (int i = 0; i < kSubFolders; ++i) ::mkdir((pics + "/" + std::to_string(i)).c_str(), 0755);
        // Photos before the disk's folder in the walk's order and after it.
        for (const char* name : {"a.jpg", "0/b.jpg", "n/c.jpg"}) PutPhoto(pics + "/" + name, 80 + name[0]);
        TestDisk disk(stage, usb);
        if (row.mountedAtStart) {
            std::string failure = disk.MountAside();
            if (!failure.empty()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << failure;
            ASSERT_TRUE(disk.MoveIntoPlace()) << std::strerror(errno);
        }
        m_firsts = 0;
        m_updates = 0;
        OpenLibrary({pics}, Fast(), firstId, [&] { Handler(0)->SetListingKeptBelow(row.keptBelow); });
        ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == kOwnPhotos; }));
        FileSourceHandler* handler = Handler(0);
        ASSERT_TRUE(TickUntil([&] { return Idle(handler); }));
        const int64_t wholeWalk = handler->GetFoldersListed();
        ASSERT_GT(wholeWalk, kSubFolders);
        EXPECT_EQ(handler->KeepsListing(), row.keptAtStart);

        for (size_t i = row.mountedAtStart ? 1 : 0; i < std::size(steps); ++i) {
            const Step& step = steps[i];
            SCOPED_TRACE(step.what);
            // The first mount change inside a folder that kept no listing.
            bool firstMount = i == 0 && !row.keptAtStart;
            int64_t before = handler->GetFoldersListed();
            int updates = m_updates;
            if (step.mount) {
                ASSERT_EQ(disk.MountAside(), "");
                for (int p = 0; p < step.photos; ++p) PutPhoto(stage + "/d" + std::to_string(p) + ".jpg", 90 + p);
                ASSERT_TRUE(disk.MoveIntoPlace()) << std::strerror(errno);
            } else {
                ASSERT_TRUE(disk.Unmount()) << std::strerror(errno);
            }
            ASSERT_TRUE(TickUntil([&] { return handler->GetFoldersListed() > before && Idle(handler); }));
            if (step.updated) {
                EXPECT_TRUE(TickUntil([&] { return m_updates > updates; }));
            }
            EXPECT_TRUE(TickUntil([&] { return IndexCount() == step.indexed; })) << IndexCount();
            if (firstMount)
                EXPECT_GE(handler->GetFoldersListed() - before, wholeWalk) << "folders listed for the first mount";
            else
                EXPECT_LT(handler->GetFoldersListed() - before, wholeWalk) << "folders listed for one mount";
            EXPECT_EQ(m_updates > updates, step.updated);
            EXPECT_TRUE(handler->KeepsListing());
            PhotoListing whole;
            ASSERT_TRUE(ListPhotoTree(QZGetCanonicalFolder(TestWide(pics)), &whole, nullptr, nullptr, nullptr));
            std::vector<std::string> wholeNames;
            for (const ListedPhoto& photo : whole)
                wholeNames.push_back(std::string(QZNativeFromPath(photo.path).GetText()).substr(pics.size() + 1));
            EXPECT_EQ(ListedNames(handler, pics), wholeNames);
        }
        CloseLibrary();
        firstId += 10;
    }
}

namespace {

std::atomic<int> g_lookCalls{0};

// Mount points that are never the same twice: mounts that never settle.
std::vector<QZString> RestlessMounts(const QZString& folder) {
    return {QZCombinePath(folder, TestWide("m" + std::to_string(g_lookCalls++)))};
}

// A top that is never the same twice: a folder whose own file system keeps changing.
QZString RestlessTop(const QZString&) { return TestWide("/top" + std::to_string(g_lookCalls++)); }

}  // namespace

// Mounts inside that change at every look are walked again a few rounds, then the folder is taken
// as last walked, and said once, however often it is scanned.
TEST_F(LibraryWatcherTest, MountsThatNeverSettleAreSaidOnceAndTheFolderIsStillIndexed) {
    std::string a = m_dir.Join("a");
    PutPhoto(a + "/p0.jpg", 40);
    testing::internal::CaptureStderr();
    OpenLibrary({a}, Fast(), kFirstSourceId, [&] {
        FileSourceHandler::FileSystemLook look;
        look.mountsInside = &RestlessMounts;
        Handler(0)->SetFileSystemLook(look);
    });
    bool indexed = TickUntil([&] { return m_firsts == 1 && IndexCount() == 1; });
    PutPhoto(a + "/p1.jpg", 41);
    bool again = TickUntil([&] { return IndexCount() == 2; });
    CloseLibrary();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(indexed);
    EXPECT_TRUE(again);
    const std::string said = "file systems keep being mounted and unmounted inside photo folder " + a;
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

namespace {

std::atomic<int> g_mountLooks{0};

// No mount inside at the first look, the scan's start; one on "m" at every look after it: a disk
// mounted inside the folder while its first walk runs.
std::vector<QZString> MountedDuringTheFirstWalk(const QZString& folder) {
    if (g_mountLooks++ == 0) return {};
    return {QZCombinePath(folder, TestWide("m"))};
}

}  // namespace

// A disk mounted inside a folder during its walk is walked again over the walk's listing; a walk
// past the listing bound has dropped its listing by then, so the folder is walked whole again at
// once, that walk keeping its listing. Either way the folder ends listed as a whole walk lists it.
TEST_F(LibraryWatcherTest, AMountDuringAWalkThatDroppedItsListingBringsAWholeWalkAtOnce) {
    constexpr int kSubFolders = 5, kPhotosEach = 2;
    struct Row {
        const char* what;
        size_t keptBelow;
        int wholeWalks;  // the folder's whole walks until it is first indexed
    };
    const Row rows[] = {
        {"the listing dropped during the walk", 1, 2},
        {"the listing kept", FileSourceHandler::kListingKeptBelow, 1},
    };
    uint32_t firstId = kFirstSourceId;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string pics = m_dir.Join(std::to_string(firstId)) + "/pics";
        ASSERT_TRUE(QZCreateDirectories(TestWide(pics + "/m")));
        for (int f = 0; f < kSubFolders; ++f)
            for (int p = 0; p < kPhotosEach; ++p)
                PutPhoto(pics + "/" + std::to_string(f) + "/p" + std::to_string(p) + ".jpg", 40 + f * kPhotosEach + p);
        PhotoListing whole;
        int64_t wholeWalk = 0;
        ASSERT_TRUE(ListPhotoTree(QZGetCanonicalFolder(TestWide(pics)), &whole, nullptr, nullptr, &wholeWalk));
        g_mountLooks = 0;
        m_firsts = 0;
        OpenLibrary({pics}, Fast(), firstId, [&] {
            FileSourceHandler::FileSystemLook look;
            look.mountsInside = &MountedDuringTheFirstWalk;
            Handler(0)->SetFileSystemLook(look);
            Handler(0)->SetListingKeptBelow(row.keptBelow);
        });
        FileSourceHandler* handler = Handler(0);
        ASSERT_TRUE(TickUntil([&] {
            return m_firsts == 1 && IndexCount() == kSubFolders * kPhotosEach && Idle(handler);
        })) << IndexCount();
        EXPECT_EQ(ListedNames(handler, pics), WholeWalkNames(pics));
        // A relist of the empty mount point lists one folder; a whole walk, every one.
        EXPECT_GE(handler->GetFoldersListed(), row.wholeWalks * wholeWalk);
        EXPECT_LT(handler->GetFoldersListed(), (row.wholeWalks + 1) * wholeWalk);
        EXPECT_TRUE(handler->KeepsListing());
        CloseLibrary();
        firstId += 10;
    }
}

// A source whose walk is redone because its own file system changed meanwhile offers its stored
// list until a walk is taken, rather than nothing.
TEST_F(LibraryWatcherTest, ASourceWhoseWalkIsRedoneOffersItsStoredListMeanwhile) {
    std::string a = m_dir.Join("a");
    for (int i = 0; i < 3; ++i) PutPhoto(a + "/p" + std::to_string(i) + ".jpg", 40 + i);
    OpenLibrary({a});
    ASSERT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 3; }));
    CloseLibrary();
    m_firsts = 0;
    OpenLibrary({a}, Fast(), kFirstSourceId, [&] {
        FileSourceHandler::FileSystemLook look;
        look.top = &RestlessTop;
        Handler(0)->SetFileSystemLook(look);
    });
    EXPECT_TRUE(TickUntil([&] { return m_firsts == 1 && IndexCount() == 3; })) << IndexCount();
}


// A photo folder on a btrfs disk: a subvolume, or a folder in one (a subvolume is a device of its
// own inside the disk's mount). Its file-system record is set, while the library is closed, to
// the top the device rule kept (the subvolume's) or the mount rule keeps (the disk's mount
// point). Emptied meanwhile, the folder is available and empty at the next start and its record
// becomes the mount's top; the disk unmounted, whichever rule kept the record, the folder left
// beneath it is unavailable and its stored list is kept.
TEST_F(LibraryWatcherTest, AnEmptiedBtrfsSubvolumeRecordedByItsDeviceIsNoUnmountedDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (!KelvoTestInPrivateMounts()) return;
    constexpr int kPhotos = 2;
    constexpr int32_t kGone = FileSourceHandler::kFileSystemGone, kReachable = FileSourceHandler::kReachable;
    struct Row {
        const char* what;
        const char* folder;  // the photo folder, below the disk's mount point "disk"; "vol" is a subvolume
        const char* record;  // the record set while the library is closed, below the row's folder
        bool unmount;        // the disk is unmounted then; else the photo folder is emptied
        int32_t reach;       // at the next start
        int32_t listed;      // photos in the folder's list then; -1: none taken, the stored one kept
        const char* recordAfter;
    };
    const Row rows[] = {
        {"a subvolume, recorded by the device rule, emptied", "vol", "disk/vol", false, kReachable, 0, "disk"},
        {"a folder in a subvolume, recorded by the device rule, emptied", "vol/photos", "disk/vol", false, kReachable,
         0, "disk"},
        {"the disk unmounted, recorded by the device rule", "vol/photos", "disk/vol", true, kGone, -1, "disk/vol"},
        {"the disk unmounted, recorded by the mount rule", "vol/photos", "disk", true, kGone, -1, "disk"},
    };
    uint32_t firstId = kFirstSourceId;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string base = m_dir.Join(std::to_string(firstId)), disk = base + "/disk";
        std::string folder = disk + "/" + row.folder;
        // Beneath the mount point, where the folder is left once the disk goes.
        ASSERT_TRUE(QZCreateDirectories(TestWide(folder)));
        TestBtrfsDisk btrfs(base + "/image", disk);
        std::string failure = btrfs.Mount();
        if (!failure.empty()) GTEST_SKIP() << "a btrfs disk cannot be made here: " << failure;
        failure = btrfs.CreateSubvolume(disk + "/vol");
        ASSERT_TRUE(failure.empty()) << failure;
        for (int i = 0; i < kPhotos; ++i) PutPhoto(folder + "/p" + std::to_string(i) + ".jpg", 400 + i);

        auto handler = [&] { return dynamic_cast<FileSourceHandler*>(m_library->FindHandler(m_list->GetAt(0))); };
        auto listed = [&] {
            PhotoLibraryIndexLock hold(m_library);
            AssetList* list = handler()->GetCurrentList();
            return list ? list->GetAssetCount() : -1;
        };
        auto record = [&] { return std::string(QZNativeFromPath(LoadListedFileSystemTop(m_list->GetAt(0))).GetText()); };
        m_firsts = 0;
        OpenLibrary({folder}, Fast(), firstId);
        ASSERT_TRUE(TickUntil([&] {
            return m_firsts == 1 && IndexCount() == kPhotos && QZFileExists(m_list->GetAt(0)->GetAssetsPath()) &&
                   record() == disk;
        })) << IndexCount();
        // The record's bytes, as the program that kept it wrote them.
        QZString kept = QZCombinePath(m_list->GetAt(0)->GetFolderPath(), QZString(kFileSystemTopName));
        CloseLibrary();

        std::string recorded = base + "/" + row.record;
        ASSERT_TRUE(QZWriteFile(kept, recorded.data(), int32_t(recorded.size())));
        if (row.unmount) {
            ASSERT_TRUE(btrfs.Unmount());
        } else {
            for (int i = 0; i < kPhotos; ++i) ASSERT_TRUE(QZDeleteFile(TestWide(folder + "/p" + std::to_string(i) + ".jpg")));
        }
        m_firsts = 0;
        OpenLibrary({folder}, Fast(), firstId);
        EXPECT_TRUE(TickUntil([&] { return m_firsts == 1 && handler()->GetReach() == row.reach && listed() == row.listed; }))
            << "reach " << handler()->GetReach() << ", " << listed() << " listed";
        EXPECT_EQ(handler()->IsAvailable(), row.reach == kReachable);
        EXPECT_EQ(IndexCount(), 0);
        EXPECT_EQ(record(), base + "/" + row.recordAfter);
        if (row.reach == kGone) {
            EXPECT_TRUE(QZFileExists(m_list->GetAt(0)->GetAssetsPath())) << "the stored list is kept";
        }
        CloseLibrary();
        firstId += 10;
    }
}

TEST_F(LibraryWatcherTest, NoFileSourceStartsNoThread) {
    OpenLibrary({});
    ASSERT_NE(m_library->GetWatcher(), nullptr);
    EXPECT_FALSE(m_library->GetWatcher()->IsRunning());
    EXPECT_TRUE(TickUntil([&] { return m_firsts == 1; }));
}

}  // namespace
