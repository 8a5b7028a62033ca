// Swaps the allocation switch for counting (and, on request, failing) wrappers for the life of
// one object, so tests can see what an operation allocates and how it meets a failed
// allocation. Single-threaded use only.
#pragma once

#include "foundation/memory.h"

class KelvoAllocHook {
public:
    KelvoAllocHook() {
        s_alloc = QZMemAlloc;
        s_free = QZMemFree;
        s_realloc = QZMemRealloc;
        s_allocs = s_frees = 0;
        s_fail = false;
        QZMemAlloc = [](size_t n) -> void* {
            if (s_fail) return nullptr;
            ++s_allocs;
            return s_alloc(n);
        };
        QZMemFree = [](void* p) {
            if (p) ++s_frees;
            s_free(p);
        };
        QZMemRealloc = [](void* p, size_t n) -> void* {
            if (s_fail) return nullptr;
            if (!p) ++s_allocs;
            return s_realloc(p, n);
        };
    }
    ~KelvoAllocHook() {
        QZMemAlloc = s_alloc;
        QZMemFree = s_free;
        QZMemRealloc = s_realloc;
    }
    KelvoAllocHook(const KelvoAllocHook&) = delete;
    KelvoAllocHook& operator=(const KelvoAllocHook&) = delete;

    // While set, every allocation and reallocation returns null.
    void FailAllocations(bool fail) { s_fail = fail; }
    int Allocations() const { return s_allocs; }
    int Frees() const { return s_frees; }

private:
    static inline QZAllocFn s_alloc;
    static inline QZFreeFn s_free;
    static inline QZReallocFn s_realloc;
    static inline int s_allocs = 0;
    static inline int s_frees = 0;
    static inline bool s_fail = false;
};
