// The rescan of a folder tree whose 100,000 files did not change: listing the tree into file
// assets, loading the stored assets.db and merging (no photo file is opened), against `find`
// listing the same tree with path, size and modification time. Then assets.db of 100,000 assets
// saved and loaded, per asset, against the data-file container alone writing and reading the
// same payload.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_layout.h"
#include "bench/find_listing.h"
#include "bench/ratio_reporter.h"
#include "foundation/data_file.h"
#include "foundation/files.h"
#include "library/app_environment.h"
#include "library/assets/asset_list.h"
#include "library/assets/assets_db.h"
#include "library/assets/file_asset.h"
#include "library/indexing/scan_merge.h"
#include "library/sources/source_list.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
// 100 folders of 1000 files give 100,000 assets, the count each benchmark checks a listing or a
// load against.
constexpr int kAssets = kFolders * kFilesPerFolder;

// A tree of small files, a data folder, and the File source over the tree with its stored list.
struct Tree {
    std::string root;
    QZRefPtr<AppEnvironment> env;
    QZRefPtr<SourceList> sources;
    QZRefPtr<FileSource> source;
    // Set only at the end of the constructor, once the stored list holds every file and has been
    // saved; each early return leaves it false, and every benchmark then skips.
    bool ok = false;

    Tree() {
        char pattern[] = "/tmp/kelvo-scan-merge-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        root = pattern;
        std::string photos = root + "/photos";
        ::mkdir(photos.c_str(), 0755);
        for (int f = 0; f < kFolders; ++f) {
            std::string folder = photos + "/" + std::to_string(f);
            ::mkdir(folder.c_str(), 0755);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                std::string path = folder + "/IMG_" + std::to_string(i) + ".jpg";
                int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (fd < 0) return;
                ssize_t w = ::write(fd, path.data(), size_t(i % 64 + 1));
                ::close(fd);
                // A failed write stops the build here, so the tree counts as not made.
                if (w < 0) return;
            }
        }
        env = new AppEnvironment();
        env->SetDataFolder(QZFromUtf8ByUnit(root + "/data"));
        if (!BuildBenchLayout(env.Get())) return;
        sources = new SourceList(env);
        uint8_t id[16] = {0x25, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        source = new FileSource(sources, QZUuid::FromBytes(id), QZFromUtf8ByUnit(photos));
        sources->Add(source);
        // The tree is listed once and saved as the stored assets.db, so each later rescan merges a
        // fresh listing against an identical stored list.
        QZRefPtr<AssetList> stored = List();
        ok = stored->GetAssetCount() == kAssets && stored->Save();
        stored->Discard();
    }
    // The sources are closed before the folder they live in is removed.
    ~Tree() {
        if (sources) sources->Close();
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }

    // What a folder scan finds: one file asset per file, with its size and last-write time.
    QZRefPtr<AssetList> List() {
        QZRefPtr<AssetList> list(new AssetList(source));
        // Room for all 100,000 assets is reserved up front, so the timed listing does not grow the
        // list as it goes.
        list->ReserveAssets(kAssets);
        std::string photos = root + "/photos";
        for (int f = 0; f < kFolders; ++f) {
            std::string folder = photos + "/" + std::to_string(f);
            DIR* dir = ::opendir(folder.c_str());
            if (!dir) continue;
            while (dirent* e = ::readdir(dir)) {
                // This skips "." and ".." (and any hidden entry); the tree holds only IMG_ files,
                // so none is lost.
                if (e->d_name[0] == '.') continue;
                struct stat st {};
                // The stat is relative to the open folder's descriptor; a file that cannot be
                // stat'ed is left out, which brings the count under kAssets and fails the
                // constructor's check.
                if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) continue;
                list->AddAsset(QZRefPtr<Asset>(new FileAsset(list, kAssetMediaPhoto, kAssetFormatJpeg,
                                                             QZFromUtf8ByUnit(folder + "/" + e->d_name), int64_t(st.st_size),
                                                             QZDateTime::FromFileTime(QZFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)))));
            }
            ::closedir(dir);
        }
        return list;
    }
};

Tree& GetTree() {
    // One tree is built on first use and shared by every benchmark, so the 100,000 files are made
    // once per run and removed at exit.
    static Tree tree;
    return tree;
}

void BM_Rescan_MergeUnchanged(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    for (auto _ : state) {
        QZRefPtr<AssetList> fresh = tree.List();
        QZRefPtr<AssetList> stored = LoadAssetList(tree.source);
        // A true result from the merge means a change was found; nothing changed since the
        // constructor saved the list, so that is an error, as is a load that returns nothing.
        if (!stored || MergeScannedFolder(nullptr, stored, fresh, nullptr, nullptr))
            state.SkipWithError("the unchanged tree merged as changed");
        if (stored) stored->Discard();
        fresh->Discard();
    }
    // Each round handles kAssets files, so the items column reads as files per second.
    state.SetItemsProcessed(state.iterations() * kAssets);
}

void BM_Rescan_FindListing(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    for (auto _ : state)
        if (KelvoFindListing(tree.root + "/photos") < long(kAssets)) state.SkipWithError("find listed too little");
    state.SetItemsProcessed(state.iterations() * kAssets);
}

// Time per asset, as a rate inverted.
void PerAsset(benchmark::State& state) {
    // The value is the assets handled; kIsRate divides it by the elapsed time and kInvert turns
    // that into time per asset: 10 rounds of 200 ms over 1,000,000 assets give 2 µs per asset.
    state.counters["per_asset"] =
        benchmark::Counter(double(state.iterations()) * kAssets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AssetsDb_Save(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    // The list is loaded once outside the loop, so only Save is timed.
    QZRefPtr<AssetList> list = LoadAssetList(tree.source);
    for (auto _ : state)
        if (!list || !list->Save()) state.SkipWithError("save failed");
    if (list) list->Discard();
    PerAsset(state);
}

void BM_AssetsDb_ContainerWrite(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    QZByteBuffer payload;
    // The payload is assets.db's content as the container reads it; it is written to raw.db, so
    // the stored assets.db stays as saved.
    if (QZReadDataFile(tree.source->GetAssetsPath(), &payload) != 0) return state.SkipWithError("no assets.db");
    // Each round writes over the same file.
    QZString path = QZFromUtf8ByUnit(tree.root + "/data/raw.db");
    for (auto _ : state)
        if (!QZWriteDataFile(path, payload.GetData(), payload.GetSize())) state.SkipWithError("write failed");
    PerAsset(state);
}

void BM_AssetsDb_Load(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    for (auto _ : state) {
        // A load builds the whole list, so the count must come back as kAssets.
        QZRefPtr<AssetList> list = LoadAssetList(tree.source);
        if (!list || list->GetAssetCount() != kAssets) state.SkipWithError("load failed");
        if (list) list->Discard();
    }
    PerAsset(state);
}

void BM_AssetsDb_ContainerRead(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    for (auto _ : state) {
        // The buffer is made anew each round, so each read starts from an empty one.
        QZByteBuffer payload;
        if (QZReadDataFile(tree.source->GetAssetsPath(), &payload) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(payload.GetData());
    }
    PerAsset(state);
}

BENCHMARK(BM_Rescan_MergeUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rescan_FindListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssetsDb_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssetsDb_ContainerWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssetsDb_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssetsDb_ContainerRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // In each pair the first is timed against the second: the rescan against `find`, and
    // assets.db's save and load against the container's bare write and read of the same payload.
    return KelvoRunBenchmarksWithRatios(argc, argv,
                                        {{"BM_Rescan_MergeUnchanged", "BM_Rescan_FindListing"},
                                         {"BM_AssetsDb_Save", "BM_AssetsDb_ContainerWrite"},
                                         {"BM_AssetsDb_Load", "BM_AssetsDb_ContainerRead"}});
}
