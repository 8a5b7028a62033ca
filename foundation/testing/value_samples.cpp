/*
 * Builds sample value trees and their byte encodings for the value tests. The every-type
 * dictionary numbers its keys from 1 in insertion order, so each entry gets its own key. The mixed
 * dictionary takes its kinds and contents from a seeded generator. EncodeBody and EncodeTagged
 * each run a fresh QZValueWriter and copy out its bytes. Canonical recurses through dictionaries
 * and arrays and uses EncodeTagged for every other value, so two trees that differ only in
 * dictionary entry order give equal bytes.
 */
#include "foundation/testing/value_samples.h"

#include <map>
#include <random>

#include "foundation/value_codec.h"

// Each byte is seed + 31*i + i/7 cut to 8 bits, so neighbouring bytes differ; for seed 3, byte 8
// is 3+248+1=252 and byte 9 is 283, kept as 27.
Bytes PatternBytes(int32_t n, uint8_t seed) {
    Bytes b(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) b[size_t(i)] = uint8_t(seed + i * 31 + i / 7);
    return b;
}

QZValue* NewBlob(const Bytes& bytes) {
    auto* blob = new QZBlob();
    blob->SetBytes(bytes.data(), int32_t(bytes.size()));
    return blob;
}

Bytes EncodeBody(const QZDictionary* dict) {
    QZValueWriter w;
    // The writer is local, so each call starts from an empty buffer, and its bytes are copied out
    // before it is destroyed.
    if (!w.WriteDictionaryBody(dict)) return {};
    return Bytes(w.GetData(), w.GetData() + w.GetSize());
}

Bytes EncodeTagged(const QZValue* value) {
    QZValueWriter w;
    if (!w.WriteTypedValue(value, true)) return {};
    return Bytes(w.GetData(), w.GetData() + w.GetSize());
}

Bytes Canonical(const QZValue* value) {
    if (!value) return {};
    Bytes out;
    auto append = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    // Entries are gathered in a std::map first, so they come out in ascending key order whatever
    // order ForEach visits them in.
    if (value->GetType() == QZType::kDictionary) {
        std::map<uint32_t, Bytes> sorted;
        static_cast<const QZDictionary*>(value)->ForEach(
            [&](uint32_t key, const QZValue* v) { sorted[key] = Canonical(v); });
        out.push_back('{');
        for (auto& [key, bytes] : sorted) {
            // Each key is written as four bytes, least significant first, so key 0x01020304
            // becomes 04 03 02 01.
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(key >> (8 * i)));
            append(bytes);
        }
        out.push_back('}');
    } else if (value->GetType() == QZType::kArray || value->GetType() == QZType::kTypedArray) {
        auto* a = static_cast<const QZValueArray*>(value);
        out.push_back('[');
        // The element type follows the bracket, so arrays with matching elements but different
        // element types still give different bytes.
        out.push_back(uint8_t(a->GetElementType()));
        for (int32_t i = 0; i < a->Count(); ++i) append(Canonical(a->GetAt(i)));
        out.push_back(']');
    } else {
        // Strings, blobs, opaque values and other leaves are compared by their full tagged
        // encoding.
        append(EncodeTagged(value));
    }
    return out;
}

QZRefPtr<QZDictionary> MakeEveryTypeDictionary() {
    QZRefPtr<QZDictionary> d(new QZDictionary());
    // Keys rise by one per entry from 1, so an entry's key is one more than the number of entries
    // added before it.
    uint32_t key = 1;
    d->SetValue(key++, QZValue::NewBool(false));
    d->SetValue(key++, QZValue::NewBool(true));
    // Fixed kinds 2 to 36 with distinct payload bytes; the quad of code 14 is already in its
    // normalised form and the date-time is a valid UTC value, so both read back unchanged.
    for (int32_t type = QZType::kInt8; type <= QZType::kDoubleMatrix4; ++type) {
        // Null, date-time and the normalised quad need their own constructors; every other code in
        // the range is built from raw payload bytes of its width, seeded with the code itself.
        if (type == QZType::kNull) {
            d->SetValue(key++, QZValue::NewNull());
        } else if (type == QZType::kDateTime) {
            d->SetValue(key++, QZValue::NewDateTime(QZDateTime::FromParts(2024, 2, 29, 13, 45, 7, 250, QZDateTime::kUtc)));
        } else if (type == QZType::kNormalizedQuad) {
            d->SetValue(key++, QZValue::NewQuad(10, 20, 300, 400));
        } else {
            Bytes payload = PatternBytes(QZValueWidth(type), uint8_t(type));
            d->SetValue(key++, QZValue::NewFixed(type, payload.data()));
        }
    }
    // One blob of each of the sixteen sizes (tags 37 to 52) and two of other sizes.
    for (int32_t tag = QZType::kFirstSizedBlob; tag <= QZType::kLastSizedBlob; ++tag)
        d->SetValue(key++, NewBlob(PatternBytes(QZValueWidth(tag), uint8_t(tag))));
    d->SetValue(key++, NewBlob(PatternBytes(17, 3)));
    d->SetValue(key++, NewBlob({}));
    // Strings of every sub-kind.
    d->SetValue(key++, new QZStringValue(QZString(u"wide text \u00e9\u4e2d")));
    d->SetValue(key++, new QZStringValue(QZStringA("utf-8 text")));
    // Both a default-constructed string value and one wrapping an empty wide string are stored, so
    // each empty form is written and read back.
    d->SetValue(key++, new QZStringValue());
    d->SetValue(key++, new QZStringValue(QZString()));
    // Containers.
    QZRefPtr<QZDictionary> inner(new QZDictionary());
    inner->SetValue(7, QZValue::NewInt32(-7));
    // Key 0xFFFFFFFF is the largest a uint32_t key can hold, and the 1ull << 40 below does not fit
    // in 32 bits.
    inner->SetValue(0xFFFFFFFFu, new QZStringValue(QZString(u"deep")));
    QZRefPtr<QZDictionary> innermost(new QZDictionary());
    innermost->SetValue(1, QZValue::NewUInt64(1ull << 40));
    inner->SetValue(8, innermost);
    // The same inner object is stored here, in the mixed array and twice in the dictionary-typed
    // array, with each holder keeping its own reference.
    d->SetValue(key++, inner);
    d->SetValue(key++, new QZDictionary());
    QZRefPtr<QZValueArray> mixed(new QZValueArray());
    mixed->Add(QZValue::NewBool(true));
    mixed->Add(QZValue::NewDouble(2.5));
    mixed->Add(new QZStringValue(QZString(u"x")));
    mixed->Add(NewBlob(PatternBytes(16, 1)));
    mixed->Add(inner);
    d->SetValue(key++, mixed);
    struct TypedCase {
        int32_t elementType;
        int count;
    };
    for (TypedCase c : {TypedCase{QZType::kBool, 5}, TypedCase{QZType::kInt32, 3}, TypedCase{QZType::kString, 2},
                        TypedCase{QZType::kBlob, 3}, TypedCase{QZType::kDictionary, 2}, TypedCase{QZType::kUuid, 0}}) {
        // Each typed array starts empty with its element type fixed; the uuid case has a count of
        // 0, so it stays empty and the switch needs no uuid branch.
        QZRefPtr<QZValueArray> typed(new QZValueArray(c.elementType, 0));
        for (int i = 0; i < c.count; ++i) {
            switch (c.elementType) {
            case QZType::kBool: typed->Add(QZValue::NewBool(i % 2 == 0)); break;
            case QZType::kInt32: typed->Add(QZValue::NewInt32(i * 1000 - 1)); break;
            case QZType::kString: typed->Add(new QZStringValue(QZStringA(i ? "b" : ""))); break;
            // Blob elements grow by 8 bytes each: 0, 8 and 16 bytes for i = 0, 1 and 2.
            case QZType::kBlob: typed->Add(NewBlob(PatternBytes(i * 8, uint8_t(i)))); break;
            case QZType::kDictionary: typed->Add(inner); break;
            }
        }
        d->SetValue(key++, typed);
    }
    // Codes outside the table, kept as raw bytes, and a blob reference.
    for (int32_t code : {58, 200, 255}) {
        auto* opaque = new QZOpaqueValue(code);
        // The raw length is code % 7 + 1: 3 bytes for 58, 5 for 200 and 4 for 255.
        Bytes raw = PatternBytes(code % 7 + 1, uint8_t(code));
        opaque->SetBytes(raw.data(), int32_t(raw.size()));
        d->SetValue(key++, opaque);
    }
    // Static storage keeps these bytes alive after the function returns, whatever QZBlobRef does
    // with the pointer.
    static const uint8_t kRefBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    d->SetValue(key++, new QZBlobRef(kRefBytes, 16));
    return d;
}

QZRefPtr<QZDictionary> MakeMixedDictionary(int n, uint32_t seed) {
    // std::mt19937 gives the same sequence for the same seed, so the seed fixes the whole
    // dictionary. Each kind draws a different number of values, so changing one branch shifts
    // every later entry.
    std::mt19937 rng(seed);
    QZRefPtr<QZDictionary> d(new QZDictionary());
    for (int i = 0; i < n; ++i) {
        // Keys go 1, 4, 7 and so on, leaving gaps between them.
        uint32_t key = uint32_t(i) * 3 + 1;
        switch (rng() % 4) {
        // The drawn value fits in 32 bits and the shift is at most 31, so the result stays below
        // the sign bit of the 64-bit value.
        case 0: d->SetValue(key, QZValue::NewInt64(int64_t(rng()) << (rng() % 32))); break;
        case 1: {
            QZStringA text;
            // Lengths run from 0 to 39, so empty strings occur too.
            int len = int(rng() % 40);
            char* p = text.PrepareBuffer(len);
            for (int j = 0; j < len; ++j) p[j] = char('a' + rng() % 26);
            p[len] = 0;
            d->SetValue(key, new QZStringValue(text));
            break;
        }
        case 2: d->SetValue(key, NewBlob(PatternBytes(int32_t(rng() % 64), uint8_t(rng())))); break;
        default: {
            QZRefPtr<QZDictionary> inner(new QZDictionary());
            // Every nested dictionary has the same key set, 0 to 3 and 9; only the numbers change.
            for (uint32_t k = 0; k < 4; ++k) inner->SetValue(k, QZValue::NewUInt32(rng()));
            inner->SetValue(9, new QZStringValue(QZStringA("nested")));
            d->SetValue(key, inner);
        }
        }
    }
    return d;
}
