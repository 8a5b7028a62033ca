// The library on a tree of 10,000 generated camera JPEGs (100 folders of 100) under /tmp: the
// first indexing (every file listed, opened and read, the lists saved), in files per second with
// the cores it kept busy (process CPU time over wall time), and the rescan of the same unchanged
// tree at a restart (no photo opened) against `find` listing the tree with path, size and
// modification time. Both run the whole library: its watcher, scan threads, merge and the first
// update driven through the posted-call queue. --photos=N makes a smaller tree for a quick run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/find_listing.h"
#include "bench/ratio_reporter.h"
#include "foundation/startup.h"
#include "foundation/task_queue.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/app_environment.h"
#include "library/photo_library.h"
#include "library/source_list.h"
#include "library/tests/fake_handler.h"

namespace {

constexpr int kFilesPerFolder = 100;
constexpr auto kIndexingLimit = std::chrono::minutes(10);

int g_photos = 10000;

QZString Wide(const std::string& utf8) {
    QZString out;
    out.AssignUtf8(utf8.c_str(), int32_t(utf8.size()));
    return out;
}

// A camera-like JPEG: EXIF with make, model, orientation and dates, and a small image.
std::string CameraJpeg(int i, const std::string& image) {
    using namespace jpegtest;
    char date[32];
    // One second apart: no two photos are taken for copies of one.
    std::snprintf(date, sizeof date, "2021:%02d:%02d %02d:%02d:%02d", 1 + (i / 2419200) % 12, 1 + (i / 86400) % 28,
                  (i / 3600) % 24, (i / 60) % 60, i % 60);
    TiffBuilder t(true);
    t.Ascii(kIfd0, kQZExifTagMake, "Camera")
        .Ascii(kIfd0, kQZExifTagModel, "Model 7")
        .Short(kIfd0, kQZExifTagOrientation, uint16_t(i % 4 ? 1 : 6))
        .Ascii(kIfd0, kQZExifTagDateTime, date)
        .Ascii(kExif, kQZExifTagDateTimeOriginal, date)
        .Ascii(kExif, kQZExifTagDateTimeDigitized, date);
    return Jpeg({ExifSegment(t.Build())}, image);
}

uint64_t CpuMicros() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The tree, and a data folder that holds what the library keeps of it.
struct Tree {
    std::string root;
    std::string photos;
    bool ok = false;

    Tree() {
        char pattern[] = "/tmp/kelvo-library-index-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        root = pattern;
        photos = root + "/photos";
        ::mkdir(photos.c_str(), 0755);
        const std::string image = jpegtest::EncodedImage(320, 240, 85);
        if (image.empty()) return;
        for (int i = 0; i < g_photos; ++i) {
            std::string folder = photos + "/" + std::to_string(i / kFilesPerFolder);
            if (i % kFilesPerFolder == 0) ::mkdir(folder.c_str(), 0755);
            std::string path = folder + "/IMG_" + std::to_string(i) + ".JPG";
            std::string bytes = CameraJpeg(i, image);
            int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0) return;
            bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
            struct timespec times[2] = {{1600000000 + i * 60, 0}, {1600000000 + i * 60, 0}};
            ::futimens(fd, times);
            ::close(fd);
            if (!written) return;
        }
        ok = true;
    }
    ~Tree() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    std::string Data() const { return root + "/data"; }
    void ForgetIndex() const {
        std::error_code ec;
        std::filesystem::remove_all(Data(), ec);
    }
};

Tree& GetTree() {
    static Tree tree;
    return tree;
}

// One library on the tree, from its open to the end of its first round of scans.
class LibraryRun {
public:
    explicit LibraryRun(const Tree& tree) {
        m_env = new AppEnvironment();
        m_env->SetDataFolder(Wide(tree.Data()));
        if (!m_env->BuildLayout()) return;
        m_sources = new SourceList(m_env);
        uint8_t id[16] = {0x31, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        m_sources->Add(QZRefPtr<PhotoSource>(new FileSource(m_sources, QZUuid::FromBytes(id), Wide(tree.photos))));
        m_library = new PhotoLibrary(m_env);
        m_library->FirstUpdateEvent() += QZMakeWeakDelegate<&LibraryRun::OnFirst>(this);
    }
    ~LibraryRun() {
        ShutDown(m_library);
        QZTaskQueue::RunPending();
    }

    // Opens and starts the library and drives the posted calls until the first update ran and
    // the scans finished; the count of indexed photos, -1 on a time-out.
    int32_t Index() {
        if (!m_library || !m_library->Open(m_sources)) return -1;
        m_library->StartJobs();
        m_library->Start();
        auto deadline = std::chrono::steady_clock::now() + kIndexingLimit;
        while (!m_first || m_library->GetIndexingProgress(nullptr) != kIndexingFinished) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            QZTaskQueue::RunPending();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        QZTaskQueue::RunPending();
        PhotoLibraryIndexLock hold(m_library);
        return int32_t(m_library->GetIndex().Count());
    }

private:
    void OnFirst(void*, void*) {
        m_first = true;
        m_library->Refresh(false);
    }

    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<SourceList> m_sources;
    QZRefPtr<PhotoLibrary> m_library;
    bool m_first = false;
};

// Runs the library on the tree for one iteration's manual time; false when it did not index
// every photo.
bool TimedRun(benchmark::State& state, const Tree& tree, uint64_t* cpuMicros) {
    LibraryRun run(tree);
    uint64_t cpu = CpuMicros();
    auto start = std::chrono::steady_clock::now();
    int32_t indexed = run.Index();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    *cpuMicros += CpuMicros() - cpu;
    if (indexed != g_photos) std::fprintf(stderr, "indexed %d of %d\n", int(indexed), g_photos);
    return indexed == g_photos;
}

void Report(benchmark::State& state, uint64_t cpuMicros, double seconds) {
    state.SetItemsProcessed(state.iterations() * g_photos);
    state.counters["cores_used"] = seconds > 0 ? double(cpuMicros) / 1e6 / seconds : 0;
    state.counters["cores_online"] = double(::sysconf(_SC_NPROCESSORS_ONLN));
}

// Each iteration one library run on the tree, with its index forgotten first when asked.
void RunLibrary(benchmark::State& state, bool forgetIndex) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    uint64_t cpu = 0;
    double seconds = 0;
    for (auto _ : state) {
        if (forgetIndex) tree.ForgetIndex();
        auto start = std::chrono::steady_clock::now();
        if (!TimedRun(state, tree, &cpu)) return state.SkipWithError("not every photo was indexed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Report(state, cpu, seconds);
}

void BM_Library_FirstIndexing(benchmark::State& state) { RunLibrary(state, true); }

void BM_Library_RescanUnchanged(benchmark::State& state) {
    if (!GetTree().ok) return state.SkipWithError("tree not made");
    {
        // Indexed once beforehand, so that every run finds it unchanged.
        LibraryRun first(GetTree());
        if (first.Index() != g_photos) return state.SkipWithError("the first indexing failed");
    }
    RunLibrary(state, false);
}

void BM_Library_FindListing(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    for (auto _ : state)
        if (KelvoFindListing(tree.photos) < long(g_photos)) return state.SkipWithError("find listed too little");
    state.SetItemsProcessed(state.iterations() * g_photos);
}

BENCHMARK(BM_Library_FirstIndexing)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library_RescanUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library_FindListing)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Our own flag goes before Google Benchmark sees the rest.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--photos=", 9) == 0) {
            g_photos = std::atoi(argv[i] + 9);
            if (g_photos < 1 || g_photos > 1000000) {
                std::fprintf(stderr, "--photos wants a count from 1 to 1000000\n");
                return 2;
            }
            continue;
        }
        rest.push_back(argv[i]);
    }
    int count = int(rest.size());
    rest.push_back(nullptr);
    // The library's updates reach the main thread through the posted-call queue.
    if (!QZInitialize()) return 1;
    int result =
        KelvoRunBenchmarksWithRatios(count, rest.data(), {{"BM_Library_RescanUnchanged/manual_time", "BM_Library_FindListing"}});
    QZShutdown();
    return result;
}
