/*
 * Implements what every photo set shares: its summary fields, the common part of the file, and
 * reading and writing the whole set file. A payload holds the format byte, the type byte, the
 * kind's part through the virtual WriteKind and ReadKind, then the member stamps and the set
 * entries, in that order both ways. ReadFile builds an empty set of the type with Create, and
 * swaps in the stamps and entries only once both have been read. SaveFile writes only when
 * something changed and keeps the set dirty until the file is in place. Changes to values kept in
 * sets.db are reported to the owner instead.
 */
#include "library/sets/set_file.h"

#include "foundation/data_file.h"
#include "foundation/paths.h"
#include "library/sets/set_device.h"
#include "library/sets/set_kinds.h"

// Every set starts with its own empty stamps and entries; trash sets start with setting 4, every
// other kind with -1.
PhotoSet::PhotoSet(SetOwner* owner, int32_t type)
    : m_owner(owner),
      m_type(type),
      m_setting(type == kSetTypeTrash ? kTrashSetting : kDefaultSetting),
      m_stamps(new SetMemberStamps()),
      m_entries(new SetEntryTable()) {}

// The call is qualified, so PhotoSet's own Close runs here, not a kind's override.
PhotoSet::~PhotoSet() { PhotoSet::Close(); }

void PhotoSet::Close() {
    // The member list, stamps and entries are each closed as well as released, and the owner is
    // forgotten, so later change notices reach no one.
    QZCloseAndRelease(m_memberList);
    QZCloseAndRelease(m_stamps);
    QZCloseAndRelease(m_entries);
    m_storeRef.Reset();
    m_owner = nullptr;
}

void PhotoSet::MarkChanged() {
    m_lastChange = QZDateTime::GetUtcNow();
    // Only the summary in sets.db is affected; this does not mark the set file dirty.
    if (m_owner) m_owner->MarkSetsChanged();
}

void PhotoSet::SetLastAdded(const AssetId& id) {
    // An unchanged id returns before the owner is told, so repeated calls do not force a sets.db
    // write.
    if (id == m_lastAdded) return;
    m_lastAdded = id;
    if (m_owner) m_owner->MarkSetsChanged();
}

void PhotoSet::AddNewCount(uint32_t n) {
    if (n == 0) return;
    m_newCount += n;
    if (m_owner) m_owner->MarkSetsChanged();
}

void PhotoSet::MarkMembersChanged() {
    // Dirty makes SaveFile write the set file, modified belongs to the file's common part, and
    // MarkChanged covers sets.db.
    m_dirty = true;
    m_modified = QZDateTime::GetUtcNow();
    MarkChanged();
}

int32_t PhotoSet::ReadKindVersion(QZValueReader& reader, uint8_t highest, uint8_t* version) {
    *version = reader.ReadUInt8();
    // 0 is checked before the range, so it always gives kSetTooOld. With highest 3, version 4
    // gives kSetBadVersion, and *version is set either way.
    if (*version == 0) return kSetTooOld;
    return *version > highest ? kSetBadVersion : 0;
}

bool PhotoSet::WriteBase(QZValueWriter& writer) const {
    writer.WriteUInt8(kCommonVersion);
    writer.WriteUuid(m_id);
    writer.WriteString(m_name);
    WriteSetTime(writer, m_date);
    WriteSetTime(writer, m_created);
    WriteSetTime(writer, m_modified);
    // The setting goes out as one signed byte: -1 is written as 0xFF, and ReadBase's ReadInt8
    // turns it back into -1.
    writer.WriteUInt8(uint8_t(int8_t(m_setting)));
    return writer.GetError() == 0;
}

int32_t PhotoSet::ReadBase(QZValueReader& reader) {
    uint8_t version = reader.ReadUInt8();
    // A version above the newest is as unreadable as one of 0.
    if (version == 0 || version > kCommonVersion) return kSetTooOld;
    m_id = reader.ReadUuid();
    m_name = reader.ReadString();
    m_date = ReadSetTime(reader);
    m_created = ReadSetTime(reader);
    m_modified = ReadSetTime(reader);
    // Versions before 4 carry no setting byte, so the kind's default from the constructor stays.
    if (version >= kCommonVersionWithSetting) m_setting = reader.ReadInt8();
    // Last added is a sets.db value, not part of the file, so it starts empty after a file read.
    m_lastAdded = AssetId{};
    // Reads after a short read are not checked one by one; this single check at the end catches
    // any of them.
    return reader.HasError() ? kSetUnreadable : 0;
}

bool PhotoSet::Write(QZValueWriter& writer) {
    writer.WriteUInt8(kFileFormat);
    writer.WriteUInt8(uint8_t(m_type));
    bool ok = WriteKind(writer);
    // Each part is written even after an earlier one fails, because && ok follows the call; the
    // flags are cleared only when every part and the writer succeeded.
    ok = m_stamps->Write(writer) && ok;
    ok = m_entries->Write(writer) && ok;
    if (!ok || writer.GetError() != 0) return false;
    m_stamps->ClearChanged();
    m_entries->ClearChanged();
    return true;
}

QZRefPtr<PhotoSet> PhotoSet::Create(SetOwner* owner, int32_t type) {
    switch (type) {
    case kSetTypeAllPhotos: return new AllPhotosSet(owner);
    case kSetTypeTrash: return new TrashSet(owner);
    case kSetTypeAlbum: return new AlbumSet(owner);
    case kSetTypeDevice: return new DeviceSet(owner);
    default: return nullptr;
    }
}

QZRefPtr<PhotoSet> PhotoSet::ReadFile(SetOwner* owner, QZValueReader& reader, int32_t* result) {
    // Only format 3 is read; any other byte gives kSetBadVersion before the type is looked at.
    if (reader.ReadUInt8() != kFileFormat) {
        *result = kSetBadVersion;
        return nullptr;
    }
    // Create returns null for a type byte outside 1 to 4, which becomes kSetUnreadable.
    QZRefPtr<PhotoSet> set = Create(owner, reader.ReadUInt8());
    if (!set) {
        *result = kSetUnreadable;
        return nullptr;
    }
    int32_t code = set->ReadKind(reader);
    if (code == 0) {
        set->m_storeRef.Reset();
        // Entries are read only after the stamps succeed, following the file order; the set's
        // empty stamps and entries are replaced only when both parts have read.
        QZRefPtr<SetMemberStamps> stamps = SetMemberStamps::Read(reader, &code);
        QZRefPtr<SetEntryTable> entries;
        if (code == 0) entries = SetEntryTable::Read(reader, &code);
        if (code == 0) {
            QZCloseAndRelease(set->m_stamps);
            QZCloseAndRelease(set->m_entries);
            set->m_stamps = stamps;
            set->m_entries = entries;
        }
    }
    *result = code;
    // A failed read closes the set it built, releasing whatever the set already holds, before
    // returning null.
    if (code != 0) {
        set->Close();
        return nullptr;
    }
    return set;
}

QZRefPtr<PhotoSet> PhotoSet::LoadFile(SetOwner* owner, const QZString& path, int32_t* result) {
    QZByteBuffer payload;
    *result = QZReadDataFile(path, &payload);
    if (*result != 0) return nullptr;
    QZValueReader reader(payload);
    return ReadFile(owner, reader, result);
}

QZRefPtr<PhotoSet> PhotoSet::LoadFileByPath(SetOwner* owner, const QZUuid& id, int32_t* result) {
    return LoadFile(owner, MakeFilePath(owner, id), result);
}

QZString PhotoSet::MakeFilePath(const SetOwner* owner, const QZUuid& id) {
    QZString digits;
    id.ToStringUpper(digits);
    QZString name(u"set-");
    name.Append(digits);
    // Without an owner there is no set folder, so the path is empty.
    return owner ? QZCombinePath(owner->GetSetFolder(), name) : QZString();
}

bool PhotoSet::SaveFile() {
    // Null stamps, or a set that is not dirty and whose stamps and entries have not changed, leave
    // nothing to write, and that counts as success.
    if (!m_stamps || (!m_dirty && !m_stamps->HasChanged() && !m_entries->HasChanged())) return true;
    // A closed set has no folder to go to.
    if (!m_owner) return false;
    QZValueWriter writer;
    // Until the file is in place the set stays dirty: Write has already cleared the stamps' and
    // entries' flags, and a failed write must not lose their changes.
    m_dirty = true;
    if (!Write(writer)) return false;
    if (!QZWriteDataFile(GetFilePath(), writer.GetData(), writer.GetSize())) return false;
    m_dirty = false;
    return true;
}

bool ReadSetCount(QZValueReader& reader, int32_t recordBytes, uint32_t* count) {
    *count = reader.ReadUInt32();
    // The signed check rejects counts of 2^31 and above, so 0x80000000 reads as negative;
    // SetCountFits then checks the count against recordBytes per record in the bytes left.
    return !reader.HasError() && int32_t(*count) >= 0 && SetCountFits(*count, recordBytes, reader);
}

int32_t ReadSetIds(QZValueReader& reader, AssetIdSet& ids) {
    uint32_t count;
    if (!ReadSetCount(reader, kSetIdRecordBytes, &count)) return kSetUnreadable;
    // ids is cleared only after the count passes, so a bad count leaves it as it was; an id cut
    // short is caught by the error check after the loop.
    ids.Clear();
    for (uint32_t i = 0; i < count; ++i) ids.Insert(ReadSetAssetId(reader));
    return reader.HasError() ? kSetUnreadable : 0;
}

bool WriteSetIds(QZValueWriter& writer, const AssetIdSet& ids) {
    // The count comes first, then each id through ForEachSetId, the layout ReadSetIds expects.
    writer.WriteUInt32(ids.Count());
    ForEachSetId(ids, [&](const AssetId& id) { WriteSetAssetId(writer, id); });
    return writer.GetError() == 0;
}
