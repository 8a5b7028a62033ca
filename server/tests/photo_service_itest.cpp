// The photo service against the phone test client (server/tests/link_phone.py): a paired phone
// reconnects to a photo server on loopback and calls every method over its real session, on a
// folder of JPEG, PNG, GIF and MP4 files; twenty phones at once stay within a memory bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/run_program.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "server/limits.h"
#include "server/link/link_proofs.h"
#include "server/tests/link_support.h"
#include "server/tests/photo_server_support.h"

namespace {

// The most resident memory the runner may reach while twenty phones ask for previews at once.
constexpr int64_t kTwentyPhonesRssBound = 256LL * 1024 * 1024;
constexpr int kPhones = 20;
constexpr int kPreviewsPerPhone = 200;

// Hex text is the form in which ids and keys reach the phone script on its command line.
std::string Hex(const void* data, size_t n) { return ToHex(data, n); }

// A phone that is paired before it ever connects: a random id and two random keys. Once it is
// added to the server's registry, the script can reconnect straight away with these values.
struct KnownPhone {
    QZUuid id = QZUuid::NewRandomVersion4();
    SecretBuffer key1 = MakeRandom64();
    SecretBuffer key2 = MakeRandom64();

    // The isNew result is not used; the keys are set on whatever client AddOrUpdate returns,
    // whether new or updated.
    void AddTo(PairedClientRegistry* registry) const {
        bool isNew;
        registry->AddOrUpdate(1, u"Known", id, nullptr, &isNew)->SetKeys(key1, key2);
    }
    // The order id, key1, key2 is the order the script reads after the scenario and port.
    std::vector<std::string> Args() const {
        return {Hex(id.Bytes(), 16), Hex(key1.GetData(), size_t(key1.GetSize())),
                Hex(key2.GetData(), size_t(key2.GetSize()))};
    }
};

// The argv is python3, the script, the scenario, the port, the phone's three hex values, and then
// any extra arguments for that scenario.
std::vector<std::string> PhoneArgv(const std::string& scenario, uint16_t port, const KnownPhone& phone,
                                   const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/link_phone.py",
                                     scenario, std::to_string(port)};
    for (const std::string& a : phone.Args()) argv.push_back(a);
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// A started child whose output goes to a file; Wait gives its exit status and output.
class PhoneProcess {
public:
    // The file is truncated on each start. The parent closes its own descriptor once the child is
    // spawned, and the output is read back by path.
    PhoneProcess(const std::vector<std::string>& argv, const std::string& outputPath) : m_path(outputPath) {
        int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        m_pid = SpawnProgram(argv, fd);
        if (fd >= 0) ::close(fd);
    }
    // A child not yet reaped is killed and waited for, so no phone outlives its test or is left as
    // a zombie.
    ~PhoneProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
    }
    pid_t Pid() const { return m_pid; }
    void Signal(int signal) {
        if (m_pid > 0) ::kill(m_pid, signal);
    }
    // What it printed so far.
    std::string Printed() const {
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Polls without blocking. Once the child is reaped, m_pid is -1, so a later Wait only reads
    // the stored exit code and output. A child ended by a signal counts as exit -1.
    bool Done() {
        if (m_pid <= 0) return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return true;
    }
    // Blocks until the child ends. If waitpid fails, the exit code stays -1 but the pid is still
    // cleared. The whole output file is read at every call.
    ProgramResult Wait() {
        if (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, 0) == m_pid) m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_pid = -1;
        }
        ProgramResult result;
        result.exitCode = m_exit;
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        result.output = text.str();
        return result;
    }

private:
    std::string m_path;
    pid_t m_pid = -1;
    int m_exit = -1;
};

// The VmRSS line is in kB. For example, "VmRSS:   51200 kB" gives stoll(" 51200 kB"), which is
// 51200, times 1024, which is 52428800 bytes. A process that is gone, or a missing line, gives 0.
int64_t ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// Photo-like detail that does not compress away, so that large previews and files are large.
std::string NoisyJpeg(int32_t width, int32_t height) {
    // A fixed seed makes every run produce the same image bytes.
    QZRefPtr<QZPicture> picture = QZCreatePicture(kQZFormatRGB, width, height);
    uint32_t seed = 7;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = picture->GetRow(y);
        // Each row is width * 3 bytes, so x / 3 is the pixel column.
        for (int32_t x = 0; x < width * 3; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // A slow diagonal gradient plus the top five bits of the generator, 0 to 31, so each
            // byte wraps as uint8_t. For example, pixel 16 of row 0 gets 1 plus noise.
            row[x] = uint8_t((x / 3 + y) / 16 + (seed >> 27));
        }
    }
    // The image is encoded at quality 90, and at 2400 by 1800 it stays large.
    return jpegtest::EncodeToString(picture.Get(), 90);
}

class PhotoServiceIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(photos.Get());
        // Two JPEGs go in the folder first. The other three files are made by ffmpeg from its test
        // pattern.
        photos.PutFile("noisy.jpg", NoisyJpeg(2400, 1800), 1);
        photos.PutJpeg("plain.jpg", 640, 480, 2);
        const std::string folder = photos.PhotoFolder();
        struct {
            const char* name;
            std::vector<std::string> args;
        } made[] = {
            {"still.png", {"-frames:v", "1"}},
            {"still.gif", {"-frames:v", "1"}},
            {"clip.mp4", {"-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        };
        // The seed spaces the three files' access and modification times an hour apart, fixed from
        // run to run.
        int seed = 3;
        for (const auto& m : made) {
            std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=640x480:rate=10"};
            argv.insert(argv.end(), m.args.begin(), m.args.end());
            std::string path = folder + "/" + m.name;
            argv.push_back(path);
            // A missing ffmpeg or codec fails the setup, and ffmpeg's own output is shown.
            ProgramResult made = RunProgram(argv);
            ASSERT_EQ(made.exitCode, 0) << made.output;
            struct timeval times[2] = {{1600000000 + seed * 3600, 0}, {1600000000 + seed * 3600, 0}};
            utimes(path.c_str(), times);
            ++seed;
        }
        // A folder source lists its photos; the video stays beside them unlisted.
        ASSERT_TRUE(photos.AddFolderAndWait(4)) << photos.ListedNames();
        // The server is started only after the folder's photos are listed. Its link port is read
        // once it is nonzero.
        ASSERT_TRUE(photos.Get()->Start());
        ASSERT_TRUE(WaitFor([&] { return photos.Get()->GetLinkPort() != 0; }));
        port = photos.Get()->GetLinkPort();
    }

    // Each call registers a fresh phone in the running server's registry before the script
    // connects.
    KnownPhone Phone() {
        KnownPhone phone;
        phone.AddTo(photos.Get()->GetLinkServer()->GetRegistry().Get());
        return phone;
    }
    // Files named here go in the photo folder's parent, not among the photos the folder source
    // lists.
    std::string Output(const std::string& name) { return photos.PhotoFolder() + "/../" + name; }

    TestPhotoServer photos;
    uint16_t port = 0;
};

TEST_F(PhotoServiceIntegrationTest, APhoneCallsEveryMethodOverItsSession) {
    // The trailing "0" lets the phone accept any video port. The test then checks that the port it
    // reports is the server's real one.
    ProgramResult result = RunProgram(PhoneArgv("photo", port, Phone(), {photos.PhotoFolder(), "0"}));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("video port " + std::to_string(photos.Get()->GetVideoPort())), std::string::npos)
        << result.output;
}

TEST_F(PhotoServiceIntegrationTest, CancelledPreviewsAreNeverAnswered) {
    // Only the script's exit code judges this scenario.
    ProgramResult result = RunProgram(PhoneArgv("cancels", port, Phone()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST_F(PhotoServiceIntegrationTest, APhoneIsToldOfAChangeAndThenThatItsViewIsStale) {
    std::string flag = Output("ready");
    PhoneProcess phone(PhoneArgv("stale", port, Phone(), {flag}), Output("stale.txt"));
    // The script is expected to create the flag file once its view is set up. Its early exit also
    // ends the wait, so a failed script is not waited on for the full 30 seconds.
    ASSERT_TRUE(WaitFor([&] { return ::access(flag.c_str(), F_OK) == 0 || phone.Done(); }, std::chrono::seconds(30)));
    // The change is held open for half a second before it ends. The server is then ticked until
    // the phone exits, and the phone's exit code tells whether both notices arrived in order.
    photos.Get()->BeginChange(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    photos.Get()->EndChange(true);
    ASSERT_TRUE(TestPhotoServer::TickUntil([&] { return phone.Done(); }, 60000));
    ProgramResult result = phone.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

// The headless runner on the same folder, as its own process with ports of its own.
class RunnerTest : public PhotoServiceIntegrationTest {
protected:
    // The runner listens on ports of the system's choosing; the link port is read from its log.
    void StartRunner() {
        // Port 0 for both ports lets the system choose. Pairings by passcode are allowed for one
        // more phone than kPhones.
        runner.reset(new PhoneProcess({KELVO_RUNNER, "--data-dir=" + Output("runner-data"),
                                       "--source=" + photos.PhotoFolder(), "--link-port=0", "--video-port=0",
                                       "--no-announce", "--confirm-pairing=passcode:2345",
                                       // Every phone of the test pairs by the passcode rule.
                                       "--passcode-pairings=" + std::to_string(kPhones + 1)},
                                      Output("runner.txt")));
        // Ready only when the log shows both a link port and "library ready". linkPort is
        // refreshed on each poll.
        ASSERT_TRUE(WaitFor([&] {
            std::string log = runner->Printed();
            linkPort = LoggedPort(log, "listening on port ");
            return linkPort != 0 && log.find("library ready") != std::string::npos;
        }, std::chrono::seconds(30))) << runner->Printed();
    }
    // The number after the first occurrence of the text, 0 when there is none.
    static uint16_t LoggedPort(const std::string& text, const std::string& before) {
        // For example, "listening on port 40123" with that prefix gives 40123. Text that is not a
        // number gives 0, and the value is cut to 16 bits.
        size_t at = text.find(before);
        return at == std::string::npos ? 0 : uint16_t(std::strtoul(text.c_str() + at + before.size(), nullptr, 10));
    }
    void TearDown() override {
        // The runner must stop on SIGTERM with exit 0, or the test fails here.
        if (runner) {
            runner->Signal(SIGTERM);
            ProgramResult stopped = runner->Wait();
            EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
        }
    }
    // Pairs a new phone with the runner (which confirms the passcode): its id and keys.
    std::vector<std::string> Pair() { return PairAtOnce(1)[0]; }
    // Pairs new phones, as many asking at once as the runner lets pairings wait for the user (it
    // confirms each pending pairing on its own): their ids and keys.
    std::vector<std::vector<std::string>> PairAtOnce(int count) {
        // Pairing goes in waves no larger than kMaxPendingPairings. Were the limit 8, twenty
        // phones would pair in waves of 8, 8 and 4.
        std::vector<std::vector<std::string>> phones;
        while (int(phones.size()) < count) {
            int wave = std::min(count - int(phones.size()), int(kMaxPendingPairings));
            std::vector<std::string> ids;
            std::vector<std::unique_ptr<PhoneProcess>> pairing;
            for (int i = 0; i < wave; ++i) {
                ids.push_back(Hex(QZUuid::NewRandomVersion4().Bytes(), 16));
                pairing.emplace_back(new PhoneProcess({"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/link_phone.py",
                                                       "pair", std::to_string(linkPort), ids.back()},
                                                      Output("pair" + std::to_string(phones.size() + size_t(i)) + ".txt")));
            }
            for (int i = 0; i < wave; ++i) {
                ProgramResult paired = pairing[size_t(i)]->Wait();
                EXPECT_EQ(paired.exitCode, 0) << paired.output;
                // Reads the two words after "keys ". If that text is missing, the substring is
                // empty and both keys stay empty; the failed exit code is already reported just
                // above.
                std::istringstream out(paired.output.substr(std::min(paired.output.find("keys "), paired.output.size())));
                std::string word, key1, key2;
                out >> word >> key1 >> key2;
                // Each entry is id, key1, key2, the same order KnownPhone::Args gives.
                phones.push_back({ids[size_t(i)], key1, key2});
            }
        }
        return phones;
    }
    // The same argv layout as PhoneArgv, but aimed at the runner's port with a phone paired
    // through the runner.
    std::vector<std::string> Argv(const std::string& scenario, const std::vector<std::string>& phone,
                                  const std::vector<std::string>& more) {
        std::vector<std::string> argv = {"python3", std::string(KELVO_SOURCE_DIR) + "/server/tests/link_phone.py",
                                         scenario, std::to_string(linkPort)};
        argv.insert(argv.end(), phone.begin(), phone.end());
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    uint16_t linkPort = 0;
    std::unique_ptr<PhoneProcess> runner;
};

TEST_F(RunnerTest, APairedPhoneCallsEveryMethodOfTheRunner) {
    ASSERT_NO_FATAL_FAILURE(StartRunner());
    std::vector<std::string> phone = Pair();
    // The phone takes any video port other than 0 and prints the one hello told.
    ProgramResult result = RunProgram(Argv("photo", phone, {photos.PhotoFolder(), "0"}));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The port the phone printed must match the one the runner logged for its video server.
    uint16_t told = LoggedPort(result.output, "video port ");
    ASSERT_NE(told, 0) << result.output;
    EXPECT_TRUE(WaitFor([&] { return LoggedPort(runner->Printed(), "video server on port ") == told; },
                        std::chrono::seconds(30)))
        << "hello told " << told << "; the runner's log: " << runner->Printed();
}

TEST_F(RunnerTest, TwentyPhonesAtOnceAllGetTheirPreviewsWithinTheMemoryBound) {
    ASSERT_NO_FATAL_FAILURE(StartRunner());
    std::vector<std::vector<std::string>> paired = PairAtOnce(kPhones);
    std::vector<std::unique_ptr<PhoneProcess>> phones;
    // All twenty phones are started before any sampling, so they ask for previews at the same
    // time.
    for (int i = 0; i < kPhones; ++i)
        phones.emplace_back(new PhoneProcess(Argv("load", paired[size_t(i)], {std::to_string(kPreviewsPerPhone)}),
                                             Output("load" + std::to_string(i) + ".txt")));
    int64_t peak = 0;
    // Memory is sampled once per poll until every phone has exited, for up to 300 seconds. The
    // peak is taken only from these samples.
    bool done = WaitFor([&] {
        peak = std::max(peak, ResidentBytes(runner->Pid()));
        for (auto& p : phones)
            if (!p->Done()) return false;
        return true;
    }, std::chrono::seconds(300));
    ASSERT_TRUE(done);
    for (auto& p : phones) {
        ProgramResult result = p->Wait();
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
    // A peak of 0 would mean no sample could read the runner's memory.
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kTwentyPhonesRssBound) << "peak resident bytes " << peak;
    // peak >> 20 gives whole MiB, rounded down.
    std::printf("the runner's peak resident memory with %d phones: %lld MiB\n", kPhones,
                static_cast<long long>(peak >> 20));
}

}  // namespace
