// Thread-safe reference counting. The count of a new object starts at 0: nobody owns it until
// the first QZRefPtr (or another holder) takes it, so builders never release a creation
// reference. The release that takes the count from 1 to 0 destroys the object on that thread.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>

#include "foundation/memory.h"

class QZMTRefClass : public QZAllocClass {
public:
    QZMTRefClass() = default;
    QZMTRefClass(const QZMTRefClass&) : m_refs(0) {}
    QZMTRefClass& operator=(const QZMTRefClass&) { return *this; }
    virtual ~QZMTRefClass() = default;

    void AddRef() const { m_refs.fetch_add(1, std::memory_order_relaxed); }
    // A holder that finds the count at 1 is the only one, and nobody can take a new reference
    // without one: it destroys the object without the atomic decrement (most values in a tree
    // have one holder, their container).
    void Release() const {
        int32_t before = m_refs.load(std::memory_order_acquire);
        if (before != 1) before = m_refs.fetch_sub(1, std::memory_order_acq_rel);
        assert(before > 0 && "Release of an object nobody holds");
        if (before == 1) delete this;
    }
    // The first reference of an object nobody holds or has seen yet (its count is 0), taken
    // without an atomic increment.
    void TakeFirstRef() const {
        assert(m_refs.load(std::memory_order_relaxed) == 0 && "TakeFirstRef of a held object");
        m_refs.store(1, std::memory_order_relaxed);
    }
    int32_t RefCount() const { return m_refs.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<int32_t> m_refs{0};
};

template <class T>
class QZRefPtr {
public:
    QZRefPtr() = default;
    QZRefPtr(std::nullptr_t) {}
    QZRefPtr(T* p) : m_p(p) { if (m_p) m_p->AddRef(); }
    QZRefPtr(const QZRefPtr& o) : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    QZRefPtr(const QZRefPtr<U>& o) : m_p(o.Get()) { if (m_p) m_p->AddRef(); }
    QZRefPtr(QZRefPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ~QZRefPtr() { if (m_p) m_p->Release(); }

    // The new reference is added before the old is released, and the pointer is cleared before
    // the release, so a destructor run by the release never sees the old object through it.
    T* Assign(T* p) {
        if (p == m_p) return p;
        if (p) p->AddRef();
        T* old = m_p;
        m_p = nullptr;
        if (old) old->Release();
        m_p = p;
        return p;
    }
    QZRefPtr& operator=(T* p) { Assign(p); return *this; }
    QZRefPtr& operator=(const QZRefPtr& o) { Assign(o.m_p); return *this; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    QZRefPtr& operator=(const QZRefPtr<U>& o) { Assign(o.Get()); return *this; }
    QZRefPtr& operator=(QZRefPtr&& o) noexcept {
        if (this != &o) {
            T* old = m_p;
            m_p = std::exchange(o.m_p, nullptr);
            if (old) old->Release();
        }
        return *this;
    }
    QZRefPtr& operator=(std::nullptr_t) { Reset(); return *this; }

    void Reset() {
        if (T* old = m_p) {
            m_p = nullptr;
            old->Release();
        }
    }
    // Holds a new object that nobody holds or has seen yet (see QZMTRefClass::TakeFirstRef).
    static QZRefPtr AdoptNew(T* p) {
        QZRefPtr r;
        if (p) {
            p->TakeFirstRef();
            r.m_p = p;
        }
        return r;
    }
    // Hands the reference to the caller; the pointer becomes null.
    T* Detach() { return std::exchange(m_p, nullptr); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    operator T*() const { return m_p; }

private:
    T* m_p = nullptr;
};

template <class T, class... Args>
QZRefPtr<T> QZMakeRef(Args&&... args) {
    return QZRefPtr<T>(new T(std::forward<Args>(args)...));
}

// Copy-constructs n pointers (raw storage) from src, adding a reference to each object.
template <class T>
bool QZCopyRefPtrs(QZRefPtr<T>* dst, const QZRefPtr<T>* src, ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; ++i) new (&dst[i]) QZRefPtr<T>(src[i]);
    return true;
}

// Takes the object out of the pointer, closes it once, then releases this reference.
template <class T>
void QZCloseAndRelease(QZRefPtr<T>& p) {
    if (T* obj = p.Detach()) {
        obj->Close();
        obj->Release();
    }
}

// Base of objects that own one kernel handle (a file descriptor here; -1 means none) and keep
// one other object alive.
class QZHandleHolder : public QZMTRefClass {
public:
    QZHandleHolder() = default;
    ~QZHandleHolder() override;

    virtual bool Open() { return true; }
    virtual void Close() { m_held.Reset(); }

    int Handle() const { return m_handle.load(); }
    // Takes ownership of fd; a descriptor held before is closed.
    void SetHandle(int fd);

protected:
    uintptr_t m_word = 0;
    std::atomic<int> m_handle{-1};
    uint16_t m_word16 = 0;
    uint32_t m_word32 = 0;
    QZRefPtr<QZMTRefClass> m_held;
};
