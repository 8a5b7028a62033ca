// Delegates and events. An event is one reference to an immutable chain of delegates, newest
// first. Subscribing and unsubscribing build a new chain and swap it in, so a chain being fired
// is never changed underneath its caller and copying an event costs one reference.
//
// Firing calls the subscribers oldest first with (sender, argument). With two or more
// subscribers an exception of one is caught and the next is still called; a lone subscriber is
// called without that guard, so its exception reaches the caller of Fire.
//
// A fire works from its own snapshot of the chain and writes nothing into the shared nodes, so
// two threads may fire one event at once and a handler may fire its own event again (the nested
// fire reaches every subscriber, and the outer fire then goes on where it was). Subscribing and
// unsubscribing still need the owner's lock against each other and against a concurrent fire.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/refcount.h"

// Every handler receives (target, sender, argument).
using QZEventInvoker = void (*)(void* target, void* sender, void* arg);

// Events that carry no argument pass this.
inline constexpr void* kQZEmptyEventArg = nullptr;

// The method half of a delegate: a comparable identity of the method plus the function that
// calls it on a target.
struct QZMethodRef {
    // The member-function pointer's own bytes (a free function: its address, then 0).
    uintptr_t member[2] = {0, 0};
    QZEventInvoker invoker = nullptr;

    bool SameMember(const QZMethodRef& o) const {
        return member[0] == o.member[0] && member[1] == o.member[1];
    }

    // A free function: it is its own invoker and receives a null target.
    static QZMethodRef FromFunction(QZEventInvoker fn) {
        QZMethodRef m;
        m.member[0] = reinterpret_cast<uintptr_t>(fn);
        m.invoker = fn;
        return m;
    }

    // A member function void C::M(void* sender, void* arg).
    template <auto M>
    static QZMethodRef FromMember();
};

namespace qz_detail {
template <class M> struct MemberClass;
template <class C> struct MemberClass<void (C::*)(void*, void*)> { using type = C; };
}  // namespace qz_detail

template <auto M>
QZMethodRef QZMethodRef::FromMember() {
    using C = typename qz_detail::MemberClass<decltype(M)>::type;
    static_assert(sizeof(M) <= sizeof(member), "member pointer does not fit");
    QZMethodRef m;
    auto pm = M;
    std::memcpy(m.member, &pm, sizeof(pm));
    m.invoker = [](void* target, void* sender, void* arg) {
        (static_cast<C*>(target)->*M)(sender, arg);
    };
    return m;
}

class QZDelegate : public QZMTRefClass {
public:
    // A plain target: the caller keeps it alive while the delegate is subscribed.
    QZDelegate(void* target, const QZMethodRef& method) : m_target(target), m_method(method) {}
    // A reference-counted target, kept alive by the delegate. `target` is the object as the
    // method's class sees it; `owner` the same object as a counted one.
    QZDelegate(void* target, QZMTRefClass* owner, const QZMethodRef& method)
        : m_target(target), m_targetRef(owner), m_method(method) {}
    // A free function.
    explicit QZDelegate(const QZMethodRef& method) : m_method(method) {}
    // Copies target, method and the rest of the chain.
    QZDelegate(const QZDelegate& o)
        : QZMTRefClass(), m_target(o.m_target), m_targetRef(o.m_targetRef),
          m_method(o.m_method), m_next(o.m_next) {}
    QZDelegate& operator=(const QZDelegate&) = delete;

    // Same chain length and, node by node, the same target and member (invokers and target
    // references are not compared).
    virtual bool Equals(const QZDelegate* other) const;
    virtual uint32_t GetHash() const;

    void Invoke(void* sender, void* arg) const { m_method.invoker(m_target, sender, arg); }

    void* Target() const { return m_target; }
    const QZMethodRef& Method() const { return m_method; }
    QZDelegate* Next() const { return m_next.Get(); }
    bool SameNode(const QZDelegate& o) const {
        return m_target == o.m_target && m_method.SameMember(o.m_method);
    }

    // The chain of old after d (subscribe); shares what it can.
    static QZRefPtr<QZDelegate> Combine(QZDelegate* old, QZDelegate* d);
    // The chain k without the newest occurrence of r (unsubscribe), once.
    static QZRefPtr<QZDelegate> Remove(QZDelegate* k, QZDelegate* r);

private:
    void* m_target = nullptr;
    QZRefPtr<QZMTRefClass> m_targetRef;
    QZMethodRef m_method;
    QZRefPtr<QZDelegate> m_next;  // older subscriber; set only before the node is published
};

// Delegate builders: QZMakeDelegate<&Clock::OnTick>(clock) with a raw or counted target, or
// QZMakeDelegate(function) for a free function.
template <auto M, class T>
QZRefPtr<QZDelegate> QZMakeDelegate(T* target) {
    using C = typename qz_detail::MemberClass<decltype(M)>::type;
    C* as = target;
    if constexpr (std::is_base_of_v<QZMTRefClass, T>)
        return QZRefPtr<QZDelegate>(new QZDelegate(as, target, QZMethodRef::FromMember<M>()));
    else
        return QZRefPtr<QZDelegate>(new QZDelegate(as, QZMethodRef::FromMember<M>()));
}
// Only a plain pointer: the caller promises the target outlives the subscription.
template <auto M, class T>
QZRefPtr<QZDelegate> QZMakeWeakDelegate(T* target) {
    using C = typename qz_detail::MemberClass<decltype(M)>::type;
    C* as = target;
    return QZRefPtr<QZDelegate>(new QZDelegate(as, QZMethodRef::FromMember<M>()));
}
template <auto M, class T>
QZRefPtr<QZDelegate> QZMakeDelegate(const QZRefPtr<T>& target) {
    return QZMakeDelegate<M>(target.Get());
}
inline QZRefPtr<QZDelegate> QZMakeDelegate(QZEventInvoker fn) {
    return QZRefPtr<QZDelegate>(new QZDelegate(QZMethodRef::FromFunction(fn)));
}

class QZEvent {
public:
    QZEvent() = default;

    // Subscribe: stores and returns the new chain.
    QZRefPtr<QZDelegate> operator+=(QZDelegate* d);
    QZRefPtr<QZDelegate>& Add(QZRefPtr<QZDelegate>& outChain, QZDelegate* d);
    // Unsubscribe the most recently added equal delegate, once.
    QZRefPtr<QZDelegate> operator-=(QZDelegate* d);

    void Fire(void* sender, void* arg) const;
    // Drops every subscriber.
    void Clear() { m_chain.Reset(); }

    bool IsEmpty() const { return !m_chain; }
    QZDelegate* Chain() const { return m_chain.Get(); }

private:
    QZRefPtr<QZDelegate> m_chain;
};
