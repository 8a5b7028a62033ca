// The record store under a "thumbs"-sized load: 100,000 records of 10 to 30 KB put and flushed,
// all read back in random order, and the store closed and opened again; against LMDB doing the
// same in the same run. Both sync once when the puts are done: LMDB commits every kLmdbBatch
// puts without a sync (one huge transaction only makes it spill its dirty pages) and syncs the
// environment at the end. Reads are copied out of one read transaction; reopening closes and
// opens the environment. Both keep their files in one temporary folder, removed at the end.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "library/store/record_store.h"

namespace {

// Every benchmark shares the one Load from TheLoad(): its keys, sizes, read order and byte pool
// are all drawn from a fixed seed, so ours and LMDB write and read the same records in every run.
// The Put benchmarks build their store from empty in each round. The Get and Reopen benchmarks
// fill their store first, untimed, whenever the record count is off, so they do not depend on a
// Put round having run before them (random interleaving can reorder them). The Open/Close pairs on
// each side bracket every round, so no handle is carried between benchmarks.
constexpr int32_t kRecords = 100000;
constexpr int32_t kMinSize = 10 * 1024;
constexpr int32_t kMaxSize = 30 * 1024;
// 4 << 30 bytes is 4 GiB; the largest load is 100,000 records of 30,720 bytes, about 2.9 GiB.
constexpr size_t kLmdbMapSize = size_t(4) << 30;
// 100,000 puts at 1,000 a transaction make 100 commits.
constexpr int32_t kLmdbBatch = 1000;

struct Load {
    // Key i is i * 2 + 1: 1, 3, 5, up to 199,999.
    std::vector<uint32_t> keys;   // odd, distinct
    std::vector<int32_t> sizes;   // per key
    std::vector<int32_t> order;   // the order of the reads
    std::vector<uint8_t> bytes;   // every record is a slice of this
    std::string folder;

    Load() {
        std::mt19937 rng(4242);
        for (int32_t i = 0; i < kRecords; ++i) {
            keys.push_back(uint32_t(i) * 2 + 1);
            // rng() % 20,481 is 0 to 20,480, so sizes run from 10,240 to 30,720 bytes inclusive.
            sizes.push_back(kMinSize + int32_t(rng() % uint32_t(kMaxSize - kMinSize + 1)));
            order.push_back(i);
        }
        // The shuffle draws from the same generator after the sizes, so the read order is the same
        // in every run.
        std::shuffle(order.begin(), order.end(), rng);
        // Slices start below 4,096 and are at most kMaxSize long, so this length keeps every slice
        // inside the pool.
        bytes.resize(size_t(kMaxSize) + 4096);
        for (uint8_t& b : bytes) b = uint8_t(rng());
        const char* tmp = std::getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvo-record-bench-XXXXXX";
        // mkdtemp fills in the XXXXXX in place; when it fails the folder is cleared, and the
        // destructor then removes nothing.
        if (!::mkdtemp(folder.data())) folder.clear();
    }
    ~Load() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
    // Each record starts at key % 4096 in the pool (key 4,097 starts at 1), so neighbouring
    // records are not byte-for-byte equal.
    const uint8_t* Bytes(int32_t i) const { return bytes.data() + (keys[size_t(i)] % 4096); }
};

// A function-local static, built once on first use; its destructor removes the folder at program
// exit.
Load& TheLoad() {
    static Load load;
    return load;
}

// ---- Ours ----

QZRefPtr<QZRecordStore<uint32_t>> OpenOurs() {
    QZRefPtr<QZRecordStore<uint32_t>> store(new QZRecordStore<uint32_t>());
    store->SetPath(QZFromUtf8ByUnit(TheLoad().folder + "/thumbs"));
    store->Open();
    return store;
}

bool FillOurs() {
    Load& load = TheLoad();
    QZRefPtr<QZRecordStore<uint32_t>> store = OpenOurs();
    // Clear makes each round write into an empty store rather than overwrite the previous round's
    // records.
    store->Clear();
    {
        // The lock is taken once for all 100,000 puts and released before Flush.
        boost::lock_guard<boost::mutex> hold(store->GetLock());
        for (int32_t i = 0; i < kRecords; ++i)
            if (!store->Put(load.keys[size_t(i)], load.Bytes(i), load.sizes[size_t(i)])) return false;
    }
    bool ok = store->Flush();
    store->Close();
    return ok;
}

void BM_Thumbs_PutRecordStore(benchmark::State& state) {
    for (auto _ : state)
        if (!FillOurs()) state.SkipWithError("put failed");
}

void BM_Thumbs_GetRecordStore(benchmark::State& state) {
    Load& load = TheLoad();
    QZRefPtr<QZRecordStore<uint32_t>> store = OpenOurs();
    // A wrong count (never filled, or a failed fill) means filling here, outside the timed loop.
    if (store->GetKeyCount() != uint32_t(kRecords)) {
        store->Close();
        if (!FillOurs()) return state.SkipWithError("fill failed");
        store = OpenOurs();
    }
    QZByteBuffer out;
    for (auto _ : state) {
        boost::lock_guard<boost::mutex> hold(store->GetLock());
        // One buffer is reused for every read, and each read's size is checked against the size
        // that was put.
        for (int32_t i : load.order)
            if (!store->Get(load.keys[size_t(i)], &out) || out.GetSize() != load.sizes[size_t(i)])
                return state.SkipWithError("get failed");
    }
    store->Close();
}

void BM_Thumbs_ReopenRecordStore(benchmark::State& state) {
    QZRefPtr<QZRecordStore<uint32_t>> store = OpenOurs();
    if (store->GetKeyCount() != uint32_t(kRecords)) {
        store->Close();
        if (!FillOurs()) return state.SkipWithError("fill failed");
        store = OpenOurs();
    }
    for (auto _ : state) {
        store->Close();
        store->Open();
        // The key count after each reopen shows whether the store loaded its records back.
        if (store->GetKeyCount() != uint32_t(kRecords)) return state.SkipWithError("reopen lost records");
    }
    store->Close();
}

// ---- LMDB ----

struct Lmdb {
    // Null until Open succeeds; Close accepts null, so it can run after a failed Open.
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    bool Open() {
        std::string path = TheLoad().folder + "/lmdb";
        std::filesystem::create_directories(path);
        // MDB_NOSYNC leaves the commits unsynced; FillLmdb syncs once at the end.
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, kLmdbMapSize) != 0 ||
            mdb_env_open(env, path.c_str(), MDB_NOSYNC, 0600) != 0)
            return false;
        MDB_txn* txn = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return false;
        // A null name opens the main database; MDB_INTEGERKEY matches the native uint32_t keys.
        if (mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi) != 0) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == 0;
    }
    void Close() {
        if (env) mdb_env_close(env);
        env = nullptr;
    }
    uint64_t Count() {
        MDB_txn* txn = nullptr;
        MDB_stat stat{};
        // When the transaction cannot begin the count is 0, which the callers treat as not filled.
        if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return 0;
        mdb_stat(txn, dbi, &stat);
        mdb_txn_abort(txn);
        return stat.ms_entries;
    }
};

bool FillLmdb() {
    Load& load = TheLoad();
    // Removing the files makes each put round start empty, as Clear does for ours.
    std::filesystem::remove_all(load.folder + "/lmdb");
    Lmdb db;
    if (!db.Open()) return false;
    bool ok = true;
    // The loop stops at the first failed put or commit, because ok is false.
    for (int32_t first = 0; ok && first < kRecords; first += kLmdbBatch) {
        MDB_txn* txn = nullptr;
        if (mdb_txn_begin(db.env, nullptr, 0, &txn) != 0) return false;
        for (int32_t i = first; ok && i < std::min(kRecords, first + kLmdbBatch); ++i) {
            uint32_t key = load.keys[size_t(i)];
            MDB_val k{sizeof key, &key};
            // MDB_val takes a non-const pointer; mdb_put only reads the value.
            MDB_val v{size_t(load.sizes[size_t(i)]), const_cast<uint8_t*>(load.Bytes(i))};
            ok = mdb_put(txn, db.dbi, &k, &v, 0) == 0;
        }
        if (ok) ok = mdb_txn_commit(txn) == 0;
        else mdb_txn_abort(txn);
    }
    // Force the sync that MDB_NOSYNC skipped at each commit.
    ok = ok && mdb_env_sync(db.env, 1) == 0;
    db.Close();
    return ok;
}

void BM_Thumbs_PutLmdb(benchmark::State& state) {
    for (auto _ : state)
        if (!FillLmdb()) state.SkipWithError("put failed");
}

void BM_Thumbs_GetLmdb(benchmark::State& state) {
    Load& load = TheLoad();
    Lmdb db;
    if (!db.Open() || db.Count() != uint64_t(kRecords)) {
        db.Close();
        if (!FillLmdb() || !db.Open()) return state.SkipWithError("fill failed");
    }
    QZByteBuffer out;
    for (auto _ : state) {
        MDB_txn* txn = nullptr;
        if (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn) != 0) return state.SkipWithError("txn failed");
        for (int32_t i : load.order) {
            uint32_t key = load.keys[size_t(i)];
            MDB_val k{sizeof key, &key}, v{};
            // v points into the map and is valid only while the transaction lives, so SetData
            // copies it out.
            if (mdb_get(txn, db.dbi, &k, &v) != 0 || !out.SetData(v.mv_data, int32_t(v.mv_size))) {
                mdb_txn_abort(txn);
                return state.SkipWithError("get failed");
            }
        }
        // Aborting is how a read-only transaction ends; nothing was written.
        mdb_txn_abort(txn);
    }
    db.Close();
}

void BM_Thumbs_ReopenLmdb(benchmark::State& state) {
    Lmdb db;
    if (!db.Open() || db.Count() != uint64_t(kRecords)) {
        db.Close();
        if (!FillLmdb() || !db.Open()) return state.SkipWithError("fill failed");
    }
    for (auto _ : state) {
        db.Close();
        if (!db.Open() || db.Count() != uint64_t(kRecords)) return state.SkipWithError("reopen lost records");
    }
    db.Close();
}

// Each pair runs in the same program run, so the ratio compares times taken under the same
// conditions.
BENCHMARK(BM_Thumbs_PutRecordStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbs_PutLmdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbs_GetRecordStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbs_GetLmdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbs_ReopenRecordStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbs_ReopenLmdb)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Each pair is (ours, LMDB); a ratio above 1 means the record store took longer.
    return KelvoRunBenchmarksWithRatios(argc, argv,
                                        {{"BM_Thumbs_PutRecordStore", "BM_Thumbs_PutLmdb"},
                                         {"BM_Thumbs_GetRecordStore", "BM_Thumbs_GetLmdb"},
                                         {"BM_Thumbs_ReopenRecordStore", "BM_Thumbs_ReopenLmdb"}});
}
