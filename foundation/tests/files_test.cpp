/*
 * Unit tests for the file helpers. They cover whole-file reads and writes, safe writes that
 * replace a target through a new file and clear leftovers of crashed saves, set-aside copies under
 * a bounded set of names, and moves, deletes, file info and descriptors. They also cover listings
 * and tree removal that never follow links, and a process-wide refusal to create anything under a
 * folder marked gone. The helpers at the top convert between UTF-8 text and QZString paths and use
 * lstat, so a link is examined as itself. Each test works in its own KelvoTempDir, and the tests
 * that need other processes fork.
 */
#include "foundation/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "platform/file_io.h"
#include "foundation/testing/file_size_limit.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/path_text.h"

namespace {

// Converts a UTF-8 path to the QZString form that the file API takes.
QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }
// Converts a QZString path back to UTF-8 for comparison with test strings.
std::string U(const QZString& s) { return KelvoUtf8Path(s); }

// "<missing>" stands for a failed read, so it never equals any content a test expects.
std::string ReadAll(const std::string& path) {
    QZByteBuffer b;
    if (!QZReadFile(W(path), &b)) return "<missing>";
    return std::string(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetSize()));
}

// Keeps only the permission bits, so 0600 compares directly; gives -1 when nothing is there, and
// looks at a link rather than its target.
int ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(FilesTest, WholeFileReadsAndWrites) {
    KelvoTempDir dir;
    QZByteBuffer buffer;
    // The buffer is pre-filled so the test can see a read replace old contents rather than append
    // to them.
    buffer.SetData("junk", 4);
    EXPECT_TRUE(QZReadFile(W(dir.WriteFile("empty", "")), &buffer));
    EXPECT_EQ(buffer.GetSize(), 0);
    buffer.SetData("junk", 4);
    // A folder cannot be read as a file; the read fails and still empties the buffer.
    EXPECT_FALSE(QZReadFile(W(dir.Path()), &buffer));
    EXPECT_EQ(buffer.GetSize(), 0);
    EXPECT_FALSE(QZReadFile(W(dir.Join("missing")), &buffer));
    // A named pipe has no size and reads as empty; nothing waits for a writer.
    ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
    EXPECT_TRUE(QZReadFile(W(dir.Join("pipe")), &buffer));
    EXPECT_EQ(buffer.GetSize(), 0);

    std::string path = dir.Join("written");
    ASSERT_TRUE(QZWriteFile(W(path), "hello", 5));
    EXPECT_EQ(ReadAll(path), "hello");
    // Files created by QZWriteFile get mode 0600.
    EXPECT_EQ(ModeOf(path), 0600);
    ASSERT_TRUE(QZWriteFile(W(path), "hi", 2));  // truncates
    EXPECT_EQ(ReadAll(path), "hi");
    // A missing parent folder makes the write fail; no folders are created for it.
    EXPECT_FALSE(QZWriteFile(W(dir.Join("no/such/folder")), "x", 1));
}

// Names in the folder that begin with prefix.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        // compare(0, n, prefix) is non-zero for names shorter than the prefix, so those are left
        // out.
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    // Sorted, so results can be compared with fixed vectors whatever order the directory returns.
    std::sort(names.begin(), names.end());
    return names;
}

// The id of a process that has ended and been reaped.
pid_t EndedProcessId() {
    pid_t pid = ::fork();
    // The child exits at once and the parent reaps it, so the id no longer names a running
    // process.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(FilesTest, SafeWriteReplacesThroughANewFileOfItsOwn) {
    KelvoTempDir dir;
    std::string path = dir.Join("data.db");
    ASSERT_TRUE(QZSafeWriteFile(W(path), "first", 5));  // a missing target is created
    EXPECT_EQ(ReadAll(path), "first");
    EXPECT_EQ(ModeOf(path), 0600);
    // No temporary name is left beside the target after a successful save.
    EXPECT_EQ(NamesStartingWith(dir.Path(), "data.db"), std::vector<std::string>{"data.db"});

    // What a crashed save left is removed, never written through; a save still running (in
    // this process or a live one) and names of other shapes stay.
    std::string outside = dir.WriteFile("outside", "untouched");
    // The bare ".2" name is a link to a file outside; the save must remove the link, not write
    // into its target.
    ASSERT_EQ(::symlink(outside.c_str(), (path + ".2").c_str()), 0);
    // Leftover names have the shape target.2.<pid>.<16 hex>; a name whose pid has ended counts as
    // a crashed save and is removed.
    std::string dead = "data.db.2." + std::to_string(EndedProcessId()) + ".0123456789abcdef";
    // This process's own pid and its parent's pid name live processes, so those names are kept.
    std::string own = "data.db.2." + std::to_string(::getpid()) + ".0123456789abcdef";
    std::string live = "data.db.2." + std::to_string(::getppid()) + ".0123456789abcdef";
    // ".2.notes" and ".2x" do not match the shape and must survive.
    for (const std::string& name : {dead, own, live, std::string("data.db.2.notes"), std::string("data.db.2x")})
        dir.WriteFile(name, "leftover");
    // Leftovers of another target are outside this save's cleanup.
    dir.WriteFile("other.db.2", "another target's");
    QZByteBuffer second;
    second.SetData("second", 6);
    ASSERT_TRUE(QZSafeWriteBuffer(W(path), second));
    EXPECT_EQ(ReadAll(path), "second");
    EXPECT_EQ(ReadAll(outside), "untouched");
    std::vector<std::string> kept{"data.db", "data.db.2.notes", "data.db.2x", own, live};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(NamesStartingWith(dir.Path(), "data.db"), kept);
    EXPECT_TRUE(Exists(dir.Join("other.db.2")));

    // A target that cannot be replaced (a folder) keeps its place and the new file goes away.
    std::string folder = dir.Join("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder + "/inner").c_str(), 0700), 0);
    // A folder holding an entry cannot be replaced, so the save fails.
    EXPECT_FALSE(QZSafeWriteFile(W(folder), "x", 1));
    // The new file written for the failed save is gone, and only the folder remains.
    EXPECT_EQ(NamesStartingWith(dir.Path(), "folder"), std::vector<std::string>{"folder"});
    EXPECT_TRUE(QZDirectoryExists(W(folder)));
}

TEST(FilesTest, SafeWriteTheDiskRefusesKeepsTheOldFile) {
    KelvoTempDir dir;
    std::string path = dir.WriteFile("kept.db", "old content");
    {
        // The limit applies only inside this block; a 4096-byte save over a 64-byte limit fails
        // partway.
        KelvoFileSizeLimit limit(64);
        std::string big(4096, 'n');
        EXPECT_FALSE(QZSafeWriteFile(W(path), big.data(), int32_t(big.size())));
    }
    EXPECT_EQ(ReadAll(path), "old content");
    // The failed save leaves no partial file beside the target.
    EXPECT_EQ(NamesStartingWith(dir.Path(), "kept.db"), std::vector<std::string>{"kept.db"});
}

TEST(FilesTest, ConcurrentSavesOfOnePathAllSucceed) {
    constexpr int kThreads = 4;
    constexpr int kSavesEach = 40;
    KelvoTempDir dir;
    std::string path = dir.Join("shared.db");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes a distinct length, 1000 + t, of its own letter, so the final file
            // shows which whole save won.
            std::string content(1000 + size_t(t), char('a' + t));
            for (int i = 0; i < kSavesEach; ++i)
                if (!QZSafeWriteFile(W(path), content.data(), int32_t(content.size()))) ++failures;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::string last = ReadAll(path);
    ASSERT_GE(last.size(), 1000u);
    // Length and letter must agree, for example 1002 bytes all 'c'; a mix of two saves would fail
    // this.
    EXPECT_EQ(last, std::string(last.size(), char('a' + int(last.size() - 1000))));
    // Four threads racing on one path leave no temporary names behind.
    EXPECT_EQ(NamesStartingWith(dir.Path(), "shared.db"), std::vector<std::string>{"shared.db"});
}

TEST(FilesTest, WritesOfANegativeSizeOrNoBlockFailAndKeepTheFile) {
    KelvoTempDir dir;
    std::string path = dir.WriteFile("kept", "content");
    EXPECT_FALSE(QZSafeWriteFile(W(path), "x", -1));
    EXPECT_FALSE(QZSafeWriteFile(W(path), nullptr, 4));
    EXPECT_FALSE(QZWriteFile(W(path), "x", -1));
    EXPECT_FALSE(QZWriteFile(W(path), nullptr, 4));
    EXPECT_EQ(ReadAll(path), "content");
    EXPECT_EQ(NamesStartingWith(dir.Path(), "kept"), std::vector<std::string>{"kept"});
    // A null block with size 0 is accepted and writes an empty file.
    EXPECT_TRUE(QZSafeWriteFile(W(path), nullptr, 0));  // empty is a real content
    EXPECT_EQ(ReadAll(path), "");
}

TEST(FilesTest, AnOpenFileKnowsWhetherItsPathStillNamesIt) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        bool same;
    };
    const Case cases[] = {
        {"untouched", [](const std::string&) {}, true},
        {"written in place", [](const std::string& path) { ASSERT_TRUE(QZWriteFile(W(path), "v2", 2)); }, true},
        {"replaced by a safe write", [](const std::string& path) { ASSERT_TRUE(QZSafeWriteFile(W(path), "v2", 2)); }, false},
        {"deleted", [](const std::string& path) { ASSERT_TRUE(QZDeleteFile(W(path))); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KelvoTempDir dir;
        std::string path = dir.WriteFile("movie.mp4", "v1");
        QZFile file;
        ASSERT_TRUE(file.OpenForRead(W(path)));
        c.change(path);
        // A write in place keeps the same file, while a safe write or a delete leaves the path
        // naming a different file or none.
        EXPECT_EQ(file.IsSameFileAsNative(path.c_str()), c.same);
    }
    // A file that was never opened matches no path.
    EXPECT_FALSE(QZFile().IsSameFileAsNative("/"));
}

TEST(FilesTest, AFolderIsMadePrivateOnlyWhenItIsOurs) {
    struct Case {
        const char* what;
        int mode;
        bool ours;
        bool result;
        int modeAfter;
    };
    const Case cases[] = {
        {"already private", 0700, true, true, 0700},
        {"open to others", 0755, true, true, 0700},
        {"readable by the group only", 0750, true, true, 0700},
        {"someone else's, open to others", 0755, false, false, 0755},
        {"someone else's, private", 0700, false, true, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KelvoTempDir dir;
        std::string folder = dir.Join("data");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode_t(c.mode)), 0);
        // Giving the folder to another uid makes it someone else's.
        if (!c.ours) ASSERT_EQ(::chown(folder.c_str(), ::geteuid() + 1, gid_t(-1)), 0);
        // Someone else's open folder is refused and left unchanged; someone else's private folder
        // already meets the goal, so the call succeeds.
        EXPECT_EQ(QZMakeFolderPrivate(W(folder)), c.result);
        EXPECT_EQ(ModeOf(folder), c.modeAfter);
    }
    // A missing folder gives false.
    EXPECT_FALSE(QZMakeFolderPrivate(W("/no/such/folder")));
}

TEST(FilesTest, RenameOverReplacesTheTarget) {
    KelvoTempDir dir;
    std::string from = dir.WriteFile("servers.cfg", "unreadable");
    std::string to = dir.WriteFile("servers.cfg.bad", "older");
    // Unlike QZMoveFile, this replaces an existing target.
    EXPECT_TRUE(QZRenameOver(W(from), W(to)));
    EXPECT_EQ(ReadAll(to), "unreadable");
    EXPECT_FALSE(Exists(from));
    // errno is cleared so the ENOENT seen below can only come from this call.
    errno = 0;
    EXPECT_FALSE(QZRenameOver(W(from), W(to)));
    EXPECT_EQ(errno, ENOENT);  // callers tell a file already gone from a refusal
    // An empty source fails and leaves the target as it was.
    EXPECT_FALSE(QZRenameOver(QZString(), W(to)));
    EXPECT_EQ(ReadAll(to), "unreadable");
}

// Waits until the file system's clock has moved past the last change, so that the next
// set-aside is seen as newer than the one before (change times are kept per clock tick).
void PassFileClockTick(const KelvoTempDir& dir) {
    std::string probe = dir.WriteFile("probe", "0");
    struct stat first;
    ASSERT_EQ(::stat(probe.c_str(), &first), 0);
    for (;;) {
        // chmod updates the change time even when the mode is the same, so each pass samples the
        // clock anew.
        ASSERT_EQ(::chmod(probe.c_str(), 0600), 0);
        struct stat now;
        ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        // Both seconds and nanoseconds are compared, since a tick can be finer than a second.
        if (now.st_ctim.tv_sec != first.st_ctim.tv_sec || now.st_ctim.tv_nsec != first.st_ctim.tv_nsec) break;
    }
    ::unlink(probe.c_str());
}

// Set-aside copies are never lost to a newer one: each takes a free name, and with every name
// taken the oldest goes; a folder is neither moved nor replaced.
TEST(FilesTest, SetAsideTakesAFreeNameAndReplacesOnlyTheOldest) {
    struct Row {
        const char* name;
        std::vector<std::string> before;  // names taken first, in this order ("name/": a folder)
        bool result;
        std::string into;  // where the file's bytes went ("": stayed)
        std::vector<std::string> kept;  // names that still hold what they held before
    };
    // The source is always the newest. For example, in "a hole" f.bad.1 is the first free name; in
    // the last full row f.bad.4 was made first, so it is the oldest and the one replaced.
    const std::vector<Row> rows = {
        {"no copy yet", {}, true, "f.bad", {}},
        {"one copy", {"f.bad"}, true, "f.bad.1", {"f.bad"}},
        {"a folder in the way", {"f.bad/"}, true, "f.bad.1", {"f.bad/"}},
        {"a hole", {"f.bad", "f.bad.2"}, true, "f.bad.1", {"f.bad", "f.bad.2"}},
        {"every name taken", {"f.bad", "f.bad.1", "f.bad.2", "f.bad.3", "f.bad.4"}, true, "f.bad",
         {"f.bad.1", "f.bad.2", "f.bad.3", "f.bad.4"}},
        {"every name taken, the oldest last", {"f.bad.4", "f.bad.3", "f.bad.2", "f.bad.1", "f.bad"}, true, "f.bad.4",
         {"f.bad", "f.bad.1", "f.bad.2", "f.bad.3"}},
        {"only folders", {"f.bad/", "f.bad.1/", "f.bad.2/", "f.bad.3/", "f.bad.4/"}, false, "",
         {"f.bad/", "f.bad.1/", "f.bad.2/", "f.bad.3/", "f.bad.4/"}},
    };
    // The rows assume five names, f.bad through f.bad.4.
    static_assert(kQZSetAsideCopyLimit == 5);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KelvoTempDir dir;
        for (const std::string& name : row.before) {
            if (name.back() == '/') {
                ASSERT_EQ(::mkdir(dir.Join(name).c_str(), 0700), 0);
                // A file inside each folder lets the kept check confirm the folder was not
                // replaced.
                dir.WriteFile(name + "x", "x");
            } else {
                dir.WriteFile(name, "old " + name);
            }
            // A clock tick between names gives each a distinct change time, so "oldest" is well
            // defined.
            PassFileClockTick(dir);
        }
        std::string file = dir.WriteFile("f", "damaged");
        // Pre-filled with "stale" to show the call always overwrites it, down to empty when
        // nothing moved.
        QZString keptAs(u"stale");
        EXPECT_EQ(QZSetAsideFile(W(file), u".bad", &keptAs), row.result);
        // The name it went under, for whoever must tell where the file is now.
        EXPECT_EQ(U(keptAs), row.into.empty() ? std::string() : dir.Join(row.into));
        if (row.into.empty()) {
            EXPECT_EQ(ReadAll(file), "damaged");
        } else {
            EXPECT_FALSE(Exists(file));
            EXPECT_EQ(ReadAll(dir.Join(row.into)), "damaged");
        }
        for (const std::string& name : row.kept) {
            if (name.back() == '/')
                EXPECT_EQ(ReadAll(dir.Join(name + "x")), "x") << name;
            else
                EXPECT_EQ(ReadAll(dir.Join(name)), "old " + name) << name;
        }
    }

    // A folder under the file's own name stays where it is; a missing file is already gone.
    KelvoTempDir dir;
    ASSERT_EQ(::mkdir(dir.Join("f").c_str(), 0700), 0);
    // A folder under the file's own name is not a file to set aside, so the call fails and moves
    // nothing.
    EXPECT_FALSE(QZSetAsideFile(W(dir.Join("f")), u".bad"));
    EXPECT_TRUE(Exists(dir.Join("f")));
    EXPECT_FALSE(Exists(dir.Join("f.bad")));
    QZString keptAs(u"stale");
    // A missing file counts as already set aside, so the call returns true with keptAs empty.
    EXPECT_TRUE(QZSetAsideFile(W(dir.Join("g")), u".bad", &keptAs));
    EXPECT_TRUE(keptAs.IsEmpty()) << "nothing was kept";
}

TEST(FilesTest, ExistenceDeletionAndMoves) {
    KelvoTempDir dir;
    std::string file = dir.WriteFile("f", "x");
    EXPECT_TRUE(QZFileExists(W(file)));
    EXPECT_FALSE(QZDirectoryExists(W(file)));
    EXPECT_TRUE(QZDirectoryExists(W(dir.Path())));
    EXPECT_FALSE(QZFileExists(W(dir.Path())));
    EXPECT_FALSE(QZFileExists(QZString()));
    EXPECT_FALSE(QZDirectoryExists(QZString()));
    // "sub" does not exist, so this only passes if . and .. are folded in the text before the file
    // system is asked.
    EXPECT_TRUE(QZFileExists(W(dir.Path() + "/./sub/../f")));

    std::string other = dir.WriteFile("g", "y");
    // QZMoveFile refuses to replace an existing target.
    EXPECT_FALSE(QZMoveFile(W(file), W(other)));  // the target exists
    EXPECT_TRUE(QZMoveFile(W(file), W(dir.Join("h"))));
    EXPECT_FALSE(QZMoveFile(QZString(), W(file)));
    EXPECT_EQ(ReadAll(dir.Join("h")), "x");

    EXPECT_TRUE(QZDeleteFile(W(dir.Join("h"))));
    EXPECT_TRUE(QZDeleteFile(W(dir.Join("h"))));  // already gone
    // QZDeleteFile does not remove folders.
    EXPECT_FALSE(QZDeleteFile(W(dir.Path())));
}

TEST(FilesTest, FileInfoReadsOnceAndRefreshes) {
    KelvoTempDir dir;
    std::string path = dir.WriteFile("a.bin", std::string(1234, 'z'));
    // The constructor reads the file's details once; later getters return that reading until
    // Refresh.
    QZFileInfo info(W(path));
    EXPECT_EQ(U(info.GetName()), "a.bin");
    EXPECT_EQ(info.GetSize(), 1234);
    EXPECT_TRUE(info.IsFile());
    int64_t age = int64_t(QZDateTime::GetUtcNow().GetTicks()) - int64_t(info.GetModifiedTime().GetTicks());
    // The file was just written, so its modified time lies within a minute of now.
    EXPECT_LT(std::abs(age), 60 * QZDateTime::kTicksPerSecond);
    std::vector<char> data(1234);
    EXPECT_TRUE(info.ReadAll(data.data(), 1234));
    // A negative size fails the read.
    EXPECT_FALSE(info.ReadAll(data.data(), -1));

    ASSERT_TRUE(info.Delete());
    EXPECT_EQ(info.GetSize(), 1234);  // still the first reading
    // After the delete, Refresh fails and resets the size to -1 and the time to the file-time
    // epoch.
    EXPECT_FALSE(info.Refresh());
    EXPECT_EQ(info.GetSize(), -1);
    EXPECT_EQ(info.GetModifiedTime().GetTicks(), uint64_t(QZDateTime::kFileTimeEpochTicks));
    // A folder has no file size.
    EXPECT_EQ(QZGetFileSize(W(dir.Path())), -1);
}

TEST(FilesTest, FileDescriptorReadsReturnCounts) {
    KelvoTempDir dir;
    QZRefPtr<QZFile> file(new QZFile());
    std::string path = dir.Join("rw");
    // Opening a missing file for reading fails, but opening it for update creates it with mode
    // 0600.
    EXPECT_FALSE(file->OpenForRead(W(path)));
    ASSERT_TRUE(file->OpenForUpdate(W(path)));
    EXPECT_EQ(ModeOf(path), 0600);
    ASSERT_TRUE(file->Write("0123456789", 10));
    ASSERT_TRUE(file->SeekTo(4));
    char buf[16] = {};
    // After a seek to 4 in a 10-byte file, a 16-byte read returns the 6 bytes left.
    EXPECT_EQ(file->Read(buf, 16), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    // At end of file a read returns 0, not -1.
    EXPECT_EQ(file->Read(buf, 16), 0);
    // A negative offset is refused.
    EXPECT_FALSE(file->SeekTo(-1));
    EXPECT_EQ(file->GetSize(), 10);
    ASSERT_TRUE(file->OpenForRead(W(path)));  // closes the first descriptor
    // The descriptor is now read-only.
    EXPECT_FALSE(file->Write("x", 1));
    file->Close();
    // A read on a closed file returns -1.
    EXPECT_EQ(file->Read(buf, 1), -1);
}

TEST(FilesTest, CreateDirectoriesMakesEveryMissingLevel) {
    KelvoTempDir dir;
    std::string nested = dir.Join("a/b/c");
    EXPECT_TRUE(QZCreateDirectories(W(nested)));
    EXPECT_TRUE(QZDirectoryExists(W(nested)));
    // Every level created gets mode 0700.
    EXPECT_EQ(ModeOf(nested), 0700);
    EXPECT_TRUE(QZCreateDirectories(W(nested + "/")));  // already there
    EXPECT_TRUE(QZCreateDirectories(W("/")));

    dir.WriteFile("a/file", "x");
    EXPECT_FALSE(QZCreateDirectories(W(dir.Join("a/file/d"))));
    // A file in the way fails both as a parent and as the folder itself.
    EXPECT_FALSE(QZCreateDirectories(W(dir.Join("a/file"))));
}

std::vector<std::string> Listed(const QZFileEntryArray& entries) {
    std::vector<std::string> out;
    // Folders get a trailing "/", so the expected lists show what kind each entry is.
    for (int32_t i = 0; i < entries.Count(); ++i)
        out.push_back(U(entries[i]->path) + (entries[i]->isDirectory ? "/" : ""));
    return out;
}

// Once a folder is known gone from its path, nothing is made under the path again: no saved
// file, no new file, no folder; what lies beside it, even under a name it begins, is written as
// before. The refusal lasts the process's life, so it is set in a child of the test.
TEST(FilesTest, NothingIsMadeUnderAFolderKnownGone) {
    KelvoTempDir dir;
    const std::string folder = dir.Join("data");
    ASSERT_TRUE(QZCreateDirectories(W(folder + "/sub")));
    const struct {
        const char* name;
        std::function<bool(const std::string& path)> write;
    } writes[] = {
        {"safe write", [](const std::string& p) { return QZSafeWriteFile(W(p), "x", 1); }},
        {"write", [](const std::string& p) { return QZWriteFile(W(p), "x", 1); }},
        {"open for update", [](const std::string& p) { return QZFile().OpenForUpdate(W(p)); }},
        {"folders", [](const std::string& p) { return QZCreateDirectories(W(p + "/deeper")); }},
    };
    const struct {
        std::string path;
        bool made;
    } places[] = {
        {folder + "/new", false},
        {folder + "/sub/new", false},
        {folder + "2/new", true},  // beside it, under a name that begins with the folder's
        {dir.Join("new"), true},
    };
    // The sibling "data2" exists before the fork, so writes beside the folder have a parent.
    ASSERT_TRUE(QZCreateDirectories(W(folder + "2")));
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        // The trailing "/" makes the mark cover "data/..." but not "data2/...".
        MarkGuardedFolderGone(folder + "/");
        std::string results;
        for (const auto& w : writes)
            for (const auto& p : places) {
                // errno is cleared so ENODEV marks a refusal by the guard, and '?' marks any other
                // failure.
                errno = 0;
                bool made = w.write(p.path + "-" + w.name);
                results += made ? 'y' : errno == ENODEV ? 'n' : '?';
            }
        ::_exit(::write(pipe[1], results.data(), results.size()) == ssize_t(results.size()) ? 0 : 1);
    }
    ::close(pipe[1]);
    char results[64] = {};
    ssize_t got = ::read(pipe[0], results, sizeof results);
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // One byte per write kind and place: 4 × 4 = 16.
    ASSERT_EQ(got, ssize_t(std::size(writes) * std::size(places)));
    size_t i = 0;
    for (const auto& w : writes)
        for (const auto& p : places) {
            std::string made = p.path + "-" + w.name;
            EXPECT_EQ(results[i++], p.made ? 'y' : 'n') << made << " (n: refused with ENODEV)";
            // The file system must agree with each reported result.
            EXPECT_EQ(Exists(made), p.made) << made;
        }
}

TEST(FilesTest, ListingWalksFolderByFolderAndNeverThroughLinks) {
    KelvoTempDir dir, outside;
    outside.WriteFile("secret.jpg", "s");
    ASSERT_TRUE(QZCreateDirectories(W(dir.Join("top/sub/deeper"))));
    dir.WriteFile("top/a.jpg", "aaa");
    dir.WriteFile("top/sub/b.jpg", "b");
    dir.WriteFile("top/sub/deeper/c.jpg", "c");
    ASSERT_EQ(::symlink(outside.Path().c_str(), dir.Join("top/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dir.Join("top/dangling").c_str()), 0);
    std::string top = dir.Join("top");

    QZFileEntryArray all;
    // The dangling link is absent from the listing, and the link to a folder is listed as a folder
    // but not entered, so nothing from outside appears.
    ASSERT_TRUE(QZFindFiles(all, W(top), true, true, true, nullptr, nullptr));
    std::vector<std::string> names = Listed(all);
    // This folder's entries come before its sub-folders' entries.
    std::vector<std::string> first(names.begin(), names.begin() + 3);
    std::sort(first.begin(), first.end());
    // The top folder's three entries come first.
    EXPECT_EQ(first, (std::vector<std::string>{top + "/a.jpg", top + "/link/", top + "/sub/"}));
    std::vector<std::string> rest(names.begin() + 3, names.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{top + "/sub/b.jpg", top + "/sub/deeper/", top + "/sub/deeper/c.jpg"}));
    for (int32_t i = 0; i < all.Count(); ++i) {
        if (U(all[i]->path) == top + "/a.jpg") {
            // Entries carry file sizes: a.jpg holds 3 bytes.
            EXPECT_EQ(all[i]->size, 3u);
        }
    }

    // Files only: no folder is appended, so none is walked.
    QZFileEntryArray files;
    ASSERT_TRUE(QZFindFiles(files, W(top), true, false, true, nullptr, nullptr));
    // Even with the recursive flag set, only files at the top level are found.
    EXPECT_EQ(Listed(files), std::vector<std::string>{top + "/a.jpg"});

    // A missing root makes the listing fail.
    EXPECT_FALSE(QZFindFiles(files, W(dir.Join("missing")), true, true, false, nullptr, nullptr));
}

TEST(FilesTest, AListedNameThatIsNotUtf8OpensTheSameFile) {
    KelvoTempDir dir;
    // The Latin-1 byte name and the UTF-8 name display the same, so both must keep distinct paths
    // that reopen their own files.
    dir.WriteFile("caf\xE9.jpg", "latin");
    dir.WriteFile("caf\xC3\xA9.jpg", "utf8");
    QZFileEntryArray entries;
    ASSERT_TRUE(QZFindFiles(entries, W(dir.Path()), true, false, false, nullptr, nullptr));
    ASSERT_EQ(entries.Count(), 2);
    std::vector<std::string> read;
    for (int32_t i = 0; i < entries.Count(); ++i) {
        QZByteBuffer b;
        ASSERT_TRUE(QZReadFile(entries[i]->path, &b));
        read.emplace_back(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetSize()));
    }
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"latin", "utf8"}));
}

TEST(FilesTest, ListingStopsWhenCancelled) {
    KelvoTempDir dir;
    for (int i = 0; i < 40; ++i) dir.WriteFile("f" + std::to_string(i), "x");
    QZFileEntryArray entries;
    int calls = 0;
    // The callback counts its calls and asks to stop at the first check.
    auto always = [](const void* arg) { return ++*static_cast<int*>(const_cast<void*>(arg)) > 0; };
    EXPECT_FALSE(QZFindFiles(entries, W(dir.Path()), true, true, false, always, &calls));
    // The walk checks once, before adding any entry, and then stops.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(entries.Count(), 0);

    // Cancelling inside a sub-folder ends the whole walk with false.
    ASSERT_TRUE(QZCreateDirectories(W(dir.Join("sub"))));
    for (int i = 0; i < 40; ++i) dir.WriteFile("sub/g" + std::to_string(i), "x");
    int asked = 0;
    // Stops at the fourth check, which falls after the walk has started.
    auto later = [](const void* arg) { return ++*static_cast<int*>(const_cast<void*>(arg)) > 3; };
    EXPECT_FALSE(QZFindFiles(entries, W(dir.Path()), true, true, true, later, &asked));
    // The full tree has 81 entries (40 files, sub, and 40 files in sub), so fewer means the walk
    // stopped early.
    EXPECT_LT(entries.Count(), 81);
}

TEST(FilesTest, TreeRemovalRemovesLinksNotWhatTheyName) {
    KelvoTempDir dir, outside;
    std::string kept = outside.WriteFile("keep.jpg", "precious");
    ASSERT_TRUE(QZCreateDirectories(W(dir.Join("tree/a/b"))));
    dir.WriteFile("tree/a/b/f", "x");
    dir.WriteFile("tree/g", "y");
    ASSERT_EQ(::symlink(outside.Path().c_str(), dir.Join("tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(kept.c_str(), dir.Join("tree/filelink").c_str()), 0);

    // Without the recursive flag, a folder that is not empty is not removed.
    EXPECT_FALSE(QZRemoveDirectoryTree(W(dir.Join("tree")), false));  // not empty
    EXPECT_TRUE(QZRemoveDirectoryTree(W(dir.Join("tree")), true));
    EXPECT_FALSE(Exists(dir.Join("tree")));
    // Links inside the tree are removed, and the files they point to stay.
    EXPECT_EQ(ReadAll(kept), "precious");

    // A link given as the tree itself goes, its target stays.
    std::string link = dir.Join("rootlink");
    ASSERT_EQ(::symlink(outside.Path().c_str(), link.c_str()), 0);
    // The link is removed itself; the folder it names is left.
    EXPECT_TRUE(QZRemoveDirectoryTree(W(link), true));
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(ReadAll(kept), "precious");

    EXPECT_FALSE(QZRemoveDirectoryTree(W(dir.Join("missing")), true));
    // A file is not a tree, so the call fails.
    EXPECT_FALSE(QZRemoveDirectoryTree(W(kept), true));  // a file is no folder
}

TEST(FilesTest, TempFileGoesWithItsObject) {
    QZString path;
    {
        // The temporary file's path is taken while the object lives.
        QZRefPtr<QZTempFile> temp(new QZTempFile());
        path = temp->GetPath();
        ASSERT_TRUE(QZWriteFile(path, "t", 1));
        EXPECT_TRUE(QZFileExists(path));
    }
    // Releasing the last reference removes the file.
    EXPECT_FALSE(QZFileExists(path));
}

}  // namespace
