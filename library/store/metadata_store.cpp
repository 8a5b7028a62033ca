/*
 * Stores metadata item records in a record store under the source folder's "hdr" files, keyed by
 * 32-bit numbers. Writes encode the item outside the lock. AddRecord then draws a fresh key and
 * stores the bytes under one hold of the store's lock. Reads fetch the stored bytes under the lock
 * and decode them outside it.
 */
#include "library/store/metadata_store.h"

#include "foundation/files.h"
#include "foundation/paths.h"

HdrStore::HdrStore(const QZString& sourceFolder) : m_folder(sourceFolder), m_store(new QZRecordStore<uint32_t>()) {}

bool HdrStore::Open() {
    if (!QZCreateDirectories(m_folder) || !m_store->SetPath(QZCombinePath(m_folder, QZString(u"hdr"))) ||
        !m_store->Open()) {
        m_store->Close();
        return false;
    }
    return true;
}

bool HdrStore::ReadRaw(uint32_t key, QZByteBuffer* out) {
    // Emptied first, so every false return leaves out empty.
    out->Free();
    // Record keys always have bit 0 set, so 0 never names a record.
    if (key == 0) return false;
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    return m_store->Get(key, out);
}

QZRefPtr<MetadataItem> HdrStore::ReadItem(uint32_t key, uint32_t assetFormat) {
    QZByteBuffer record;
    if (!ReadRaw(key, &record)) return nullptr;
    return DecodeMetadataRecord(record.GetData(), record.GetSize(), assetFormat);
}

uint32_t HdrStore::WriteItem(const MetadataItem* item) {
    QZByteBuffer record;
    if (!item || !item->Encode(&record) || record.IsEmpty()) return 0;
    return AddRecord(record.GetData(), record.GetSize());
}

uint32_t HdrStore::AddRecord(const void* bytes, int32_t size) {
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    uint32_t key = 0;
    // NewKey and Put share one hold of the lock, so no other writer can take the same key between
    // them.
    if (!m_store->IsOpen() || !m_store->NewKey(&key) || !m_store->Put(key, bytes, size)) return 0;
    return key;
}

bool HdrStore::Contains(uint32_t key) {
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    return m_store->Contains(key);
}

bool HdrStore::RemoveRecord(uint32_t key) {
    if (key == 0) return false;
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    return m_store->Remove(key);
}
