// SourceList: the configured photo sources in configuration order, as the photo server keeps them
// in server.cfg (key 1 the int32 version 1, key 2 a typed array of source dictionaries). The list
// and its sources refer to each other until Close, which detaches them. Main thread only.
#pragma once

#include <cstdint>

#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/value.h"
#include "library/sources/source.h"

class AppEnvironment;
class CacheStore;
class SourcePreviewStore;

// Keys of the stored list.
enum : uint32_t {
    kSourceListKeyVersion = 1,
    kSourceListKeySources = 2,
};
constexpr int32_t kSourceListVersion = 1;

class SourceList : public QZMTRefClass {
public:
    // An empty list of that environment (referenced).
    explicit SourceList(AppEnvironment* owner);
    ~SourceList() override;
    SourceList(const SourceList&) = delete;
    SourceList& operator=(const SourceList&) = delete;

    // Closes the "mobile" and "local" stores, detaches and releases every source, then lets the
    // environment go. The "cache" store is the library's to close (CloseCacheStore) when its jobs
    // stop.
    virtual void Close();

    // The list stored in value; null unless it holds the version and the typed array of
    // dictionaries. Entries that cannot be read are skipped; the rest keep their order.
    static QZRefPtr<SourceList> Load(AppEnvironment* owner, const QZValue* value);
    // The stored form; null when memory ran out.
    QZRefPtr<QZDictionary> Save() const;

    AppEnvironment* GetOwner() const { return m_owner.Get(); }

    // The "cache" store in the environment's caches folder, made and opened when missing (the
    // library's jobs hold it while they run); false, with no store held, when it cannot be
    // opened. CloseCacheStore closes and drops it.
    bool OpenCacheStore();
    void CloseCacheStore();
    CacheStore* GetCacheStore() const { return m_cache.Get(); }

    // Opens the "mobile" store in the first MDB source's folder and the "local" store in the
    // first local source's folder, each only when the list has that source and it is not open
    // yet. A store that cannot be opened is dropped; false when one failed.
    bool OpenPreviewStores();
    void ClosePreviewStores();
    // Null while not open.
    SourcePreviewStore* GetMobileStore() const { return m_mobile.Get(); }
    SourcePreviewStore* GetLocalStore() const { return m_local.Get(); }
    // The first source of that type, or null.
    PhotoSource* FindByType(uint32_t type) const;

    int32_t Count() const { return m_sources.Count(); }
    // Null outside 0..count-1.
    PhotoSource* GetAt(int32_t i) const { return i >= 0 && i < Count() ? m_sources[i].Get() : nullptr; }
    bool Add(PhotoSource* source) { return source && m_sources.Add(QZRefPtr<PhotoSource>(source)); }
    bool InsertAt(int32_t index, PhotoSource* source) {
        return source && m_sources.InsertAt(index, QZRefPtr<PhotoSource>(source));
    }
    // Takes the source out of the list (it stays attached until it is detached or released).
    bool Remove(PhotoSource* source) { return m_sources.Remove(source); }
    bool RemoveAt(int32_t index) { return Remove(GetAt(index)); }

private:
    QZRefPtr<AppEnvironment> m_owner;
    QZArray<QZRefPtr<PhotoSource>> m_sources;
    QZRefPtr<CacheStore> m_cache;
    QZRefPtr<SourcePreviewStore> m_mobile;
    QZRefPtr<SourcePreviewStore> m_local;
};
