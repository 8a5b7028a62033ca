// What the sets and the adjustments need of the library's merged index: its assets in order and
// the asset of an id. The library's index implements it; tests hand in small fakes. Callers hold
// the library's index lock for as long as they use it.
#pragma once

#include <cstdint>

#include "library/assets/asset.h"
#include "library/asset_id.h"

class AssetIndexView {
public:
    virtual ~AssetIndexView() = default;
    // The merged asset array, in its order.
    virtual int32_t GetAssetCount() const = 0;
    virtual Asset* GetAssetAt(int32_t index) const = 0;
    // The asset the index keeps for an id (under AssetId::Equals), or null.
    virtual Asset* FindAsset(const AssetId& id) const = 0;
};
