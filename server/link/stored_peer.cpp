/*
 * Reads and writes the fields of a stored peer record, a dictionary whose entries sit under small
 * integer keys. Read takes each entry only when it has the expected type or size, so a malformed
 * entry leaves that field as it was. Write builds a fresh dictionary holding all six entries, with
 * last seen placed before or after the keys by layout, and gives null when any entry failed. The
 * id is read apart from the fields, by ReadStoredPeerId.
 */
#include "server/link/stored_peer.h"

#include <new>

#include "server/link/link_proofs.h"

namespace {

enum : uint32_t {
    kRecordId = 1,
    kRecordPlatform = 2,
    kRecordName = 3,
    kRecordLastSeen = 4,
    kRecordKey1 = 5,
    kRecordKey2 = 6,
};

// A missing entry, or a blob of any size other than kLinkSecretSize, leaves out untouched.
void ReadKey(const QZDictionary* dict, uint32_t key, SecretBuffer* out) {
    const QZBlob* blob = QZValue::AsBlobOfSize(dict->Lookup(key), kLinkSecretSize);
    if (blob) out->Assign(blob->GetData(), blob->GetSize());
}

}  // namespace

bool ReadStoredPeerId(const QZDictionary* dict, QZUuid* id) {
    QZValue* value = QZDictionary::Lookup(dict, kRecordId);
    if (!value || value->GetType() != QZType::kUuid) return false;
    *id = QZValue::GetUuid(value);
    return true;
}

void StoredPeerFields::Read(const QZDictionary* dict) {
    if (!dict) return;
    QZValue* platform = dict->Lookup(kRecordPlatform);
    // An entry of another type keeps the platform code already held, not zero.
    if (platform && platform->GetType() == QZType::kInt32) platformCode = QZValue::GetInt32(platform);
    name = QZValue::GetString(dict->Lookup(kRecordName));
    ReadKey(dict, kRecordKey1, &key1);
    ReadKey(dict, kRecordKey2, &key2);
    QZValue* seen = dict->Lookup(kRecordLastSeen);
    if (seen && seen->GetType() == QZType::kDateTime) lastSeen = QZValue::GetDateTime(seen);
}

QZRefPtr<QZDictionary> StoredPeerFields::Write(const QZUuid& id, StoredPeerLayout layout) const {
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    if (!dict) return nullptr;
    auto putLastSeen = [&] { return dict->SetValue(kRecordLastSeen, QZValue::NewDateTime(lastSeen)); };
    // Exactly one of the two putLastSeen calls in the chain below runs: the first only when
    // seenFirst, the last only when it is not.
    const bool seenFirst = layout == StoredPeerLayout::kLastSeenBeforeKeys;
    // The final Count check catches an entry that a failed value turned into a removal, so only a
    // dictionary with all six entries is returned.
    if (!dict->SetValue(kRecordId, QZValue::NewUuid(id)) ||
        !dict->SetValue(kRecordPlatform, QZValue::NewInt32(platformCode)) ||
        !dict->SetValue(kRecordName, new QZStringValue(name)) || (seenFirst && !putLastSeen()) ||
        !dict->SetValue(kRecordKey1, NewSecretBlob(key1)) || !dict->SetValue(kRecordKey2, NewSecretBlob(key2)) ||
        (!seenFirst && !putLastSeen()) ||
        // A value that could not be made is taken as a removal: a record short of a field is
        // not written as if whole.
        dict->Count() != 6)
        return nullptr;
    return dict;
}
