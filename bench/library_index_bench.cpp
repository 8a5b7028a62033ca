// The library on a tree of generated camera JPEGs (folders of 100): the first indexing (every
// file listed, opened and read, the lists saved) against exiftool reading the same tree
// (`exiftool -fast -json -r`), and the rescan of the same unchanged tree at a restart (no photo
// opened) against `find` listing the tree's sizes and modification times. Both run the whole
// library: its watcher, scan threads, merge and the first update driven through the posted-call
// queue; cpu_s is the process's CPU time of one run.
//
//   library_index_bench [--photos=N] [--large] [Google Benchmark flags]
//
// --photos=N sets the tree's size (10,000 by default); --large makes 12-megapixel photos with a
// camera thumbnail instead of small ones. Trees are kept under /tmp/kelvo-bench-fixtures and
// reused by later runs. For ratios of several rounds:
//   --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_layout.h"
#include "bench/find_listing.h"
#include "bench/ratio_reporter.h"
#include "foundation/startup.h"
#include "foundation/task_queue.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/app_environment.h"
#include "library/photo_library.h"
#include "library/sources/source_list.h"
#include "library/tests/fake_handler.h"

namespace {

constexpr int kFilesPerFolder = 100;
constexpr auto kIndexingLimit = std::chrono::minutes(10);
// How often the main thread looks for posted calls: often enough to add little to a run, seldom
// enough not to take a busy machine's CPU from the library's own threads.
constexpr auto kPollInterval = std::chrono::milliseconds(1);

int g_photos = 10000;
bool g_large = false;

// Bumped whenever the generated files change, so that a cached tree of the old kind is not used.
constexpr int kTreeVersion = 2;
constexpr int kLargeTreeVersion = 3;
// Where the generated trees stay between runs: writing 100,000 files takes longer than indexing them.
constexpr char kFixtureRoot[] = "/tmp/kelvo-bench-fixtures";
// A 12-megapixel camera photo: 4000 x 3000 with a 160 x 120 thumbnail in its EXIF, the exposure
// tags and a maker's note of the size cameras write.
constexpr int32_t kLargeWidth = 4000, kLargeHeight = 3000;
constexpr int32_t kThumbnailWidth = 160, kThumbnailHeight = 120;
constexpr uint32_t kMakerNoteBytes = 32768;
constexpr uint16_t kTagExposureTime = 0x829A, kTagFNumber = 0x829D, kTagIso = 0x8827, kTagFocalLength = 0x920A,
                   kTagMakerNote = 0x927C, kTagLensModel = 0xA434;

// Directory-like records with counters and settings: it packs as such a note does, neither
// all alike nor noise.
std::string MakerNote(int i) {
    std::string note(kMakerNoteBytes, '\0');
    for (uint32_t at = 0; at + 12 <= kMakerNoteBytes; at += 12) {
        uint32_t tag = at / 12, value = uint32_t(i) * 2654435761u ^ tag * 40503u;
        note[at] = char(tag), note[at + 1] = char(tag >> 8), note[at + 2] = char(1 + tag % 7);
        note[at + 4] = char(1 + tag % 3);
        for (int b = 0; b < 4; ++b) note[at + 8 + b] = char(tag % 5 ? value >> (8 * b) : 0);
    }
    return note;
}

// A camera-like JPEG: EXIF with make, model, orientation and dates (and the thumbnail when
// there is one), and the image.
std::string CameraJpeg(int i, const std::string& image, const std::string& thumbnail) {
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
    if (!thumbnail.empty()) {
        t.Thumbnail(thumbnail)
            .Rationals(kExif, kTagExposureTime, {{1, 125}})
            .Rationals(kExif, kTagFNumber, {{28, 10}})
            .Short(kExif, kTagIso, 200)
            .Rationals(kExif, kTagFocalLength, {{35, 1}})
            .Ascii(kExif, kTagLensModel, "Lens 35mm F2.8")
            .Add(kExif, kTagMakerNote, 7, kMakerNoteBytes, MakerNote(i));
    }
    return Jpeg({ExifSegment(t.Build())}, image);
}

uint64_t CpuMicros() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Pages the process faulted in so far: memory handed back and taken again shows here.
uint64_t PageFaults() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_minflt + usage.ru_majflt);
}

bool WriteFile(const std::string& path, const std::string& bytes, time_t modified) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ::futimens(fd, times);
    return ::close(fd) == 0 && written;
}

// Writes the photos of the tree; false when a file could not be written.
bool WritePhotos(const std::string& photos) {
    const std::string image =
        g_large ? jpegtest::EncodedImage(kLargeWidth, kLargeHeight, 85) : jpegtest::EncodedImage(320, 240, 85);
    const std::string thumbnail = g_large ? jpegtest::EncodedImage(kThumbnailWidth, kThumbnailHeight, 80) : "";
    if (image.empty() || (g_large && thumbnail.empty())) return false;
    for (int i = 0; i < g_photos; ++i) {
        std::string folder = photos + "/" + std::to_string(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0 && ::mkdir(folder.c_str(), 0755) != 0) return false;
        std::string path = folder + "/IMG_" + std::to_string(i) + ".JPG";
        if (!WriteFile(path, CameraJpeg(i, image, thumbnail), 1600000000 + time_t(i) * 60)) return false;
    }
    return true;
}

// The photos (cached under kFixtureRoot, made in a child process so that this process's heap is
// left as the program's own would be) and a data folder of this run for what the library keeps.
struct Tree {
    std::string root;
    std::string photos;
    bool ok = false;
    bool indexed = false;  // the data folder holds the whole tree's index

    Tree() {
        std::string cached = std::string(kFixtureRoot) + "/index-v" +
                             std::to_string(g_large ? kLargeTreeVersion : kTreeVersion) + "-" +
                             (g_large ? "12mp-" : "small-") + std::to_string(g_photos);
        photos = cached + "/photos";
        const std::string complete = cached + "/complete";
        std::error_code ec;
        if (!std::filesystem::exists(complete, ec)) {
            std::filesystem::remove_all(cached, ec);
            std::filesystem::create_directories(photos, ec);
            std::fprintf(stderr, "writing %d photos to %s\n", g_photos, photos.c_str());
            pid_t child = ::fork();
            if (child == 0) ::_exit(WritePhotos(photos) && WriteFile(complete, "", 0) ? 0 : 1);
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return;
        }
        char pattern[] = "/tmp/kelvo-library-index-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        root = pattern;
        ok = true;
    }
    ~Tree() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    std::string Data() const { return root + "/data"; }
    void ForgetIndex() {
        indexed = false;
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
        m_env->SetDataFolder(QZFromUtf8ByUnit(tree.Data()));
        if (!BuildBenchLayout(m_env.Get())) return;
        m_sources = new SourceList(m_env);
        uint8_t id[16] = {0x31, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        m_sources->Add(QZRefPtr<PhotoSource>(new FileSource(m_sources, QZUuid::FromBytes(id), QZFromUtf8ByUnit(tree.photos))));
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
            std::this_thread::sleep_for(kPollInterval);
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
bool TimedRun(benchmark::State& state, Tree& tree, uint64_t* cpuMicros, uint64_t* faults) {
    LibraryRun run(tree);
    uint64_t cpu = CpuMicros(), faulted = PageFaults();
    auto start = std::chrono::steady_clock::now();
    int32_t indexed = run.Index();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    *cpuMicros += CpuMicros() - cpu;
    *faults += PageFaults() - faulted;
    if (indexed != g_photos) std::fprintf(stderr, "indexed %d of %d\n", int(indexed), g_photos);
    tree.indexed = indexed == g_photos;
    return tree.indexed;
}

void Report(benchmark::State& state, uint64_t cpuMicros, uint64_t faults, double seconds) {
    state.SetItemsProcessed(state.iterations() * g_photos);
    state.counters["cores_used"] = seconds > 0 ? double(cpuMicros) / 1e6 / seconds : 0;
    double runs = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["cpu_s"] = double(cpuMicros) / 1e6 / runs;
    state.counters["faults"] = double(faults) / runs;
}

// Each iteration one library run on the tree, with its index forgotten first when asked.
void RunLibrary(benchmark::State& state, bool forgetIndex) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    uint64_t cpu = 0, faults = 0;
    double seconds = 0;
    for (auto _ : state) {
        if (forgetIndex) tree.ForgetIndex();
        auto start = std::chrono::steady_clock::now();
        if (!TimedRun(state, tree, &cpu, &faults)) return state.SkipWithError("not every photo was indexed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Report(state, cpu, faults, seconds);
}

void BM_Library_FirstIndexing(benchmark::State& state) { RunLibrary(state, true); }

void BM_Library_RescanUnchanged(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    if (!tree.indexed) {
        // Indexed once beforehand, so that every run finds it unchanged; its figures are told, as
        // a large tree's first indexing is too long to repeat.
        uint64_t cpu = CpuMicros();
        auto start = std::chrono::steady_clock::now();
        LibraryRun first(tree);
        if (first.Index() != g_photos) return state.SkipWithError("the first indexing failed");
        tree.indexed = true;
        std::fprintf(stderr, "first indexing beforehand: %.2f s, %.2f s of CPU\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     double(CpuMicros() - cpu) / 1e6);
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

// The reference of the first indexing: exiftool reading the metadata of every photo of the tree.
void BM_Library_Exiftool(benchmark::State& state) {
    Tree& tree = GetTree();
    if (!tree.ok) return state.SkipWithError("tree not made");
    const std::string command = "exiftool -fast -json -r '" + tree.photos + "' 2>/dev/null";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return state.SkipWithError("exiftool did not start");
        char buffer[65536];
        long files = 0;
        while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe))
            for (size_t i = 0; i < n; ++i) files += buffer[i] == '{';
        if (::pclose(pipe) != 0 || files < long(g_photos)) return state.SkipWithError("exiftool read too little");
    }
    state.SetItemsProcessed(state.iterations() * g_photos);
}

double Smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_Library_FirstIndexing)
    ->UseManualTime()
    ->Iterations(1)
    ->ComputeStatistics("min", Smallest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library_Exiftool)->Iterations(1)->ComputeStatistics("min", Smallest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library_RescanUnchanged)
    ->UseManualTime()
    ->Iterations(1)
    ->ComputeStatistics("min", Smallest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library_FindListing)->ComputeStatistics("min", Smallest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Our own flags go before Google Benchmark sees the rest.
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
        if (i > 0 && std::strcmp(argv[i], "--large") == 0) {
            g_large = true;
            continue;
        }
        rest.push_back(argv[i]);
    }
    int count = int(rest.size());
    rest.push_back(nullptr);
    // The library's updates reach the main thread through the posted-call queue.
    if (!QZInitialize()) return 1;
    // Made before any benchmark runs, while no thread of ours is busy (the tree is written by a
    // forked child).
    GetTree();
    int result = KelvoRunBenchmarksWithRatios(count, rest.data(),
                                              {{"BM_Library_FirstIndexing/iterations:1/manual_time", "BM_Library_Exiftool/iterations:1"},
                                               {"BM_Library_RescanUnchanged/iterations:1/manual_time", "BM_Library_FindListing"}});
    QZShutdown();
    return result;
}
