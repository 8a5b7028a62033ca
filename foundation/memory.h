// The allocation switch: every in-house block goes through three process-wide function
// pointers. They lead to the runtime heap before QZInitialize and after QZShutdown, and to a
// private dlmalloc arena in between. The switch does not remember who made a block, so a block
// must be released in the state in which it was made: start the library before making the first
// in-house object and stop it after releasing the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

using QZAllocFn = void* (*)(size_t);
using QZFreeFn = void (*)(void*);
using QZReallocFn = void* (*)(void*, size_t);

// Sizes are size_t rather than 32-bit so that a large request can never wrap into a small block.
extern QZAllocFn QZMemAlloc;
extern QZFreeFn QZMemFree;
extern QZReallocFn QZMemRealloc;

// Turns the arena on (a second call leaves it on). Always true.
bool QZSetCustomAllocator();
// Turns the arena off (a call while it is off changes nothing). Always true.
bool QZClearCustomAllocator();
// True while the switch leads to the private arena (or, in sanitizer builds, to its stand-in).
bool QZIsCustomAllocatorOn();
// True when this build has the dlmalloc arena at all (sanitizer builds keep the runtime heap).
bool QZHasPrivateArena();

// Release callback for blocks allocated through the switch; null does nothing.
inline void QZFreeMemory(void* p) {
    if (p) QZMemFree(p);
}

// While one of these lives on a thread, the arena gathers the blocks that thread frees and takes
// them back in batches, one lock for many blocks, the last batch when the outermost one ends.
// Containers open one while they release their contents, so that dropping a large tree of
// values does not take the arena's lock once per block. Nothing changes on the runtime heap.
class QZFreeBatch {
public:
    QZFreeBatch();
    ~QZFreeBatch();
    QZFreeBatch(const QZFreeBatch&) = delete;
    QZFreeBatch& operator=(const QZFreeBatch&) = delete;
};

// While one of these lives on a thread (they nest), the small blocks that thread takes from the
// arena are carved one after the other from runs of memory of its own, without the arena's lock.
// Such a block is freed or resized like any other, from any thread; a run goes back when every
// block carved from it is gone. The value readers open one around a decode, so that a tree is
// laid out in the order it is read and costs next to nothing to build and to drop. Nothing
// changes on the runtime heap or in builds without the private arena.
class QZAllocRunScope {
public:
    // A scope opened with carve false changes nothing (for callers that decide per call).
    explicit QZAllocRunScope(bool carve = true);
    ~QZAllocRunScope();
    QZAllocRunScope(const QZAllocRunScope&) = delete;
    QZAllocRunScope& operator=(const QZAllocRunScope&) = delete;

private:
    bool m_carve;
};

// Gives the pages of the free runs back to the system now, rather than keeping them for the next
// carved blocks: for a caller that has just dropped a large carved structure that is not built
// again soon. Nothing changes in builds without the private arena.
void QZGiveBackFreeRuns();

// Gives derived classes their memory through the switch.
class QZAllocClass {
public:
    static void* operator new(size_t n) {
        void* p = QZMemAlloc(n ? n : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void* operator new(size_t n, const std::nothrow_t&) noexcept { return QZMemAlloc(n ? n : 1); }
    static void operator delete(void* p) noexcept { QZFreeMemory(p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { QZFreeMemory(p); }
    static void* operator new[](size_t) = delete;
    static void operator delete[](void*) = delete;
};

// A scratch output buffer: up to 512 bytes live inline (usually on the caller's stack), larger
// reservations take a block through the switch. Earlier contents are not kept by Reserve.
class QZTempBuffer {
public:
    static constexpr size_t kInlineSize = 512;

    QZTempBuffer() = default;
    ~QZTempBuffer() { QZFreeMemory(m_heap); }
    QZTempBuffer(const QZTempBuffer&) = delete;
    QZTempBuffer& operator=(const QZTempBuffer&) = delete;

    // Returns the data pointer, or null when a heap block of n bytes cannot be had (the size is
    // then 0, so no caller can write past the inline area).
    uint8_t* Reserve(size_t n);
    // Releases any heap block and leaves the buffer empty.
    void Clear();
    // Fills the buffer with the UTF-8 form of n UTF-16 units; returns the byte count (no
    // terminator is added). Defined with the text conversions.
    size_t SetUtf8(const char16_t* text, ptrdiff_t n);

    uint8_t* Data() { return m_data; }
    const uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    bool IsInline() const { return m_data == m_inline; }

private:
    uint8_t m_inline[kInlineSize];
    uint8_t* m_heap = nullptr;
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};
