/*
 * Reads assets.db payloads into asset lists. A kind, either passed in or looked up from the source
 * type, supplies the factory that makes each asset before the asset reads its own entry.
 * ReadAssetsPayload first checks the list dictionary: the format version, the owning source id,
 * and a count the remaining bytes can hold. Only then does it allocate, read the folders, read
 * count entries in order from the same reader, apply the MDB mark, and finally resolve the folder
 * indexes against the finished asset array. Any failure after the list exists goes through Refuse.
 */
#include "library/assets/assets_db.h"

#include <new>

#include "foundation/data_file.h"
#include "foundation/value.h"
#include "library/assets/asset_list.h"
#include "library/assets/file_asset.h"
#include "library/assets/network_assets.h"
#include "library/sources/source.h"
#include "library/assets/store_assets.h"

namespace {

// Each factory uses nothrow new, so running out of memory gives a null asset, which
// CreateAssetFromRecord returns as its result.
QZRefPtr<Asset> MakeFileAsset(AssetList* list) { return QZRefPtr<Asset>(new (std::nothrow) FileAsset(list)); }

QZRefPtr<Asset> MakeMdbAsset(AssetList* list) { return QZRefPtr<Asset>(new (std::nothrow) MdbAsset(list)); }
QZRefPtr<Asset> MakeLocalAsset(AssetList* list) { return QZRefPtr<Asset>(new (std::nothrow) LocalAsset(list)); }
QZRefPtr<Asset> MakeNetworkAsset(AssetList* list) { return QZRefPtr<Asset>(new (std::nothrow) NetworkAsset(list)); }
// The cast holds for the kMdbKind table entry, whose factory makes MdbAsset.
void SetMdbKindCode(Asset* asset, uint32_t code) { static_cast<MdbAsset*>(asset)->SetKindCode(code); }

const AssetKind kFileKind = {&MakeFileAsset, nullptr};
const AssetKind kMdbKind = {&MakeMdbAsset, &SetMdbKindCode};
const AssetKind kLocalKind = {&MakeLocalAsset, nullptr};
const AssetKind kNetworkKind = {&MakeNetworkAsset, nullptr};

// A list that failed to read holds its assets and they hold it: cut them apart.
QZRefPtr<AssetList> Refuse(const QZRefPtr<AssetList>& list) {
    if (list) list->Discard();
    return nullptr;
}

}  // namespace

const AssetKind* FindAssetKind(uint32_t sourceType) {
    switch (sourceType) {
        case kSourceTypeFile:
            return &kFileKind;
        case kSourceTypeMdb:
            return &kMdbKind;
        case kSourceTypeLocal:
            return &kLocalKind;
        case kSourceTypeNetwork:
            return &kNetworkKind;
        default:
            return nullptr;
    }
}

// Without a kind, the list's source type decides. A null list, a null source or an unknown type
// leaves no kind, and the result is null.
QZRefPtr<Asset> CreateAssetFromRecord(AssetList* list, QZValueReader* reader, const AssetKind* kind) {
    if (!kind) {
        PhotoSource* source = list ? list->GetSource() : nullptr;
        kind = source ? FindAssetKind(source->GetType()) : nullptr;
    }
    QZRefPtr<Asset> asset = kind && kind->make ? kind->make(list) : nullptr;
    // A failed read detaches the half-read asset so that it does not stay tied to the list.
    if (!asset || asset->ReadListEntry(reader)) return asset;
    asset->Detach();
    return nullptr;
}

QZRefPtr<AssetList> ReadAssetsPayload(PhotoSource* source, const uint8_t* data, int32_t size, const AssetKind* kind) {
    // A size of zero may come with null data; a positive size needs data.
    if (!source || size < 0 || (size > 0 && !data)) return nullptr;
    QZValueReader reader(data, size);
    uint32_t dictLength = reader.ReadVarInt();
    // The dictionary length must fit in the bytes left, so TakeBytes below cannot run past the
    // payload.
    if (reader.HasError() || dictLength > uint32_t(reader.GetRemaining())) return nullptr;
    const uint8_t* body = reader.TakeBytes(int32_t(dictLength));
    QZRefPtr<QZDictionary> dict(body ? QZParseValue(body, int32_t(dictLength)) : nullptr);
    if (!dict) return nullptr;

    const QZValue* format = dict->Lookup(kAssetsKeyFormat);
    if (!format || format->GetType() != QZType::kUInt32 || QZValue::GetUInt32(format) != kAssetsFormatVersion)
        return nullptr;
    // A file whose source id differs from this source's is refused, so one source's list never
    // loads under another source.
    const QZValue* id = dict->Lookup(kAssetsKeySourceId);
    if (!id || id->GetType() != QZType::kUuid || QZValue::GetUuid(id) != source->GetId()) return nullptr;
    const QZValue* countValue = dict->Lookup(kAssetsKeyCount);
    // A missing count is allowed; only a count stored with a type other than uint32 is refused.
    if (countValue && countValue->GetType() != QZType::kUInt32) return nullptr;
    uint32_t count = QZValue::GetUInt32(countValue);
    // Every entry takes at least its head: a count the bytes cannot hold is refused before any
    // room is made for it.
    if (uint64_t(count) * kAssetsMinEntryBytes > uint64_t(reader.GetRemaining())) return nullptr;
    if (!kind) kind = FindAssetKind(source->GetType());
    // An empty list needs no factory, so an unknown kind refuses only a list that has entries.
    if (count > 0 && (!kind || !kind->make)) return nullptr;

    QZRefPtr<AssetList> list(new (std::nothrow) AssetList(source));
    if (!list) return nullptr;
    list->SetSaveDate(QZValue::GetDateTime(dict->Lookup(kAssetsKeySaveDate)));

    // Folders are read before the entries, so they hold only stored indexes until the resolve step
    // at the end.
    if (const QZValue* folders = dict->Lookup(kAssetsKeyFolders)) {
        if (folders->GetType() != QZType::kTypedArray && folders->GetType() != QZType::kArray) return Refuse(list);
        const auto* array = static_cast<const QZValueArray*>(folders);
        for (int32_t i = 0; i < array->Count(); ++i) {
            QZRefPtr<AssetFolder> folder = AssetFolder::Read(list, array->GetAt(i));
            if (!folder || !list->AddFolder(folder)) return Refuse(list);
        }
    }

    if (!list->ReserveAssets(int32_t(count))) return Refuse(list);
    // Entries follow the dictionary back to back. Each read advances the shared reader, so the
    // entries are taken in stored order.
    for (uint32_t i = 0; i < count; ++i) {
        QZRefPtr<Asset> asset = CreateAssetFromRecord(list, &reader, kind);
        if (!asset || !list->AddAsset(asset)) {
            if (asset) asset->Detach();
            return Refuse(list);
        }
    }

    // When an MDB source's list was saved without the expected mark, every asset is given the
    // unmarked kind code.
    if (source->GetType() == kSourceTypeMdb && kind->setMdbKindCode) {
        const QZValue* mark = dict->Lookup(kAssetsKeyMdbMark);
        if (!mark || mark->GetType() != QZType::kUInt8 || *mark->GetPayload() != kAssetsMdbMark)
            for (int32_t i = 0; i < list->GetAssetCount(); ++i)
                kind->setMdbKindCode(list->GetAssets()[i], kMdbKindCodeUnmarked);
    }

    // Folder indexes can be resolved only once the asset array is complete. An index that does not
    // resolve refuses the whole file.
    for (int32_t i = 0; i < list->GetFolders().Count(); ++i)
        if (!list->GetFolders()[i]->ResolveStoredIndexes(list->GetAssets())) return Refuse(list);
    return list;
}

QZRefPtr<AssetList> LoadAssetList(PhotoSource* source, const AssetKind* kind) {
    if (!source) return nullptr;
    QZString path = source->GetAssetsPath();
    // An empty path means this source has no assets.db to read.
    if (path.IsEmpty()) return nullptr;
    QZByteBuffer payload;
    // Any non-zero result from reading the container counts as failure.
    if (QZReadDataFile(path, &payload) != 0) return nullptr;
    return ReadAssetsPayload(source, payload.GetData(), payload.GetSize(), kind);
}
