// QZValue: the reference-counted typed value in which every piece of structured data that crosses
// a file or a connection is kept. A value carries a type code from a table of 58 (0 to 57); a
// value of a higher code that arrives from outside is kept as its raw bytes (QZOpaqueValue) and
// written back unchanged. The codes are a wire contract: never renumber them.
//
// Fixed kinds (scalars and records of up to 128 bytes) keep their payload right behind the
// object, in one allocation; the other kinds are the subclasses below. Values are built complete
// and are not changed once they are inside a dictionary or an array, so a finished tree may be
// shared between threads.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/datetime.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"

namespace QZType {
enum : int32_t {
    kFalse = 0,  // a tag only: it reads back as a kBool holding 0
    kBool = 1,
    kInt8 = 2,
    kInt16 = 3,
    kInt32 = 4,
    kInt64 = 5,
    kUInt8 = 6,
    kUInt16 = 7,
    kUInt32 = 8,
    kUInt64 = 9,
    kFloat = 10,
    kDouble = 11,
    kChar = 12,
    kDateTime = 13,
    kNormalizedQuad = 14,
    kUuid = 15,
    kWord32 = 16,
    kNull = 17,
    kInt32PairA = 18,
    kFloatPairA = 19,
    kDoublePairA = 20,
    kInt32PairB = 21,
    kFloatPairB = 22,
    kDoublePairB = 23,
    kInt32QuadA = 24,
    kFloatQuadA = 25,
    kDoubleQuadA = 26,
    kInt32Triple = 27,
    kFloatTriple = 28,
    kDoubleTriple = 29,
    kInt32QuadB = 30,
    kFloatQuadB = 31,
    kDoubleQuadB = 32,
    kFloatMatrix3 = 33,
    kDoubleMatrix3 = 34,
    kFloatMatrix4 = 35,
    kDoubleMatrix4 = 36,
    kFirstSizedBlob = 37,  // tags 37 to 52: blobs of the sixteen sizes of QZSizedBlobTag
    kLastSizedBlob = 52,
    kString = 53,
    kBlob = 54,
    kDictionary = 55,
    kArray = 56,
    kTypedArray = 57,
    kFirstOpaque = 58,
    kBlobRef = 254,  // made by the program only; encoded as a blob
};
}  // namespace QZType

namespace qz_detail {
// Payload widths of codes 0 to 52; one table serves the reader, the writer and the sizes.
inline constexpr int16_t kValueWidths[QZType::kLastSizedBlob + 1] = {
    0, 0, 1, 2, 4, 8, 1, 2, 4, 8,                  // 0 to 9
    4, 8, 2, 8, 16, 16, 4, 0, 8, 8,                // 10 to 19
    16, 8, 8, 16, 16, 16, 32, 12, 12, 24,          // 20 to 29
    16, 16, 32, 36, 72, 64, 128,                   // 30 to 36
    2, 4, 8, 12, 16, 20, 24, 32, 48, 64, 92, 128,  // 37 to 48
    256, 384, 512, 1024,                           // 49 to 52
};
}  // namespace qz_detail

// Payload bytes that follow the tag of a code from 0 to 52 (0 for 0, 1 and 17); -1 for the
// codes from 53 up, whose size varies. Inline: the reader asks once per value.
inline int32_t QZValueWidth(int32_t type) {
    return type >= 0 && type <= QZType::kLastSizedBlob ? qz_detail::kValueWidths[type] : -1;
}
// The tag (37 to 52) of a blob of exactly n bytes, or -1 when n is not one of the sixteen sizes.
int32_t QZSizedBlobTag(int32_t n);

class QZValue : public QZMTRefClass {
public:
    using QZAllocClass::operator new;
    using QZAllocClass::operator delete;

    ~QZValue() override = default;
    virtual bool IsOpaque() const { return false; }

    int32_t GetType() const { return m_type; }

    // A fixed kind (codes 1 to 36 but 0) with its payload copied from QZValueWidth(type) bytes
    // (a kBool takes one byte); null for another code or when memory runs out.
    static QZValue* NewFixed(int32_t type, const void* payload);
    static QZValue* NewBool(bool v);
    static QZValue* NewInt8(int8_t v) { return NewFixed(QZType::kInt8, &v); }
    static QZValue* NewInt16(int16_t v) { return NewFixed(QZType::kInt16, &v); }
    static QZValue* NewInt32(int32_t v) { return NewFixed(QZType::kInt32, &v); }
    static QZValue* NewInt64(int64_t v) { return NewFixed(QZType::kInt64, &v); }
    static QZValue* NewUInt8(uint8_t v) { return NewFixed(QZType::kUInt8, &v); }
    static QZValue* NewUInt16(uint16_t v) { return NewFixed(QZType::kUInt16, &v); }
    static QZValue* NewUInt32(uint32_t v) { return NewFixed(QZType::kUInt32, &v); }
    static QZValue* NewUInt64(uint64_t v) { return NewFixed(QZType::kUInt64, &v); }
    static QZValue* NewFloat(float v) { return NewFixed(QZType::kFloat, &v); }
    static QZValue* NewDouble(double v) { return NewFixed(QZType::kDouble, &v); }
    static QZValue* NewChar(char16_t v) { return NewFixed(QZType::kChar, &v); }
    static QZValue* NewDateTime(QZDateTime v) { return NewFixed(QZType::kDateTime, &v); }
    static QZValue* NewUuid(const QZUuid& v) { return NewFixed(QZType::kUuid, &v); }
    static QZValue* NewWord32(uint32_t v) { return NewFixed(QZType::kWord32, &v); }
    static QZValue* NewNull() { return NewFixed(QZType::kNull, nullptr); }
    // (a, b, c, d) of code 14, kept as given; the reader normalises.
    static QZValue* NewQuad(int32_t a, int32_t b, int32_t c, int32_t d);
    // The int32 pair of code 18 (a picture's width and height).
    static QZValue* NewPair(int32_t a, int32_t b);

    // The payload of a fixed kind (null for the other kinds) and its size in bytes.
    const uint8_t* GetPayload() const;
    int32_t GetPayloadSize() const;

    // Getters accept a null value and give the neutral result for a missing or mistyped one.
    static bool GetBool(const QZValue* v);             // kBool
    static int32_t GetInt32(const QZValue* v);         // kInt32
    static int64_t GetInt64(const QZValue* v);         // kInt64
    static uint32_t GetUInt32(const QZValue* v);       // kUInt32
    static uint8_t GetUInt8(const QZValue* v);         // kUInt8
    static QZDateTime GetDateTime(const QZValue* v);   // kDateTime
    static QZUuid GetUuid(const QZValue* v);           // kUuid
    static QZString GetString(const QZValue* v);       // kString
    // The int32 pair of code 18 into a and b; false, and both 0, for anything else.
    static bool GetPair(const QZValue* v, int32_t* a, int32_t* b);
    // Whether the value is there and of that type (a QZType code).
    static bool IsOfType(const QZValue* v, int32_t type) { return v && v->GetType() == type; }
    // The value itself when it is a kBlob (of exactly n bytes), a kDictionary; else null.
    static const class QZBlob* AsBlob(const QZValue* v);
    static const class QZBlob* AsBlobOfSize(const QZValue* v, int32_t n);
    static const class QZDictionary* AsDictionary(const QZValue* v);

protected:
    explicit QZValue(int32_t type) : m_type(int16_t(type)) {}
    // An object with extra bytes of its own right behind it.
    static void* operator new(size_t n, size_t extra, const std::nothrow_t&) noexcept;
    static void operator delete(void* p, size_t, const std::nothrow_t&) noexcept { QZFreeMemory(p); }

private:
    // A fixed kind's payload (its size follows from the type) comes right behind the object.
    // Codes are read from one byte, so 16 bits hold them, and a subclass's first small field
    // takes the two bytes after it rather than a word of its own.
    int16_t m_type;
};
static_assert(sizeof(QZValue) == 16, "fixed payloads start 16 bytes in");

class QZStringValue : public QZValue {
public:
    enum SubKind : uint8_t { kNullText = 0, kUtf8 = 1, kUtf16 = 2 };

    QZStringValue() : QZValue(QZType::kString) {}
    explicit QZStringValue(const QZString& text) : QZValue(QZType::kString), m_subKind(kUtf16), m_wide(text) {}
    explicit QZStringValue(const QZStringA& utf8) : QZValue(QZType::kString), m_subKind(kUtf8), m_utf8(utf8) {}
    explicit QZStringValue(QZStringA&& utf8) : QZValue(QZType::kString), m_subKind(kUtf8), m_utf8(std::move(utf8)) {}

    SubKind GetSubKind() const { return m_subKind; }
    // Sub-kind 1 converted from UTF-8, sub-kind 2 shared, sub-kind 0 empty.
    QZString GetText() const;
    const QZStringA& GetUtf8() const { return m_utf8; }
    const QZString& GetWide() const { return m_wide; }

private:
    SubKind m_subKind = kNullText;
    QZStringA m_utf8;
    QZString m_wide;
};

class QZBlob : public QZValue {
public:
    QZBlob() : QZValue(QZType::kBlob) {}
    // Copies the bytes; an allocation failure leaves the blob empty (see SetBytes).
    explicit QZBlob(const QZByteBuffer& bytes) : QZValue(QZType::kBlob) { m_bytes = bytes; }

    // False when memory runs out (the blob is then empty).
    bool SetBytes(const void* data, int32_t n) { return m_bytes.SetData(data, n) || n < 1; }
    const QZByteBuffer& GetBytes() const { return m_bytes; }
    QZByteBuffer& GetBytes() { return m_bytes; }
    const uint8_t* GetData() const { return m_bytes.GetData(); }
    int32_t GetSize() const { return m_bytes.GetSize(); }

private:
    QZByteBuffer m_bytes;
};

// A value of a code from 58 up that came from outside: its raw payload, written back unchanged.
class QZOpaqueValue : public QZValue {
public:
    explicit QZOpaqueValue(int32_t code) : QZValue(code) {}
    bool IsOpaque() const override { return true; }

    bool SetBytes(const void* data, int32_t n) { return m_bytes.SetData(data, n) || n < 1; }
    const QZByteBuffer& GetBytes() const { return m_bytes; }

private:
    QZByteBuffer m_bytes;
};

// Bytes the caller already holds, put into a tree that is about to be encoded without copying
// them. They must stay valid until the encoding is done. Encoded as a blob; never read back.
class QZBlobRef : public QZValue {
public:
    QZBlobRef(const void* data, int32_t n) : QZValue(QZType::kBlobRef), m_data(static_cast<const uint8_t*>(data)), m_size(n < 0 ? 0 : n) {}
    const uint8_t* GetData() const { return m_data; }
    int32_t GetSize() const { return m_size; }

private:
    const uint8_t* m_data;
    int32_t m_size;
};

// Values under unsigned 32-bit keys. Entries are enumerated (and therefore encoded) in the
// order of the map's node pool.
class QZDictionary : public QZValue {
public:
    using Map = QZHashMap<uint32_t, QZRefPtr<QZValue>>;
    using Node = Map::Node;

    QZDictionary() : QZValue(QZType::kDictionary) {}
    // Buckets prepared for that many entries (best effort: a failure only costs later growth).
    explicit QZDictionary(uint32_t capacity) : QZValue(QZType::kDictionary) {
        if (capacity) m_map.InitBuckets(capacity);
    }
    // A dictionary for that many entries whose first nodes (up to a block) live in its own
    // allocation; null when memory runs out.
    static QZDictionary* NewForEntries(uint32_t count);
    ~QZDictionary() override;

    // The value under the key, or null; no reference is added. A null dictionary gives null.
    static QZValue* Lookup(const QZDictionary* d, uint32_t key);
    QZValue* Lookup(uint32_t key) const { return Lookup(this, key); }
    bool HasKey(uint32_t key) const { return m_map.Find(key) != nullptr; }
    bool HasKeyOfType(uint32_t key, int32_t type) const;
    // Inserts or replaces; null removes the key. False only when memory ran out.
    bool SetValue(uint32_t key, QZValue* value);
    // The same, taking over the caller's reference; the pointer is empty afterwards whatever the
    // answer (a value the dictionary could not take is released).
    bool Adopt(uint32_t key, QZRefPtr<QZValue>&& value);
    uint32_t Count() const { return m_map.Count(); }

    // Calls fn(key, value) for every entry in encoding order; fn must not change the dictionary.
    template <class Fn>
    void ForEach(Fn&& fn) const {
        m_map.ForEach([&](Node* n) { fn(n->key, n->value.Get()); });
    }
    const Map& GetMap() const { return m_map; }

private:
    Map m_map;
};

// Walks a dictionary in encoding order, one pool block at a time, holding a reference on the
// current value.
class QZDictionaryEnumerator : public QZMTRefClass {
public:
    explicit QZDictionaryEnumerator(const QZDictionary* dict) : m_dict(dict) {}
    ~QZDictionaryEnumerator() override { delete m_iterator; }

    // Forgets the current entry.
    virtual void Reset();
    // False after the last entry.
    virtual bool MoveNext();
    virtual uint32_t CurrentKey() const { return m_key; }
    virtual QZValue* CurrentValue() const { return m_value.Get(); }
    // Back before the first entry.
    virtual void Restart();

private:
    QZRefPtr<const QZDictionary> m_dict;
    QZHashMapIterator<QZDictionary::Map>* m_iterator = nullptr;
    bool m_done = false;
    uint32_t m_key = 0;
    QZRefPtr<QZValue> m_value;
};

// A plain growable array of value references: mixed (code 56) or typed (code 57, every element
// of one element type, written without tags).
class QZValueArray : public QZValue {
public:
    // A mixed array; a capacity given here is reserved exactly.
    explicit QZValueArray(int32_t capacity = 0) : QZValue(QZType::kArray) { Reserve(capacity); }
    // A typed array of the given element type.
    QZValueArray(int32_t elementType, int32_t capacity) : QZValue(QZType::kTypedArray), m_elementType(elementType) {
        Reserve(capacity);
    }
    ~QZValueArray() override { RemoveAll(); }

    bool IsTyped() const { return GetType() == QZType::kTypedArray; }
    int32_t GetElementType() const { return m_elementType; }
    int32_t Count() const { return m_count; }
    int32_t Capacity() const { return m_capacity; }
    QZValue* GetAt(int32_t i) const { return i >= 0 && i < m_count ? m_items[i] : nullptr; }

    // Appends with a new reference; capacity grows by half (8 when empty) or to the needed
    // count. False, and the array unchanged, when the storage cannot grow or value is null; a
    // value nobody holds yet is then freed, as QZDictionary::SetValue does.
    bool Add(QZValue* value);
    // The same, taking over the caller's reference; the pointer is empty afterwards whatever the
    // answer.
    bool Adopt(QZRefPtr<QZValue>&& value);
    // Releases every element and frees the storage.
    void RemoveAll();

private:
    bool Reserve(int64_t capacity);

    int32_t m_elementType = -1;
    QZValue** m_items = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
};
