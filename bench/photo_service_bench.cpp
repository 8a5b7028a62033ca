// Previews per second through the photo service against the bare preview path, in one run.
//
// Service: a photo server indexes a folder of 12-megapixel JPEGs; a C++ phone on a loopback RPC
// connection (set up as a linked session's) asks method 11 for 512 x 384 previews, a few at a
// time as a phone scrolling a grid does, and waits for every reply. Bare path: the same files
// read, decoded at the DCT scale chosen for 512 x 384, scaled to exactly that size and encoded
// at quality 80 with the fast DCT, with no server, no lock and no connection. The run ends with
// the ratio (above 1: the service is slower per preview).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/preview_path.h"
#include "bench/ratio_reporter.h"
#include "foundation/files.h"
#include "foundation/startup.h"
#include "foundation/task_queue.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/source.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "server/photo_server.h"
#include "server/photo_service.h"
#include "server/photo_session_listener.h"

namespace {

constexpr int32_t kPhotoWidth = 4000;
constexpr int32_t kPhotoHeight = 3000;
constexpr int32_t kPreviewWidth = 512;
constexpr int32_t kPreviewHeight = 384;
constexpr int kPhotos = 4;
// Previews asked before waiting for their replies.
constexpr int kInFlight = 4;

std::string g_dir;

QZString Wide(const std::string& utf8) {
    QZString out;
    out.AssignUtf8(utf8.c_str(), int32_t(utf8.size()));
    return out;
}

std::string PhotoPath(int i) { return g_dir + "/photos/photo" + std::to_string(i) + ".jpg"; }

// Photo-like detail, different per file.
bool MakePhotos() {
    if (::mkdir((g_dir + "/photos").c_str(), 0755) != 0) return false;
    for (int i = 0; i < kPhotos; ++i) {
        QZRefPtr<QZPicture> photo = QZCreatePicture(kQZFormatRGB, kPhotoWidth, kPhotoHeight);
        if (!photo) return false;
        uint32_t seed = 12345u + uint32_t(i);
        for (int32_t y = 0; y < kPhotoHeight; ++y) {
            uint8_t* row = photo->GetRow(y);
            for (int32_t x = 0; x < kPhotoWidth * 3; ++x) {
                seed = seed * 1664525u + 1013904223u;
                row[x] = uint8_t((x / 3 * 200 / kPhotoWidth) + (y * 50 / kPhotoHeight) + (seed >> 28) + i * 5);
            }
        }
        std::string jpeg = jpegtest::EncodeToString(photo.Get(), 90);
        FILE* f = std::fopen(PhotoPath(i).c_str(), "wb");
        if (jpeg.empty() || !f || std::fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size()) return false;
        std::fclose(f);
        struct timeval times[2] = {{1600000000 + i * 3600, 0}, {1600000000 + i * 3600, 0}};
        ::utimes(PhotoPath(i).c_str(), times);
    }
    return true;
}

// Baseline, fast DCT, not optimised, quality 80: what the service encodes with.
QZJpegEncodeOptions PreviewOptions() {
    QZJpegEncodeOptions options;
    options.quality = 80;
    options.fastDct = true;
    options.progressive = false;
    options.optimize = false;
    return options;
}

void BM_Preview_BarePath(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        for (int k = 0; k < kInFlight; ++k) {
            QZByteBuffer file;
            QZRefPtr<QZPicture> preview =
                QZReadFile(Wide(PhotoPath(i++ % kPhotos)), &file)
                    ? DecodeAndScalePreview(std::vector<uint8_t>(file.GetData(), file.GetData() + file.GetSize()),
                                            kPreviewWidth, kPreviewHeight)
                    : nullptr;
            std::string jpeg = preview ? jpegtest::EncodeToString(preview.Get(), PreviewOptions()) : std::string();
            if (jpeg.empty()) {
                state.SkipWithError("the preview could not be made");
                return;
            }
            benchmark::DoNotOptimize(jpeg.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kInFlight);
}
BENCHMARK(BM_Preview_BarePath)->Unit(benchmark::kMillisecond)->UseRealTime();

class ServiceProxy : public QZRemoteObject {};
class ServiceProxyFactory : public QZProxyFactory {
public:
    ServiceProxyFactory() : QZProxyFactory(PhotoServiceClassId) {}
    QZRefPtr<QZRemoteObject> CreateInstance() override { return QZMakeRef<ServiceProxy>(); }
};

void BM_Preview_ThroughTheService(benchmark::State& state) {
    QZRefPtr<AppEnvironment> env(new AppEnvironment());
    env->SetDataFolder(Wide(g_dir + "/data"));
    PhotoServerSettings settings;
    settings.linkPort = 0;
    settings.videoPort = 0;
    settings.announce = false;
    QZRefPtr<PhotoServer> server = env->BuildLayout() ? PhotoServer::Create(env.Get(), settings) : nullptr;
    if (!server) {
        state.SkipWithError("no photo server");
        return;
    }
    QZRefPtr<SourceList> sources = server->GetSourceList();
    server->BeginChange(true);
    sources->Add(new FileSource(sources.Get(), QZUuid::NewRandomVersion4(), Wide(g_dir + "/photos")));
    server->GetLibrary()->RebuildHandlers();
    server->EndChange(true);
    std::vector<AssetId> ids;
    for (int round = 0; round < 6000 && int(ids.size()) < kPhotos; ++round) {
        QZTaskQueue::RunPending();
        QZRefPtr<PhotoLibrary> library = server->GetLibrary();
        PhotoLibraryIndexLock hold(library.Get());
        const QZArray<Asset*>* merged = library->GetMergedAssets();
        if (merged && merged->Count() == kPhotos)
            for (int32_t i = 0; i < merged->Count(); ++i) ids.push_back((*merged)[i]->GetId());
        else
            usleep(5000);
    }

    LoopbackPair pair;
    {
        RpcEndpoint serverEnd(std::exchange(pair.peer, kQZNoSocket));
        RpcEndpoint phone(std::exchange(pair.local, kQZNoSocket));
        QZRefPtr<QZRemoteObject> service;
        if (int(ids.size()) != kPhotos || !serverEnd.Open() || !AttachPhotoService(serverEnd.GetConnection(), server) ||
            !serverEnd.Start() || !phone.Open() ||
            !phone.GetConnection()->RegisterProxyFactory(new ServiceProxyFactory()) || !phone.Start() ||
            phone.GetConnection()->CallSync(PhotoServiceClassId, nullptr, &service, nullptr) != 0) {
            state.SkipWithError("the service could not be reached");
        } else {
            int next = 0;
            for (auto _ : state) {
                QZRefPtr<QZPendingCall> calls[kInFlight];
                for (auto& call : calls) {
                    QZRefPtr<QZRpcArguments> args(new QZRpcArguments());
                    auto* id = new QZBlob();
                    id->SetBytes(ids[size_t(next++ % kPhotos)].Bytes(), 16);
                    args->Add(id);
                    args->Add(QZValue::NewBool(false));
                    args->Add(QZValue::NewPair(kPreviewWidth, kPreviewHeight));
                    service->PostCall(kPhotoMethodPreview, args.Get(), 0, &call);
                }
                for (auto& call : calls) {
                    QZRefPtr<QZValue> result;
                    if (!call || call->WaitResult(&result, nullptr) != 0 || !result) {
                        state.SkipWithError("a preview did not come");
                        break;
                    }
                }
            }
            state.SetItemsProcessed(int64_t(state.iterations()) * kInFlight);
        }
        phone.Close();
        serverEnd.Close();
    }
    server->Shutdown();
    QZTaskQueue::RunPending();
}
BENCHMARK(BM_Preview_ThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QZInitialize();
    char pattern[] = "/tmp/kelvo-photo-service-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_dir = pattern;
    int rc = 1;
    if (MakePhotos()) {
        // Both make kInFlight previews per iteration.
        rc = KelvoRunBenchmarksWithRatios(argc, argv,
                                          {{"BM_Preview_ThroughTheService/real_time", "BM_Preview_BarePath/real_time"}});
    } else {
        std::fprintf(stderr, "photo_service_bench: the photos could not be made\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    QZShutdown();
    return rc;
}
