#include "foundation/memory.h"

#include <cstdlib>

#if KELVO_PRIVATE_ARENA
extern "C" {
void* dlmalloc(size_t);
void dlfree(void*);
void* dlrealloc(void*, size_t);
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

bool QZSetCustomAllocator() {
#if KELVO_PRIVATE_ARENA
    g_customAlloc = dlmalloc;
    g_customFree = dlfree;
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
