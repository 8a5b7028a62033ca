/*
 * Tests how AppEnvironment picks the data folder and builds its private tree with BuildLayout. The
 * folder can come from a setting, the command line, kDataFolderVariable, XDG_DATA_HOME or HOME,
 * and its name is kept as raw bytes even when they are not UTF-8. Other tests hold the folder with
 * a lock, name a symbolic link to a missing folder, and refuse changes under the folder's path
 * with ENODEV once another folder has been renamed into its place. Stat, Native and Contents
 * inspect the disk directly so that each result is checked apart from the code under test.
 * Environment variables are scoped per case, and the working directory is restored before any
 * assertion.
 */
#include "library/app_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/command_line.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/testing/temp_dir.h"
#include "platform/folder_lock.h"
#include "library/tests/test_environment.h"

namespace {

// Entry records a path's state on disk. exists is true only for a directory, mode keeps just the
// permission bits, and changed (ctime) shows any later chmod or recreation.
struct Entry {
    bool exists;
    mode_t mode;
    ino_t inode;
    struct timespec changed;
};

Entry Stat(const std::string& path) {
    struct stat st {};
    // lstat describes a symbolic link itself rather than its target, and a link or plain file
    // reports exists as false.
    if (lstat(path.c_str(), &st) != 0) return {false, 0, 0, {}};
    return {S_ISDIR(st.st_mode), st.st_mode & 07777, st.st_ino, st.st_ctim};
}

// A folder's bytes on disk.
std::string Native(const QZString& path) {
    // Comparing the on-disk bytes lets names that are not UTF-8 be checked byte for byte.
    QZStringA bytes = QZNativeFromPath(path);
    return std::string(bytes.GetText(), size_t(bytes.GetLength()));
}

// Order matters here: the empty entry is the data folder itself, and index 1 (Documents) is
// skipped by the ctime check in SecondStartChangesNothing.
const char* const kMadeFolders[] = {"", "/Documents", "/Library", "/Library/Application Support", "/Library/Caches"};

TEST(AppEnvironmentTest, BuildLayoutMakesThePrivateFolders) {
    KelvoTempDir dir;
    // Neither nested nor data exists yet, so the layout must create missing parents as well.
    const std::string data = dir.Join("nested/data");
    QZRefPtr<AppEnvironment> env = MakeTestEnvironment(data);
    ASSERT_TRUE(env);
    for (const char* sub : kMadeFolders) {
        Entry e = Stat(data + sub);
        EXPECT_TRUE(e.exists) << sub;
        EXPECT_EQ(e.mode, 0700u) << sub;
    }
    // The drives path is reported by its getter, but the layout does not create that folder.
    EXPECT_FALSE(Stat(data + "/Library/Application Support/drives").exists);

    EXPECT_EQ(TestUtf8(env->GetDataFolder()), data);
    EXPECT_EQ(TestUtf8(env->GetDocumentsFolder()), data + "/Documents");
    EXPECT_EQ(TestUtf8(env->GetLibraryRootFolder()), data + "/Library");
    EXPECT_EQ(TestUtf8(env->GetLibraryFolder()), data + "/Library/Application Support");
    EXPECT_EQ(TestUtf8(env->GetCachesFolder()), data + "/Library/Caches");
    EXPECT_EQ(TestUtf8(env->GetDrivesFolder()), data + "/Library/Application Support/drives");

    char exe[4096];
    // readlink adds no terminating NUL, so n gives the length. The rfind below then cuts the path
    // at its last slash to leave the executable's folder.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe));
    ASSERT_GT(n, 0);
    std::string exeFolder(exe, size_t(n));
    exeFolder.resize(exeFolder.rfind('/'));
    EXPECT_EQ(TestUtf8(env->GetExecutableFolder()), exeFolder);
    EXPECT_EQ(TestUtf8(env->GetProgramFolder()), exeFolder);
    EXPECT_TRUE(env->GetOwnId().IsNull());
}

TEST(AppEnvironmentTest, SecondStartChangesNothing) {
    KelvoTempDir dir;
    const std::string data = dir.Join("data");
    ASSERT_TRUE(MakeTestEnvironment(data));
    Entry before[5];
    // The inode, mode and ctime of each folder are recorded after the first start.
    for (int i = 0; i < 5; ++i) before[i] = Stat(data + kMadeFolders[i]);
    dir.WriteFile("data/Documents/sets.db", "kept");

    // The 20 ms pause lets a chmod or recreation during the second start show up as a different
    // ctime.
    usleep(20000);
    ASSERT_TRUE(MakeTestEnvironment(data));
    for (int i = 0; i < 5; ++i) {
        Entry after = Stat(data + kMadeFolders[i]);
        EXPECT_EQ(after.inode, before[i].inode) << kMadeFolders[i];
        EXPECT_EQ(after.mode, before[i].mode) << kMadeFolders[i];
        // Documents is skipped because writing sets.db into it changed its ctime.
        if (i != 1) {  // Documents changed by the file written into it
            EXPECT_EQ(after.changed.tv_sec, before[i].changed.tv_sec) << kMadeFolders[i];
            EXPECT_EQ(after.changed.tv_nsec, before[i].changed.tv_nsec) << kMadeFolders[i];
        }
    }
    EXPECT_TRUE(Stat(data + "/Documents").exists);
    EXPECT_EQ(access((data + "/Documents/sets.db").c_str(), F_OK), 0);
}

TEST(AppEnvironmentTest, WhereTheDataFolderComesFrom) {
    KelvoTempDir dir;
    struct Row {
        const char* what;
        const char* dataDir;   // KELVO_DATA_DIR
        const char* xdg;       // XDG_DATA_HOME
        const char* home;      // HOME
        const char* setting;   // SetDataFolder
        std::string want;      // below the temp folder
    };
    // The rows give the order of precedence: a setting first, then a nonempty variable, then an
    // absolute XDG_DATA_HOME plus /kelvo, then HOME plus /.local/share/kelvo. For example, an
    // empty variable falls through to /x/kelvo.
    const Row rows[] = {
        {"home", nullptr, nullptr, "/h", nullptr, "/h/.local/share/kelvo"},
        {"XDG_DATA_HOME", nullptr, "/x", "/h", nullptr, "/x/kelvo"},
        {"relative XDG_DATA_HOME is ignored", nullptr, "x", "/h", nullptr, "/h/.local/share/kelvo"},
        {"KELVO_DATA_DIR", "/k", "/x", "/h", nullptr, "/k"},
        {"empty KELVO_DATA_DIR", "", "/x", "/h", nullptr, "/x/kelvo"},
        {"setting", "/k", "/x", "/h", "/s", "/s"},
        // Names are the system's bytes, UTF-8 or not: the folder made is the one named.
        {"KELVO_DATA_DIR not UTF-8", "/caf\xE9/data", "/x", "/h", nullptr, "/caf\xE9/data"},
        {"XDG_DATA_HOME not UTF-8", nullptr, "/x\xFF\xE2\x82", "/h", nullptr, "/x\xFF\xE2\x82/kelvo"},
        {"home not UTF-8", nullptr, nullptr, "/h\xED\xB3\xA9", nullptr, "/h\xED\xB3\xA9/.local/share/kelvo"},
        {"past 16 bits", "/\xF0\x9F\x98\x80", "/x", "/h", nullptr, "/\xF0\x9F\x98\x80"},
    };
    for (const Row& r : rows) {
        ScopedEnvironment vars;
        // Absolute values are moved below the temp folder, relative ones are kept as given, and
        // null becomes empty.
        auto under = [&](const char* v) -> std::string { return v && v[0] == '/' ? dir.Path() + v : v ? v : ""; };
        std::string dataDir = under(r.dataDir), xdg = under(r.xdg), home = under(r.home), setting = under(r.setting);
        // Passing null unsets the variable for this case, so only the set variables decide the
        // folder.
        vars.Set(kDataFolderVariable, r.dataDir ? dataDir.c_str() : nullptr);
        vars.Set("XDG_DATA_HOME", r.xdg ? xdg.c_str() : nullptr);
        vars.Set("HOME", home.c_str());
        QZRefPtr<AppEnvironment> env(new AppEnvironment());
        if (r.setting) env->SetDataFolder(TestWide(setting));
        ASSERT_TRUE(env->BuildLayout()) << r.what;
        EXPECT_EQ(Native(env->GetDataFolder()), dir.Path() + r.want) << r.what;
        // The 0700 Caches folder proves the tree was built at exactly the expected bytes.
        EXPECT_EQ(Stat(dir.Path() + r.want + "/Library/Caches").mode, 0700u) << r.what;
    }
}

TEST(AppEnvironmentTest, RelativeDataFolderIsMadeAbsolute) {
    KelvoTempDir dir;
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof(old)));
    // The working directory changes so that the relative setting resolves inside the temp folder.
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    QZRefPtr<AppEnvironment> env(new AppEnvironment());
    env->SetDataFolder(QZString(u"rel/../data"));
    bool ok = env->BuildLayout();
    // The old directory is restored before ok is asserted, so a failure cannot leave the process
    // in the temp folder.
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(ok);
    char real[4096];
    // realpath resolves any links in the temp path, and "rel/../data" is expected to collapse to
    // just data.
    ASSERT_TRUE(realpath(dir.Path().c_str(), real));
    EXPECT_EQ(TestUtf8(env->GetDataFolder()), std::string(real) + "/data");
    EXPECT_TRUE(Stat(dir.Join("data/Library/Caches")).exists);
}

TEST(AppEnvironmentTest, DataFolderSwitch) {
    // "@" stands for a folder of the test's own.
    struct Row {
        const char* what;
        std::vector<std::string> argv;
        bool ok;
        const char* want;  // the data folder then used, below the test's folder
    };
    // The switch is matched with one dash, two dashes or a slash, in any case. It fails when its
    // folder is missing or is another switch, and the variable's folder is then used instead.
    const Row rows[] = {
        {"switch and folder", {"kelvo", "--data-dir", "@/fromswitch", "startup"}, true, "/fromswitch"},
        {"single dash, any case", {"kelvo", "-Data-Dir", "@/fromswitch"}, true, "/fromswitch"},
        {"switch without its folder", {"kelvo", "--data-dir"}, false, "/fromvar"},
        {"followed by another switch", {"kelvo", "--data-dir", "--startup"}, false, "/fromvar"},
        {"slash form", {"kelvo", "/DATA-DIR", "@/fromswitch"}, true, "/fromswitch"},
        {"absent", {"kelvo", "startup"}, true, "/fromvar"},
        {"a folder whose name is not UTF-8", {"kelvo", "--data-dir", "@/caf\xE9/data"}, true, "/caf\xE9/data"},
    };
    for (const Row& r : rows) {
        KelvoTempDir dir;
        std::vector<std::string> words;
        std::vector<const char*> argv;
        // A leading '@' is replaced with this case's temp folder.
        for (const std::string& w : r.argv) words.push_back(w[0] == '@' ? dir.Path() + w.substr(1) : w);
        for (const std::string& w : words) argv.push_back(w.c_str());
        QZRefPtr<QZCommandLine> line(new QZCommandLine());
        line->ParseArguments(int(argv.size()), argv.data());

        ScopedEnvironment vars;
        // The variable always names fromvar, so rows where the switch is absent or rejected end up
        // there.
        vars.Set(kDataFolderVariable, dir.Join("fromvar").c_str());
        QZRefPtr<AppEnvironment> env(new AppEnvironment());
        EXPECT_EQ(env->ApplyCommandLine(*line), r.ok) << r.what;
        ASSERT_TRUE(env->BuildLayout()) << r.what;
        EXPECT_EQ(Native(env->GetDataFolder()), dir.Path() + r.want) << r.what;
        EXPECT_TRUE(Stat(dir.Path() + r.want + "/Library/Caches").exists) << r.what;
    }
}

// What the environment says of a data folder it cannot hold names the folder by its bytes on disk,
// as the log and stderr show it, whatever they are.
TEST(AppEnvironmentTest, FailuresNameTheDataFolderByItsBytes) {
    KelvoTempDir dir;
    // The folder name mixes a byte that is not valid UTF-8 with a four-byte UTF-8 character.
    const std::string data = dir.Join("caf\xE9 \xF0\x9F\x98\x80 data");
    auto holding = [&] {
        QZRefPtr<AppEnvironment> env(new AppEnvironment());
        env->SetDataFolder(QZPathFromNative(data));
        // Holding makes BuildLayout lock the folder, so a second holder on the same folder fails
        // with IsDataFolderInUse.
        env->SetHoldDataFolder(true);
        return env;
    };
    QZRefPtr<AppEnvironment> holder = holding();
    ASSERT_TRUE(holder->BuildLayout());
    QZRefPtr<AppEnvironment> second = holding();
    ASSERT_FALSE(second->BuildLayout());
    ASSERT_TRUE(second->IsDataFolderInUse());
    EXPECT_EQ(Native(second->GetFailureText()), "the data folder " + data + " is in use by " + second->GetDataFolderHolder());
    second->Close();
    holder->Close();

    // Replacing the lock file with a folder of the same name stops the lock from being taken,
    // which gives the unlockable case rather than the in-use one.
    const std::string lock = data + "/" + kQZFolderLockName;
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    QZRefPtr<AppEnvironment> third = holding();
    ASSERT_FALSE(third->BuildLayout());
    ASSERT_TRUE(third->IsDataFolderUnlockable());
    // rfind from position 0 returning 0 is a starts-with check on the problem text.
    EXPECT_EQ(third->GetDataFolderLockProblem().rfind(lock + " is a folder", 0), 0u) << third->GetDataFolderLockProblem();
    EXPECT_EQ(Native(third->GetFailureText()), "cannot lock the data folder: " + third->GetDataFolderLockProblem());
    third->Close();
}

// Every name under folder with a file's bytes, sorted: what a change there would show.
std::string Contents(const std::string& folder) {
    std::vector<std::string> lines;
    std::error_code ec;
    // The error_code form ends the walk on a missing folder or an error instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != decltype(it)(); it.increment(ec)) {
        // Each name is kept relative to folder, so it begins with a slash.
        std::string line = it->path().string().substr(folder.size());
        if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            // File contents are appended so that a rewrite shows up, not just a new name.
            line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        lines.push_back(line);
    }
    // Sorting makes the result independent of the order in which the directory is iterated.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// A data folder that is a symbolic link to a missing folder (a disk not mounted), or lies below
// one, ends the layout naming the link and what it holds; nothing is made, at the link's target
// nor anywhere, and no lock is taken. Once the target is there, the link is used as a folder.
TEST(AppEnvironmentTest, ADataFolderThatIsALinkToAMissingFolderIsNamedAndNothingIsMade) {
    KelvoTempDir dir;
    const std::string link = dir.Join("data"), target = dir.Join("disk/kelvo");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The relative target ../away resolves outside the temp folder and does not exist. The second
    // row places the data folder below this link.
    ASSERT_EQ(symlink("../away", dir.Join("above").c_str()), 0);
    const struct {
        std::string folder;
        std::string problem;
    } rows[] = {
        {link, "is a symbolic link to " + target + ", which is missing"},
        {dir.Join("above/kelvo"), "lies in " + dir.Join("above") + ", a symbolic link to ../away, which is missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        QZRefPtr<AppEnvironment> env(new AppEnvironment());
        env->SetDataFolder(QZPathFromNative(row.folder));
        env->SetHoldDataFolder(true);
        ASSERT_FALSE(env->BuildLayout());
        EXPECT_TRUE(env->IsDataFolderLinkDangling());
        EXPECT_FALSE(env->IsDataFolderInUse() || env->IsDataFolderUnlockable());
        EXPECT_EQ(env->GetDataFolderLinkProblem(), row.problem);
        EXPECT_EQ(Native(env->GetFailureText()),
                  "the data folder " + row.folder + " " + row.problem +
                      "; make that folder, or point the link at another, then start again");
        env->Close();
    }
    // Only the two links remain, so nothing was made at any target and no lock file was created.
    EXPECT_EQ(Contents(dir.Path()), "/above\n/data\n") << "nothing is made";

    ASSERT_TRUE(std::filesystem::create_directories(target));
    // Once the target exists, the same link path succeeds and the tree is built at the target.
    QZRefPtr<AppEnvironment> env = MakeTestEnvironment(link);
    ASSERT_TRUE(env);
    EXPECT_FALSE(env->IsDataFolderLinkDangling());
    EXPECT_TRUE(Stat(target + "/Library/Application Support").exists) << "the folders are made where the link leads";
}

// The data folder held, then swapped by rename for a copy of its earlier state (as a user or a
// backup tool may do while the program runs): every creation, replacement and removal under its
// path asks first and is refused, with ENODEV, before the program's next look at the folder;
// nothing changes in the new folder nor in the one that went. While the folder stands each is
// done. Beside it, under a name the folder's begins, all goes on.
TEST(AppEnvironmentTest, NothingIsMadeReplacedOrRemovedInAFolderPutInTheDataFoldersPlace) {
    const struct {
        const char* name;
        std::function<bool(const std::string& data)> change;
    } changes[] = {
        {"create a file", [](const std::string& d) { return QZWriteFile(TestWide(d + "/new"), "x", 1); }},
        {"open a new file for writing", [](const std::string& d) { return QZFile().OpenForUpdate(TestWide(d + "/new")); }},
        {"make a folder", [](const std::string& d) { return QZCreateDirectories(TestWide(d + "/new")); }},
        {"make a folder tree", [](const std::string& d) {
             return QZCreateDirectories(TestWide(d + "/Library/Application Support/src-1/dyn"));
         }},
        {"replace by a save (and remove a crashed save's leftover)", [](const std::string& d) {
             return QZSafeWriteFile(TestWide(d + "/file"), "new", 3);
         }},
        {"remove a file", [](const std::string& d) { return QZDeleteFile(TestWide(d + "/file")); }},
        {"remove an empty folder", [](const std::string& d) { return QZRemoveDirectoryTree(TestWide(d + "/empty"), false); }},
        {"remove a folder tree", [](const std::string& d) { return QZRemoveDirectoryTree(TestWide(d + "/tree"), true); }},
        {"rename", [](const std::string& d) { return QZMoveFile(TestWide(d + "/file"), TestWide(d + "/moved")); }},
        {"rename over another", [](const std::string& d) { return QZRenameOver(TestWide(d + "/file"), TestWide(d + "/other")); }},
        {"set aside", [](const std::string& d) { return QZSetAsideFile(TestWide(d + "/file"), u".bad"); }},
    };
    // Each change runs twice: once with the folder standing, where it must succeed and alter the
    // contents, and once with the folder swapped, where it must fail with ENODEV and alter
    // nothing.
    for (bool swapped : {false, true}) {
        for (const auto& c : changes) {
            SCOPED_TRACE(std::string(c.name) + (swapped ? ", swapped" : ", standing"));
            KelvoTempDir dir;
            const std::string data = dir.Join("data"), away = dir.Join("data-away"), copy = dir.Join("data-copy");
            QZRefPtr<AppEnvironment> env(new AppEnvironment());
            env->SetDataFolder(TestWide(data));
            env->SetHoldDataFolder(true);
            ASSERT_TRUE(env->BuildLayout());
            dir.WriteFile("data/file", "old");
            // According to its case label, the safe-write case also removes this file.
            dir.WriteFile("data/file.2", "left by a crashed save");
            dir.WriteFile("data/other", "other");
            std::filesystem::create_directories(data + "/tree/a");
            std::filesystem::create_directories(data + "/empty");
            dir.WriteFile("data/tree/a/b", "b");
            if (swapped) {
                // Copying the folder, moving the original to data-away and renaming the copy into
                // place leaves the same path naming a different folder.
                std::filesystem::copy(data, copy, std::filesystem::copy_options::recursive);
                ASSERT_EQ(rename(data.c_str(), away.c_str()), 0);
                ASSERT_EQ(rename(copy.c_str(), data.c_str()), 0);
            }
            std::string before = Contents(data), beforeAway = swapped ? Contents(away) : std::string();
            // errno is cleared so that any ENODEV seen later comes from this change.
            errno = 0;
            bool done = c.change(data);
            if (swapped) {
                // errno is captured at once, because the Contents calls that follow may overwrite
                // it.
                int error = errno;
                EXPECT_FALSE(done);
                EXPECT_EQ(error, ENODEV);
                EXPECT_EQ(Contents(data), before) << "the folder put in its place changed";
                EXPECT_EQ(Contents(away), beforeAway) << "the data folder changed through its old path";
                EXPECT_TRUE(env->IsDataFolderGone());
                // Beside it, under a name that begins with the folder's, the program writes on.
                EXPECT_TRUE(QZWriteFile(TestWide(data + "2"), "x", 1));
                EXPECT_TRUE(QZCreateDirectories(TestWide(dir.Join("elsewhere/deeper"))));
            } else {
                EXPECT_TRUE(done);
                // While the folder stands, every change must leave a visible difference in its
                // contents.
                EXPECT_NE(Contents(data), before) << "nothing was done";
                EXPECT_FALSE(env->IsDataFolderGone());
            }
            env->Close();
        }
    }
}

TEST(AppEnvironmentTest, Defaults) {
    QZRefPtr<AppEnvironment> env(new AppEnvironment());
    EXPECT_TRUE(env->GetLibraryFolder().IsEmpty());
    // The default ffmpeg path is a bare command name, and the setter replaces it completely.
    EXPECT_EQ(TestUtf8(env->GetFfmpegPath()), "ffmpeg");
    env->SetFfmpegPath(QZString(u"/opt/ffmpeg/bin/ffmpeg"));
    EXPECT_EQ(TestUtf8(env->GetFfmpegPath()), "/opt/ffmpeg/bin/ffmpeg");
}

}  // namespace
