// Puts counting (and, on request, failing) wrappers on the allocation switch for the life of the
// object, so a test can see what an operation allocates, that it leaves no in-house block behind,
// and how it meets a failed allocation. Blocks made before it is installed must not be freed
// while it is. Single-threaded use only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/memory.h"

class CountingAllocator {
public:
    // failAt: the number (from 1) of the allocation or reallocation that fails; 0 lets every
    // one succeed.
    explicit CountingAllocator(int64_t failAt = 0) {
        s_live = s_count = s_allocations = s_frees = 0;
        s_largest = 0;
        s_failAt = failAt;
        s_failAll = false;
        s_alloc = QZMemAlloc;
        s_free = QZMemFree;
        s_realloc = QZMemRealloc;
        QZMemAlloc = Alloc;
        QZMemFree = Free;
        QZMemRealloc = Realloc;
    }
    ~CountingAllocator() {
        QZMemAlloc = s_alloc;
        QZMemFree = s_free;
        QZMemRealloc = s_realloc;
    }
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    // While set, every allocation and reallocation returns null.
    void FailAllocations(bool fail) { s_failAll = fail; }

    // New blocks handed out (reallocations of a block count once, when it is first made).
    int64_t Allocations() const { return s_allocations; }
    // Blocks given back.
    int64_t Frees() const { return s_frees; }
    // Blocks made and not yet freed.
    int64_t Live() const { return s_live; }
    // Allocations and reallocations asked for, failed ones included.
    int64_t Count() const { return s_count; }
    // The largest size asked for by one allocation or reallocation.
    size_t Largest() const { return s_largest; }

private:
    static bool Fails(size_t n) {
        if (n > s_largest) s_largest = n;
        return ++s_count == s_failAt || s_failAll;
    }
    static void* Alloc(size_t n) {
        if (Fails(n)) return nullptr;
        void* p = s_alloc(n);
        if (p) ++s_live, ++s_allocations;
        return p;
    }
    static void Free(void* p) {
        if (p) --s_live, ++s_frees;
        s_free(p);
    }
    static void* Realloc(void* old, size_t n) {
        if (Fails(n)) return nullptr;
        void* p = s_realloc(old, n);
        if (p && !old) ++s_live, ++s_allocations;
        return p;
    }

    static inline int64_t s_live = 0;
    static inline int64_t s_count = 0;
    static inline int64_t s_allocations = 0;
    static inline int64_t s_frees = 0;
    static inline int64_t s_failAt = 0;
    static inline bool s_failAll = false;
    static inline size_t s_largest = 0;
    static inline QZAllocFn s_alloc = nullptr;
    static inline QZFreeFn s_free = nullptr;
    static inline QZReallocFn s_realloc = nullptr;
};
