// The serve of a stored thumbnail through the photo service, against reading the same
// thumbnail straight from the store, in one run.
//
// Service: a photo server indexes a folder of kPhotos small JPEGs of their own; a C++ phone on a
// loopback RPC connection (set up as a linked session's) asks method 11 in thumbnail mode for
// one photo after another, one request at a time, and waits for each reply. Every thumbnail is
// made, kept and served once before anything is timed: what is timed is the serve of a kept
// thumbnail, as a phone that scrolls back over its grid asks for it.
//
// Reference: the same thumbnails read from the source's thumbnail store (ThumbStore::Get, the
// record read and unscrambled), one after another on one thread, with no server, no connection
// and no check.
//
// One iteration is one thumbnail: the time column is the time of one, and the CPU column the
// CPU time of the whole process (the server's threads and the phone's) for one. The run ends
// with the ratio (above 1: the service costs more than the read).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/photo_server_bench_support.h"
#include "bench/ratio_reporter.h"
#include "foundation/startup.h"
#include "library/assets/asset.h"
#include "library/store/dyn_data.h"
#include "library/store/thumb_store.h"
#include "server/photo_server.h"
#include "server/photos/photo_service.h"

namespace {

// Enough photos that a pass over them is not one photo's bytes in the caches.
constexpr int kPhotos = 2000;
constexpr int32_t kPhotoWidth = 320;
constexpr int32_t kPhotoHeight = 240;
// The size the phone's grid asks for.
constexpr int32_t kThumbWidth = 240;
constexpr int32_t kThumbHeight = 180;
// How long the server may take to index the folder.
constexpr int kIndexWaitRounds = 12000;
constexpr useconds_t kIndexWaitStepUs = 5000;

std::string g_dir;

// The server on the photo folder and a phone linked to its photo service, for the whole run,
// with every thumbnail made, kept and served once.
class Service : public LinkedPhotoService {
public:
    Service() : LinkedPhotoService(g_dir, kPhotos, kIndexWaitRounds, kIndexWaitStepUs) {
        if (!Ready()) return;
        // The first pass makes and keeps them, the second serves them as kept.
        for (int pass = 0; pass < 2; ++pass)
            for (int i = 0; i < kPhotos; ++i)
                if (!Ask(i)) return;
        for (QZRefPtr<Asset>& asset : m_assets) {
            auto* list = asset->GetList();
            QZRefPtr<DynDataStore> dyn = list ? list->GetDynDataStore() : nullptr;
            QZRefPtr<DynRecord> record = asset->FindDynRecord();
            DynThumbRef ref;
            if (!dyn || !dyn->GetThumbStore() || !record || !record->GetThumbRef(&ref) || ref.id == 0) return;
            m_thumbs = dyn->GetThumbStore();
            m_ids.push_back(ref.id);
        }
        ok = true;
    }

    // The thumbnail of photo i through the service; false when the reply holds no picture.
    bool Ask(int i) {
        QZRefPtr<QZPendingCall> call = PostPreview(size_t(i), true, kThumbWidth, kThumbHeight);
        QZRefPtr<QZValue> result;
        return call && call->WaitResult(&result, nullptr) == 0 && IsPicture(result.Get());
    }

    // The stored thumbnail of photo i, read from the store.
    bool Read(int i, QZByteBuffer* out) { return m_thumbs->Get(m_ids[size_t(i)], out) && !out->IsEmpty(); }

    bool ok = false;

private:
    ThumbStore* m_thumbs = nullptr;
    std::vector<uint32_t> m_ids;
};

Service* g_service = nullptr;

Service* GetService(benchmark::State& state) {
    if (!g_service) g_service = new Service();
    if (!g_service->ok) state.SkipWithError("the service could not be reached or a thumbnail was not kept");
    return g_service->ok ? g_service : nullptr;
}

void BM_StoredThumbnail_ServedByTheService(benchmark::State& state) {
    Service* service = GetService(state);
    if (!service) return;
    int i = 0;
    for (auto _ : state) {
        if (!service->Ask(i)) return state.SkipWithError("a thumbnail did not come");
        i = (i + 1) % kPhotos;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_StoredThumbnail_ReadFromTheStore(benchmark::State& state) {
    Service* service = GetService(state);
    if (!service) return;
    QZByteBuffer bytes;
    int i = 0;
    for (auto _ : state) {
        if (!service->Read(i, &bytes)) return state.SkipWithError("a thumbnail could not be read");
        i = (i + 1) % kPhotos;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

// How Google Benchmark names the runs of these settings.
const std::string kSuffix = "/min_time:2.000/min_warmup_time:0.500/process_time/real_time";

BENCHMARK(BM_StoredThumbnail_ServedByTheService)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinWarmUpTime(0.5)
    ->MinTime(2);
BENCHMARK(BM_StoredThumbnail_ReadFromTheStore)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinWarmUpTime(0.5)
    ->MinTime(2);

int main(int argc, char** argv) {
    QZInitialize();
    char pattern[] = "/tmp/kelvo-stored-thumbnail-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_dir = pattern;
    int rc = 1;
    if (MakeBenchPhotos(g_dir, kPhotos, kPhotoWidth, kPhotoHeight, 1)) {
        rc = KelvoRunBenchmarksWithRatios(argc, argv, "BM_StoredThumbnail_ReadFromTheStore" + kSuffix,
                                          {"BM_StoredThumbnail_ServedByTheService" + kSuffix});
    } else {
        std::fprintf(stderr, "stored_thumbnail_bench: the photos could not be made\n");
    }
    delete g_service;
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    QZShutdown();
    return rc;
}
