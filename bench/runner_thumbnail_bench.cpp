// The serve of a kept thumbnail by the headless runner, on the two paths where a phone meets one
// in a process that has not served it before, each against a reference runner in the same run:
//
//   ServedAfterMake          a new runner on a new data folder; the phone asks for every photo's
//                            thumbnail once (the runner makes and keeps it), then scrolls back:
//                            the second ask of each is timed.
//   FirstServedAfterRestart  a data folder whose thumbnails that runner made and kept in a run
//                            before; a new runner on it, and the first ask of each is timed.
//
// The runner (tools/kelvo_runner) runs as the user's process: a child of this program, on a folder
// of kPhotos JPEGs of 1440 x 1080 made here, ports of its own choosing, every pairing confirmed.
// The phone is C++ on loopback: it pairs through the handshake a phone speaks, then asks over the
// same connection's RPC for method 11 in thumbnail mode, one photo at a time, and waits for each
// reply. The time column is the wall time of one thumbnail (the timed pass over all of them,
// divided by kPhotos); runner_cpu_us is the runner's CPU time, all its threads, for one. Process
// start, indexing, pairing and the making of thumbnails are not timed, and a pass starts once the
// runner has said the phone is linked and is idle after that: as it logs the link of a phone that
// has just paired, it writes server.cfg (a write and two fsyncs, which would otherwise fall within
// a pass of a few tens of milliseconds now and then). The CPU column
// is this program's own, the phone's and the set-up's: not a measure of the runner.
//
// The runners: this tree's (ThisTree), the one KELVO_REFERENCE_RUNNER names (Reference), and,
// when KELVO_EARLIER_RUNNER names one, that one too (Earlier). The run ends with each one's ratios
// to the reference (above 1: slower), of the time and of runner_cpu_us, round by round. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true: one repetition is one
// runner process. On a shared machine pin the run (taskset -c 6,7): both runners then share the
// same two cores.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/child_process.h"
#include "bench/photo_server_bench_support.h"
#include "bench/ratio_reporter.h"
#include "bench/runner_rounds.h"
#include "foundation/startup.h"
#include "foundation/strings.h"
#include "foundation/value.h"
#include "net/message.h"
#include "net/rpc_calls.h"
#include "net/socket_streams.h"
#include "net/testing/loopback.h"
#include "net/testing/rpc_endpoint.h"
#include "server/link/handshake_keys.h"
#include "server/link/handshake_message.h"
#include "server/link/link_proofs.h"
#include "server/photos/photo_service.h"
#include "server/secret_buffer.h"
#include "server/video/asset_id_text.h"

namespace {

// A grid's worth of pages of the measured size: a phone's scroll over 400 photos.
constexpr int kPhotos = 400;
constexpr int32_t kPhotoWidth = 1440;
constexpr int32_t kPhotoHeight = 1080;
// The size the phone's grid asks for.
constexpr int32_t kThumbWidth = 240;
constexpr int32_t kThumbHeight = 180;
constexpr const char* kListening = "listening on port ";
// The runner's line for the bench's one phone once it is linked; server.cfg is written right
// after it.
constexpr const char* kPhoneLinked = ": 1 phones linked";

std::string g_photos;  // the folder of photos
std::string g_work;    // where the data folders go

// A runner process on a data folder, with a phone paired to it and linked to its photo service.
class LinkedRunner {
public:
    LinkedRunner(const std::string& program, const std::string& dataDir)
        : m_child({program, "--data-dir=" + dataDir, "--source=" + g_photos, "--link-port=0", "--video-port=0",
                   "--no-announce", "--confirm-pairing=always", "--log-assets"}) {
        uint16_t port = ReadLog();
        m_ready = port != 0 && Link(port);
    }
    ~LinkedRunner() {
        m_service.Reset();
        if (m_phone) m_phone->Close();
        m_child.Stop();
    }

    bool Ready() const { return m_ready; }
    // Photo i's thumbnail; false when the reply holds no picture.
    bool Ask(size_t i) {
        QZRefPtr<QZRpcArguments> args(new QZRpcArguments());
        auto* id = new QZBlob();
        id->SetBytes(m_ids[i].data(), 16);
        args->Add(id);
        args->Add(QZValue::NewBool(true));
        args->Add(QZValue::NewPair(kThumbWidth, kThumbHeight));
        QZRefPtr<QZPendingCall> call;
        m_service->PostCall(kPhotoMethodPreview, args.Get(), 0, &call);
        QZRefPtr<QZValue> result;
        return call && call->WaitResult(&result, nullptr) == 0 && LinkedPhotoService::IsPicture(result.Get());
    }
    bool AskAll() {
        for (size_t i = 0; i < m_ids.size(); ++i)
            if (!Ask(i)) return false;
        return true;
    }
    int64_t CpuNanoseconds() const { return m_child.CpuNanoseconds(); }
    // Waits until the runner has said the phone is linked, which it keeps at once; false when it
    // never did.
    bool WaitUntilLinkLogged() { return !m_child.WaitFor(kPhoneLinked).empty(); }
    // Waits until the runner's own work is done, so that a timed pass is the serves' alone;
    // false when it never settled.
    bool WaitUntilIdle() const { return m_child.WaitUntilIdle(); }

private:
    // Reads the log until the runner listens and has said every photo's id; the link port, 0
    // when it never did.
    uint16_t ReadLog() {
        uint16_t port = 0;
        bool listing = false;
        while (port == 0 || int(m_ids.size()) < kPhotos || listing) {
            std::string line = m_child.WaitFor("");
            if (line.empty()) return 0;
            size_t at;
            if ((at = line.find(kListening)) != std::string::npos) {
                port = uint16_t(std::strtoul(line.c_str() + at + std::strlen(kListening), nullptr, 10));
            } else if ((at = line.find("library ready: ")) != std::string::npos ||
                       (at = line.find("library changed: ")) != std::string::npos) {
                // Every such line is followed by the whole list; only a whole folder's is kept.
                listing = std::atoi(line.c_str() + line.find(": ", at) + 2) == kPhotos;
                m_ids.clear();
            } else if (listing && (at = line.find(" asset ")) != std::string::npos) {
                QZString text;
                text.AssignUtf8(line.substr(at + 7, 32).c_str());
                std::array<uint8_t, 16> id;
                if (!ParseAssetIdText(text.GetText(), text.GetLength(), id.data())) return 0;
                m_ids.push_back(id);
                listing = int(m_ids.size()) < kPhotos;
            }
        }
        return port;
    }

    // Pairs as a phone does (the runner confirms every pairing), then takes the connection on as
    // RPC, as the runner does, and creates the photo service.
    bool Link(uint16_t port) {
        QZSocket socket = ConnectLoopback(AF_INET, port);
        if (socket == kQZNoSocket) return false;
        QZRefPtr<QZSocketDirectOutputStream> out = new QZSocketDirectOutputStream(socket);
        QZRefPtr<QZSocketInputStream> in = new QZSocketInputStream(socket);
        QZRefPtr<QZDictionary> request = new QZDictionary();
        request->SetValue(PairingRequestKey::kFirstVersion, QZValue::NewUInt32(kSessionProtocolVersion));
        request->SetValue(PairingRequestKey::kSecondVersion, QZValue::NewUInt32(kSessionProtocolVersion));
        request->SetValue(PairingRequestKey::kPhoneName, new QZStringValue(u"Bench phone"));
        request->SetValue(PairingRequestKey::kPlatformCode, QZValue::NewUInt32(1));
        request->SetValue(PairingRequestKey::kPhoneId, QZValue::NewUuid(QZUuid::NewRandomVersion4()));
        request->SetValue(PairingRequestKey::kPhoneRandom, NewSecretBlob(MakeRandom64()));
        request->SetValue(PairingRequestKey::kPasscode, NewSecretBlob(MakeRandom64()));
        bool proved = MakeSessionMessage(kSessionPairingRequest, request.Get())->Write(out.Get());
        while (proved) {
            QZRefPtr<QZMessage> message = QZMessage::Read(in.Get());
            uint16_t kind = message ? GetSessionMessageKind(message.Get()) : 0;
            if (kind == kSessionServerProof) break;
            proved = kind == kSessionConfirmationState ||
                     (kind == kSessionPairingAnswer &&
                      IsTrueValue(GetSessionValue(message.Get(), PairingAnswerKey::kAccepted)));
        }
        QZRefPtr<QZDictionary> result = new QZDictionary();
        result->SetValue(PhoneResultKey::kAccepted, QZValue::NewUInt8(1));
        result->SetValue(PhoneResultKey::kKeyMaterial, NewSecretBlob(MakeRandom64()));
        if (!proved || !MakeSessionMessage(kSessionPhoneResult, result.Get())->Write(out.Get())) {
            QZCloseSocket(socket);
            return false;
        }
        m_phone = std::make_unique<RpcEndpoint>(socket);
        return m_phone->Open() && m_phone->GetConnection()->RegisterProxyFactory(new PhotoServiceTestProxyFactory()) &&
               m_phone->Start() &&
               m_phone->GetConnection()->CallSync(PhotoServiceClassId, nullptr, &m_service, nullptr) == 0;
    }

    KelvoChild m_child;
    std::vector<std::array<uint8_t, 16>> m_ids;
    std::unique_ptr<RpcEndpoint> m_phone;
    QZRefPtr<QZRemoteObject> m_service;
    bool m_ready = false;
};

// Times one pass over every photo: the time of one thumbnail, and the runner's CPU for one.
void TimePass(benchmark::State& state, LinkedRunner& runner) {
    if (!runner.WaitUntilLinkLogged()) return state.SkipWithError("the runner never said the phone was linked");
    if (!runner.WaitUntilIdle()) return state.SkipWithError("the runner never went idle");
    int64_t cpuBefore = runner.CpuNanoseconds();
    auto start = std::chrono::steady_clock::now();
    bool all = runner.AskAll();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t cpuAfter = runner.CpuNanoseconds();
    if (!all || cpuBefore < 0 || cpuAfter < 0) return state.SkipWithError("a thumbnail did not come");
    state.SetIterationTime(took / kPhotos);
    state.counters["runner_cpu_us"] = benchmark::Counter(double(cpuAfter - cpuBefore) / 1e3 / kPhotos);
}

void ServedAfterMake(benchmark::State& state, const std::string& program) {
    for (auto _ : state) {
        std::string data = KelvoNewDataDir(g_work);
        {
            LinkedRunner runner(program, data);
            if (!runner.Ready() || !runner.AskAll()) return state.SkipWithError("the runner did not serve the phone");
            TimePass(state, runner);
        }
        std::error_code ignored;
        std::filesystem::remove_all(data, ignored);
    }
}

// The data folder of each runner with every thumbnail made and kept, made at its first use.
std::map<std::string, std::string> g_kept;

void FirstServedAfterRestart(benchmark::State& state, const std::string& program) {
    std::string& data = g_kept[program];
    if (data.empty()) {
        data = KelvoNewDataDir(g_work);
        LinkedRunner runner(program, data);
        if (!runner.Ready() || !runner.AskAll()) {
            data.clear();
            return state.SkipWithError("the runner did not make the thumbnails");
        }
    }
    for (auto _ : state) {
        LinkedRunner runner(program, data);
        if (!runner.Ready()) return state.SkipWithError("the runner did not serve the phone");
        TimePass(state, runner);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QZInitialize();
    KelvoBenchRunners runners = KelvoRunnersFromEnvironment("runner_thumbnail_bench", KELVO_RUNNER);
    if (runners.empty()) return 2;

    char pattern[] = "/tmp/kelvo-runner-thumbnail-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    g_work = pattern;
    g_photos = g_work + "/photos";
    if (!MakeBenchPhotos(g_work, kPhotos, kPhotoWidth, kPhotoHeight, 1)) {
        std::fprintf(stderr, "runner_thumbnail_bench: the photos could not be made\n");
        return 1;
    }
    KelvoRatioReporter::Pairs pairs;
    KelvoRegisterRunnerRounds("Thumbnail", "ServedAfterMake", ServedAfterMake, runners, benchmark::kMicrosecond, &pairs);
    KelvoRegisterRunnerRounds("Thumbnail", "FirstServedAfterRestart", FirstServedAfterRestart, runners,
                              benchmark::kMicrosecond, &pairs);
    int rc = KelvoRunBenchmarksWithRatios(argc, argv, pairs, {"runner_cpu_us"});
    std::error_code ignored;
    std::filesystem::remove_all(g_work, ignored);
    QZShutdown();
    return rc;
}
