// A writer process killed at random moments must leave a store that reopens to a state in which
// every record is one that was put under its key.
#include "library/store/record_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "foundation/testing/temp_dir.h"
#include "library/tests/store_files.h"

namespace {

constexpr int kKills = 200;
// The writer keeps at least this many records once it has flushed (record_store_writer.cpp).
constexpr uint32_t kFloor = 20;

// Starts the writer and waits for its "ready"; -1 when it does not come.
pid_t StartWriter(const std::string& base, uint32_t seed) {
    std::string seedText = std::to_string(seed);
    int out[2];
    if (::pipe(out) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const char* args[] = {KELVO_RECORD_WRITER, base.c_str(), seedText.c_str(), nullptr};
        ::execv(KELVO_RECORD_WRITER, const_cast<char* const*>(args));
        ::_exit(127);
    }
    ::close(out[1]);
    char ready[6] = {};
    ssize_t got = pid > 0 ? ::read(out[0], ready, sizeof ready) : -1;
    ::close(out[0]);
    return got == 6 ? pid : -1;
}

TEST(RecordStoreCrashTest, KilledWriterLeavesOnlyRecordsThatWerePut) {
    KelvoTempDir dir;
    const std::string base = dir.Join("thumbs");
    std::mt19937 rng(20261214);
    int loaded = 0;
    for (int round = 0; round < kKills; ++round) {
        pid_t pid = StartWriter(base, rng());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Killed, not ended on its own (an exit code would mean a put or a flush failed).
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " exit " << WEXITSTATUS(status);

        const bool hadIndex = KelvoExists(base + ".dbi");
        QZRefPtr<QZRecordStore<uint32_t>> store(new QZRecordStore<uint32_t>());
        store->SetPath(KelvoW(base));
        ASSERT_TRUE(store->Open());
        QZArray<uint32_t> keys;
        ASSERT_TRUE(store->GetAllKeys(keys));
        if (hadIndex) {
            // An index that was there loaded: nothing was reset.
            ASSERT_GE(uint32_t(keys.Count()), kFloor) << "round " << round;
            ++loaded;
        }
        boost::lock_guard<boost::mutex> hold(store->GetLock());
        for (int32_t i = 0; i < keys.Count(); ++i) {
            QZByteBuffer bytes;
            ASSERT_TRUE(store->Get(keys[i], &bytes)) << "round " << round << " key " << keys[i];
            ASSERT_TRUE(KelvoCheckPayload(keys[i], bytes.GetData(), size_t(bytes.GetSize())))
                << "round " << round << " key " << keys[i];
        }
        EXPECT_FALSE(store->IsDirty());
    }
    // Most kills came after a flush, so most rounds checked a loaded store.
    EXPECT_GT(loaded, kKills / 2);
}

}  // namespace
