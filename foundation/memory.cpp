#include "foundation/memory.h"

#include <cstdlib>

#if KELVO_PRIVATE_ARENA
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

extern "C" {
void* dlmalloc(size_t);
void dlfree(void*);
void* dlrealloc(void*, size_t);
int dlmallopt(int, int);
size_t dlbulk_free(void**, size_t);
}
#endif

namespace {

void* RuntimeAlloc(size_t n) { return std::malloc(n); }
void RuntimeFree(void* p) { std::free(p); }
void* RuntimeRealloc(void* p, size_t n) { return std::realloc(p, n); }

QZAllocFn g_customAlloc = nullptr;
QZFreeFn g_customFree = nullptr;
QZReallocFn g_customRealloc = nullptr;
bool g_custom = false;

void Recompute() {
    if (g_custom) {
        QZMemAlloc = g_customAlloc;
        QZMemFree = g_customFree;
        QZMemRealloc = g_customRealloc;
    } else {
        QZMemAlloc = RuntimeAlloc;
        QZMemFree = RuntimeFree;
        QZMemRealloc = RuntimeRealloc;
    }
}

}  // namespace

QZAllocFn QZMemAlloc = RuntimeAlloc;
QZFreeFn QZMemFree = RuntimeFree;
QZReallocFn QZMemRealloc = RuntimeRealloc;

#if KELVO_PRIVATE_ARENA
namespace {
// dlmalloc's settings (its mallopt codes).
constexpr int kArenaTrimThreshold = -1;
constexpr int kArenaMmapThreshold = -3;
// The arena keeps up to this much free memory at its top before giving it back, and takes
// blocks below the second figure from its own segments: a program that builds and drops large
// value trees over and over would otherwise hand the same pages back to the system after every
// tree and fault them in again for the next (the runtime heap keeps them in the same way).
constexpr int kArenaKeptFreeBytes = 32 << 20;
constexpr int kArenaOwnBlockBytes = 4 << 20;

// ---- Runs: blocks carved one after the other inside a QZAllocRunScope ----
//
// Runs are aligned pieces of one address range reserved when the arena is first turned on, so
// that a free tells a carved block from an arena block by its address alone. A run's first line
// counts its blocks still alive; the thread carving a run adds a large bias to that count, so
// frees from other threads never see it reach zero before the carving thread has let the run go.
// Carved blocks are 8-byte aligned and packed without headers; resizing one copies what may be
// its bytes up to the new size or the end of its run (whatever follows it there is copied along
// and ignored). Runs are small, so that a value kept from a dropped tree holds little memory
// besides its own.
constexpr size_t kRunSize = 16 << 10;
constexpr size_t kRunHeaderSize = 64;
constexpr size_t kLargestCarvedBlock = 2 << 10;  // larger blocks come from the arena itself
constexpr size_t kRunSpaceBytes = size_t(8) << 30;  // reserved, not committed
// Free runs keep their pages up to this much, as the arena keeps the memory of dropped trees
// for the next ones (a tree of 100,000 mixed values fits); beyond it the pages of the latest
// freed runs go back to the system in batches (whole address ranges at a time: each call costs
// a TLB flush), the address range stays for reuse. A long-lived process that once decoded a
// very large tree must not keep that memory for the rest of its life.
constexpr size_t kKeptFreeRuns = (size_t(24) << 20) / kRunSize;
constexpr size_t kRunTrimBatch = 64;
constexpr int64_t kCarvingBias = int64_t(1) << 40;

struct Run {
    std::atomic<int64_t> live;
    Run* nextFree;
};

struct RunSpace {
    uint8_t* base = nullptr;
    size_t size = 0;
    std::atomic<size_t> used{0};  // bytes of the range ever handed out as runs
    std::mutex lock;
    Run* warm = nullptr;  // free runs whose pages are kept
    size_t warmCount = 0;
    // Free runs whose pages went back, kept outside them: a link written into such a run would
    // fault one of its pages in again.
    Run** cold = nullptr;
    size_t coldCount = 0;
};
constinit RunSpace g_runs;

bool IsCarved(const void* p) { return uintptr_t(p) - uintptr_t(g_runs.base) < g_runs.size; }
Run* RunOf(const void* p) { return reinterpret_cast<Run*>(uintptr_t(p) & ~uintptr_t(kRunSize - 1)); }

void ReserveRunSpace() {
    // Address space only: the pages of a run are made usable when the run is first taken, those
    // of the cold stack as it grows.
    void* stack = mmap(nullptr, kRunSpaceBytes / kRunSize * sizeof(Run*), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) return;  // no carving: every block comes from the arena
    void* p = mmap(nullptr, kRunSpaceBytes + kRunSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        munmap(stack, kRunSpaceBytes / kRunSize * sizeof(Run*));
        return;
    }
    g_runs.cold = static_cast<Run**>(stack);
    uintptr_t aligned = (uintptr_t(p) + kRunSize - 1) & ~uintptr_t(kRunSize - 1);
    g_runs.base = reinterpret_cast<uint8_t*>(aligned);
    g_runs.size = kRunSpaceBytes;
}

Run* TakeRun() {
    if (!g_runs.base) return nullptr;
    {
        std::lock_guard<std::mutex> hold(g_runs.lock);
        Run* r = g_runs.warm;
        if (r) {
            g_runs.warm = r->nextFree;
            --g_runs.warmCount;
            return r;
        }
        if (g_runs.coldCount > 0) return g_runs.cold[--g_runs.coldCount];
    }
    size_t offset = g_runs.used.fetch_add(kRunSize, std::memory_order_relaxed);
    if (offset > g_runs.size - kRunSize) return nullptr;  // the range is used up
    uint8_t* p = g_runs.base + offset;
    if (mprotect(p, kRunSize, PROT_READ | PROT_WRITE) != 0) return nullptr;
    return new (p) Run{};
}

void TrimRuns(Run** runs, size_t n) {
    std::sort(runs, runs + n);
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && reinterpret_cast<uint8_t*>(runs[j]) == reinterpret_cast<uint8_t*>(runs[j - 1]) + kRunSize) ++j;
        madvise(runs[i], kRunSize * (j - i), MADV_DONTNEED);
        i = j;
    }
}

void GiveBackRun(Run* r) {
    Run* trim[kRunTrimBatch];
    {
        std::lock_guard<std::mutex> hold(g_runs.lock);
        r->nextFree = g_runs.warm;
        g_runs.warm = r;
        if (++g_runs.warmCount < kKeptFreeRuns + kRunTrimBatch) return;
        for (Run*& t : trim) {
            t = g_runs.warm;
            g_runs.warm = t->nextFree;
        }
        g_runs.warmCount -= kRunTrimBatch;
    }
    TrimRuns(trim, kRunTrimBatch);
    std::lock_guard<std::mutex> hold(g_runs.lock);
    for (Run* t : trim) g_runs.cold[g_runs.coldCount++] = t;
}

// Gives back the pages of every warm run, in batches, outside the lock while pages go back.
void GiveBackWarmRuns() {
    for (;;) {
        Run* trim[kRunTrimBatch];
        size_t n = 0;
        {
            std::lock_guard<std::mutex> hold(g_runs.lock);
            while (n < kRunTrimBatch && g_runs.warm) {
                trim[n++] = g_runs.warm;
                g_runs.warm = g_runs.warm->nextFree;
                --g_runs.warmCount;
            }
        }
        if (n == 0) return;
        TrimRuns(trim, n);
        std::lock_guard<std::mutex> hold(g_runs.lock);
        for (size_t i = 0; i < n; ++i) g_runs.cold[g_runs.coldCount++] = trim[i];
    }
}

void DropFromRun(Run* r, int64_t blocks) {
    if (r->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) GiveBackRun(r);
}

// The run a thread carves from. Trivially destructible, so that reaching it costs no more than
// a thread-local load; RunCloser lets the run go at thread exit.
struct Carver {
    uint8_t* next;  // where the next block starts
    uint8_t* end;
    Run* run;
    int64_t carved;  // blocks carved from run
    uint32_t depth;  // open scopes
};
thread_local Carver t_carver;

void CloseRun(Carver& c) {
    Run* r = c.run;
    if (!r) return;
    c.run = nullptr;
    c.next = c.end = nullptr;
    DropFromRun(r, kCarvingBias - c.carved);
}

// Touched when a thread first opens a run, which makes the thread destroy it when it ends.
struct RunCloser {
    bool armed = false;
    ~RunCloser() { CloseRun(t_carver); }
};
thread_local RunCloser t_runCloser;

bool OpenRun(Carver& c) {
    CloseRun(c);
    Run* r = TakeRun();
    if (!r) return false;
    r->live.store(kCarvingBias, std::memory_order_relaxed);
    c.run = r;
    c.carved = 0;
    c.next = reinterpret_cast<uint8_t*>(r) + kRunHeaderSize;
    c.end = reinterpret_cast<uint8_t*>(r) + kRunSize;
    t_runCloser.armed = true;
    return true;
}

// A block of total bytes from a new run, or from the arena when no run can be had.
[[gnu::noinline]] void* CarveFromNewRun(Carver& c, size_t total) {
    if (!OpenRun(c)) return dlmalloc(total);
    uint8_t* p = c.next;
    c.next += total;
    ++c.carved;
    return p;
}

void* ArenaAlloc(size_t n) {
    Carver& c = t_carver;
    if (c.depth == 0 || n > kLargestCarvedBlock) return dlmalloc(n);
    // Whole 8-byte units, at least one (two empty blocks must differ).
    size_t total = (n + 7 + (n == 0)) & ~size_t(7);
    uint8_t* p = c.next;
    if (size_t(c.end - p) < total) return CarveFromNewRun(c, total);
    c.next = p + total;
    ++c.carved;
    return p;
}

// Blocks freed on this thread inside a QZFreeBatch, not yet given back: arena blocks, and the
// count of blocks of one run freed one after the other (a tree is usually dropped in the order
// it was read, so one atomic step counts a long series).
struct PendingFrees {
    static constexpr uint32_t kCapacity = 128;
    void* blocks[kCapacity];
    uint32_t count;
    uint32_t depth;
    Run* run;
    int64_t runFrees;
};
thread_local PendingFrees t_pending;

void FreePendingBlocks(PendingFrees& pending) {
    if (pending.count) dlbulk_free(pending.blocks, pending.count);
    pending.count = 0;
}

void DropPendingRun(PendingFrees& pending) {
    if (pending.run) DropFromRun(pending.run, pending.runFrees);
    pending.run = nullptr;
    pending.runFrees = 0;
}

void FlushPending(PendingFrees& pending) {
    FreePendingBlocks(pending);
    DropPendingRun(pending);
}

void ArenaFree(void* p) {
    PendingFrees& pending = t_pending;
    if (IsCarved(p)) {
        Run* r = RunOf(p);
        if (pending.depth == 0) {
            DropFromRun(r, 1);
            return;
        }
        if (r != pending.run) {
            DropPendingRun(pending);
            pending.run = r;
        }
        ++pending.runFrees;
        return;
    }
    if (pending.depth == 0) {
        dlfree(p);
        return;
    }
    if (pending.count == PendingFrees::kCapacity) FreePendingBlocks(pending);
    pending.blocks[pending.count++] = p;
}

void* ArenaRealloc(void* p, size_t n) {
    if (!p) return ArenaAlloc(n);
    if (!IsCarved(p)) return dlrealloc(p, n);
    void* grown = ArenaAlloc(n);
    if (!grown) return nullptr;
    size_t left = size_t(reinterpret_cast<uint8_t*>(RunOf(p)) + kRunSize - static_cast<uint8_t*>(p));
    std::memcpy(grown, p, n < left ? n : left);
    ArenaFree(p);
    return grown;
}

void TuneArena() {
    static const bool tuned = [] {
        dlmallopt(kArenaTrimThreshold, kArenaKeptFreeBytes);
        dlmallopt(kArenaMmapThreshold, kArenaOwnBlockBytes);
        ReserveRunSpace();
        return true;
    }();
    (void)tuned;
}
}  // namespace
#endif

void QZGiveBackFreeRuns() {
#if KELVO_PRIVATE_ARENA
    if (g_runs.base) GiveBackWarmRuns();
#endif
}

bool QZSetCustomAllocator() {
#if KELVO_PRIVATE_ARENA
    TuneArena();
    g_customAlloc = ArenaAlloc;
    g_customFree = ArenaFree;
    g_customRealloc = ArenaRealloc;
#else
    // Sanitizer builds: the switch still has its two states, but both lead to the runtime heap.
    g_customAlloc = RuntimeAlloc;
    g_customFree = RuntimeFree;
    g_customRealloc = RuntimeRealloc;
#endif
    if (!g_custom) {
        g_custom = true;
        Recompute();
    }
    return true;
}

bool QZClearCustomAllocator() {
    g_customAlloc = nullptr;
    g_customFree = nullptr;
    g_customRealloc = nullptr;
    if (g_custom) {
        g_custom = false;
        Recompute();
    }
    return true;
}

bool QZIsCustomAllocatorOn() { return g_custom; }

bool QZHasPrivateArena() {
#if KELVO_PRIVATE_ARENA
    return true;
#else
    return false;
#endif
}

#if KELVO_PRIVATE_ARENA
QZFreeBatch::QZFreeBatch() { ++t_pending.depth; }
QZFreeBatch::~QZFreeBatch() {
    PendingFrees& pending = t_pending;
    if (--pending.depth == 0) FlushPending(pending);
}
QZAllocRunScope::QZAllocRunScope(bool carve) : m_carve(carve) {
    if (carve) ++t_carver.depth;
}
QZAllocRunScope::~QZAllocRunScope() {
    if (m_carve) --t_carver.depth;
}
#else
QZFreeBatch::QZFreeBatch() = default;
QZFreeBatch::~QZFreeBatch() = default;
QZAllocRunScope::QZAllocRunScope(bool carve) : m_carve(carve) {}
QZAllocRunScope::~QZAllocRunScope() = default;
#endif

uint8_t* QZTempBuffer::Reserve(size_t n) {
    QZFreeMemory(m_heap);
    m_heap = nullptr;
    if (n <= kInlineSize) {
        m_data = m_inline;
        m_size = n;
        return m_data;
    }
    m_heap = static_cast<uint8_t*>(QZMemAlloc(n));
    m_data = m_heap;
    m_size = m_heap ? n : 0;
    return m_data;
}

void QZTempBuffer::Clear() {
    QZFreeMemory(m_heap);
    m_heap = nullptr;
    m_data = nullptr;
    m_size = 0;
}
