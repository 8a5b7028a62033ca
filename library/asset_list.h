// AssetList: the assets of one photo source. Only what the assets themselves need of their list
// is here so far: the source it belongs to.
#pragma once

#include "foundation/refcount.h"
#include "library/metadata_store.h"
#include "library/source.h"

class AssetList : public QZMTRefClass {
public:
    // The list of that source (referenced; null makes a list of no source).
    explicit AssetList(PhotoSource* source) : m_source(source) {}
    ~AssetList() override = default;
    AssetList(const AssetList&) = delete;
    AssetList& operator=(const AssetList&) = delete;

    PhotoSource* GetSource() const { return m_source.Get(); }
    // The source's "hdr" store, which keeps each asset's metadata item; null until set.
    HdrStore* GetHdrStore() const { return m_hdrStore.Get(); }
    void SetHdrStore(HdrStore* store) { m_hdrStore = store; }

private:
    QZRefPtr<PhotoSource> m_source;
    QZRefPtr<HdrStore> m_hdrStore;
};
