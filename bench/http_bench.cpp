// Small keep-alive responses per second: wrk against our HTTP server and against Debian's nginx
// serving the same small file, one after the other in the same run, both on 127.0.0.1 only, at 1,
// 16 and 128 connections. nginx runs from a temporary prefix with its own configuration, started
// and stopped here, with one worker per CPU this program may run on (both servers get the CPUs
// that taskset gave the program). wrk runs on the CPUs named by KELVO_BENCH_WRK_CPUS (a taskset
// list, e.g. "4-5"), or beside the servers when it is unset; the placement is printed.
//
// Each benchmark is one wrk run; its time is set to the mean time per request, so the ratio
// line reads "ours / nginx" in time per request (above 1: ours is slower). The requests per
// second are printed as counters too.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "foundation/memory.h"
#include "foundation/testing/run_program.h"
#include "net/testing/http_test_server.h"
#include "net/testing/loopback.h"

namespace {

constexpr size_t kFileSize = 128;
constexpr int kWrkThreads = 2;
// Connections either server takes at once (ours per server, nginx per worker): room for the
// largest run, which the program's default cap would refuse in part.
constexpr int kMaxConnections = 256;
constexpr int kWrkSeconds = 4;
// How long a freshly started nginx gets to accept connections.
constexpr int kNginxStartPolls = 500;
constexpr auto kPollStep = std::chrono::milliseconds(10);

// A folder readable by nginx's workers, with the served file in it.
class BenchFolder {
public:
    BenchFolder() {
        char pattern[] = "/tmp/kelvo-http-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        path = pattern;
        ::chmod(path.c_str(), 0755);
        std::ofstream(path + "/small.txt", std::ios::binary) << std::string(kFileSize, 'k');
        ::chmod((path + "/small.txt").c_str(), 0644);
    }
    ~BenchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The taskset CPU list for wrk, empty to run it where this program runs.
std::string WrkCpus() {
    const char* cpus = std::getenv("KELVO_BENCH_WRK_CPUS");
    return cpus ? cpus : "";
}

// wrk's report of one run against the URL; empty when wrk failed.
std::string RunWrk(const std::string& url, int connections) {
    std::vector<std::string> command;
    if (!WrkCpus().empty()) command = {"taskset", "-c", WrkCpus()};
    // wrk needs at least one connection per thread.
    int threads = connections < kWrkThreads ? connections : kWrkThreads;
    for (const std::string& arg : {std::string("wrk"), "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                   "-d" + std::to_string(kWrkSeconds) + "s", url})
        command.push_back(arg);
    ProgramResult run = RunProgram(command);
    return run.exitCode == 0 ? run.output : "";
}

// The CPUs this program may run on: the servers' share.
int ServerCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

// Runs wrk once and reports the requests per second as the time per request.
void MeasureKeepAlive(benchmark::State& state, const std::string& url) {
    for (auto _ : state) {
        std::string report = RunWrk(url, int(state.range(0)));
        size_t at = report.find("Requests/sec:");
        if (at == std::string::npos || report.find("Non-2xx") != std::string::npos ||
            report.find("Socket errors") != std::string::npos) {
            state.SkipWithError(("wrk failed: " + report).c_str());
            return;
        }
        double perSecond = std::strtod(report.c_str() + at + 13, nullptr);
        if (perSecond <= 0) {
            state.SkipWithError("no requests answered");
            return;
        }
        state.SetIterationTime(1.0 / perSecond);
        state.counters["requests_per_s"] = perSecond;
    }
}

void BM_KeepAlive_QZHttpServer(benchmark::State& state) {
    BenchFolder folder;
    QZRefPtr<TestHttpServer> server = new TestHttpServer(folder.path + "/small.txt");
    server->SetNoting(false);
    server->SetMaxConnections(kMaxConnections);
    uint16_t port = server->StartOnAnyPort();
    if (port == 0) {
        state.SkipWithError("the server did not start");
        return;
    }
    MeasureKeepAlive(state, "http://127.0.0.1:" + std::to_string(port) + "/file");
    server->Stop();
}

void BM_KeepAlive_Nginx(benchmark::State& state) {
    BenchFolder folder;
    uint16_t port = UnusedLoopbackPort();
    // Only loopback, no logs outside the folder, keep-alive without a request limit so that
    // both servers are measured on long-lived connections.
    std::string config =
        "daemon off;\n"
        "worker_processes " + std::to_string(ServerCpuCount()) + ";\n"
        "pid " + folder.path + "/nginx.pid;\n"
        "error_log " + folder.path + "/error.log;\n"
        "events { worker_connections " + std::to_string(kMaxConnections) + "; }\n"
        "http {\n"
        "  access_log off;\n"
        "  default_type application/octet-stream;\n"
        "  keepalive_requests 100000000;\n"
        "  client_body_temp_path " + folder.path + "/body;\n"
        "  proxy_temp_path " + folder.path + "/proxy;\n"
        "  fastcgi_temp_path " + folder.path + "/fastcgi;\n"
        "  uwsgi_temp_path " + folder.path + "/uwsgi;\n"
        "  scgi_temp_path " + folder.path + "/scgi;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
        "    root " + folder.path + ";\n"
        "  }\n"
        "}\n";
    std::ofstream(folder.path + "/nginx.conf") << config;
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t nginx = SpawnProgram({"nginx", "-p", folder.path, "-c", folder.path + "/nginx.conf", "-e", folder.path + "/error.log"},
                        devNull);
    ::close(devNull);
    if (nginx <= 0) {
        state.SkipWithError("nginx did not start");
        return;
    }
    bool up = false;
    for (int i = 0; i < kNginxStartPolls && !up; ++i) {
        QZSocket probe = ConnectLoopback(AF_INET, port);
        up = probe != kQZNoSocket;
        QZCloseSocket(probe);
        if (!up) std::this_thread::sleep_for(kPollStep);
    }
    if (up) MeasureKeepAlive(state, "http://127.0.0.1:" + std::to_string(port) + "/small.txt");
    else state.SkipWithError("nginx did not listen");
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
}

constexpr int kConnectionCounts[] = {1, 16, 128};

void ConnectionCounts(benchmark::internal::Benchmark* b) {
    for (int connections : kConnectionCounts) b->Arg(connections);
}

BENCHMARK(BM_KeepAlive_QZHttpServer)->Apply(ConnectionCounts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeepAlive_Nginx)->Apply(ConnectionCounts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The server's blocks come from the library's arena, as in the program.
    QZSetCustomAllocator();
    std::printf("wrk placement: %s\n", WrkCpus().empty() ? "beside the servers" : WrkCpus().c_str());
    KelvoRatioReporter::Pairs pairs;
    for (int connections : kConnectionCounts) {
        std::string arg = "/" + std::to_string(connections) + "/iterations:1/manual_time";
        pairs.emplace_back("BM_KeepAlive_QZHttpServer" + arg, "BM_KeepAlive_Nginx" + arg);
    }
    int rc = KelvoRunBenchmarksWithRatios(argc, argv, pairs);
    QZClearCustomAllocator();
    return rc;
}
