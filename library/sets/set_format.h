// What the parts of a set file share: their result codes, the count check, and asset ids as
// the sets keep them (hash containers that find a key under AssetId::Equals, so a duplicate of a
// member counts as the member, and the 16 bytes as set files hold them).
#pragma once

#include <cstdint>

#include "foundation/hash_map.h"
#include "foundation/value_codec.h"
#include "library/asset_id.h"
#include "library/limits.h"

// Results of reading a set file or one of its parts; 0 is success.
constexpr int32_t kSetFileMissing = -3;
constexpr int32_t kSetUnreadable = -1000;  // unreadable, cut short, a bad type byte or count
constexpr int32_t kSetBadVersion = -1001;  // a version above what is read
constexpr int32_t kSetTooOld = -1002;      // a version of 0, missing, or older than read
constexpr int32_t kSetCorrupt = -1003;     // the container's header or packing is damaged

// Keyed by asset id, found under AssetId::Equals (the id's own key traits).
using AssetIdSet = QZHashSet<AssetId>;
template <class V>
using AssetIdMap = QZHashMap<AssetId, V>;

// The id's 16 bytes; zeros (and the reader's error) when they are not there.
inline AssetId ReadSetAssetId(QZValueReader& reader) {
    const uint8_t* p = reader.TakeBytes(int32_t(AssetId::kSize));
    return p ? AssetId::FromBytes(p) : AssetId();
}
inline bool WriteSetAssetId(QZValueWriter& writer, const AssetId& id) {
    return writer.WriteBytes(id.Bytes(), int32_t(AssetId::kSize));
}

// Every id of a set, in the set's own order.
template <class Fn>
void ForEachSetId(const AssetIdSet& ids, Fn&& fn) {
    ids.Entries().ForEach([&](const typename AssetIdSet::Map::Node* n) { fn(n->key); });
}

// Whether count records of at least recordBytes each fit in what the reader has left.
inline bool SetCountFits(uint32_t count, int32_t recordBytes, const QZValueReader& reader) {
    return uint64_t(count) * uint64_t(recordBytes) <= uint64_t(reader.GetRemaining());
}

// A time in its stored form (a local time as its UTC instant with the local bit); a value that
// names no valid date reads as zero.
inline QZDateTime ReadSetTime(QZValueReader& reader) {
    QZDateTime t;
    QZDateTime::TryFromRaw(reader.ReadUInt64(), &t);
    return t;
}
inline bool WriteSetTime(QZValueWriter& writer, QZDateTime t) { return writer.WriteUInt64(t.ToBinary()); }
