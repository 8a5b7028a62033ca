// Video metadata of 200 files per pass: our atom reader against libavformat opening each file
// and finding its stream information, on the same files in the same run. The files are made by
// ffmpeg at start-up in a temporary folder (five layouts, forty copies each, so the page cache
// holds them all) and removed at the end. The run ends with our time over libavformat's.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "imaging/video_metadata.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int kCopies = 40;  // of each of the five layouts: 200 files

std::vector<std::string> g_files;

bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool MakeFiles(const std::string& dir) {
    const std::string q = "ffmpeg -v error -y ";
    const std::string src = "-f lavfi -i testsrc=size=640x360:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                            "-t 20 -shortest -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 30 -c:a aac ";
    const std::string base = dir + "/base.mp4";
    struct Layout { const char* name; std::string args; };
    const Layout layouts[] = {
        {"end.mp4", "-c copy"},
        {"fast.mp4", "-c copy -movflags +faststart"},
        {"dated.mov", "-c copy -metadata creation_time=2014-07-05T08:11:12Z -metadata date=2014-07-05T10:11:12+0200 "
                      "-metadata make=Acme -metadata model=Cam"},
        {"rotated.mp4", "-c copy -metadata:s:v:0 rotate=90"},
        {"short.mp4", "-c copy -t 3"},
    };
    if (!RunQuiet(q + src + "'" + base + "'")) return false;
    for (const Layout& l : layouts) {
        std::string first = dir + "/0-" + l.name;
        if (!RunQuiet(q + "-i '" + base + "' " + l.args + " '" + first + "'")) return false;
        for (int i = 0; i < kCopies; ++i) {
            std::string path = dir + "/" + std::to_string(i) + "-" + l.name;
            if (i > 0) std::filesystem::copy_file(first, path);
            g_files.push_back(path);
        }
    }
    return true;
}

void BM_Mov_ExtractMovMetadata(benchmark::State& state) {
    int64_t found = 0;
    for (auto _ : state) {
        for (const std::string& path : g_files) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0) continue;
            QZRefPtr<QZFileStream> stream(new QZFileStream());
            if (!stream->Open(path.c_str())) continue;
            QZRefPtr<QZVideoMetadata> meta(new QZVideoMetadata());
            if (meta->ExtractMovMetadata(stream, int64_t(st.st_size)) && meta->width > 0) ++found;
        }
    }
    // Files read per pass: every one, or the comparison is not fair.
    state.counters["read"] = double(found) / double(state.iterations());
    if (found != int64_t(state.iterations()) * int64_t(g_files.size())) state.SkipWithError("a file was not read");
}
BENCHMARK(BM_Mov_ExtractMovMetadata)->Unit(benchmark::kMillisecond);

void BM_Mov_libavformat(benchmark::State& state) {
    int64_t found = 0;
    for (auto _ : state) {
        for (const std::string& path : g_files) {
            AVFormatContext* ctx = nullptr;
            if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) continue;
            if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams > 0 &&
                ctx->streams[0]->codecpar->width > 0)
                ++found;
            avformat_close_input(&ctx);
        }
    }
    // Files read per pass: every one, or the comparison is not fair.
    state.counters["read"] = double(found) / double(state.iterations());
    if (found != int64_t(state.iterations()) * int64_t(g_files.size())) state.SkipWithError("a file was not read");
}
BENCHMARK(BM_Mov_libavformat)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    char pattern[] = "/tmp/kelvo-mov-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string dir = pattern;
    int rc = 1;
    if (MakeFiles(dir))
        rc = KelvoRunBenchmarksWithRatios(argc, argv, "BM_Mov_libavformat", {"BM_Mov_ExtractMovMetadata"});
    else
        std::fprintf(stderr, "mov_bench: ffmpeg could not make the files (scripts/packages.d/video.txt)\n");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
