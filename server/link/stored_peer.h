// The part of a peer's record that a paired phone (server.cfg) and a known server
// (known_servers.cfg) both keep, and its stored form, the same in both files:
// {1: id, 2: int32 platform code, 3: name, 4: last seen, 5: key 1, 6: key 2}, each key a blob of
// 64 bytes. Not locked: the record that holds it guards it with its own lock.
#pragma once

#include <cstdint>

#include "foundation/datetime.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/uuid.h"
#include "foundation/value.h"
#include "server/secret_buffer.h"

// The order of the entries in a record, which decides the bytes of the file: the two files were
// first written with last seen in different places, and each keeps its own.
enum class StoredPeerLayout {
    kLastSeenBeforeKeys,  // server.cfg
    kLastSeenAfterKeys,   // known_servers.cfg
};

struct StoredPeerFields {
    int32_t platformCode = 0;
    QZString name;
    SecretBuffer key1;
    SecretBuffer key2;
    QZDateTime lastSeen;

    bool HasKeys() const { return !key1.IsEmpty() && !key2.IsEmpty(); }
    // The fields of a stored record: a key that is not exactly 64 bytes stays empty, a platform
    // code or time of another type stays as it was.
    void Read(const QZDictionary* dict);
    // The record under this id, an empty key as an empty blob; null when memory ran out.
    QZRefPtr<QZDictionary> Write(const QZUuid& id, StoredPeerLayout layout) const;
};

// The id of a stored record; false when there is no id under key 1.
bool ReadStoredPeerId(const QZDictionary* dict, QZUuid* id);
