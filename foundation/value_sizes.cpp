// The encoded size of a value tree, computed without writing it.
#include "foundation/value_codec.h"

#include "foundation/value_codec_detail.h"

using namespace qz_detail;

namespace qz_detail {

// Declared ahead because the two body sizers and ValueSize recurse into one another. Every size
// function returns -1 for anything it cannot size, and a -1 anywhere in the tree reaches the top.
int64_t ValueSize(const QZValue* v, bool withTag, int32_t depth);

// A dictionary body is a varint count, then for each entry a varint key plus the tagged value.
// Example: one entry with key 300 (a two-byte varint) holding a true bool gives 1 + 2 + 1 = 4
// bytes.
int64_t DictionaryBodySize(const QZDictionary* d, int32_t depth) {
    if (!d || depth >= kQZMaxValueDepth) return -1;
    int64_t total = QZVarIntSize(d->Count());
    d->ForEach([&](uint32_t key, const QZValue* v) {
        // Once an entry has failed, the rest are skipped so that total stays -1 instead of being
        // added to.
        if (total < 0) return;
        int64_t s = ValueSize(v, true, depth);
        total = s < 0 ? -1 : total + QZVarIntSize(key) + s;
    });
    return total;
}

int64_t ArrayBodySize(const QZValueArray* a, int32_t depth) {
    if (!a || depth >= kQZMaxValueDepth) return -1;
    bool typed = a->IsTyped();
    // A typed array spends one byte on its element type before the count and stores each element
    // without a tag. An unusable element type, or any element of another type, makes the whole
    // size -1.
    if (typed && !IsTypedElementType(a->GetElementType())) return -1;
    int64_t total = (typed ? 1 : 0) + QZVarIntSize(uint32_t(a->Count()));
    for (int32_t i = 0; i < a->Count(); ++i) {
        const QZValue* v = a->GetAt(i);
        if (typed && !MatchesElementType(v, a->GetElementType())) return -1;
        int64_t s = ValueSize(v, !typed, depth);
        if (s < 0) return -1;
        total += s;
    }
    return total;
}

// Prefixes a body with its varint length; bodies over INT32_MAX cannot be announced. Example: a
// 200-byte body costs 2 + 200 = 202.
int64_t WithLength(int64_t body) {
    if (body < 0 || body > INT32_MAX) return -1;
    return QZVarIntSize(uint32_t(body)) + body;
}

int64_t ValueSize(const QZValue* v, bool withTag, int32_t depth) {
    if (!v) return -1;
    int64_t tag = withTag ? 1 : 0;
    if (v->IsOpaque()) {
        if (v->GetType() < QZType::kFirstOpaque || v->GetType() > 255) return -1;
        int32_t n = static_cast<const QZOpaqueValue*>(v)->GetBytes().GetSize();
        return tag + QZVarIntSize(uint32_t(n)) + n;
    }
    int32_t type = v->GetType();
    switch (type) {
    case QZType::kBool: return 1;  // tagged, the tag is the value; untagged, one byte
    case QZType::kString: {
        int64_t n = TextLength(static_cast<const QZStringValue*>(v));
        // A negative text length is sized as a single zero byte, the same byte WriteTextPayload
        // writes.
        if (n < 0) return tag + 1;
        if (n + 1 > UINT32_MAX) return -1;
        // The announced count is the length plus one, so an empty string still announces 1.
        // Example: "abc" tagged costs 1 + 1 + 3 = 5.
        return tag + QZVarIntSize(uint32_t(n + 1)) + n;
    }
    case QZType::kBlob:
    case QZType::kBlobRef: {
        const uint8_t* data;
        int32_t n;
        BlobBytes(v, &data, &n);
        // When a sized tag exists for this length, the tag itself carries the length and no varint
        // follows; untagged blobs always carry the varint.
        if (withTag && QZSizedBlobTag(n) > 0) return 1 + n;
        return tag + QZVarIntSize(uint32_t(n)) + n;
    }
    case QZType::kDictionary: {
        // Passing depth + 1 counts nesting toward kQZMaxValueDepth the same way the writer counts
        // it.
        int64_t body = WithLength(DictionaryBodySize(static_cast<const QZDictionary*>(v), depth + 1));
        return body < 0 ? -1 : tag + body;
    }
    case QZType::kArray:
    case QZType::kTypedArray: {
        int64_t body = WithLength(ArrayBodySize(static_cast<const QZValueArray*>(v), depth + 1));
        return body < 0 ? -1 : tag + body;
    }
    default:
        // Fixed-width types between kBool and the first sized blob cost their type's width, with
        // no length.
        if (type > QZType::kBool && type < QZType::kFirstSizedBlob) return tag + QZValueWidth(type);
        return -1;
    }
}

}  // namespace qz_detail

int64_t QZGetEncodedValueSize(const QZValue* value, bool withTag) { return ValueSize(value, withTag, 0); }
int64_t QZGetEncodedDictionarySize(const QZDictionary* dict) { return DictionaryBodySize(dict, 0); }
int64_t QZGetEncodedDictionarySizeWithLength(const QZDictionary* dict) { return WithLength(QZGetEncodedDictionarySize(dict)); }
// The plain-array entry points give -1 for a typed array, and the typed ones give -1 for a plain
// array.
int64_t QZGetEncodedArraySize(const QZValueArray* array) {
    return array && !array->IsTyped() ? ArrayBodySize(array, 0) : -1;
}
int64_t QZGetEncodedArraySizeWithLength(const QZValueArray* array) { return WithLength(QZGetEncodedArraySize(array)); }
int64_t QZGetEncodedTypedArraySize(const QZValueArray* array) {
    return array && array->IsTyped() ? ArrayBodySize(array, 0) : -1;
}
int64_t QZGetEncodedTypedArraySizeWithLength(const QZValueArray* array) {
    return WithLength(QZGetEncodedTypedArraySize(array));
}
