#include "foundation/memory.h"

#include <cstdlib>

#if KELVO_PRIVATE_ARENA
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

// Blocks freed on this thread inside a QZFreeBatch, not yet given back.
struct PendingFrees {
    static constexpr uint32_t kCapacity = 128;
    void* blocks[kCapacity];
    uint32_t count;
    uint32_t depth;
};
thread_local PendingFrees t_pending;

void FlushPending(PendingFrees& pending) {
    if (pending.count) dlbulk_free(pending.blocks, pending.count);
    pending.count = 0;
}

void ArenaFree(void* p) {
    PendingFrees& pending = t_pending;
    if (pending.depth == 0) {
        dlfree(p);
        return;
    }
    if (pending.count == PendingFrees::kCapacity) FlushPending(pending);
    pending.blocks[pending.count++] = p;
}

void TuneArena() {
    static const bool tuned = [] {
        dlmallopt(kArenaTrimThreshold, kArenaKeptFreeBytes);
        dlmallopt(kArenaMmapThreshold, kArenaOwnBlockBytes);
        return true;
    }();
    (void)tuned;
}
}  // namespace
#endif

bool QZSetCustomAllocator() {
#if KELVO_PRIVATE_ARENA
    TuneArena();
    g_customAlloc = dlmalloc;
    g_customFree = ArenaFree;
    g_customRealloc = dlrealloc;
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
#else
QZFreeBatch::QZFreeBatch() = default;
QZFreeBatch::~QZFreeBatch() = default;
#endif

void QZFreeMemory(void* p) {
    if (p) QZMemFree(p);
}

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
