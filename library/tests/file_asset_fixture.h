// A File source in a test's own folder, with its asset list and "hdr" store, and the scan of
// one file of it: what the file asset tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include "foundation/testing/temp_dir.h"
#include "library/assets/asset_list.h"
#include "library/assets/file_asset.h"
#include "library/store/metadata_store.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "library/tests/test_environment.h"

// The XMP namespace, and that of the phone's adjustment settings, whose packet carries a crop.
inline constexpr char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";
inline constexpr char kAppleNamespace[] = "http://ns.apple.com/adjustment-settings/1.0/";

// 2021-03-04 05:06:07 UTC, the last-write time the fixture gives its files.
inline constexpr int64_t kFixtureMtime = 1614834367;

class FileAssetFixture : public testing::Test {
protected:
    void SetUp() override {
        m_env = MakeTestEnvironment(m_dir.Join("data"));
        ASSERT_TRUE(m_env);
        m_sources = QZMakeRef<SourceList>(m_env.Get());
        uint8_t id[16];
        for (int i = 0; i < 16; ++i) id[i] = uint8_t(0x31 + i);
        m_source = new FileSource(m_sources, QZUuid::FromBytes(id), TestWide(m_dir.Path()));
        m_list = QZMakeRef<AssetList>(m_source.Get());
        m_hdr = new HdrStore(TestWide(m_dir.Join("hdr")));
        ASSERT_TRUE(m_hdr->Open());
        m_list->SetHdrStore(m_hdr);
    }
    void TearDown() override {
        m_hdr->Close();
        m_source->Detach();
    }

    // Writes the file with the fixture's last-write time; its path.
    std::string Put(const std::string& name, const std::string& bytes) {
        std::string path = m_dir.WriteFile(name, bytes);
        struct timeval times[2] = {{kFixtureMtime, 0}, {kFixtureMtime, 0}};
        EXPECT_EQ(utimes(path.c_str(), times), 0);
        return path;
    }

    // The folder scan's asset of a file already in place.
    QZRefPtr<FileAsset> Make(const std::string& path, uint32_t format) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        uint32_t media = format == kAssetFormatVideo ? kAssetMediaVideo : kAssetMediaPhoto;
        return QZMakeRef<FileAsset>(m_list.Get(), media, format, TestWide(path), int64_t(st.st_size),
                                    QZDateTime::FromTicks(uint64_t(QZDateTime::kUnixEpochTicks +
                                                                   kFixtureMtime * QZDateTime::kTicksPerSecond),
                                                          QZDateTime::kUtc));
    }

    // Writes and scans; the asset, whatever the scan answered (into *ok when given).
    QZRefPtr<FileAsset> Scan(const std::string& name, const std::string& bytes, uint32_t format, bool* ok = nullptr) {
        QZRefPtr<FileAsset> asset = Make(Put(name, bytes), format);
        bool scanned = asset->Prepare(nullptr, 0);
        if (ok) *ok = scanned;
        return asset;
    }

    KelvoTempDir m_dir;
    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<SourceList> m_sources;
    QZRefPtr<FileSource> m_source;
    QZRefPtr<AssetList> m_list;
    QZRefPtr<HdrStore> m_hdr;
};
