// Arrays. QZArray keeps its elements in a separate, counted element block, so copying an array
// shares the block; the first change through either holder gives that holder its own copy
// (copy-on-write), so the other holder never sees it. QZTArray is a plain growable array in one
// block. QZBlock is a counted raw byte block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/refcount.h"
#include "foundation/strings.h"

// ---- Element-range helpers (overlapping ranges allowed where they say so) ----

// Assigns n elements from src to dst; works downwards when dst lies above src, so overlapping
// ranges come out right.
template <class T>
bool QZAssignRefRange(const T* src, T* dst, ptrdiff_t n) {
    if (n < 1 || src == dst) return true;
    if (dst > src && dst < src + n) {
        for (ptrdiff_t i = n; i-- > 0;) dst[i] = src[i];
    } else {
        for (ptrdiff_t i = 0; i < n; ++i) dst[i] = src[i];
    }
    return true;
}

// Empties n slots, last first (references are released).
template <class T>
void QZReleaseRefArray(T* slots, ptrdiff_t n) {
    for (ptrdiff_t i = n; i-- > 0;) slots[i] = T();
}

inline bool QZCopyPointers(void** dst, void* const* src, ptrdiff_t n) {
    if (n > 0) std::memcpy(dst, src, size_t(n) * sizeof(void*));
    return true;
}
inline bool QZMovePointers(void** dst, void* const* src, ptrdiff_t n) {
    if (n > 0) std::memmove(dst, src, size_t(n) * sizeof(void*));
    return true;
}
inline bool QZZeroPointers(void** slots, ptrdiff_t n) {
    if (n > 0) std::memset(slots, 0, size_t(n) * sizeof(void*));
    return true;
}
inline bool QZZeroBytes(void* p, ptrdiff_t n) {
    if (n > 0) std::memset(p, 0, size_t(n));
    return true;
}

// A counted raw block of zero-filled bytes.
class QZBlock : public QZMTRefClass {
public:
    static constexpr int32_t kMaxSize = std::numeric_limits<int32_t>::max() - 64;

    // A new block (count 0), or null when n is negative, too large or memory runs out.
    static QZBlock* Create(int32_t n);
    // The same, held once by out; null there on failure.
    static QZBlock* CreateRef(QZRefPtr<QZBlock>& out, int32_t n) { return out = Create(n); }

    int32_t Size() const { return m_size; }
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }

private:
    explicit QZBlock(int32_t n) : m_size(n) {}
    int32_t m_size;
};

inline QZBlock* QZBlock::Create(int32_t n) {
    if (n < 0 || n > kMaxSize) return nullptr;
    void* mem = QZMemAlloc(sizeof(QZBlock) + size_t(n));
    if (!mem) return nullptr;
    auto* b = ::new (mem) QZBlock(n);
    std::memset(b->Data(), 0, size_t(n));
    return b;
}

// Element types whose objects may be moved by copying their bytes (a realloc keeps them valid).
template <class T> struct QZIsRelocatable : std::is_trivially_copyable<T> {};
template <class U> struct QZIsRelocatable<QZRefPtr<U>> : std::true_type {};
template <> struct QZIsRelocatable<QZString> : std::true_type {};
template <> struct QZIsRelocatable<QZStringA> : std::true_type {};

// ---- Element block of QZArray ----

template <class T>
class QZArrayBlock : public QZMTRefClass {
public:
    static constexpr int32_t kMaxSlots = int32_t(
        std::min<uint64_t>(std::numeric_limits<int32_t>::max(), (uint64_t(1) << 31) / sizeof(T)));

    // n empty slots (count 0); null when memory runs out or n is out of range.
    static QZArrayBlock* Create(int32_t n);
    // n slots: copies of the first min(n, old count) elements of old, the rest empty.
    static QZArrayBlock* Clone(const QZArrayBlock* old, int32_t n);
    // Resizes a block nobody else holds; returns the block (maybe moved), or null when it cannot
    // grow (old is then untouched). Dropped elements are released.
    static QZArrayBlock* Resize(QZArrayBlock* unique, int32_t n);

    ~QZArrayBlock() override { QZReleaseRefArray(Slots(), m_slots); DestroySlots(0, m_slots); }

    int32_t SlotCount() const { return m_slots; }
    T* Slots() { return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(this) + SlotsOffset()); }
    const T* Slots() const {
        return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(this) + SlotsOffset());
    }

private:
    static constexpr size_t SlotsOffset() {
        return (sizeof(QZArrayBlock) + alignof(T) - 1) / alignof(T) * alignof(T);
    }
    static size_t Bytes(int32_t n) { return SlotsOffset() + size_t(n) * sizeof(T); }
    explicit QZArrayBlock(int32_t n) : m_slots(n) {}
    void ConstructSlots(int32_t from, int32_t to) {
        for (int32_t i = from; i < to; ++i) new (&Slots()[i]) T();
    }
    void DestroySlots(int32_t from, int32_t to) {
        for (int32_t i = to; i-- > from;) Slots()[i].~T();
    }

    int32_t m_slots;
};

template <class T>
QZArrayBlock<T>* QZArrayBlock<T>::Create(int32_t n) {
    if (n < 0 || n > kMaxSlots) return nullptr;
    void* mem = QZMemAlloc(Bytes(n));
    if (!mem) return nullptr;
    auto* b = ::new (mem) QZArrayBlock(n);
    b->ConstructSlots(0, n);
    return b;
}

template <class T>
QZArrayBlock<T>* QZArrayBlock<T>::Clone(const QZArrayBlock* old, int32_t n) {
    QZArrayBlock* b = Create(n);
    if (!b) return nullptr;
    int32_t keep = old ? std::min(n, old->m_slots) : 0;
    for (int32_t i = 0; i < keep; ++i) b->Slots()[i] = old->Slots()[i];
    return b;
}

template <class T>
QZArrayBlock<T>* QZArrayBlock<T>::Resize(QZArrayBlock* unique, int32_t n) {
    if (n < 0 || n > kMaxSlots) return nullptr;
    int32_t old = unique->m_slots;
    if (n == old) return unique;
    if constexpr (QZIsRelocatable<T>::value) {
        if (n < old) {
            QZReleaseRefArray(unique->Slots() + n, old - n);
            unique->DestroySlots(n, old);
            unique->m_slots = n;
        }
        void* mem = QZMemRealloc(unique, Bytes(n));
        // A failed shrink keeps the old block with its count already lowered.
        if (!mem) return n < old ? unique : nullptr;
        auto* b = static_cast<QZArrayBlock*>(mem);
        b->m_slots = n;
        if (n > old) b->ConstructSlots(old, n);
        return b;
    } else {
        // Copied rather than moved; the caller's holder releases the old block when it takes b.
        return Clone(unique, n);
    }
}

// ---- QZArray ----

template <class T>
class QZArray : public QZMTRefClass {
public:
    using Block = QZArrayBlock<T>;

    QZArray() = default;
    // count 0 and a block of `capacity` empty slots.
    explicit QZArray(int32_t capacity) { SetStorage(capacity); }
    // Copies share the element block.
    QZArray(const QZArray& o) : QZMTRefClass(), m_count(o.m_count), m_capacity(o.m_capacity), m_block(o.m_block) {}
    QZArray& operator=(const QZArray& o) {
        m_block = o.m_block;
        m_count = o.m_count;
        m_capacity = o.m_capacity;
        return *this;
    }

    int32_t Count() const { return m_count; }
    int32_t Capacity() const { return m_capacity; }
    bool IsEmpty() const { return m_count == 0; }
    const T* Data() const { return m_block ? m_block->Slots() : nullptr; }
    const T& operator[](int32_t i) const { return m_block->Slots()[i]; }
    const Block* GetBlock() const { return m_block.Get(); }

    // False for an index outside 0..count-1.
    bool SetAt(int32_t i, const T& v);
    // Appends (growing when full); false when memory runs out.
    bool Add(const T& v);
    // Nothing (false) unless 0 <= index <= count.
    bool InsertAt(int32_t index, const T& v);
    // Inserts n elements of other from start at index. The source may be this very array (or
    // share its block): the range is taken as it was before the insertion.
    bool InsertRange(int32_t index, const QZArray& other, int32_t start, int32_t n);
    // Removes the first element equal to v (for references: the same object).
    template <class U>
    bool Remove(const U& v);
    // Grows the capacity to at least n (at least doubling).
    bool Reserve(int32_t n);
    // Sets the capacity to exactly n when n is not below the count.
    bool SetCapacity(int32_t n);
    // Gives the array a block of n slots, keeping the first elements; a shared block is left to
    // its other holders. False when memory runs out (the array is then unchanged).
    bool SetStorage(int32_t n);
    // Empties the array, keeping nothing.
    void RemoveAll() { m_block.Reset(); m_count = m_capacity = 0; }
    // For arrays of references: closes (or detaches) every element, releases it and empties the
    // array. The array is emptied first, so a Close that reaches back into it finds it empty.
    void DetachAll();

    // Assigns n elements of src from si to dst at di (overlap-safe within one array); both
    // ranges must lie inside their blocks' slots.
    static bool MoveRange(const QZArray& src, int32_t si, QZArray& dst, int32_t di, int32_t n);

private:
    bool EnsureRoom(int32_t needed);
    bool MakeWritable();
    T* Slots() { return m_block->Slots(); }

    int32_t m_count = 0;
    int32_t m_capacity = 0;
    QZRefPtr<Block> m_block;
};

using QZWordArray = QZArray<uint32_t>;

template <class T>
bool QZArray<T>::SetStorage(int32_t n) {
    if (n < 0) n = 0;
    Block* b = m_block.Get();
    if (b && b->SlotCount() == n) {
        m_capacity = n;
        return true;
    }
    if (b && b->RefCount() == 1) {
        Block* moved = Block::Resize(b, n);
        if (!moved) return false;
        if (moved != b) {
            if constexpr (QZIsRelocatable<T>::value) {
                // The bytes moved, our one reference with them: re-point without counting twice.
                (void)m_block.Detach();
                m_block = moved;
                moved->Release();
            } else {
                m_block = moved;  // a copy: the old block and its elements are released
            }
        }
    } else {
        // No block yet, or one shared with other holders, who keep it untouched.
        Block* fresh = b ? Block::Clone(b, n) : Block::Create(n);
        if (!fresh) return false;
        m_block = fresh;
    }
    m_capacity = n;
    if (m_count > n) m_count = n;
    return true;
}

template <class T>
bool QZArray<T>::MakeWritable() {
    if (!m_block || m_block->RefCount() == 1) return true;
    Block* fresh = Block::Clone(m_block.Get(), m_capacity);
    if (!fresh) return false;
    m_block = fresh;
    return true;
}

// Growth rule: when full, twice the capacity (4 from empty) or the need, whichever is larger.
template <class T>
bool QZArray<T>::EnsureRoom(int32_t needed) {
    if (needed < 0 || needed > Block::kMaxSlots) return false;
    if (needed <= m_capacity) return MakeWritable();
    int64_t grown = m_capacity == 0 ? 4 : int64_t(m_capacity) * 2;
    grown = std::min<int64_t>(std::max<int64_t>(grown, needed), Block::kMaxSlots);
    return SetStorage(int32_t(grown)) && MakeWritable();
}

template <class T>
bool QZArray<T>::SetAt(int32_t i, const T& v) {
    if (i < 0 || i >= m_count || !MakeWritable()) return false;
    Slots()[i] = v;
    return true;
}

template <class T>
bool QZArray<T>::Add(const T& v) {
    T keep = v;  // v may live in this array's block
    if (!EnsureRoom(m_count + 1)) return false;
    Slots()[m_count++] = std::move(keep);
    return true;
}

template <class T>
bool QZArray<T>::InsertAt(int32_t index, const T& v) {
    if (index < 0 || index > m_count) return false;
    T keep = v;
    if (!EnsureRoom(m_count + 1)) return false;
    QZAssignRefRange(Slots() + index, Slots() + index + 1, m_count - index);
    Slots()[index] = std::move(keep);
    ++m_count;
    return true;
}

template <class T>
bool QZArray<T>::InsertRange(int32_t index, const QZArray& other, int32_t start, int32_t n) {
    if (!other.m_block || start < 0 || n < 1 || index < 0 || index > m_count) return false;
    if (int64_t(start) + n > other.m_block->SlotCount()) return false;
    // Holding the source block makes this array copy it before writing, should they share it.
    QZRefPtr<Block> source = other.m_block;
    if (!EnsureRoom(int32_t(std::min<int64_t>(int64_t(m_count) + n, INT32_MAX)))) return false;
    if (int64_t(m_count) + n > m_capacity) return false;
    QZAssignRefRange(Slots() + index, Slots() + index + n, m_count - index);
    QZAssignRefRange(source->Slots() + start, Slots() + index, n);
    m_count += n;
    return true;
}

template <class T>
template <class U>
bool QZArray<T>::Remove(const U& v) {
    for (int32_t i = 0; i < m_count; ++i) {
        if (!(m_block->Slots()[i] == v)) continue;
        if (!MakeWritable()) return false;
        QZAssignRefRange(Slots() + i + 1, Slots() + i, m_count - i - 1);
        Slots()[--m_count] = T();
        return true;
    }
    return false;
}

template <class T>
bool QZArray<T>::Reserve(int32_t n) {
    if (m_capacity >= n) return true;
    int64_t grown = std::max<int64_t>(m_capacity == 0 ? 4 : int64_t(m_capacity) * 2, n);
    if (grown > Block::kMaxSlots) grown = n;
    if (grown == m_capacity || grown < m_count) return true;
    return SetStorage(int32_t(grown));
}

template <class T>
bool QZArray<T>::SetCapacity(int32_t n) {
    if (n == m_capacity || n < m_count) return n == m_capacity;
    return SetStorage(n);
}

template <class T>
void QZArray<T>::DetachAll() {
    QZRefPtr<Block> block = std::move(m_block);
    int32_t count = m_count;
    m_count = m_capacity = 0;
    if (!block) return;
    for (int32_t i = 0; i < count; ++i) {
        T item = block->Slots()[i];
        if (item) item->Close();
        if (block->RefCount() == 1) block->Slots()[i] = T();
    }
}

template <class T>
bool QZArray<T>::MoveRange(const QZArray& src, int32_t si, QZArray& dst, int32_t di, int32_t n) {
    if (!src.m_block || !dst.m_block || si < 0 || di < 0 || n < 0) return false;
    if (int64_t(si) + n > src.m_block->SlotCount() || int64_t(di) + n > dst.m_block->SlotCount())
        return false;
    QZRefPtr<Block> source = src.m_block;
    if (!dst.MakeWritable()) return false;
    QZAssignRefRange(source->Slots() + si, dst.Slots() + di, n);
    return true;
}

// ---- QZTArray: one plain block, growing by half (from 8) ----

template <class T>
class QZTArray : public QZAllocClass {
public:
    static constexpr int32_t kMaxCount = int32_t(
        std::min<uint64_t>(std::numeric_limits<int32_t>::max(), (uint64_t(1) << 31) / sizeof(T)));

    QZTArray() = default;
    virtual ~QZTArray() { Free(); }
    QZTArray(const QZTArray&) = delete;
    QZTArray& operator=(const QZTArray&) = delete;

    int32_t Count() const { return m_count; }
    int32_t Capacity() const { return m_capacity; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    T& operator[](int32_t i) { return m_data[i]; }
    const T& operator[](int32_t i) const { return m_data[i]; }

    // Plain elements only: sets the count, growing the block (new elements uninitialised).
    // False when memory runs out, nothing changed.
    bool SetSize(int32_t n) {
        static_assert(std::is_trivially_copyable_v<T>, "SetSize is for plain elements");
        if (n < 0 || !Grow(n)) return false;
        m_count = n;
        return true;
    }
    bool Add(const T& v) {
        T keep = v;
        if (!Grow(int64_t(m_count) + 1)) return false;
        m_data[m_count++] = std::move(keep);
        return true;
    }

private:
    bool Grow(int64_t n) {
        if (n <= m_capacity) return true;
        if (n > kMaxCount) return false;
        int64_t cap = std::max<int64_t>(m_capacity == 0 ? 8 : m_capacity + m_capacity / 2, n);
        cap = std::min<int64_t>(cap, kMaxCount);
        if constexpr (std::is_trivially_copyable_v<T>) {
            void* mem = QZMemRealloc(m_data, size_t(cap) * sizeof(T));
            if (!mem) return false;
            m_data = static_cast<T*>(mem);
        } else {
            auto* fresh = static_cast<T*>(QZMemAlloc(size_t(cap) * sizeof(T)));
            if (!fresh) return false;
            for (int64_t i = 0; i < cap; ++i) new (&fresh[i]) T();
            for (int32_t i = 0; i < m_count; ++i) fresh[i] = m_data[i];
            Free();
            m_data = fresh;
        }
        m_capacity = int32_t(cap);
        return true;
    }
    void Free() {
        if constexpr (!std::is_trivially_copyable_v<T>)
            for (int32_t i = m_capacity; i-- > 0;) m_data[i].~T();
        QZMemFree(m_data);
        m_data = nullptr;
    }

    T* m_data = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
};
