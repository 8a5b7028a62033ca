// AssetList: the assets of one photo source. Only what the assets themselves need of their list
// is here so far: the source it belongs to.
#pragma once

#include "foundation/refcount.h"
#include "library/source.h"

class AssetList : public QZMTRefClass {
public:
    // The list of that source (referenced; null makes a list of no source).
    explicit AssetList(PhotoSource* source) : m_source(source) {}
    ~AssetList() override = default;
    AssetList(const AssetList&) = delete;
    AssetList& operator=(const AssetList&) = delete;

    PhotoSource* GetSource() const { return m_source.Get(); }

private:
    QZRefPtr<PhotoSource> m_source;
};
