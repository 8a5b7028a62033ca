#include <gtest/gtest.h>

#include "foundation/testing/wait_for.h"
#include "library/indexing/source_handler.h"
#include "library/tests/asset_list_fixture.h"

namespace {

class StoredListLoaderTest : public AssetListFixture {
protected:
    void SetUp() override {
        AssetListFixture::SetUp();
        m_handler = new FileSourceHandler(nullptr);
        ASSERT_TRUE(m_handler->Init(m_file));
    }
    void TearDown() override {
        m_handler->Close();
        AssetListFixture::TearDown();
    }

    QZRefPtr<StoredListLoader> StartLoader() {
        QZRefPtr<StoredListLoader> loader(new StoredListLoader(m_handler, m_file));
        EXPECT_TRUE(loader->Start());
        return loader;
    }

    QZRefPtr<FileSourceHandler> m_handler;
};

TEST_F(StoredListLoaderTest, TakesTheStoredListOrNothing) {
    EXPECT_FALSE(StartLoader()->Take()) << "no list stored yet";

    QZRefPtr<AssetList> saved = MakeList(m_file, 5, false);
    ASSERT_TRUE(saved->Save());
    QZRefPtr<AssetList> taken = Keep(StartLoader()->Take());
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->GetAssetCount(), 5);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(taken->GetAssets()[i]->GetKey(), saved->GetAssets()[i]->GetKey());
        EXPECT_EQ(taken->GetAssets()[i]->GetList(), taken.Get());
    }
    // The loader opened the source's shared store, which the handler now gives out.
    EXPECT_TRUE(m_handler->GetSharedHdrStore());
}

// Dropped before or after its read ended, a loader discards what it read (the leak check of
// the sanitizer builds sees a list that was not).
TEST_F(StoredListLoaderTest, ADroppedLoaderDiscardsItsList) {
    ASSERT_TRUE(MakeList(m_file, 300, false)->Save());
    StartLoader()->Drop();
    QZRefPtr<StoredListLoader> ended = StartLoader();
    ASSERT_TRUE(WaitFor([&] { return !ended->IsRunning(); }));
    ended->Drop();
    EXPECT_FALSE(ended->Take());
}

}  // namespace
