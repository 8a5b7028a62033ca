// assets.db: one source's asset list on disk. A data-file container (always written in version
// 3) whose payload is
//   varint length of the list dictionary's body, the body (typed-value encoding),
//   one entry per asset (Asset::WriteListEntry: record, u32 "hdr" id, the kind's extra part).
// The dictionary's keys are the list's (asset_list.h), which writes the file (AssetList::Save);
// each folder is a dictionary of its own (asset_folder.h). Reading makes the assets of each
// source type, so it stands here, above the kinds.
//
// Nothing read here is trusted for an allocation: the asset count must fit the bytes that follow
// the dictionary (each entry takes at least a record head and its "hdr" id), folder indexes must
// match their blob and lie below the asset count, and any defect refuses the whole file.
#pragma once

#include <cstdint>

#include "foundation/byte_buffer.h"
#include "foundation/refcount.h"
#include "foundation/value_codec.h"

class Asset;
class AssetList;
class PhotoSource;

// The kind code that the assets of an MDB list saved without key 6 get.
constexpr uint32_t kMdbKindCodeUnmarked = 8;
// The least bytes one entry takes: the record's head and the "hdr" id.
constexpr int32_t kAssetsMinEntryBytes = 44 + 4;

// How the assets of one source type are made for reading, and what an MDB list saved without
// its mark does to them. The built-in table knows the kinds this program has; a kind not there
// yet makes a list of that type unreadable.
struct AssetKind {
    QZRefPtr<Asset> (*make)(AssetList* list) = nullptr;
    // Sets the asset's MDB kind code; null for kinds that have none.
    void (*setMdbKindCode)(Asset* asset, uint32_t code) = nullptr;
};
// The built-in kind of a source type, or null.
const AssetKind* FindAssetKind(uint32_t sourceType);

// One assets.db entry read into a new asset of the list, made by the kind (null: the built-in
// kind of the list's source type) and marked prepared. Null when there is no such kind or the
// entry does not read; no asset of the list is left behind then.
QZRefPtr<Asset> CreateAssetFromRecord(AssetList* list, QZValueReader* reader, const AssetKind* kind = nullptr);

// The list in an unpacked payload for that source; null for any defect.
QZRefPtr<AssetList> ReadAssetsPayload(PhotoSource* source, const uint8_t* data, int32_t size,
                                      const AssetKind* kind = nullptr);
// The list in the source's assets.db, inactive; null when the file is missing or any part of it
// is defective. kind stands in for the source type's own asset kind (null: the built-in one).
QZRefPtr<AssetList> LoadAssetList(PhotoSource* source, const AssetKind* kind = nullptr);
