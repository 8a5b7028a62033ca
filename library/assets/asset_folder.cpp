/*
 * Saves and restores a folder, a named group of a list's assets with an id, as a dictionary value.
 * Write stores each member as its position in the list (GetListIndex), packed little-endian into a
 * blob of 1, 2 or 4 bytes per entry chosen by the list's size. Read checks that dictionary and
 * keeps the positions as raw numbers. ResolveStoredIndexes later turns those positions into the
 * list's assets, so it needs the list's assets in the order they were numbered in. Detach drops
 * the list and both member arrays.
 */
#include "library/assets/asset_folder.h"

#include <climits>
#include <new>

#include "library/assets/asset.h"
#include "library/sources/source.h"

// Picks how many bytes each stored position takes from the size of the whole list, since positions
// 0 to 255 fit in one byte: 256 assets give code 1, 300 give code 2, and 70000 give code 3.
uint8_t FolderIndexWidthCode(int32_t assetCount) {
    if (assetCount <= 256) return 1;
    if (assetCount <= 65536) return 2;
    return 3;
}

// Any code other than 1 or 2 means 4 bytes, including code 3 and a missing code read as 0.
int32_t FolderIndexBytes(uint32_t widthCode) { return widthCode == 1 || widthCode == 2 ? int32_t(widthCode) : 4; }

AssetFolder::AssetFolder(AssetOwner* list) : m_list(list) {}

AssetFolder::~AssetFolder() { AssetFolder::Detach(); }

void AssetFolder::Detach() {
    m_list.Reset();
    m_assets.RemoveAll();
    m_storedIndexes.RemoveAll();
}

bool AssetFolder::AddAsset(Asset* asset) { return asset && m_assets.Add(QZRefPtr<Asset>(asset)); }

QZRefPtr<AssetFolder> AssetFolder::Read(AssetOwner* list, const QZValue* value) {
    // Null for anything but a dictionary of this format, from a file, MDB or network source, with
    // a non-null id.
    if (!value || value->GetType() != QZType::kDictionary || !list) return nullptr;
    const auto* dict = static_cast<const QZDictionary*>(value);
    const QZValue* format = dict->Lookup(kFolderKeyFormat);
    if (!format || format->GetType() != QZType::kUInt8 || *format->GetPayload() != kFolderFormat) return nullptr;
    PhotoSource* source = list->GetSource();
    uint32_t type = source ? source->GetType() : 0;
    if (type != kSourceTypeFile && type != kSourceTypeMdb && type != kSourceTypeNetwork) return nullptr;

    QZRefPtr<AssetFolder> folder(new AssetFolder(list));
    folder->m_id = QZValue::GetUuid(dict->Lookup(kFolderKeyId));
    if (folder->m_id.IsNull()) return nullptr;
    folder->m_name = QZValue::GetString(dict->Lookup(kFolderKeyName));
    uint32_t count = QZValue::GetUInt32(dict->Lookup(kFolderKeyCount));
    // A folder with a count of 0 needs neither a width nor a blob.
    if (count > 0) {
        const QZValue* widthValue = dict->Lookup(kFolderKeyWidth);
        uint32_t code = widthValue && widthValue->GetType() == QZType::kUInt8 ? *widthValue->GetPayload() : 0;
        int32_t width = FolderIndexBytes(code);
        const QZValue* blobValue = dict->Lookup(kFolderKeyIndexes);
        if (!blobValue || blobValue->GetType() != QZType::kBlob) return nullptr;
        const auto* blob = static_cast<const QZBlob*>(blobValue);
        // The blob is already in memory, so a count that matches it cannot ask for more than the
        // file held.
        if (uint64_t(count) * uint64_t(width) != uint64_t(blob->GetSize())) return nullptr;
        if (!folder->m_storedIndexes.Reserve(int32_t(count))) return nullptr;
        const uint8_t* p = blob->GetData();
        for (uint32_t i = 0; i < count; ++i, p += width) {
            // Little-endian, as Write packs it: the bytes 0x2C 0x01 at width 2 give 300.
            uint32_t index = p[0];
            if (width >= 2) index |= uint32_t(p[1]) << 8;
            if (width == 4) index |= uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            folder->m_storedIndexes.Add(index);
        }
    }
    // An extension that does not take rejects the whole folder.
    if (!folder->SetExtension(dict->Lookup(kFolderKeyExtension))) return nullptr;
    return folder;
}

// Adds a freshly made value, answering false when making it failed (null), so one test covers both
// the allocation and the set.
bool SetNewValue(QZDictionary* dict, uint32_t key, QZValue* value) {
    if (!value) return false;
    QZRefPtr<QZValue> hold(value);
    return dict->SetValue(key, value);
}

QZRefPtr<QZDictionary> AssetFolder::Write(int32_t listCount) const {
    QZRefPtr<QZDictionary> dict(new (std::nothrow) QZDictionary());
    if (!dict) return nullptr;
    bool ok = SetNewValue(dict, kFolderKeyFormat, QZValue::NewUInt8(kFolderFormat)) &&
              SetNewValue(dict, kFolderKeyId, QZValue::NewUuid(m_id)) &&
              SetNewValue(dict, kFolderKeyName, new (std::nothrow) QZStringValue(m_name)) &&
              SetNewValue(dict, kFolderKeyCount, QZValue::NewUInt32(uint32_t(m_assets.Count())));
    if (ok && m_assets.Count() > 0) {
        // The width follows the list's count, not the folder's, because each entry is a position
        // in the list: a 5-asset folder in a 300-asset list packs 5 two-byte entries, a 10-byte
        // blob.
        uint8_t code = FolderIndexWidthCode(listCount);
        int32_t width = FolderIndexBytes(code);
        QZRefPtr<QZBlob> blob(new (std::nothrow) QZBlob());
        ok = blob && int64_t(m_assets.Count()) * width <= INT32_MAX && blob->GetBytes().SetSize(m_assets.Count() * width);
        if (ok) {
            uint8_t* p = blob->GetBytes().GetData();
            for (int32_t i = 0; i < m_assets.Count(); ++i, p += width) {
                // The position comes from the list's last numbering, so the list must be numbered
                // before Write.
                uint32_t index = uint32_t(m_assets[i]->GetListIndex());
                for (int32_t b = 0; b < width; ++b) p[b] = uint8_t(index >> (8 * b));
            }
            ok = SetNewValue(dict, kFolderKeyWidth, QZValue::NewUInt8(code)) &&
                 dict->SetValue(kFolderKeyIndexes, blob.Get());
        }
    }
    if (ok) {
        QZRefPtr<QZValue> extension = GetExtension();
        if (extension) ok = dict->SetValue(kFolderKeyExtension, extension.Get());
    }
    return ok ? dict : nullptr;
}

// Every stored position is checked against the list before any is used, so one out-of-range
// position adds none and answers false. The stored positions are cleared either way, so a second
// call adds nothing; members are appended after any already present.
bool AssetFolder::ResolveStoredIndexes(const QZArray<QZRefPtr<Asset>>& assets) {
    bool ok = true;
    for (int32_t i = 0; i < m_storedIndexes.Count() && ok; ++i)
        ok = m_storedIndexes[i] < uint32_t(assets.Count());
    if (ok && m_assets.Reserve(m_assets.Count() + m_storedIndexes.Count()))
        for (int32_t i = 0; i < m_storedIndexes.Count(); ++i) m_assets.Add(assets[int32_t(m_storedIndexes[i])]);
    m_storedIndexes.RemoveAll();
    return ok;
}
