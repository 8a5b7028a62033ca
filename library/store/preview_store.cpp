/*
 * Wraps 16-byte-keyed record stores so that each record is scrambled under its own key on the way
 * in and unscrambled on the way out. Calls into the record store run under its lock. Scrambling
 * runs outside the lock on a private buffer or copy. CacheStore owns a store built in its
 * constructor. SourcePreviewStore holds one only after OpenMobile or OpenLocal succeeds, and each
 * of its calls checks for it first.
 */
#include "library/store/preview_store.h"

#include "foundation/paths.h"
#include "foundation/random.h"
#include "foundation/scrambler.h"
#include "library/store/thumb_store.h"

namespace {

bool HasLowBit(const QZUuid& key) { return (key.Bytes()[0] & 1) != 0; }

// Get under the store's lock, then unscrambled under the key outside it.
bool GetUnscrambled(QZRecordStore<QZUuid>* store, const QZUuid& key, QZByteBuffer* out) {
    {
        boost::lock_guard<boost::mutex> hold(store->GetLock());
        if (!store->Get(key, out)) return false;
    }
    // Unscrambled in place in out. A key stored without data yields an empty buffer and true.
    QZScrambler::Unscramble(out->GetData(), size_t(out->GetSize()), out->GetData(), key.Bytes());
    return true;
}

// A scrambled copy put in place of whatever the key held.
bool PutReplacing(QZRecordStore<QZUuid>* store, const QZUuid& key, const void* bytes, int32_t size) {
    // A key without bit 0 of its first byte is refused before any copy is made or the lock is
    // taken.
    if (!HasLowBit(key)) return false;
    QZByteBuffer copy;
    if (!QZScrambledCopy(bytes, size, key.Bytes(), &copy)) return false;
    boost::lock_guard<boost::mutex> hold(store->GetLock());
    if (!store->IsOpen()) return false;
    // The record store's Put fails for a key that already holds data, so the old record is removed
    // first. Both steps share one hold of the lock.
    store->Remove(key);
    return store->Put(key, copy.GetData(), copy.GetSize());
}

}  // namespace

QZUuid NewStoreRecordId() {
    uint8_t bytes[16];
    QZGetRandomBytes(bytes, sizeof bytes);
    // Bit 0 of the first byte is what PutReplacing and the record store require of every key.
    bytes[0] |= 1;
    return QZUuid::FromBytes(bytes);
}

// ---- CacheStore ----

CacheStore::CacheStore(const QZString& cachesFolder) : m_folder(cachesFolder), m_store(new QZRecordStore<QZUuid>()) {
    // With access stamps on, the record store's Put evicts the least recently used records to stay
    // under kCacheStoreSizeLimit.
    m_store->SetAccessStamps(true);
    m_store->SetSizeLimit(kCacheStoreSizeLimit);
}

bool CacheStore::Open() {
    if (IsOpen()) return true;
    m_store->SetPath(QZCombinePath(m_folder, QZString(u"cache")));
    return m_store->Open();
}

bool CacheStore::IsOpen() {
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    return m_store->IsOpen();
}

bool CacheStore::Get(const QZUuid& key, QZByteBuffer* out) { return GetUnscrambled(m_store.Get(), key, out); }

bool CacheStore::Put(const QZUuid& key, const void* bytes, int32_t size) {
    return PutReplacing(m_store.Get(), key, bytes, size);
}

void CacheStore::Close() {
    if (!IsOpen()) return;
    // The record store's Close drops its in-memory index without writing it, so Flush runs first
    // to keep the records put since the last flush.
    m_store->Flush();
    m_store->Close();
}

// ---- SourcePreviewStore ----

bool SourcePreviewStore::OpenAt(const QZString& folder, const char16_t* name) {
    // An empty folder leaves m_store null and still reports success. A new store is kept only if
    // its Open succeeds.
    if (m_store || folder.IsEmpty()) return true;
    QZRefPtr<QZRecordStore<QZUuid>> store(new QZRecordStore<QZUuid>());
    store->SetPath(QZCombinePath(folder, QZString(name)));
    if (!store->Open()) return false;
    m_store = store;
    return true;
}

bool SourcePreviewStore::OpenMobile(const QZString& mdbSourceFolder) { return OpenAt(mdbSourceFolder, u"mobile"); }

bool SourcePreviewStore::OpenLocal(const QZString& localSourceFolder) { return OpenAt(localSourceFolder, u"local"); }

bool SourcePreviewStore::Get(const QZUuid& key, QZByteBuffer* out) {
    return m_store && GetUnscrambled(m_store.Get(), key, out);
}

bool SourcePreviewStore::PutLocalPreview(const QZUuid& assetId, const void* bytes, int32_t size) {
    return m_store && PutReplacing(m_store.Get(), assetId, bytes, size);
}

void SourcePreviewStore::Close() {
    if (!m_store) return;
    m_store->Flush();
    m_store->Close();
    // Dropping the store makes IsOpen false and lets a later OpenAt open again.
    m_store.Reset();
}

int64_t SourcePreviewStore::GetPreviewSize(const QZUuid& assetId) {
    if (!m_store) return -1;
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    return m_store->GetPayloadSize(assetId);
}

bool SourcePreviewStore::Contains(const QZUuid& assetId) {
    if (!m_store) return false;
    boost::lock_guard<boost::mutex> hold(m_store->GetLock());
    return m_store->Contains(assetId);
}
