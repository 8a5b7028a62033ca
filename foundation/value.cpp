/*
 * Builds and reads QZValue objects. A fixed kind gets its payload in the same allocation, right
 * behind the 16-byte object, through a placement operator new that adds extra bytes; typed getters
 * copy the payload back out and give zero for a null or mistyped value. String, blob and
 * dictionary values are reached by casting after a type check. A dictionary keeps counted
 * references in a hash map whose first nodes may live inline in its own allocation, and the
 * enumerator walks that map lazily. An array holds one reference per element and grows by half.
 */
#include "foundation/value.h"

#include <algorithm>
#include <cstring>
#include <new>

using qz_detail::kValueWidths;

namespace {

// The payload size of a fixed kind (codes 1 to 36; a boolean keeps its one byte although
// nothing follows its tag), -1 for every other kind.
int32_t FixedWidth(int32_t type) {
    // kFalse (0), negative codes and every code from 37 up have no fixed payload here.
    if (type < QZType::kBool || type >= QZType::kFirstSizedBlob) return -1;
    // kValueWidths[1] is 0, so kBool is special-cased to one byte; for example kInt64 (5) gives 8
    // and kNull (17) gives 0.
    return type == QZType::kBool ? 1 : kValueWidths[type];
}

}  // namespace

int32_t QZSizedBlobTag(int32_t n) {
    // A linear scan over the sixteen tags; n = 12 passes 2, 4 and 8 and returns tag 40, while n =
    // 3 gives -1.
    for (int32_t tag = QZType::kFirstSizedBlob; tag <= QZType::kLastSizedBlob; ++tag)
        if (kValueWidths[tag] == n) return tag;
    return -1;
}

// ---- QZValue ----

void* QZValue::operator new(size_t n, size_t extra, const std::nothrow_t&) noexcept {
    // n is the object's own size and extra the payload bytes behind it; a null result is passed on
    // for the caller to check.
    return QZMemAlloc(n + extra);
}

QZValue* QZValue::NewFixed(int32_t type, const void* payload) {
    int32_t width = FixedWidth(type);
    if (width < 0) return nullptr;
    // A width of 0 (kNull) allocates the bare object.
    QZValue* v = new (size_t(width), std::nothrow) QZValue(type);
    if (!v) return nullptr;
    // Copies of a known size for the common widths: a decoded tree makes a value per number.
    uint8_t* to = reinterpret_cast<uint8_t*>(v) + sizeof(QZValue);
    switch (width) {
    // Nothing is read, so NewNull may pass a null payload.
    case 0: break;
    case 1: std::memcpy(to, payload, 1); break;
    case 2: std::memcpy(to, payload, 2); break;
    case 4: std::memcpy(to, payload, 4); break;
    case 8: std::memcpy(to, payload, 8); break;
    case 16: std::memcpy(to, payload, 16); break;
    // Covers the remaining widths, such as 12, 24, 36, 72 and 128.
    default: std::memcpy(to, payload, size_t(width));
    }
    return v;
}

QZValue* QZValue::NewBool(bool v) {
    // Stored as exactly 0 or 1, which GetBool reads back with != 0.
    uint8_t b = v ? 1 : 0;
    return NewFixed(QZType::kBool, &b);
}

QZValue* QZValue::NewQuad(int32_t a, int32_t b, int32_t c, int32_t d) {
    int32_t q[4] = {a, b, c, d};
    return NewFixed(QZType::kNormalizedQuad, q);
}

QZValue* QZValue::NewPair(int32_t a, int32_t b) {
    int32_t p[2] = {a, b};
    return NewFixed(QZType::kInt32PairA, p);
}

const uint8_t* QZValue::GetPayload() const {
    // Subclass codes (53 and up, opaque codes, kBlobRef) have no width, so they get null rather
    // than a pointer into their own fields.
    return FixedWidth(m_type) < 0 ? nullptr : reinterpret_cast<const uint8_t*>(this) + sizeof(QZValue);
}

// Clamps the -1 of a variable kind to 0.
int32_t QZValue::GetPayloadSize() const { return std::max(FixedWidth(m_type), 0); }

namespace {
template <class T>
T PayloadOf(const QZValue* v, int32_t type) {
    T out{};
    // The size check keeps the copy inside the payload; on any mismatch the value-initialised T is
    // returned.
    if (v && v->GetType() == type && v->GetPayloadSize() >= int32_t(sizeof(T)))
        std::memcpy(&out, v->GetPayload(), sizeof(T));
    return out;
}
}  // namespace

bool QZValue::GetBool(const QZValue* v) { return PayloadOf<uint8_t>(v, QZType::kBool) != 0; }
int32_t QZValue::GetInt32(const QZValue* v) { return PayloadOf<int32_t>(v, QZType::kInt32); }
int64_t QZValue::GetInt64(const QZValue* v) { return PayloadOf<int64_t>(v, QZType::kInt64); }
uint32_t QZValue::GetUInt32(const QZValue* v) { return PayloadOf<uint32_t>(v, QZType::kUInt32); }
uint8_t QZValue::GetUInt8(const QZValue* v) { return PayloadOf<uint8_t>(v, QZType::kUInt8); }

bool QZValue::GetPair(const QZValue* v, int32_t* a, int32_t* b) {
    *a = *b = 0;
    if (!v || v->GetType() != QZType::kInt32PairA || v->GetPayloadSize() != 8) return false;
    std::memcpy(a, v->GetPayload(), 4);
    std::memcpy(b, v->GetPayload() + 4, 4);
    return true;
}
QZDateTime QZValue::GetDateTime(const QZValue* v) { return PayloadOf<QZDateTime>(v, QZType::kDateTime); }
QZUuid QZValue::GetUuid(const QZValue* v) { return PayloadOf<QZUuid>(v, QZType::kUuid); }

QZString QZValue::GetString(const QZValue* v) {
    if (!v || v->GetType() != QZType::kString) return QZString();
    return static_cast<const QZStringValue*>(v)->GetText();
}

const QZBlob* QZValue::AsBlob(const QZValue* v) {
    return IsOfType(v, QZType::kBlob) ? static_cast<const QZBlob*>(v) : nullptr;
}

const QZBlob* QZValue::AsBlobOfSize(const QZValue* v, int32_t n) {
    const QZBlob* blob = AsBlob(v);
    // A blob of any other size gives null, exactly as a non-blob does.
    return blob && blob->GetSize() == n ? blob : nullptr;
}

const QZDictionary* QZValue::AsDictionary(const QZValue* v) {
    return IsOfType(v, QZType::kDictionary) ? static_cast<const QZDictionary*>(v) : nullptr;
}

// ---- QZStringValue ----

QZString QZStringValue::GetText() const {
    switch (m_subKind) {
    case kUtf8: {
        QZString text;
        // A fresh conversion from UTF-8 on every call.
        text.AssignUtf8(m_utf8);
        return text;
    }
    case kUtf16: return m_wide;
    default: return QZString();
    }
}

// ---- QZDictionary ----

QZDictionary* QZDictionary::NewForEntries(uint32_t count) {
    static_assert(sizeof(QZDictionary) % 8 == 0, "the nodes behind a dictionary are 8-byte aligned");
    // Inline nodes are capped at one block; a count of 0 adds no extra bytes.
    uint32_t inlineNodes = std::min(count, Map::kDefaultNodesPerBlock);
    size_t extra = inlineNodes ? Map::InlineNodesSize(inlineNodes) : 0;
    auto* d = new (extra, std::nothrow) QZDictionary(count);
    // The nodes start right after the object, and the static_assert keeps that offset 8-byte
    // aligned.
    if (d && extra) d->m_map.UseInlineNodes(reinterpret_cast<uint8_t*>(d) + sizeof(QZDictionary), extra);
    return d;
}

QZDictionary::~QZDictionary() {
    // A large tree gives its blocks back in batches.
    QZFreeBatch batch;
    // Reset runs while the batch is alive, so the frees of nested values go through it.
    m_map.Reset();
}

QZValue* QZDictionary::Lookup(const QZDictionary* d, uint32_t key) {
    if (!d) return nullptr;
    const Node* n = d->m_map.Find(key);
    return n ? n->value.Get() : nullptr;
}

bool QZDictionary::HasKeyOfType(uint32_t key, int32_t type) const {
    const QZValue* v = Lookup(key);
    return v && v->GetType() == type;
}

bool QZDictionary::SetValue(uint32_t key, QZValue* value) {
    if (!value) {
        // Removing a key that is absent still reports success.
        m_map.Remove(key);
        return true;
    }
    // Hold the new value before the map drops the old one: they may be the same object.
    QZRefPtr<QZValue> keep(value);
    return Adopt(key, std::move(keep));
}

bool QZDictionary::Adopt(uint32_t key, QZRefPtr<QZValue>&& value) {
    // Moving into a local empties the caller's pointer on every path, including the null one.
    QZRefPtr<QZValue> held(std::move(value));
    if (!held) {
        m_map.Remove(key);
        return true;
    }
    return m_map.Set(key, std::move(held));
}

// ---- QZDictionaryEnumerator ----

void QZDictionaryEnumerator::Reset() {
    m_key = 0;
    m_value.Reset();
}

bool QZDictionaryEnumerator::MoveNext() {
    // The previous entry's reference is dropped before the next one is taken.
    Reset();
    if (m_done || !m_dict) return false;
    if (!m_iterator) {
        // Made at the first MoveNext over the map that m_dict keeps alive.
        m_iterator = new (std::nothrow) QZHashMapIterator<QZDictionary::Map>(m_dict->GetMap());
        if (!m_iterator) return false;
    }
    QZDictionary::Node* n = m_iterator->Next();
    if (!n) {
        // Later calls return false at once, without touching the iterator.
        m_done = true;
        return false;
    }
    m_key = n->key;
    m_value = n->value;
    return true;
}

void QZDictionaryEnumerator::Restart() {
    Reset();
    // Without an iterator, the next MoveNext builds a new one that starts at the first node.
    delete m_iterator;
    m_iterator = nullptr;
    m_done = false;
}

// ---- QZValueArray ----

bool QZValueArray::Reserve(int64_t capacity) {
    if (capacity <= m_capacity) return true;
    // Keeps the byte size within INT32_MAX; with 8-byte pointers, any capacity above 268435455 is
    // refused.
    if (capacity > INT32_MAX / int64_t(sizeof(QZValue*))) return false;
    void* grown = QZMemRealloc(m_items, size_t(capacity) * sizeof(QZValue*));
    // On failure m_items and m_capacity are left untouched.
    if (!grown) return false;
    m_items = static_cast<QZValue**>(grown);
    m_capacity = int32_t(capacity);
    return true;
}

bool QZValueArray::Add(QZValue* value) {
    // Held from here, as QZDictionary::SetValue does: a new value nobody else holds is freed when
    // the array cannot take it.
    return Adopt(QZRefPtr<QZValue>(value));
}

bool QZValueArray::Adopt(QZRefPtr<QZValue>&& value) {
    QZRefPtr<QZValue> keep(std::move(value));
    if (!keep) return false;
    if (m_count == m_capacity) {
        // Growth goes 8, 12, 18, 27 and so on.
        int64_t grown = m_capacity == 0 ? 8 : int64_t(m_capacity) + m_capacity / 2;
        // If the larger step fails, room for just one more element is tried.
        if (!Reserve(grown) && !Reserve(int64_t(m_count) + 1)) return false;
    }
    // Detach hands the reference to the slot, and RemoveAll releases it later.
    m_items[m_count++] = keep.Detach();
    return true;
}

void QZValueArray::RemoveAll() {
    QZFreeBatch batch;
    // Elements are released from last to first while the batch is alive.
    for (int32_t i = m_count; i-- > 0;) m_items[i]->Release();
    QZMemFree(m_items);
    m_items = nullptr;
    m_count = m_capacity = 0;
}
