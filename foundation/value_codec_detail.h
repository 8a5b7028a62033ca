// What the parts of the value codec share: the kinds' classes, the smallest encodings, and the
// makers of values as they are read. Only the codec's own sources include it.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/convert.h"
#include "foundation/value.h"

namespace qz_detail {

// Smallest encodings: a dictionary entry is a key byte and a tag; a container inside a typed
// array is a body length and at least one body byte.
constexpr int32_t kMinDictionaryEntrySize = 2;
constexpr int32_t kMinContainerPayloadSize = 2;

// Holds a container under construction. New values carry no reference until the caller's
// first holder takes one, so a failed build deletes it and a finished one is handed out as is.
template <class T>
class Building {
public:
    explicit Building(T* p) : m_p(p) {}
    ~Building() { delete m_p; }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T* Finish() { return std::exchange(m_p, nullptr); }

private:
    T* m_p;
};

inline bool IsContainer(int32_t type) {
    return type == QZType::kDictionary || type == QZType::kArray || type == QZType::kTypedArray;
}
inline bool IsBlobKind(int32_t type) { return type == QZType::kBlob || type == QZType::kBlobRef; }

// Element types a typed array may have. No value in memory has code 0 or a sized-blob code, so
// no array of them is ever written; nulls have no payload, so an array of them could claim any
// count without bytes to back it. Both sides refuse them, so whatever is read can be written
// back and read again.
inline bool IsTypedElementType(int32_t type) {
    return type >= QZType::kBool && type <= 255 && type != QZType::kNull &&
           (type < QZType::kFirstSizedBlob || type > QZType::kLastSizedBlob);
}

// The bytes of a blob or a blob reference.
inline void BlobBytes(const QZValue* v, const uint8_t** data, int32_t* size) {
    if (v->GetType() == QZType::kBlob) {
        auto* b = static_cast<const QZBlob*>(v);
        *data = b->GetData();
        *size = b->GetSize();
    } else {
        auto* b = static_cast<const QZBlobRef*>(v);
        *data = b->GetData();
        *size = b->GetSize();
    }
}

// Whether an element may stand in a typed array of that element type (it is written untagged).
inline bool MatchesElementType(const QZValue* v, int32_t elementType) {
    if (v->GetType() == elementType) return true;
    return IsBlobKind(v->GetType()) && IsBlobKind(elementType);
}

// UTF-8 byte count of a string value's text (-1 for the null text).
inline int64_t TextLength(const QZStringValue* s) {
    switch (s->GetSubKind()) {
    case QZStringValue::kUtf8: return s->GetUtf8().GetLength();
    case QZStringValue::kUtf16: return int64_t(QZUtf8LengthOfWide(s->GetWide().GetText(), s->GetWide().GetLength()));
    default: return -1;
    }
}

// The code-14 rule: (a, b, c, d) when c and d are both 0 or more; d of -1 keeps a, b and c;
// everything else is (0, 0, -1, -1).
inline void NormalizeQuad(int32_t q[4]) {
    if (q[2] >= 0 && q[3] >= 0) return;
    if (q[3] == -1) return;
    q[0] = q[1] = 0;
    q[2] = q[3] = -1;
}

// The payload of a fixed kind as it is read: date-times from the stored form, quads normalised.
inline QZValue* MakeFixed(int32_t type, const uint8_t* payload) {
    if (type == QZType::kDateTime) {
        uint64_t stored;
        std::memcpy(&stored, payload, 8);
        QZDateTime dt;
        QZDateTime::TryFromRaw(stored, &dt);  // an invalid form leaves the zero date-time
        return QZValue::NewDateTime(dt);
    }
    if (type == QZType::kNormalizedQuad) {
        int32_t q[4];
        std::memcpy(q, payload, 16);
        NormalizeQuad(q);
        return QZValue::NewFixed(type, q);
    }
    return QZValue::NewFixed(type, payload);
}

inline QZValue* MakeBlob(int32_t code, const uint8_t* data, int32_t n) {
    if (code == QZType::kBlob || (code >= QZType::kFirstSizedBlob && code <= QZType::kLastSizedBlob)) {
        auto* blob = new (std::nothrow) QZBlob();
        if (blob && !blob->SetBytes(data, n)) {
            delete blob;
            return nullptr;
        }
        return blob;
    }
    auto* opaque = new (std::nothrow) QZOpaqueValue(code);
    if (opaque && !opaque->SetBytes(data, n)) {
        delete opaque;
        return nullptr;
    }
    return opaque;
}

// n - 1 UTF-8 bytes of a code-53 payload whose n was already read.
inline QZValue* MakeString(uint32_t n, const uint8_t* bytes) {
    if (n == 0) return new (std::nothrow) QZStringValue();
    if (n == 1) return new (std::nothrow) QZStringValue(QZString());
    QZStringA text(reinterpret_cast<const char*>(bytes), int32_t(n - 1));
    if (text.IsEmpty()) return nullptr;  // memory ran out
    return new (std::nothrow) QZStringValue(std::move(text));
}

// Encoded body sizes of containers nested depth deep; -1 for what has no encoding.
int64_t DictionaryBodySize(const QZDictionary* d, int32_t depth);
int64_t ArrayBodySize(const QZValueArray* a, int32_t depth);

}  // namespace qz_detail
