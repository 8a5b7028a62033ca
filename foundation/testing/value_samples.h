// Sample trees for the value tests: one dictionary that holds every type code, and helpers to
// build and compare encodings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "foundation/refcount.h"
#include "foundation/value.h"

using Bytes = std::vector<uint8_t>;

// A dictionary holding a value of every code from 0 to 57 (fixed kinds, every sized-blob tag,
// strings of each sub-kind, blobs, nested containers, typed arrays of several element types),
// plus opaque codes 58, 200 and 255 and a blob reference (which reads back as a blob).
QZRefPtr<QZDictionary> MakeEveryTypeDictionary();
// A dictionary of n mixed entries, deterministic for a seed.
QZRefPtr<QZDictionary> MakeMixedDictionary(int n, uint32_t seed);

// The body encoding of a dictionary (empty when it cannot be written).
Bytes EncodeBody(const QZDictionary* dict);
// A dictionary's content independent of its entry order: entries sorted by key, nested
// dictionaries likewise, each value as its tagged encoding. Decoding a dictionary of more than
// one pool block's entries and encoding it again may change the entry order (it follows the
// node pool), never this.
Bytes Canonical(const QZValue* value);
// The encoding of one tagged value.
Bytes EncodeTagged(const QZValue* value);
// The bytes of a blob of n bytes from a pattern.
Bytes PatternBytes(int32_t n, uint8_t seed);
QZValue* NewBlob(const Bytes& bytes);
