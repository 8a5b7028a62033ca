// Video streaming over loopback: one ranged GET of a whole 256 MB file (bytes 1 to the end, so a
// 206 answer) from the headless runner's video server, against Debian's nginx serving the same
// file in the same run. The runner (tools/kelvo_runner) indexes the file, a phone of the test
// client (server/tests/runner_phone.py hold) links and says hello so that this host may fetch
// videos, and nginx runs from a temporary prefix on 127.0.0.1 only. Each iteration's time is the
// transfer's; the ratio line reads "ours / nginx" in time per transfer (above 1: ours is slower).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/ratio_reporter.h"
#include "foundation/testing/run_program.h"
#include "net/testing/loopback.h"

namespace {

constexpr int64_t kFileSize = 256ll * 1024 * 1024;
// The receive buffer of the client; large, so that the client is never what is measured.
constexpr size_t kReceiveBuffer = 1 << 20;
constexpr int kStartPolls = 1000;
constexpr auto kPollStep = std::chrono::milliseconds(10);

// A folder readable by nginx's workers, with the served file: a small JPEG head (so that the
// runner indexes it as a photo of a folder source) and noise.
class BenchFolder {
public:
    BenchFolder() {
        char pattern[] = "/tmp/kelvo-video-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        path = pattern;
        ::chmod(path.c_str(), 0755);
        std::filesystem::create_directories(path + "/photos");
        ProgramResult made = RunProgram({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240",
                                         "-frames:v", "1", path + "/head.jpg"});
        std::ifstream head(path + "/head.jpg", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(head)), std::istreambuf_iterator<char>());
        if (made.exitCode != 0 || bytes.empty()) return;
        std::ofstream out(path + "/photos/movie.jpg", std::ios::binary);
        out << bytes;
        std::mt19937_64 random(7);
        std::vector<uint64_t> block(1 << 16);
        for (int64_t left = kFileSize - int64_t(bytes.size()); left > 0;) {
            for (uint64_t& word : block) word = random();
            int64_t n = std::min<int64_t>(left, int64_t(block.size() * sizeof(uint64_t)));
            out.write(reinterpret_cast<const char*>(block.data()), n);
            left -= n;
        }
        out.close();
        ::chmod((path + "/photos").c_str(), 0755);
        ::chmod((path + "/photos/movie.jpg").c_str(), 0644);
        ready = true;
    }
    ~BenchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    bool ready = false;
};

BenchFolder& Folder() {
    static BenchFolder folder;
    return folder;
}

// The number that follows the text in the line, 0 when there is none.
uint16_t NumberAfter(const std::string& line, const std::string& text) {
    size_t at = line.find(text);
    return at == std::string::npos ? 0 : uint16_t(std::strtoul(line.c_str() + at + text.size(), nullptr, 10));
}

bool WaitForPort(uint16_t port) {
    for (int i = 0; i < kStartPolls; ++i) {
        QZSocket probe = ConnectLoopback(AF_INET, port);
        if (probe != kQZNoSocket) {
            QZCloseSocket(probe);
            return true;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return false;
}

// One ranged GET of the whole file but its first byte; the bytes of the body received, -1 when
// the answer was not a 206 of the expected length.
int64_t FetchRange(uint16_t port, const std::string& path) {
    QZSocket s = ConnectLoopback(AF_INET, port);
    if (s == kQZNoSocket) return -1;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1-\r\nConnection: close\r\n\r\n";
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        QZCloseSocket(s);
        return -1;
    }
    static thread_local std::vector<char> buffer(kReceiveBuffer);
    std::string head;
    int64_t body = 0;
    bool inBody = false;
    for (;;) {
        ssize_t got = ::recv(s, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        if (inBody) {
            body += got;
            continue;
        }
        head.append(buffer.data(), size_t(got));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (head.compare(0, 12, "HTTP/1.1 206") != 0) break;
        body = int64_t(head.size() - end - 4);
        inBody = true;
    }
    QZCloseSocket(s);
    return inBody && body == kFileSize - 1 ? body : -1;
}

void Measure(benchmark::State& state, uint16_t port, const std::string& path) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int64_t got = FetchRange(port, path);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (got < 0) {
            state.SkipWithError("the range was not answered whole");
            return;
        }
        state.SetIterationTime(took);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (kFileSize - 1));
}

void BM_Stream_VideoServer(benchmark::State& state) {
    BenchFolder& folder = Folder();
    if (!folder.ready) {
        state.SkipWithError("the file could not be made (ffmpeg?)");
        return;
    }
    char data[] = "/tmp/kelvo-video-bench-data-XXXXXX";
    if (!::mkdtemp(data)) return;
    // Ports of the system's choosing, read from what the runner and the phone say.
    KelvoChild runner({KELVO_RUNNER, std::string("--data-dir=") + data, "--source=" + folder.path + "/photos",
                  "--link-port=0", "--video-port=0", "--no-announce", "--confirm-pairing=always", "--log-assets"});
    const std::string listening = "listening on port ";
    std::vector<std::string> seen;
    std::string id;
    if (!runner.WaitFor("library ready", &seen).empty()) {
        std::string asset = runner.WaitFor(" asset ", &seen);
        size_t at = asset.find(" asset ");
        if (at != std::string::npos) id = asset.substr(at + 7, 32);
    }
    std::string said;
    for (const std::string& line : seen)
        if (line.find(listening) != std::string::npos) said = line;
    if (said.empty()) said = runner.WaitFor(listening);
    uint16_t linkPort = NumberAfter(said, listening);
    KelvoChild phone({"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/runner_phone.py", "hold",
                 std::to_string(linkPort)},
                true);
    uint16_t videoPort = linkPort ? NumberAfter(phone.WaitFor("linked "), "linked ") : 0;
    if (id.size() != 32 || !linkPort || !videoPort || !WaitForPort(videoPort)) {
        state.SkipWithError("the runner did not index the file or the phone did not link");
    } else {
        Measure(state, videoPort, "/mov?i=" + id);
    }
    phone.Stop();
    runner.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
}

void BM_Stream_Nginx(benchmark::State& state) {
    BenchFolder& folder = Folder();
    if (!folder.ready) {
        state.SkipWithError("the file could not be made (ffmpeg?)");
        return;
    }
    uint16_t port = UnusedLoopbackPort();
    std::string prefix = folder.path + "/nginx";
    std::filesystem::create_directories(prefix);
    // One worker, as the video server streams one request on one thread; sendfile stays on, as
    // nginx ships.
    std::string config =
        "daemon off;\n"
        "worker_processes 1;\n"
        "pid " + prefix + "/nginx.pid;\n"
        "error_log " + prefix + "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log off;\n"
        "  default_type video/quicktime;\n"
        "  client_body_temp_path " + prefix + "/body;\n"
        "  proxy_temp_path " + prefix + "/proxy;\n"
        "  fastcgi_temp_path " + prefix + "/fastcgi;\n"
        "  uwsgi_temp_path " + prefix + "/uwsgi;\n"
        "  scgi_temp_path " + prefix + "/scgi;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
        "    root " + folder.path + "/photos;\n"
        "  }\n"
        "}\n";
    std::ofstream(prefix + "/nginx.conf") << config;
    KelvoChild nginx({"nginx", "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"});
    if (!nginx.IsRunning() || !WaitForPort(port))
        state.SkipWithError("nginx did not listen");
    else
        Measure(state, port, "/movie.jpg");
    nginx.Stop();
}

BENCHMARK(BM_Stream_VideoServer)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_Nginx)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    KelvoRatioReporter::Pairs pairs = {
        {"BM_Stream_VideoServer/iterations:5/manual_time", "BM_Stream_Nginx/iterations:5/manual_time"}};
    return KelvoRunBenchmarksWithRatios(argc, argv, pairs);
}
