// HdrStore: the "hdr" store of one photo source, one metadata item record (metadata_item.h) per
// asset under a 32-bit key that the asset keeps (0: the asset has none). Records are replaced
// whole, never changed in place. Encoding, decoding and scrambling run outside the record
// store's lock on private buffers.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "library/store/metadata_item.h"
#include "library/store/record_store.h"

class HdrStore : public QZMTRefClass {
public:
    // sourceFolder: the source's folder, which holds "hdr.dbi" and "hdr.dbd".
    explicit HdrStore(const QZString& sourceFolder);
    ~HdrStore() override = default;

    // Creates the folder when missing and opens the store; false (store closed) on failure.
    bool Open();
    // The item under the key, or null for key 0, a record that cannot be read or does not
    // decode. assetFormat stands for the kind of older entries that carry none.
    QZRefPtr<MetadataItem> ReadItem(uint32_t key, uint32_t assetFormat);
    // The record's bytes as stored (version, seed, scrambled entry); out is emptied first.
    // False for key 0 or when the record cannot be read.
    bool ReadRaw(uint32_t key, QZByteBuffer* out);
    // Encodes the item and stores it under a fresh key: the key, or 0 when the encoding failed,
    // was empty or could not be stored.
    uint32_t WriteItem(const MetadataItem* item);
    // Under the lock, when open: a fresh key and the record; the key, or 0.
    uint32_t AddRecord(const void* bytes, int32_t size);
    // Whether the store holds a record under the key (under the lock).
    bool Contains(uint32_t key);
    // Key 0: false, nothing done; else removes the record.
    bool RemoveRecord(uint32_t key);
    bool Flush() { return m_store->Flush(); }
    void Close() { m_store->Close(); }
    bool GetAllKeys(QZArray<uint32_t>& out) { return m_store->GetAllKeys(out); }
    QZRecordStore<uint32_t>* GetRecordStore() const { return m_store.Get(); }

private:
    QZString m_folder;
    QZRefPtr<QZRecordStore<uint32_t>> m_store;
};
