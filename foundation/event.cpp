#include "foundation/event.h"

namespace {

// Chains up to this length are fired from a snapshot on the stack.
constexpr uint32_t kInlineFireNodes = 16;

// True when chain x starts with every node of r, in order.
bool StartsWith(const QZDelegate* x, const QZDelegate* r, const QZDelegate** after) {
    for (; r; r = r->Next(), x = x->Next())
        if (!x || !x->SameNode(*r)) return false;
    *after = x;
    return true;
}

void CallGuarded(const QZDelegate* d, void* sender, void* arg) {
    try {
        d->Invoke(sender, arg);
    } catch (...) {
        // One subscriber's failure must not keep the others from being told.
    }
}

}  // namespace

bool QZDelegate::Equals(const QZDelegate* other) const {
    if (!other) return false;
    const QZDelegate* a = this;
    const QZDelegate* b = other;
    for (; a && b; a = a->Next(), b = b->Next())
        if (!a->SameNode(*b)) return false;
    return !a && !b;
}

uint32_t QZDelegate::GetHash() const {
    uint32_t h = 1;
    for (const QZDelegate* d = this; d; d = d->Next()) {
        uint32_t m = 0;
        for (uintptr_t w : d->m_method.member) {
            m ^= uint32_t(w);
            if constexpr (sizeof(uintptr_t) > 4) m ^= uint32_t(uint64_t(w) >> 32);
        }
        h = (m ^ h) * 67u - 113u;
    }
    return h;
}

QZRefPtr<QZDelegate> QZDelegate::Combine(QZDelegate* old, QZDelegate* d) {
    if (!old) return QZRefPtr<QZDelegate>(d);
    if (!d) return QZRefPtr<QZDelegate>(old);
    QZRefPtr<QZDelegate> head(new QZDelegate(*d));
    QZDelegate* last = head.Get();
    for (QZDelegate* n = d->Next(); n; n = n->Next()) {
        last->m_next = new QZDelegate(*n);
        last = last->m_next.Get();
    }
    last->m_next = old;
    return head;
}

QZRefPtr<QZDelegate> QZDelegate::Remove(QZDelegate* k, QZDelegate* r) {
    if (!k) return nullptr;
    if (!r) return QZRefPtr<QZDelegate>(k);
    const QZDelegate* after = nullptr;
    if (StartsWith(k, r, &after)) return QZRefPtr<QZDelegate>(const_cast<QZDelegate*>(after));
    QZRefPtr<QZDelegate> head(new QZDelegate(*k));
    QZDelegate* last = head.Get();
    for (QZDelegate* n = k->Next(); n; n = n->Next()) {
        if (StartsWith(n, r, &after)) {
            last->m_next = const_cast<QZDelegate*>(after);
            return head;
        }
        last->m_next = new QZDelegate(*n);
        last = last->m_next.Get();
    }
    return head;
}

QZRefPtr<QZDelegate> QZEvent::operator+=(QZDelegate* d) {
    QZRefPtr<QZDelegate> chain = QZDelegate::Combine(m_chain.Get(), d);
    if (chain.Get() != m_chain.Get()) m_chain = chain;
    return chain;
}

QZRefPtr<QZDelegate>& QZEvent::Add(QZRefPtr<QZDelegate>& outChain, QZDelegate* d) {
    outChain = *this += d;
    return outChain;
}

QZRefPtr<QZDelegate> QZEvent::operator-=(QZDelegate* d) {
    QZRefPtr<QZDelegate> chain = QZDelegate::Remove(m_chain.Get(), d);
    if (chain.Get() != m_chain.Get()) m_chain = chain;
    return chain;
}

void QZEvent::Fire(void* sender, void* arg) const {
    // The held head keeps the whole (immutable) chain alive for the length of the fire, whatever
    // the handlers do to the event.
    QZRefPtr<QZDelegate> head = m_chain;
    if (!head) return;
    if (!head->Next()) {
        head->Invoke(sender, arg);
        return;
    }
    uint32_t n = 0;
    for (const QZDelegate* d = head.Get(); d; d = d->Next()) ++n;

    const QZDelegate* inlineNodes[kInlineFireNodes];
    const QZDelegate** nodes = inlineNodes;
    if (n > kInlineFireNodes)
        nodes = static_cast<const QZDelegate**>(QZMemAlloc(sizeof(QZDelegate*) * size_t(n)));
    if (nodes) {
        uint32_t i = 0;
        for (const QZDelegate* d = head.Get(); d; d = d->Next()) nodes[i++] = d;
        while (i > 0) CallGuarded(nodes[--i], sender, arg);
        if (nodes != inlineNodes) QZMemFree(nodes);
        return;
    }
    // No memory for the snapshot: find each node from the head instead (slow, but complete).
    for (uint32_t k = n; k > 0; --k) {
        const QZDelegate* d = head.Get();
        for (uint32_t j = 1; j < k; ++j) d = d->Next();
        CallGuarded(d, sender, arg);
    }
}
