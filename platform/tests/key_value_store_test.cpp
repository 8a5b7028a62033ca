/*
 * Exercises a file-backed store of backslash-separated key paths that holds typed byte values
 * under names; key paths and names match regardless of case. One instance opened writable and
 * another opened read-only (second constructor argument true) share the same file, so each test
 * writes through one and reads back through the other. Damaged files must read as empty and stay
 * byte-for-byte unchanged. Writes go through a ".tmp" file beside the store, which must replace a
 * leftover link rather than write through it. Separate instances writing at once must lose no
 * change.
 */
#include "platform/key_value_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/temp_dir.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Stores the text's bytes under value type 1, the type later checked in v.type.
bool SetText(KeyValueStore& store, const std::string& key, const std::string& name,
             const std::string& text) {
    return store.SetValue(key, name, 1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(KeyValueStoreTest, KeysAndValuesSurviveInTheFile) {
    KelvoTempDir dir;
    // The parent folders do not exist yet, so the first write must create them.
    std::string file = dir.Join("sub/folder/store.dat");
    KeyValueStore store(file, false);
    // The empty path is the root key, present even in a store that has never been written.
    EXPECT_TRUE(store.HasKey(""));
    EXPECT_FALSE(store.HasKey("A"));
    EXPECT_FALSE(SetText(store, "A", "v", "x"));  // the key must exist first
    ASSERT_TRUE(store.CreateKey("A\\B\\C"));
    // Creating "A\\B\\C" also creates "A" and "A\\B", and a lookup in another case still finds
    // them.
    EXPECT_TRUE(store.HasKey("a"));
    EXPECT_TRUE(store.HasKey("A\\b"));
    EXPECT_TRUE(SetText(store, "a\\b\\c", "Name", "first"));
    EXPECT_TRUE(SetText(store, "A\\B\\C", "NAME", "second"));  // same value, replaced
    EXPECT_TRUE(SetText(store, "", "top", ""));

    KeyValueStore again(file, true);
    StoredValue v;
    ASSERT_TRUE(again.GetValue("A\\B\\C", "name", &v));
    EXPECT_EQ(v.type, 1u);
    EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "second");
    EXPECT_TRUE(again.GetValue("", "TOP", &v));
    EXPECT_TRUE(v.data.empty());
    // A null output pointer only tests existence; "A\\B" exists as a key but holds no value named
    // "name".
    EXPECT_FALSE(again.GetValue("A\\B", "name", nullptr));
    EXPECT_FALSE(SetText(again, "A", "v", "x"));  // read-only
    EXPECT_FALSE(again.DeleteValue("A\\B\\C", "name"));

    EXPECT_TRUE(store.DeleteValue("A\\B\\C", "name"));
    EXPECT_FALSE(store.DeleteValue("A\\B\\C", "name"));
    // The read-only instance sees a deletion made after it was opened, so reads follow the file as
    // it is now.
    EXPECT_FALSE(again.GetValue("A\\B\\C", "name", nullptr));
    // Leading, trailing or doubled separators make an empty segment, which is invalid.
    for (const char* bad : {"\\A", "A\\", "A\\\\B"}) {
        EXPECT_FALSE(KeyValueStore::IsValidKeyPath(bad)) << bad;
        EXPECT_FALSE(store.CreateKey(bad)) << bad;
    }
}

TEST(KeyValueStoreTest, DamagedFilesAreReadAsEmptyAndNeverOverwritten) {
    KelvoTempDir dir;
    std::string file = dir.Join("store.dat");
    {
        KeyValueStore store(file, false);
        ASSERT_TRUE(store.CreateKey("Key"));
        ASSERT_TRUE(SetText(store, "Key", "value", "some text"));
    }
    const std::string good = ReadFile(file);
    // Every shorter prefix, and a few bytes changed in the length fields, is damage.
    for (size_t n = 1; n < good.size(); ++n) {
        std::string cut = good.substr(0, n);
        dir.WriteFile("store.dat", cut);
        // A store opened on a truncated copy sees no keys and refuses writes, so the damaged bytes
        // are never replaced.
        KeyValueStore store(file, false);
        EXPECT_FALSE(store.HasKey("Key")) << n;
        EXPECT_FALSE(SetText(store, "Key", "other", "y")) << n;
        EXPECT_EQ(ReadFile(file), cut) << n;
    }
    std::string huge = good;
    huge[8] = '\xff';  // the first key's length
    dir.WriteFile("store.dat", huge);
    // An impossible length or one trailing byte makes the whole file count as damaged too.
    EXPECT_FALSE(KeyValueStore(file, true).HasKey("Key"));
    dir.WriteFile("store.dat", good + "x");
    EXPECT_FALSE(KeyValueStore(file, true).HasKey("Key"));
    dir.WriteFile("store.dat", good);
    // Restoring the intact bytes shows that the damage itself caused each failure above.
    EXPECT_TRUE(KeyValueStore(file, true).GetValue("Key", "value", nullptr));
}

TEST(KeyValueStoreTest, ALeftoverTemporaryFileIsReplacedNotWrittenThrough) {
    KelvoTempDir dir;
    std::string file = dir.Join("store.dat");
    std::string outside = dir.WriteFile("outside", "untouched");
    // The leftover temporary name is a symbolic link to another file, whose contents must stay as
    // they were.
    ASSERT_EQ(::symlink(outside.c_str(), (file + ".tmp").c_str()), 0);
    KeyValueStore store(file, false);
    ASSERT_TRUE(store.CreateKey("Key"));
    EXPECT_EQ(ReadFile(outside), "untouched");
    EXPECT_TRUE(KeyValueStore(file, true).HasKey("Key"));

    // A stale one readable by others does not pass its mode on to the store.
    dir.WriteFile("store.dat.tmp", "stale");
    ASSERT_EQ(::chmod((file + ".tmp").c_str(), 0644), 0);
    // The stale temporary file is 0644, yet the store file must end up 0600 after this write.
    ASSERT_TRUE(SetText(store, "Key", "secret", "x"));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KeyValueStoreTest, ConcurrentWritersKeepEveryChange) {
    KelvoTempDir dir;
    std::string file = dir.Join("store.dat");
    ASSERT_TRUE(KeyValueStore(file, false).CreateKey("Shared"));
    constexpr int kWriters = 4, kEach = 15;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Each writer opens its own instance, so each write has to merge with changes the
            // other writers made.
            KeyValueStore store(file, false);
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(SetText(store, "Shared", std::to_string(w) + "-" + std::to_string(i), "v"));
        });
    }
    for (auto& t : writers) t.join();
    KeyValueStore store(file, true);
    // All 4 × 15 = 60 names must be present, one for each write that succeeded.
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(store.GetValue("Shared", std::to_string(w) + "-" + std::to_string(i), nullptr));
}

}  // namespace
