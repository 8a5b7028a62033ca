// Previews and thumbnails through the photo service against the bare path on the same CPUs, and
// previews against vipsthumbnail, in one run.
//
// Service: a photo server indexes a folder of 12-megapixel JPEGs without camera thumbnails; a
// C++ phone on a loopback RPC connection (set up as a linked session's) asks method 11 for every
// photo once per iteration, keeping a few requests outstanding as a phone scrolling a grid does,
// and waits for every reply. Previews are 512 x 384; thumbnails are made on demand (each pass
// forgets the thumbnails of the pass before, outside the timing).
//
// Bare path: the same files read (into buffers kept from one iteration to the next), decoded at
// the DCT scale chosen for the size as the service decodes, scaled to exactly that size
// (previews) or halved while twice the size fits (thumbnails) and encoded as the service
// encodes, on as many threads as the service's preview pool has, with no server, no lock and no
// connection.
//
// vipsthumbnail: one process over the same files (its time includes starting the program, which
// is how it is used). The run ends with the ratios (above 1: ours is slower).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/preview_path.h"
#include "bench/photo_server_bench_support.h"
#include "bench/ratio_reporter.h"
#include "bench/run_tool.h"
#include "foundation/startup.h"
#include "foundation/task_queue.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/assets/asset_render.h"
#include "library/store/dyn_data.h"
#include "library/sources/source.h"
#include "library/thumbnail_maker.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "server/photo_server.h"
#include "server/photos/photo_service.h"
#include "server/photos/photo_replies.h"
#include "server/photos/photo_worker_pool.h"

namespace {

constexpr int32_t kPhotoWidth = 4000;
constexpr int32_t kPhotoHeight = 3000;
constexpr int32_t kPreviewWidth = 512;
constexpr int32_t kPreviewHeight = 384;
constexpr int32_t kThumbWidth = 240;
constexpr int32_t kThumbHeight = 180;
constexpr int kPhotos = 8;
// Requests the phone keeps outstanding.
constexpr size_t kInFlight = 4;
constexpr const char* kVipsThumbnail = "/usr/bin/vipsthumbnail";

std::string g_dir;

std::string PhotoPath(int i) { return BenchPhotoPath(g_dir, i); }


// Each pool thread reads its files into a buffer of its own, kept across iterations: the bare
// path pays for the bytes it reads, not for fresh memory to hold them.
std::vector<uint8_t> g_fileBuffers[kPhotoPreviewWorkers];

const std::vector<uint8_t>& ReadFile(const std::string& path, int thread) {
    std::vector<uint8_t>& buffer = g_fileBuffers[thread];
    buffer.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        buffer.resize(size_t(st.st_size));
        if (::pread(fd, buffer.data(), buffer.size(), 0) != ssize_t(buffer.size())) buffer.clear();
    }
    if (fd >= 0) ::close(fd);
    return buffer;
}

// As many threads as the service's preview pool has, started once and kept, as its workers are;
// each round shares the photos out among them.
class BarePool {
public:
    BarePool() {
        for (int t = 0; t < kPhotoPreviewWorkers; ++t) m_threads.emplace_back([this, t] { Work(t); });
    }
    ~BarePool() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_threads) t.join();
    }

    // Every photo made once; false when one was not made.
    bool Round(bool (*make)(int photo, int thread)) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_make = make;
        m_next = 0;
        m_done = 0;
        m_ok = true;
        m_wake.notify_all();
        m_finished.wait(hold, [this] { return m_done == kPhotos; });
        return m_ok;
    }

private:
    void Work(int thread) {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_wake.wait(hold, [&] { return m_stop || m_next < kPhotos; });
            if (m_stop) return;
            const int photo = m_next++;
            hold.unlock();
            const bool ok = m_make(photo, thread);
            hold.lock();
            m_ok = m_ok && ok;
            if (++m_done == kPhotos) m_finished.notify_one();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake, m_finished;
    bool (*m_make)(int, int) = nullptr;
    int m_next = kPhotos;  // none to take until a round begins
    int m_done = 0;
    bool m_ok = true;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

bool BarePreview(int i, int thread) {
    QZRefPtr<QZPicture> preview =
        DecodeAndScalePreview(ReadFile(PhotoPath(i), thread), kPreviewWidth, kPreviewHeight);
    QZByteBuffer jpeg;
    return preview && EncodeJpegToBuffer(preview, kPhotoPreviewQuality, &jpeg, nullptr, nullptr);
}

bool BareThumbnail(int i, int thread) {
    QZRefPtr<QZPicture> thumb = DecodeAtPreviewScale(ReadFile(PhotoPath(i), thread), kThumbWidth, kThumbHeight);
    while (thumb && thumb->Width() / 2 >= kThumbWidth && thumb->Height() / 2 >= kThumbHeight)
        if (!thumb->Halve()) return false;
    QZByteBuffer jpeg;
    return thumb && EncodeJpegToBuffer(thumb, kPreviewJpegQuality, &jpeg, nullptr, nullptr);
}

void BM_Preview_BarePath(benchmark::State& state) {
    BarePool pool;
    for (auto _ : state)
        if (!pool.Round(BarePreview)) return state.SkipWithError("a preview could not be made");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPhotos);
}

void BM_Thumbnail_BarePath(benchmark::State& state) {
    BarePool pool;
    for (auto _ : state)
        if (!pool.Round(BareThumbnail)) return state.SkipWithError("a thumbnail could not be made");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPhotos);
}

void BM_Preview_Vipsthumbnail(benchmark::State& state) {
    std::vector<std::string> args = {kVipsThumbnail};
    for (int i = 0; i < kPhotos; ++i) args.push_back(PhotoPath(i));
    for (const char* more : {"-s", "512x384", "-o"}) args.push_back(more);
    args.push_back(g_dir + "/vips-%s.jpg[Q=80]");
    for (auto _ : state) KelvoRunTool(args);
    state.SetItemsProcessed(int64_t(state.iterations()) * kPhotos);
}

// The server on the photo folder and a phone linked to its photo service, for the whole run.
class Service : public LinkedPhotoService {
public:
    Service() : LinkedPhotoService(g_dir, kPhotos, 6000, 5000) { ok = Ready(); }

    // Every photo asked once, kInFlight requests outstanding; false when a reply has no picture.
    bool AskAll(bool thumbnail, int32_t width, int32_t height) {
        std::deque<QZRefPtr<QZPendingCall>> calls;
        size_t next = 0;
        while (next < m_assets.size() || !calls.empty()) {
            while (next < m_assets.size() && calls.size() < kInFlight)
                calls.push_back(PostPreview(next++, thumbnail, width, height));
            QZRefPtr<QZValue> result;
            if (!calls.front() || calls.front()->WaitResult(&result, nullptr) != 0 || !IsPicture(result.Get()))
                return false;
            calls.pop_front();
        }
        return true;
    }

    // Drops the kept thumbnails, so that the next thumbnail requests make them again.
    void ForgetThumbnails() {
        for (QZRefPtr<Asset>& asset : m_assets)
            if (QZRefPtr<DynRecord> record = asset->FindDynRecord()) record->ForgetThumbnail();
    }

    // Photos whose thumbnail is kept: each forgotten one counts again only once it was made.
    int KeptThumbnails() {
        int kept = 0;
        for (QZRefPtr<Asset>& asset : m_assets) {
            QZRefPtr<DynRecord> record = asset->FindDynRecord();
            DynThumbRef ref;
            if (record && record->GetThumbRef(&ref) && ref.id != 0) ++kept;
        }
        return kept;
    }

    bool ok = false;
};

Service* g_service = nullptr;

Service* GetService(benchmark::State& state) {
    if (!g_service) g_service = new Service();
    if (!g_service->ok) state.SkipWithError("the service could not be reached");
    return g_service->ok ? g_service : nullptr;
}

void BM_Preview_ThroughTheService(benchmark::State& state) {
    Service* service = GetService(state);
    if (!service) return;
    for (auto _ : state)
        if (!service->AskAll(false, kPreviewWidth, kPreviewHeight))
            return state.SkipWithError("a preview did not come");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPhotos);
}

void BM_Thumbnail_MadeThroughTheService(benchmark::State& state) {
    Service* service = GetService(state);
    if (!service) return;
    for (auto _ : state) {
        state.PauseTiming();
        service->ForgetThumbnails();
        state.ResumeTiming();
        if (!service->AskAll(true, kThumbWidth, kThumbHeight)) return state.SkipWithError("a thumbnail did not come");
        state.PauseTiming();
        const bool made = service->KeptThumbnails() == kPhotos;
        state.ResumeTiming();
        if (!made) return state.SkipWithError("a thumbnail was not made and kept");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPhotos);
}

}  // namespace

// How Google Benchmark names the runs of these settings.
const std::string kWarmSuffix = "/min_time:4.000/min_warmup_time:1.000/real_time";

// Several iterations each, after a warm-up: the first pass of a path pays for its threads' and
// buffers' first memory, which is not what is compared.
BENCHMARK(BM_Preview_BarePath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1)->MinTime(4);
BENCHMARK(BM_Preview_ThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1)->MinTime(4);
BENCHMARK(BM_Preview_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4);
BENCHMARK(BM_Thumbnail_BarePath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1)->MinTime(4);
BENCHMARK(BM_Thumbnail_MadeThroughTheService)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(1)
    ->MinTime(4);

int main(int argc, char** argv) {
    QZInitialize();
    char pattern[] = "/tmp/kelvo-photo-service-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_dir = pattern;
    int rc = 1;
    if (MakeBenchPhotos(g_dir, kPhotos, kPhotoWidth, kPhotoHeight, 5)) {
        // Every benchmark makes kPhotos pictures per iteration.
        rc = KelvoRunBenchmarksWithRatios(
            argc, argv,
            {{"BM_Preview_ThroughTheService" + kWarmSuffix, "BM_Preview_BarePath" + kWarmSuffix},
             {"BM_Preview_ThroughTheService" + kWarmSuffix, "BM_Preview_Vipsthumbnail/min_time:4.000/real_time"},
             {"BM_Thumbnail_MadeThroughTheService" + kWarmSuffix, "BM_Thumbnail_BarePath" + kWarmSuffix}});
    } else {
        std::fprintf(stderr, "photo_service_bench: the photos could not be made\n");
    }
    delete g_service;
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    QZShutdown();
    return rc;
}
