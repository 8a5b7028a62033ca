// What the guard of the data folder costs the writes under it: every save, file creation and
// removal there first looks at the folder's path (one statx). A save of a 64 KB file (the size
// of a record store's index for a few thousand thumbnails) and an open of a store's data file,
// as a flush does them, in a guarded folder against the same in a folder beside it that is not
// guarded, in the same run; and the look alone. Both folders are made in one temporary folder,
// removed at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "platform/file_io.h"
#include "platform/folder_identity.h"

namespace {

constexpr int32_t kSaveSize = 64 * 1024;

struct Folders {
    std::string top, guarded, beside;
    QZFolderIdentity identity;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSaveSize, 0x5a);

    Folders() {
        const char* tmp = std::getenv("TMPDIR");
        top = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvo-guard-bench-XXXXXX";
        if (!::mkdtemp(top.data())) return;
        guarded = top + "/data";
        beside = top + "/beside";
        std::filesystem::create_directories(guarded);
        std::filesystem::create_directories(beside);
        if (identity.Take(guarded)) GuardWritesUnder(identity);
    }
    ~Folders() {
        StopGuardingWrites(guarded);
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
    }
};

Folders& TheFolders() {
    static Folders folders;
    return folders;
}

void Save(benchmark::State& state, const std::string& folder) {
    const QZString path = QZPathFromNative(folder + "/index");
    const auto& bytes = TheFolders().bytes;
    for (auto _ : state) {
        if (!QZSafeWriteFile(path, bytes.data(), int32_t(bytes.size()))) state.SkipWithError("the save failed");
    }
}

void Open(benchmark::State& state, const std::string& folder) {
    const QZString path = QZPathFromNative(folder + "/data");
    for (auto _ : state) {
        QZFile file;
        if (!file.OpenForUpdate(path)) state.SkipWithError("the open failed");
    }
}

void BM_Save_Guarded(benchmark::State& state) { Save(state, TheFolders().guarded); }
void BM_Save_Unguarded(benchmark::State& state) { Save(state, TheFolders().beside); }
void BM_Open_Guarded(benchmark::State& state) { Open(state, TheFolders().guarded); }
void BM_Open_Unguarded(benchmark::State& state) { Open(state, TheFolders().beside); }
void BM_Look_Folder(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TheFolders().identity.Check());
}

BENCHMARK(BM_Save_Guarded);
BENCHMARK(BM_Save_Unguarded);
BENCHMARK(BM_Open_Guarded);
BENCHMARK(BM_Open_Unguarded);
BENCHMARK(BM_Look_Folder);

}  // namespace

int main(int argc, char** argv) {
    return KelvoRunBenchmarksWithRatios(argc, argv,
                                        {{"BM_Save_Guarded", "BM_Save_Unguarded"}, {"BM_Open_Guarded", "BM_Open_Unguarded"}});
}
