// The known-servers file of the link client is saved through the safe write: a save the disk
// refuses keeps the old file whole and leaves nothing beside it, and a leftover temporary in
// the old fixed place is cleared, never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/testing/file_size_limit.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/temp_dir.h"
#include "server/peers/link_client.h"
#include "server/dnssd/service_description.h"

namespace {

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Content(const std::string& path) {
    QZByteBuffer b;
    if (!QZReadFile(KelvoWidePath(path), &b)) return "<missing>";
    return std::string(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetSize()));
}

TEST(LinkClientSaveTest, ARefusedSaveKeepsTheOldFileAndALeftoverIsNeverWrittenThrough) {
    KelvoTempDir dir;
    std::string file = dir.Join("known_servers.cfg");
    QZRefPtr<QZLinkClient> client = new QZLinkClient();
    ASSERT_TRUE(client->Init(KelvoWidePath(file), new ServiceDescription()));
    ASSERT_TRUE(client->SaveKnownServers());
    std::string saved = Content(file);
    ASSERT_NE(saved, "<missing>");

    {
        KelvoFileSizeLimit limit(1);
        EXPECT_FALSE(client->SaveKnownServers());
    }
    EXPECT_EQ(Content(file), saved);
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"known_servers.cfg"});

    std::string outside = dir.WriteFile("outside", "untouched");
    ASSERT_EQ(::symlink(outside.c_str(), (file + ".2").c_str()), 0);
    ASSERT_TRUE(client->SaveKnownServers());
    EXPECT_EQ(Content(outside), "untouched");
    EXPECT_EQ(Content(file), saved);
    EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"known_servers.cfg", "outside"}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    client->Close();
}

}  // namespace
