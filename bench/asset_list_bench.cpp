// The asset list of a library of 100,000 photos through the photo service, against writing the
// same records into memory, in one run; and the resident memory the server keeps once the lists
// are dropped.
//
// Service: a photo server restarts on a data folder whose assets.db already holds a tree of
// 100,000 small files (100 folders of 1,000), so that the rescan opens no file; a C++ phone in a
// child process (this program run with --phone), on a loopback RPC connection set up as a linked
// session's, asks method 10 for the list and drops the reply. The CPU column is this process's
// alone: the server's threads, not the phone's reading of the reply. Bare records: the merged
// assets' records written into a value writer under the index lock and handed to a blob, as the
// reply holds them. The run ends with the ratio (above 1: the service is slower) and the counter
// rss_kept_mb: the server's resident memory after the last list was dropped less before the
// first was asked.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "bench/bench_layout.h"
#include "bench/photo_server_bench_support.h"
#include "bench/ratio_reporter.h"
#include "foundation/files.h"
#include "foundation/startup.h"
#include "foundation/task_queue.h"
#include "library/app_environment.h"
#include "library/assets/asset_list.h"
#include "library/assets/file_asset.h"
#include "library/photo_library.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "server/photo_server.h"
#include "server/photos/photo_service.h"

extern char** environ;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kAssets = kFolders * kFilesPerFolder;
constexpr uint8_t kSourceId[16] = {0x53, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The photos were taken one second apart from this time on (2020-01-01, UTC).
constexpr uint64_t kFirstPhotoTicks = uint64_t(QZDateTime::kUnixEpochTicks) + 1577836800ull * uint64_t(QZDateTime::kTicksPerSecond);

std::string g_dir;

std::string Photos() { return g_dir + "/photos"; }

// The tree, and its assets.db as the first indexing would have left it (ids from the files'
// times, sizes and names).
bool MakeLibrary() {
    QZRefPtr<AppEnvironment> env(new AppEnvironment());
    env->SetDataFolder(QZFromUtf8ByUnit(g_dir + "/data"));
    if (::mkdir(Photos().c_str(), 0755) != 0 || !BuildBenchLayout(env.Get())) return false;
    QZRefPtr<SourceList> sources(new SourceList(env));
    QZRefPtr<FileSource> source(new FileSource(sources, QZUuid::FromBytes(kSourceId), QZFromUtf8ByUnit(Photos())));
    sources->Add(source);
    QZRefPtr<AssetList> list(new AssetList(source));
    list->ReserveAssets(kAssets);
    for (int i = 0; i < kAssets; ++i) {
        std::string folder = Photos() + "/" + std::to_string(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0 && ::mkdir(folder.c_str(), 0755) != 0) return false;
        std::string path = folder + "/IMG_" + std::to_string(10000 + i) + ".JPG";
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        const ssize_t size = 1 + i % 100;
        bool written = fd >= 0 && ::write(fd, path.data(), size_t(size)) == size;
        if (fd >= 0) ::close(fd);
        struct stat st {};
        if (!written || ::stat(path.c_str(), &st) != 0) return false;
        // As the folder scan reads a file's time.
        QZDateTime lastWrite = QZDateTime::FromFileTime(QZFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
        QZRefPtr<FileAsset> asset(new FileAsset(list, kAssetMediaPhoto, kAssetFormatJpeg, QZFromUtf8ByUnit(path), size, lastWrite));
        AssetId id = AssetId::FromTime(QZDateTime::FromTicks(
            kFirstPhotoTicks + uint64_t(i) * QZDateTime::kTicksPerSecond, QZDateTime::kUtc));
        id.SetFileSize(size);
        id.SetNameHash(asset->GetPath());
        asset->SetId(id);
        asset->SetDateAdded(1600000000u + uint32_t(i));
        list->AddAsset(asset);
    }
    bool saved = list->Save();
    list->Discard();
    sources->Close();
    return saved;
}

// The phone's side, in the child: linked over descriptor 3, it answers each byte on its standard
// input with a list asked of the service, writing the list's byte count (0 when none came) to its
// standard output.
int RunPhone() {
    QZInitialize();
    int rc = 1;
    {
        RpcEndpoint phone(3);
        QZRefPtr<QZRemoteObject> service;
        if (phone.Open() && phone.GetConnection()->RegisterProxyFactory(new PhotoServiceTestProxyFactory()) && phone.Start() &&
            phone.GetConnection()->CallSync(PhotoServiceClassId, nullptr, &service, nullptr) == 0) {
            rc = 0;
            char ask;
            while (::read(0, &ask, 1) == 1) {
                QZRefPtr<QZPendingCall> call;
                QZRefPtr<QZValue> result;
                int32_t size = 0;
                if (service->PostCall(kPhotoMethodLibrary, nullptr, 0, &call) == 0 && call &&
                    call->WaitResult(&result, nullptr) == 0 && result && result->GetType() == QZType::kDictionary) {
                    const QZValue* blob = static_cast<QZDictionary*>(result.Get())->Lookup(2);
                    if (blob && blob->GetType() == QZType::kBlob) size = static_cast<const QZBlob*>(blob)->GetSize();
                }
                result.Reset();
                if (::write(1, &size, sizeof size) != sizeof size) break;
            }
        }
        service.Reset();
        phone.Close();
    }
    QZShutdown();
    return rc;
}

// The server restarted on the data folder, and the phone's process linked to its photo service.
class Service {
public:
    Service() : m_serverEnd(std::exchange(m_pair.peer, kQZNoSocket)) {
        m_env = new AppEnvironment();
        m_env->SetDataFolder(QZFromUtf8ByUnit(g_dir + "/data"));
        m_server = StartPhotoServerOn(m_env.Get(), QZFromUtf8ByUnit(Photos()), QZUuid::FromBytes(kSourceId));
        if (!m_server) return;
        bool listed = false;
        for (int round = 0; round < 60000 && !listed; ++round) {
            QZTaskQueue::RunPending();
            listed = Listed() == kAssets;
            if (!listed) usleep(5000);
        }
        ok = listed && m_serverEnd.Open() && AttachPhotoService(m_serverEnd.GetConnection(), m_server) &&
             m_serverEnd.Start() && StartPhone();
    }
    ~Service() {
        if (m_ask >= 0) ::close(m_ask);
        if (m_answer >= 0) ::close(m_answer);
        if (m_phone > 0) ::waitpid(m_phone, nullptr, 0);
        m_serverEnd.Close();
        if (m_server) m_server->Shutdown();
        QZTaskQueue::RunPending();
    }

    // The list's bytes as the phone received them; 0 when no list came.
    int32_t AskList() {
        char ask = 1;
        int32_t size = 0;
        if (::write(m_ask, &ask, 1) != 1 || ::read(m_answer, &size, sizeof size) != sizeof size) return 0;
        return size;
    }

    // The records of the merged assets written as the reply holds them; their byte count.
    int32_t WriteRecords() {
        QZRefPtr<PhotoLibrary> library = m_server->GetLibrary();
        PhotoLibraryIndexLock hold(library.Get());
        const QZArray<Asset*>* merged = library->GetMergedAssets();
        if (!merged) return 0;
        QZValueWriter writer;
        writer.WriteUInt32(uint32_t(merged->Count()));
        for (int32_t i = 0; i < merged->Count(); ++i) (*merged)[i]->WriteRecord(&writer, false);
        QZRefPtr<QZBlob> blob(new QZBlob());
        return writer.GetError() == 0 && writer.DetachTo(&blob->GetBytes()) ? blob->GetSize() : 0;
    }

    bool ok = false;

private:
    int32_t Listed() {
        QZRefPtr<PhotoLibrary> library = m_server->GetLibrary();
        PhotoLibraryIndexLock hold(library.Get());
        const QZArray<Asset*>* merged = library->GetMergedAssets();
        return merged ? merged->Count() : -1;
    }

    // This program again as the phone, on the pair's other end and two pipes.
    bool StartPhone() {
        int ask[2], answer[2];
        if (::pipe2(ask, O_CLOEXEC) != 0) return false;
        if (::pipe2(answer, O_CLOEXEC) != 0) {
            ::close(ask[0]);
            ::close(ask[1]);
            return false;
        }
        QZSocket socket = std::exchange(m_pair.local, kQZNoSocket);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ask[0], 0);
        posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
        posix_spawn_file_actions_adddup2(&actions, socket, 3);
        char self[] = "/proc/self/exe";
        char phone[] = "--phone";
        char* argv[] = {self, phone, nullptr};
        bool started = posix_spawn(&m_phone, self, &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ask[0]);
        ::close(answer[1]);
        QZCloseSocket(socket);
        m_ask = ask[1];
        m_answer = answer[0];
        if (!started) m_phone = 0;
        return started;
    }

    LoopbackPair m_pair;
    RpcEndpoint m_serverEnd;
    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<PhotoServer> m_server;
    pid_t m_phone = 0;
    int m_ask = -1;
    int m_answer = -1;
};

// Resident memory in MiB, from /proc/self/statm.
double ResidentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

Service* g_service = nullptr;

// How Google Benchmark names the runs of these settings.
const std::string kRunSuffix = "/min_time:3.000/min_warmup_time:1.000/process_time/real_time";

// The server's resident memory once it listed the library, before any list was asked.
double g_residentBeforeLists = 0;

Service* GetService(benchmark::State& state) {
    if (!g_service) {
        g_service = new Service();
        g_residentBeforeLists = ResidentMb();
    }
    if (!g_service->ok) state.SkipWithError("the library did not list or the service could not be reached");
    return g_service->ok ? g_service : nullptr;
}


// Each iteration one call of ask, whose byte count goes into the throughput; false when a call
// gave nothing.
bool EveryIteration(benchmark::State& state, int32_t (Service::*ask)(), const char* failure) {
    Service* service = GetService(state);
    if (!service) return false;
    int64_t bytes = 0;
    for (auto _ : state) {
        int32_t got = (service->*ask)();
        if (got <= 0) {
            state.SkipWithError(failure);
            return false;
        }
        bytes += got;
    }
    state.SetBytesProcessed(bytes);
    return true;
}

void BM_List_ThroughTheService(benchmark::State& state) {
    if (EveryIteration(state, &Service::AskList, "the list did not come"))
        state.counters["rss_kept_mb"] = ResidentMb() - g_residentBeforeLists;
}

void BM_List_BareRecords(benchmark::State& state) {
    EveryIteration(state, &Service::WriteRecords, "the records were not written");
}

}  // namespace

// Several lists each, after a warm-up, as for a phone that lists again.
BENCHMARK(BM_List_BareRecords)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(1)
    ->MinTime(3);
BENCHMARK(BM_List_ThroughTheService)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(1)
    ->MinTime(3);

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--phone") return RunPhone();
    QZInitialize();
    char pattern[] = "/tmp/kelvo-asset-list-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_dir = pattern;
    int rc = 1;
    if (MakeLibrary()) {
        rc = KelvoRunBenchmarksWithRatios(argc, argv,
                                          {{"BM_List_ThroughTheService" + kRunSuffix, "BM_List_BareRecords" + kRunSuffix}});
    } else {
        std::fprintf(stderr, "asset_list_bench: the library could not be made\n");
    }
    delete g_service;
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    QZShutdown();
    return rc;
}
